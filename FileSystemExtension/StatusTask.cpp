/*
 * Runs the drive's periodic housekeeping on a lane with one thread: start() posts run(), which
 * alternates pass() with a sleep that a stop request cuts short. What must survive from one pass
 * to the next sits in a Memory on run()'s stack, so it needs no lock and begins afresh with each
 * start(). A pass first carries settings into the drive, then deals with stopped uploads, and
 * takes the status last, so the file it writes shows what the pass has just done. lock_ guards
 * only the lane pointer.
 */
#include "FileSystemExtension/StatusTask.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace zarvo {

using namespace std::chrono_literals;

// Belongs to one run() and is touched only from its thread. The stamps use the continuous clock,
// so setting the wall clock doesn't upset the waits measured from them.
struct StatusTask::Memory {
    Clock::ContinuousInstant settingsStamp;
    Clock::ContinuousInstant recoveryStamp;
    std::vector<std::string> recoveryFiles;
    std::optional<PrivateFiles> lastPrivateFiles;
    std::optional<bool> reportsAllowed;
    std::optional<std::optional<std::int64_t>> uploadLimit;
    std::optional<std::int64_t> cacheMaxBytes;
    std::optional<std::int64_t> diskCapacity;
    // What the last pass wrote, and the file it made: a resting drive's status stays the same,
    // and readers notice a new file by its inode and time, so the same text is not written again.
    std::string written;
    // Empty while no file is known to hold `written`; the next pass then writes even if the text
    // is the same.
    std::optional<std::uint64_t> writtenInode;
    // The pass's status, which also picks the time to the next pass: making it lists every
    // waiting upload, too much to do twice a pass while 100,000 wait.
    std::optional<ZarvoDrive::Status> status;
};

// An upload that finished 4.9 s ago still gives 500 ms, one that finished exactly 5 s ago gives 2
// s.
std::chrono::milliseconds StatusTask::interval(const ZarvoDrive::Status& status, Date now) {
    if (status.pendingUploads > 0) return 500ms;
    for (const auto& finished : status.finished)
        if (now - finished.at < 5s) return 500ms;
    return 2000ms;
}

// An exception ends the pass where it stands; run() logs it, and the next pass starts from the top
// with the same Memory.
void StatusTask::pass(const Parts& parts, Memory& memory) {
    auto& volumeLog = log::logger("ZarvoVolume");
    auto& drive = *parts.drive;
    auto now = Clock::system().continuousNow();
    // Looked up at most every 30 s; the passes between report the last result again.
    if (now - memory.recoveryStamp >= 30s) {
        memory.recoveryStamp = now;
        memory.recoveryFiles = recoveryKeyFiles(drive.tree(), 5);
    }
    if (now - memory.settingsStamp >= 2s) {
        // Stamped before the work, so a step that throws below is tried again after 2 s and not on
        // the next half-second pass. At the quick pace about one pass in four comes through here.
        memory.settingsStamp = now;
        auto settings = UploadSettings::load();
        drive.setUploadsPaused(settings.isPaused(std::chrono::system_clock::now()));
        if (parts.api) parts.api->pacer().setBytesPerSecond(settings.bytesPerSecond());
        if (memory.uploadLimit != settings.bytesPerSecond()) {
            volumeLog.notice("upload limit {} bytes/s", settings.bytesPerSecond().value_or(0));
            memory.uploadLimit = settings.bytesPerSecond();
        }
        drive.setKept(KeepList::load().ids);
        // The user's choices take effect while the drive runs, not only at its next load.
        const bool allowed = ErrorReporter::reportsAllowed();
        // The first pass finds this empty: it applies the choice without logging, and later passes
        // log only a change.
        if (memory.reportsAllowed != allowed) {
            CrashReports::follow(DiagnosticReport::Source::drive, ErrorReporter::shared(), allowed);
            if (memory.reportsAllowed) volumeLog.notice("error reports {}", allowed ? "on" : "off");
            memory.reportsAllowed = allowed;
        }
        // Asked once per run, so later limits are all worked out from the same capacity.
        if (!memory.diskCapacity) memory.diskCapacity = CacheSettings::diskCapacity(SharedContainer::url());
        // Compared with what the store holds, which the load set from the file as it was then.
        if (!memory.cacheMaxBytes) memory.cacheMaxBytes = drive.store().limits().maxBytes;
        auto limits = CacheSettings::load(*memory.diskCapacity);
        if (*memory.cacheMaxBytes != limits.maxBytes) {
            drive.store().setLimits(limits);
            volumeLog.notice("cache limit {} bytes", limits.maxBytes);
            memory.cacheMaxBytes = limits.maxBytes;
        }
        std::error_code ignored;
        if (std::filesystem::exists(SharedContainer::clearCacheRequest(), ignored)) {
            // The request is the file's presence. It is removed before the work, so one made while
            // the cache is being cleared creates a new file and is served by a later pass.
            std::filesystem::remove(SharedContainer::clearCacheRequest(), ignored);
            drive.removeRecentFiles();
        }
        auto privateFiles = SharedContainer::privateFiles();
        // A marker that isn't set counts as not on.
        if (parts.remote) parts.remote->holdLocksOn(privateFiles == PrivateFiles::on);
        if (privateFiles != memory.lastPrivateFiles) {
            if (parts.nudgePrivacy) parts.nudgePrivacy();
            memory.lastPrivateFiles = privateFiles;
        }
    }
    drive.repairFolders();

    // Uploads the user stopped: held at once, taken out of the drive once stopped for 10 s, so
    // that a stop taken back quickly loses nothing.
    auto stopped = StoppedUploads::load();
    std::set<std::string> stoppedPaths;
    std::vector<std::string> due;
    auto dueBefore = std::chrono::system_clock::now() - 10s;
    for (const auto& [path, at] : stopped.paths) {
        stoppedPaths.insert(path);
        // A stop made at 12:00:00 is due once the wall clock is past 12:00:10.
        if (at < dueBefore) due.push_back(path);
    }
    // The whole set goes over each pass, due paths included, so they are held before they are
    // taken out, and a stop taken back is simply absent next time.
    drive.setStopped(stoppedPaths);
    std::map<std::string, std::string> outcomes;
    if (!due.empty()) {
        for (const auto& [path, result] : drive.takeOutStopped(due, SharedContainer::stoppedHandOver())) {
            switch (result.kind) {
                case ZarvoDrive::TakeOut::Kind::moved:
                    outcomes[path] = "moved";
                    break;
                case ZarvoDrive::TakeOut::Kind::dropped:
                    outcomes[path] = "dropped";
                    break;
                case ZarvoDrive::TakeOut::Kind::gone:
                    outcomes[path] = "gone";
                    break;
            }
        }
    }
    StoppedUploads::recordDone(outcomes, stoppedPaths);

    auto status = drive.status();
    // Copied before the privacy and recovery fields are filled in; interval() reads only the
    // pending count and the finished uploads.
    memory.status = status;
    if (parts.progress) status.privacy = parts.progress();
    status.recoveryKeyFiles = memory.recoveryFiles;
    auto text = status.encode();
    const auto file = SharedContainer::statusFile();
    struct ::stat st {};
    // The same text is not enough: if the file was deleted or replaced, its inode no longer
    // matches and it is written again.
    if (text == memory.written && memory.writtenInode && ::stat(file.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_ino) == *memory.writtenInode)
        return;
    // Cleared before writing, so a write or stat that fails leaves it empty and the next pass
    // tries again.
    memory.writtenInode.reset();
    if (!drivestatus::write(file, status)) return;
    if (::stat(file.c_str(), &st) == 0) memory.writtenInode = static_cast<std::uint64_t>(st.st_ino);
    memory.written = std::move(text);
}

StatusTask::StatusTask(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

StatusTask::~StatusTask() {
    stop();
}

void StatusTask::start() {
    // Ends an earlier lane, so two loops never run for one task. It comes before the guard because
    // stop() takes lock_ itself and the mutex is not recursive.
    stop();
    std::lock_guard guard(lock_);
    lane_ = Executor::process().lane({.name = "status", .threads = 1, .atStop = Executor::AtStop::cancel});
    // The job holds its own reference to the parts and never `this`, so it can outlive the task.
    if (!lane_->post([parts = parts_](std::stop_token stop) { run(parts, stop); }))
        log::logger("ZarvoVolume").error("the status task could not start: the process is stopping");
}

void StatusTask::stop() {
    std::shared_ptr<Executor::Lane> lane;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but stopped outside it: stopping joins the pass, and a pass
        // that lets go of the task calls stop() too and would wait for lock_. A second caller
        // finds nothing left to stop.
        lane = std::move(lane_);
    }
    if (lane) lane->stop();
}

void StatusTask::run(const std::shared_ptr<const Parts>& parts, std::stop_token stop) {
    Memory memory;
    // Both stamps are set back further than their waits (10 s against 2 s, 60 s against 30 s), so
    // the first pass does both lookups.
    memory.settingsStamp = Clock::system().continuousNow() - 10s;
    memory.recoveryStamp = Clock::system().continuousNow() - 60s;
    // Read before the loop, so the first pass nudges the privacy task only if the marker changed
    // since.
    memory.lastPrivateFiles = SharedContainer::privateFiles();
    std::mutex sleepLock;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
        // Stays at 2 s when the pass throws, so a lasting failure is not retried at the quick
        // pace.
        std::chrono::milliseconds pause = 2000ms;
        try {
            memory.status.reset();
            pass(*parts, memory);
            pause = interval(memory.status ? *memory.status : parts->drive->status(),
                             std::chrono::system_clock::now());
        } catch (const std::exception& e) {
            log::logger("ZarvoVolume").error("status pass failed: {}", e.what());
        }
        std::unique_lock hold(sleepLock);
        // Nothing notifies this variable and the predicate is always false: the wait ends when the
        // pause is over or when a stop is requested, which the `_any` kind can watch for.
        woken.wait_for(hold, stop, pause, [] { return false; });
    }
}

}  // namespace zarvo
