/*
 * Answers file operations on a mounted drive by handing them to the engine, ZarvoDrive, and
 * turning its values and exceptions into results or error codes. Questions such as lookup and
 * enumerate are answered on the caller's thread; longer work is queued on a lane of workers and
 * replies from there, while reads have a lane of their own and a time limit. activate starts the
 * engine first and the background tasks after it; deactivate stops them in the reverse order.
 * Files removed while still open live on in removedOpen_, which the read, write and attribute
 * paths ask besides the engine. State shared between threads, such as the items, folder times,
 * nudge and failure counts, is guarded by a lock for each group.
 */
#include "FileSystemExtension/ZarvoVolume.hpp"

#include "FileSystemExtension/PrivacyTask.hpp"
#include "FileSystemExtension/StatusTask.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

namespace zarvo {

using namespace filesystem;
using namespace std::chrono_literals;

// Calls what is due when its time limit passes, unless it was taken back first: one thread for
// every limit of the volume, started with the first.
class ZarvoVolume::Deadlines {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Limits still pending are dropped without being called. A call already running is waited for
    // by the join.
    ~Deadlines() {
        {
            // The flag is set under the lock so that the loop can't miss it between testing
            // stopping_ and going to sleep.
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        // The lock is free again here: the loop needs it to wake and leave, so joining while
        // holding it would hang.
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Returns the key that takes the limit back. The key also keeps limits for the same instant
    // apart: two due at T with keys 4 and 5 are stored as (T, 4) and (T, 5), and run in that
    // order.
    std::uint64_t add(Instant when, std::function<void()> due) {
        std::lock_guard guard(lock_);
        const std::uint64_t key = next_++;
        due_.emplace(std::make_pair(when, key), std::move(due));
        instants_.emplace(key, when);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        // The new limit may be earlier than the one the loop sleeps towards, so the loop is woken
        // to look at the first entry again.
        changed_.notify_all();
        return key;
    }

    // A key that was called or cancelled before is ignored, so callers need not know which came
    // first. A call that has already begun is neither stopped nor waited for.
    void cancel(std::uint64_t key) {
        std::lock_guard guard(lock_);
        auto found = instants_.find(key);
        if (found == instants_.end()) return;
        due_.erase({found->second, key});
        instants_.erase(found);
    }

  private:
    // Holds the lock except while a call runs. After every wake it starts over from the
    // conditions, because a wake can mean a new limit, a cancelled one, the end, or nothing at
    // all.
    void loop() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (due_.empty()) {
                changed_.wait(guard);
                continue;
            }
            auto first = due_.begin();
            const Instant when = first->first.first;  // the entry may go while we wait
            if (std::chrono::steady_clock::now() < when) {
                // Ends at the instant or at a notify, whichever is first. The iterator may be
                // stale by then, so the next round fetches the first entry anew.
                changed_.wait_until(guard, when);
                continue;
            }
            // The entry leaves both maps before the lock is released, so a cancel arriving during
            // the call finds nothing and the call can't run twice.
            auto call = std::move(first->second);
            instants_.erase(first->first.second);
            due_.erase(first);
            // Run without the lock, a call may itself add or cancel limits, and other threads can
            // do so meanwhile. A slow call still delays the limits behind it, as they share this
            // thread.
            guard.unlock();
            call();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    // Sorted by instant and then key, so the first entry is the next one due.
    std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> due_;
    // Finds the instant for a key, which cancel needs to build the key of due_. Both maps gain and
    // lose their entries together under lock_.
    std::map<std::uint64_t, Instant> instants_;
    std::uint64_t next_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

namespace {

// Splits milliseconds into whole seconds and the rest as nanoseconds: 1234 gives 1 second and
// 234,000,000 nanoseconds.
Time timeOf(std::int64_t ms) {
    return Time{ms / 1000, (ms % 1000) * 1'000'000};
}

// The names are held back in the root alone; a folder further down may contain an item called
// .Trashes.
bool isReservedInRoot(ItemID folder, std::string_view name) {
    return folder == DriveNode::rootID && ZarvoVolume::reservedRootNames().count(name) > 0;
}

// Measured on the monotonic clock, so setting the computer's time can't distort it.
std::int64_t millisecondsSince(Clock::MonotonicInstant start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::system().monotonicNow() - start)
        .count();
}

}  // namespace

namespace {

// What polite uploads see of the engine.
class PoliteDrive final : public PoliteUploads::Drive {
  public:
    explicit PoliteDrive(std::shared_ptr<ZarvoDrive> drive) : drive_(std::move(drive)) {}
    void setNetwork(bool constrained, bool expensive) override { drive_->setNetwork(constrained, expensive); }
    void setUploadsGentle(bool gentle) override { drive_->setUploadsGentle(gentle); }
    int uploadsInProgress() const override { return drive_->uploadsInProgress(); }
    void networkChanged() override { drive_->networkChanged(); }
    bool setOnUploadsBegin(std::function<void()> call) override {
        // The engine's setter reports nothing back, so true is answered once the call has been
        // handed over.
        drive_->setOnUploadsBegin(std::move(call));
        return true;
    }

  private:
    std::shared_ptr<ZarvoDrive> drive_;
};

}  // namespace

std::shared_ptr<PoliteUploads> ZarvoVolume::politeUploads(std::shared_ptr<ZarvoDrive> drive, ZarvoAPI& api,
                                                          std::filesystem::path reports,
                                                          const std::string& fallbackHost,
                                                          PoliteUploadsOptions options) {
    // The host comes from the service address the client uses; the fallback counts only when that
    // address has none.
    const std::string host = api.baseURL().host.empty() ? fallbackHost : api.baseURL().host;
    // Shared with the report callback below, which keeps the queue alive for as long as the
    // callback exists.
    auto queue = std::make_shared<ReportQueue>(std::move(reports));
    return std::make_shared<PoliteUploads>(
        std::make_shared<PoliteDrive>(std::move(drive)), api.pacer(), host,
        [queue](const DiagnosticReport& report) { queue->add(report); }, std::move(options));
}

// The folder for removedOpen_ is read from the member drive_, since the parameter has been moved
// from by then; drive_ must therefore stay declared before removedOpen_ in the class. No
// background task starts here: that is left to activate.
ZarvoVolume::ZarvoVolume(std::shared_ptr<ZarvoDrive> drive, std::shared_ptr<ZarvoAPI> api, Owner owner,
                         Privacy privacy, std::shared_ptr<PoliteUploads> polite)
    : log_(log::logger("ZarvoVolume")),
      drive_(std::move(drive)),
      api_(std::move(api)),
      owner_(owner),
      privacy_(std::move(privacy)),
      polite_(std::move(polite)),
      removedOpen_(drive_->config().directory / "Open removed"),
      workers_(Executor::process().lane({.name = "volume", .threads = 64})),
      readers_(Executor::process().lane({.name = "volume reads", .threads = 32})),
      deadlines_(std::make_unique<Deadlines>()) {}

// The tasks that call into the engine stop first, then the lanes. After a deactivate the stop
// calls for the two tasks find nothing left to do.
ZarvoVolume::~ZarvoVolume() {
    stopPrivacyTask();
    stopStatusTask();
    if (polite_) polite_->stop();
    // Every queued operation is answered before the engine goes.
    readers_->stop();
    workers_->stop();
    // The limits go after the lanes because a read that is finishing still takes its limit back
    // through deadlines_.
    deadlines_.reset();
}

const std::set<std::string, std::less<>>& ZarvoVolume::reservedRootNames() {
    // The transparent comparison lets a string_view be looked up without building a string. The
    // set is built once, at first use, and lives until the process ends, so the reference stays
    // valid.
    static const std::set<std::string, std::less<>> names = {".Trashes", ".Spotlight-V100",
                                                             ".DocumentRevisions-V100"};
    return names;
}

// Gives the item already known for this id, or enters a new one: try_emplace builds from the
// second nodeID only when the key is absent. Entries stay until reclaim.
ZarvoFSItem ZarvoVolume::item(std::uint64_t nodeID) {
    std::lock_guard guard(itemsLock_);
    return items_.try_emplace(nodeID, nodeID).first->second;
}

std::size_t ZarvoVolume::itemCount() {
    std::lock_guard guard(itemsLock_);
    return items_.size();
}

bool ZarvoVolume::privacyNudge() {
    std::lock_guard guard(nudgeLock_);
    return privacyNudge_;
}

// Leaves the request in the flag and wakes the privacy task if there is one. A nudge set before
// that task exists stays in the flag until it is taken.
void ZarvoVolume::setPrivacyNudge(bool value) {
    std::shared_ptr<PrivacyTask> task;
    {
        std::lock_guard guard(nudgeLock_);
        privacyNudge_ = value;
        // The pointer is copied out so that the task is called without the lock, which
        // takePrivacyNudge needs as well. The flag is already set by then, so the woken task finds
        // it.
        task = privacyRunner_;
    }
    if (value && task) task->nudged();
}

bool ZarvoVolume::takePrivacyNudge() {
    std::lock_guard guard(nudgeLock_);
    // Reading and clearing in one step under the lock means that one nudge is taken once, even
    // with two takers.
    return std::exchange(privacyNudge_, false);
}

// Builds the attributes from the node, the mount owner and two things kept beside the node: the
// time a folder's entries last changed, and a stored access time.
ItemAttributes ZarvoVolume::attributes(const DriveNode& node) const {
    auto info = node.fileInfo();
    ItemAttributes a;
    a.type = node.isFolder ? ItemType::directory : node.isLink ? ItemType::symbolicLink : ItemType::file;
    a.mode = info.mode;
    // A folder's count would be 2 plus its subfolders; 1 tells tree walkers it is not kept.
    a.linkCount = node.isFolder ? 1 : info.linkCount;
    a.uid = owner_.uid;
    a.gid = owner_.gid;
    a.flags = 0;
    a.size = info.size;
    a.allocSize = info.allocatedSize;
    a.fileID = node.id;
    // The root has no folder above it on the drive, so a fixed parent id stands in.
    a.parentID = node.id == DriveNode::rootID ? DriveNode::rootParentID : node.parentID;
    std::int64_t modified = node.modifiedAt;
    if (node.isFolder) {
        std::lock_guard guard(touchedLock_);
        // The later of the two times wins: a folder modified at 5000 whose entries changed at 8000
        // shows 8000, and one modified at 9000 keeps that.
        if (auto t = touched_.find(node.id); t != touched_.end()) modified = std::max(modified, t->second);
    }
    // Change and access time follow the modify time; an access time that was set explicitly then
    // replaces the last of them.
    a.modifyTime = a.changeTime = a.accessTime = timeOf(modified);
    if (auto accessed = drive_->xattrs().accessTime(node.id)) a.accessTime = timeOf(*accessed);
    a.birthTime = timeOf(node.createdAt);
    // Any change of version, size or time may mean other contents.
    std::uint64_t stamp = static_cast<std::uint64_t>(node.contentVersion);
    // Multiplication binds before the xor, so each step mixes the earlier fields and then folds in
    // the next: version 1 with size 5 gives 1,000,003 xor 5, which is 1,000,006. Overflow simply
    // wraps, as the type is unsigned.
    stamp = stamp * 1'000'003ULL ^ static_cast<std::uint64_t>(node.size);
    // This takes the node's own time and not the one from touched_, so adding an entry through
    // touch alone leaves a folder's stamp as it was.
    stamp = stamp * 1'000'003ULL ^ static_cast<std::uint64_t>(node.modifiedAt);
    a.contentStamp = stamp;
    return a;
}

// Cancellation is picked out first because it is not a drive failure; everything else is
// classified by DriveError::from. The switch has no default, so a compiler can warn about a case
// left out.
Error ZarvoVolume::posixError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return Error::interrupted;
    } catch (...) {
    }
    switch (DriveError::from(error).kind()) {
        case DriveError::Case::notFound:
            return Error::notFound;
        case DriveError::Case::exists:
            return Error::exists;
        case DriveError::Case::notEmpty:
            return Error::notEmpty;
        case DriveError::Case::notFolder:
            return Error::notDirectory;
        case DriveError::Case::isFolder:
            return Error::isDirectory;
        case DriveError::Case::invalidName:
            return Error::invalidArgument;
        case DriveError::Case::offline:
            return Error::networkUnreachable;
        case DriveError::Case::quotaExceeded:
            return Error::quotaExceeded;
        case DriveError::Case::stale:
            return Error::stale;
        case DriveError::Case::notSignedIn:
            return Error::accessDenied;
        case DriveError::Case::noSpace:
            return Error::noSpace;
        case DriveError::Case::ioFailed:
            return Error::io;
    }
    return Error::io;
}

std::string ZarvoVolume::freeSpaceContext(std::int64_t free, std::int64_t clearable) {
    std::string where = ErrorReporter::freeSpaceBucket(free);
    // The clearable space is added from 1 GiB (1,073,741,824 bytes) upwards; with 512 MiB
    // clearable the text names the free space alone.
    if (clearable >= (1LL << 30)) where += ", could clear " + ErrorReporter::freeSpaceBucket(clearable);
    return " (mac free " + where + ")";
}

// Logs the failure and hands it to the error reporter together with the disk space at that moment.
// Callers rethrow or reply themselves, as nothing is answered here. Unlike logFailure it has no
// limit per minute.
void ZarvoVolume::reportFailure(const std::exception_ptr& error, const std::string& operation) {
    auto container = SharedContainer::url();
    auto context = operation + freeSpaceContext(ChunkStore::systemFreeSpace(container),
                                                ChunkStore::clearableSpace(container));
    std::string description = "unknown error";
    try {
        // Rethrowing is the way to reach the text inside an exception_ptr. A null pointer, or
        // something thrown that is not a std::exception, leaves the description as it stands.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
    }
    log_.error("{} failed: {}", operation, description);
    ErrorReporter::shared().report(error, DiagnosticReport::Source::drive, context,
                                   std::chrono::system_clock::now());
}

void ZarvoVolume::task(std::function<void()> job) {
    // Moved in whole, so that what the job holds is let go on the worker that ran it. The lane
    // refuses only once the volume is being destroyed, when no operation holds it any more.
    if (!workers_->post([job = std::move(job)](std::stop_token) { job(); }))
        log_.error("an operation came after the volume stopped");
}

// Runs `work` on a worker and replies with its value, or with the error its failure stands for,
// logged here: the program that sees the error number can't say more.
template <typename T>
void ZarvoVolume::answer(const char* operation, ItemID id, const Reply<T>& reply,
                         const std::function<T()>& work) {
    // The job holds the volume, so the volume can't be destroyed before the reply is given.
    auto self = shared_from_this();
    // Everything is captured by value since the caller has returned by the time the job runs.
    // operation is kept as a bare pointer, so it has to be a string literal or something else that
    // lives as long.
    task([self, operation, id, reply, work] {
        std::optional<Result<T>> result;
        try {
            result.emplace(work());
        } catch (...) {
            const auto error = posixError(std::current_exception());
            self->logFailure(operation, id, error, std::current_exception());
            result.emplace(error);
        }
        // Replying outside the try keeps an exception from the reply itself from being taken for a
        // failure of the work and answered a second time.
        reply(std::move(*result));
    });
}

// Once per failure, at most a burst a minute so a program retrying in a loop can't flood the log.
// The answers programs ask for (a name that isn't there or already is, a folder not empty) and
// interruptions are quiet.
void ZarvoVolume::logFailure(const char* operation, ItemID id, Error error, const std::exception_ptr& cause) {
    if (error == Error::notFound || error == Error::exists || error == Error::notEmpty ||
        error == Error::interrupted)
        return;
    // With 25 failures in one minute, 20 are logged and 5 counted; the first failure after that
    // minute opens a new window and logs the 5 before its own line.
    constexpr int burst = 20;
    std::uint64_t left = 0;
    {
        std::lock_guard guard(failureLogLock_);
        const auto now = std::chrono::steady_clock::now();
        // The window opens with a failure and not at fixed times, so a count left over waits until
        // something fails again.
        if (now - failureWindow_ >= std::chrono::minutes(1)) {
            left = std::exchange(failuresNotLogged_, 0);
            failureWindow_ = now;
            failuresLogged_ = 0;
        }
        if (failuresLogged_ >= burst) {
            ++failuresNotLogged_;
            return;
        }
        ++failuresLogged_;
    }
    // Logging happens after the lock is released, so that workers failing at the same time don't
    // queue behind each other's log lines.
    if (left > 0) log_.error("{} more failed operations were not logged", left);
    std::string description = "unknown error";
    try {
        if (cause) std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
    }
    log_.error("{} of item {} answered {}: {}", operation, id, filesystem::name(error), description);
}

// ---- Lifecycle ----

void ZarvoVolume::activate(Reply<ItemID> reply) {
    auto self = shared_from_this();
    // The engine keeps this handler and the volume keeps the engine: a strong pointer in the
    // handler would hold both alive for good.
    std::weak_ptr<ZarvoVolume> weak = self;
    // Set before the engine starts, so that changes found by the first sync already reach the
    // notifier.
    drive_->setServerChangeHandler([weak](const ZarvoDrive::ServerChanges& changes) {
        if (auto volume = weak.lock()) volume->forgetCached(changes);
    });
    task([self, reply] {
        auto trail = StartupTrace::file();
        StartupTrace::note("activate: start (unfinished uploads, first sync)");
        StartupTrace::watch(trail, 10, 50, [] { StartupTrace::giveUpAndExit(); });
        try {
            // The tasks below work on a started engine, so a failure here answers at once and none
            // of them is started.
            self->drive_->start();
        } catch (...) {
            StartupTrace::finish();
            reply(posixError(std::current_exception()));
            return;
        }
        StartupTrace::note("activate: drive started");
        // The volume icon is artwork of the computer's file manager; none ships on this system.
        if (self->polite_) self->polite_->start();
        self->startStatusTask();
        self->startPrivacyTask();
        StartupTrace::note("activate: ready");
        // The root is entered among the items before its id is given out in the reply.
        self->item(DriveNode::rootID);
        StartupTrace::finish();
        reply(ItemID{DriveNode::rootID});
    });
}

// The engine gets up to three seconds to flush, then everything that uses it is stopped, and the
// engine itself last. The reply is Done even if the final status can't be written; that is only
// logged.
void ZarvoVolume::deactivate(Reply<Done> reply) {
    auto self = shared_from_this();
    task([self, reply] {
        self->drive_->flush(3s);
        self->stopPrivacyTask();
        self->stopStatusTask();
        if (self->polite_) self->polite_->stop();
        self->drive_->stop();
        // The last word on what is still waiting: the app clears the drive's folder at sign-out
        // only on a status written once the drive stopped.
        if (!drivestatus::write(SharedContainer::statusFile(), self->drive_->status()))
            self->log_.error("the last status could not be written to {}",
                             SharedContainer::statusFile().string());
        reply(Done{});
    });
}

void ZarvoVolume::setNotifier(std::shared_ptr<Notifier> notifier) {
    std::lock_guard guard(notifierLock_);
    notifier_ = std::move(notifier);
}

// Tells the kernel side what changed on the service, in three passes: names, then items, then
// events for folder watchers. Without a notifier nothing is done.
void ZarvoVolume::forgetCached(const ZarvoDrive::ServerChanges& changes) {
    std::shared_ptr<Notifier> notifier;
    {
        std::lock_guard guard(notifierLock_);
        // Copied under the lock and called without it, so a slow notifier doesn't block
        // setNotifier, and a replaced one stays alive until this round ends.
        notifier = notifier_;
    }
    if (!notifier) return;
    // Names first, so that whoever sees an item's new contents no longer finds its old name.
    for (const auto& gone : changes.gone) {
        // The kernel refuses to delete a folder it still holds children of; dropping the
        // name then still hides it.
        if (gone.removed) notifier->entryRemoved(gone.folder, gone.node, gone.name);
        notifier->entryChanged(gone.folder, gone.name);
    }
    for (NodeID folder : changes.folders) notifier->itemChanged(folder);
    for (NodeID id : changes.changed) notifier->itemChanged(id);
    // Watchers of a folder (a file manager's window) learn only from events a local disk gives.
    auto below = [&](NodeID folder) -> std::optional<std::string> {
        // The start of a path for the names in a folder: empty for the root, so a.txt stays a.txt,
        // while a folder whose path is Docs gives Docs/ and so Docs/a.txt. A folder that no longer
        // exists gives nothing, and its events are skipped.
        if (folder == DriveNode::rootID) return std::string();
        auto node = drive_->node(folder);
        if (!node || !node->isFolder) return std::nullopt;
        return drive_->path(*node) + "/";
    };
    for (const auto& gone : changes.gone)
        if (auto at = below(gone.folder)) notifier->entryVanished(gone.folder, *at + gone.name);
    // Changed items are announced like new ones, under the name and folder they have now, since a
    // change may have been a move or a new name.
    auto appeared = changes.created;
    appeared.insert(appeared.end(), changes.changed.begin(), changes.changed.end());
    for (NodeID id : appeared) {
        auto node = drive_->node(id);
        // An item may be gone again by now, and the root has no entry in any folder.
        if (!node || node->id == DriveNode::rootID) continue;
        if (auto at = below(node->parentID))
            notifier->entryAppeared(node->parentID, *at + node->name, node->isFolder);
    }
}

// ---- Items ----

Result<Item> ZarvoVolume::lookup(ItemID folder, std::string_view name) {
    auto node = drive_->lookup(name, folder);
    if (!node) return Error::notFound;
    // Each id handed out is entered among the items. The answer carries the name stored in the
    // node, not the one asked for.
    item(node->id);
    return Item{node->id, node->name, attributes(*node)};
}

Result<ItemAttributes> ZarvoVolume::attributes(ItemID id) {
    auto node = drive_->node(id);
    if (!node) {
        // The drive has no node for a file removed while open, but its handles may still ask for
        // its size and times, which the kept copy answers.
        if (auto kept = removedOpen_.find(id)) {
            try {
                return kept->attributes(id, owner_.uid, owner_.gid);
            } catch (...) {
                return Error::io;
            }
        }
        return Error::notFound;
    }
    return attributes(*node);
}

void ZarvoVolume::setAttributes(ItemID id, AttributeChanges changes, Reply<ItemAttributes> reply) {
    // Size and the modify and access times take effect; mode and owner are accepted and dropped,
    // as the volume keeps no permissions.
    // A size past what a file on the drive can hold is the caller's mistake, not a failure.
    if (changes.size && *changes.size > maxFileSize) return reply(Error::fileTooLarge);
    auto self = shared_from_this();
    answer<ItemAttributes>("setattr", id, reply, [self, id, changes]() -> ItemAttributes {
        auto& drive = *self->drive_;
        // For a removed file the kept copy is resized and the times are ignored, as there is no
        // node left to carry them.
        if (auto kept = self->removedOpen_.find(id)) {
            if (changes.size) kept->resize(static_cast<std::int64_t>(*changes.size));
            return kept->attributes(id, self->owner_.uid, self->owner_.gid);
        }
        if (changes.size) {
            // The copying state and the old size are read before the change, because the report of
            // a failure describes the situation it met: from 100 to 300 bytes is a grow. An
            // unknown item counts as a grow for any size above 0.
            bool copying = drive.isBeingCopiedIn(id);
            auto before = drive.node(id);
            auto newSize = static_cast<std::int64_t>(*changes.size);
            bool grow = before ? before->size < newSize : newSize > 0;
            try {
                drive.setSize(id, newSize);
            } catch (...) {
                self->reportFailure(std::current_exception(), std::string("set size, ") +
                                                                  (grow ? "grow" : "shrink") +
                                                                  (copying ? " while copying" : ""));
                throw;
            }
        }
        if (changes.accessTime) {
            // Checked first so that no access time is stored for an id the drive doesn't know.
            if (!drive.node(id)) throw DriveError(DriveError::Case::notFound);
            // Whole milliseconds are kept and the rest is cut off: 2 seconds and 5,600,000
            // nanoseconds become 2005.
            drive.xattrs().setAccessTime(
                id, changes.accessTime->seconds * 1000 + changes.accessTime->nanoseconds / 1'000'000);
        }
        // Applied after the size, so that a time given in the same request has the last word.
        if (changes.modifyTime) {
            // The file list keeps milliseconds.
            drive.setModified(id,
                              Date(std::chrono::seconds(changes.modifyTime->seconds) +
                                   std::chrono::milliseconds(changes.modifyTime->nanoseconds / 1'000'000)));
            std::lock_guard guard(self->touchedLock_);
            self->touched_.erase(id);  // a time set on purpose wins over the entries' last change
        }
        // Read again after all the changes, so the reply shows what was really stored. The item
        // may have been removed meanwhile.
        auto node = drive.node(id);
        if (!node) throw DriveError(DriveError::Case::notFound);
        return self->attributes(*node);
    });
}

Result<std::vector<DirectoryEntry>> ZarvoVolume::enumerate(ItemID folder) {
    auto node = drive_->node(folder);
    if (!node) return Error::notFound;
    if (!node->isFolder) return Error::notDirectory;
    // Must precede the call to children, which takes the list that is then answered.
    drive_->prepare(folder);
    std::vector<DirectoryEntry> entries;
    // An empty folder gives an empty list and no error. The entries for the folder itself and its
    // parent are not added here.
    for (const auto& child : drive_->children(folder)) {
        auto type = child.isFolder ? ItemType::directory
                    : child.isLink ? ItemType::symbolicLink
                                   : ItemType::file;
        entries.push_back({child.name, type, child.id});
    }
    return entries;
}

void ZarvoVolume::create(ItemID folder, std::string name, ItemType type, Reply<Item> reply) {
    // Symbolic links have their own call, which also takes a target. Both refusals here are
    // answered before anything is queued.
    if (type != ItemType::file && type != ItemType::directory) return reply(Error::notSupported);
    if (isReservedInRoot(folder, name)) return reply(Error::accessDenied);
    auto self = shared_from_this();
    answer<Item>("create", folder, reply, [self, folder, name, type]() -> Item {
        bool file = type == ItemType::file;
        try {
            auto node =
                file ? self->drive_->createFile(name, folder) : self->drive_->createFolder(name, folder);
            // Only a create that succeeded moves the folder's modify time.
            self->touch(folder);
            self->item(node.id);
            return Item{node.id, node.name, self->attributes(node)};
        } catch (...) {
            // The report is made here, where it is known whether a file or a folder was wanted;
            // the rethrow lets answer choose the error code.
            self->reportFailure(std::current_exception(), file ? "create file" : "create folder");
            throw;
        }
    });
}

// Unlike create this runs on the caller's thread and returns its result, so exceptions are turned
// into error codes right here.
Result<Item> ZarvoVolume::createSymbolicLink(ItemID folder, std::string_view name, std::string_view target) {
    if (isReservedInRoot(folder, name)) return Error::accessDenied;
    try {
        auto node = drive_->createLink(name, folder, target);
        touch(folder);
        item(node.id);
        return Item{node.id, node.name, attributes(node)};
    } catch (...) {
        return posixError(std::current_exception());
    }
}

Result<Item> ZarvoVolume::createLink(ItemID, ItemID, std::string_view) {
    // A node has a single parentID and name, so a second name for the same file can't be
    // expressed.
    return Error::notSupported;
}

void ZarvoVolume::readSymbolicLink(ItemID id, Reply<std::string> reply) {
    auto self = shared_from_this();
    answer<std::string>("readlink", id, reply, [self, id] { return self->drive_->linkTarget(id); });
}

void ZarvoVolume::rename(ItemID id, ItemID toFolder, std::string newName, std::optional<ItemID> over,
                         Reply<std::string> reply) {
    auto self = shared_from_this();
    answer<std::string>("rename", id, reply, [self, id, toFolder, newName, over] {
        // The contents of a file about to be replaced have to be saved before the rename, while
        // the drive can still read them. When over is the item itself nothing is replaced.
        auto kept = over && *over != id ? self->keepIfOpen(*over) : nullptr;
        // The old folder is known only until the rename, and its modify time has to move as well.
        auto before = self->drive_->node(id);
        // The name the engine settled on goes into the reply, as it need not equal the one asked
        // for.
        auto name = self->drive_->rename(id, newName, toFolder, over).name;
        if (before) self->touch(before->parentID);
        self->touch(toFolder);
        // Adopted only once the rename has succeeded. If it throws, the kept copy is let go and
        // the replaced file remains an ordinary item of the drive.
        if (kept) self->removedOpen_.adopt(*over, std::move(kept));
        return name;
    });
}

void ZarvoVolume::remove(ItemID id, ItemID folder, std::string, Reply<Done> reply) {
    auto self = shared_from_this();
    answer<Done>("remove", id, reply, [self, id, folder] {
        // The same order as in rename: save the contents for open handles, remove, and only then
        // let the saved copy answer for the id.
        auto kept = self->keepIfOpen(id);
        self->drive_->remove(id);
        self->touch(folder);
        if (kept) self->removedOpen_.adopt(id, std::move(kept));
        return Done{};
    });
}

// Notes in memory that a folder's entries changed now, in milliseconds of wall-clock time. The
// node itself isn't altered; attributes shows the later of the two times.
void ZarvoVolume::touch(ItemID folder) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::lock_guard guard(touchedLock_);
    touched_[folder] = now;
}

// Saves the contents of a file that is about to go but still has open handles. Null means there is
// nothing to keep or it couldn't be kept, and callers then remove the file all the same.
std::shared_ptr<OpenRemovedFiles::File> ZarvoVolume::keepIfOpen(ItemID id) {
    auto node = drive_->node(id);
    if (!node || node->isFolder || node->isLink || !removedOpen_.isOpen(id)) return nullptr;
    std::optional<std::filesystem::path> staged;
    // Staged bytes are used directly only when no copy is still coming in; otherwise the contents
    // are read through the engine.
    if (drive_->staging().exists(id) && !drive_->isBeingCopiedIn(id)) staged = drive_->staging().url(id);
    const std::int64_t size = node->size;
    // Contents that are only on the service are fetched whole before the remove answers: past
    // this size that would hold up the remove too long, and the handles then find the item gone.
    constexpr std::int64_t fetchLimit = 256LL << 20;
    // The limit is 268,435,456 bytes: a file of exactly that size is still fetched, one byte more
    // is not. A staged file has no limit, since nothing needs to be fetched.
    if (!staged && size > fetchLimit) return nullptr;
    // Keeping is a courtesy to the open handles: a failure (no network, no room) must not refuse
    // the remove itself, which goes on as without open handles.
    try {
        return keepContents(id, staged, size);
    } catch (const std::exception& e) {
        log_.info("a removed open file could not be kept for its handles: {}", e.what());
        return nullptr;
    }
}

std::shared_ptr<OpenRemovedFiles::File> ZarvoVolume::keepContents(
    ItemID id, const std::optional<std::filesystem::path>& staged, std::int64_t size) {
    // The function given to prepare fills the copy from the engine, piece by piece, so that a
    // large file is never held in memory whole.
    return removedOpen_.prepare(id, staged, [&](int fd) {
        constexpr std::int64_t step = 1 << 20;
        // A file of 2.5 MiB is read at 0, 1 MiB and 2 MiB, the last time for the remaining 512
        // KiB. A size of 0 skips the loop.
        for (std::int64_t at = 0; at < size; at += step) {
            auto bytes = drive_->read(id, at, std::min(step, size - at));
            if (bytes.empty()) break;
            if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
                static_cast<ssize_t>(bytes.size()))
                throw std::system_error(errno, std::generic_category(), "keep a removed file");
        }
        // Gives the copy the exact size of the node: if reading ended early, the missing end reads
        // as zeros.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            throw std::system_error(errno, std::generic_category(), "keep a removed file");
    });
}

// Forgets the item kept for this id; the file on the drive is untouched. An unknown id does
// nothing, and a later lookup enters the item again.
void ZarvoVolume::reclaim(ItemID id) {
    std::lock_guard guard(itemsLock_);
    items_.erase(id);
}

// ---- Reads and writes ----

Result<Done> ZarvoVolume::open(ItemID id, unsigned modes) {
    log_.debug("open {} modes {}", id, modes);
    // A removed file is no longer the engine's business, so its opens and closes are not passed
    // on.
    if (removedOpen_.find(id)) return Done{};
    drive_->opened(id, (modes & openWrite) != 0);
    return Done{};
}

// Together with handleReleased this tells removedOpen_ which files have handles, and keepIfOpen
// relies on that: an open that isn't announced here would lose its contents at a remove.
void ZarvoVolume::handleOpened(ItemID id) {
    removedOpen_.opened(id);
}

void ZarvoVolume::handleReleased(ItemID id) {
    removedOpen_.released(id);
}

// keeping holds the modes still in use after this close. While one of them is writing, the reply
// comes at once; the last writer's close waits for the file list to be saved and for the engine's
// own wait.
void ZarvoVolume::close(ItemID id, unsigned keeping, Reply<Done> reply) {
    log_.debug("close {} keeping {}", id, keeping);
    if (removedOpen_.find(id)) return reply(Done{});
    bool stillWriting = (keeping & openWrite) != 0;
    drive_->closed(id, stillWriting);
    if (stillWriting) return reply(Done{});
    // May be empty, in which case there is nothing to wait for after the save.
    auto wait = drive_->untilSafe(id);
    auto self = shared_from_this();
    task([self, wait, reply] {
        try {
            // A program that saw its close succeed counts on the file: the file list's record of
            // it reaches the journal first, or a crash now would leave its staged bytes without
            // a node. Closes that land together share one append.
            if (!self->drive_->tree().save(false)) throw DriveError(DriveError::Case::ioFailed);
            // An empty stop token can't be stopped, so this wait ends only when the engine says so
            // or throws.
            if (wait) wait(std::stop_token{});
            reply(Done{});
        } catch (...) {
            self->reportFailure(std::current_exception(), "finish copy");
            reply(posixError(std::current_exception()));
        }
    });
}

// Reads wait on the network, so they have threads of their own: a stalled service can hold
// those, never the ones that names and metadata need. A read answers once, at the first of: its
// bytes, its reader's interrupt, its time limit; the last two also end its wait on the network.
void ZarvoVolume::read(ItemID id, std::int64_t offset, std::size_t length, std::stop_token stop,
                       Reply<std::string> reply) {
    // Shared by the interrupt, the time limit and the job, so it lives until the last of them lets
    // go.
    struct Waiting {
        Reply<std::string> reply;
        std::atomic<bool> answered{false};
        std::atomic<bool> timedOut{false};
        std::stop_source cancel;
        void answer(Result<std::string> result) {
            // The exchange lets exactly one caller find false, so the reply is given once however
            // the three race.
            if (!answered.exchange(true)) reply(std::move(result));
        }
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->reply = std::move(reply);
    using Callback = std::stop_callback<std::function<void()>>;
    // If the stop was requested already, the callback runs right here: the read is answered before
    // it is queued, and the job later ends at its first check.
    auto interrupted = std::make_shared<Callback>(stop, std::function<void()>([waiting] {
                                                      waiting->cancel.request_stop();
                                                      waiting->answer(Error::interrupted);
                                                  }));
    auto deadline = deadlines_->add(std::chrono::steady_clock::now() + readTimeLimit, [waiting] {
        // Set before the stop is requested, so that the job it wakes can tell a timeout from an
        // interrupt when it logs.
        waiting->timedOut = true;
        waiting->cancel.request_stop();
        waiting->answer(Error::networkUnreachable);
    });
    auto self = shared_from_this();
    const bool queued =
        readers_->post([self, id, offset, length, waiting, interrupted, deadline](std::stop_token) {
            auto cancel = waiting->cancel.get_token();
            auto start = Clock::system().monotonicNow();
            try {
                // A read answered while it waited in the queue ends here without asking the
                // network.
                throwIfStopped(cancel);
                if (auto kept = self->removedOpen_.find(id)) {
                    waiting->answer(kept->read(offset, length));
                } else {
                    auto bytes = self->drive_->read(id, offset, static_cast<std::int64_t>(length), cancel);
                    // The reader has room for length bytes, so anything beyond that is cut off.
                    if (bytes.size() > length) bytes.resize(length);
                    waiting->answer(std::move(bytes));
                }
            } catch (const CancellationError&) {
                if (waiting->timedOut.load())
                    self->log_.notice("read of {} bytes at {} passed its time limit", length, offset);
                waiting->answer(Error::interrupted);  // already answered: interrupted or timed out
            } catch (...) {
                auto error = std::current_exception();
                std::string description = "unknown error";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    description = e.what();
                } catch (...) {
                }
                self->log_.error("read failed: {}", description);
                bool copying = self->drive_->isBeingCopiedIn(id);
                ErrorReporter::shared().report(error, DiagnosticReport::Source::drive,
                                               copying ? "read while copying" : "read",
                                               std::chrono::system_clock::now());
                waiting->answer(posixError(error));
            }
            // Taken back however the read ended; otherwise the entry would stay, with the answered
            // request, until the limit passed.
            self->deadlines_->cancel(deadline);
            // Counted from when a thread took up the read, so time spent in the queue is not in
            // it.
            auto elapsed = millisecondsSince(start);
            if (elapsed > 500)
                self->log_.notice("slow read: {} bytes at {} took {} ms", length, offset, elapsed);
        });
    // Refused only while the volume is being destroyed.
    if (!queued) {
        // The job will never run, so the limit is taken back and the read answered here.
        deadlines_->cancel(deadline);
        waiting->answer(Error::io);
    }
}

void ZarvoVolume::write(ItemID id, std::int64_t offset, std::string data, Reply<std::size_t> reply) {
    // A negative offset is tested first, since the cast would turn it into a huge number. A write
    // ending exactly at maxFileSize is allowed.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + data.size() > maxFileSize)
        return reply(Error::fileTooLarge);
    auto self = shared_from_this();
    // The function passed on is copied along the way; sharing the data means those copies don't
    // duplicate the bytes.
    auto shared = std::make_shared<std::string>(std::move(data));
    answer<std::size_t>("write", id, reply, [self, id, offset, shared]() -> std::size_t {
        if (auto kept = self->removedOpen_.find(id)) return kept->write(offset, *shared);
        try {
            return static_cast<std::size_t>(self->drive_->write(id, offset, *shared));
        } catch (...) {
            self->reportFailure(std::current_exception(), "write");
            throw;
        }
    });
}

// The engine only chooses how a copy will arrive. A local disk also reserves the room and
// extends the size to the end of the range, so the size is extended with zeros either way: a
// copy that closes before writing it all still ends at that size. Unless the copy streams
// straight to the service, the free space is checked first, so success means the room is there.
void ZarvoVolume::preallocate(ItemID id, std::int64_t offset, std::int64_t length, Reply<Done> reply) {
    // With both values known to be at least 0, their unsigned sum can't wrap, so the comparison
    // holds even for the largest inputs.
    if (offset < 0 || length < 0 ||
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > maxFileSize)
        return reply(Error::fileTooLarge);
    auto self = shared_from_this();
    if (auto kept = removedOpen_.find(id)) {
        return answer<Done>("fallocate", id, reply, [kept, offset, length] {
            kept->reserve(offset, length);
            return Done{};
        });
    }
    // Told to the engine before the job is queued, because the job asks isBeingCopiedIn to decide
    // whether room is needed.
    drive_->preallocate(id, offset, length);
    answer<Done>("fallocate", id, reply, [self, id, offset, length] {
        auto& drive = *self->drive_;
        auto node = drive.node(id);
        if (!node) throw DriveError(DriveError::Case::notFound);
        if (node->isFolder) throw DriveError(DriveError::Case::isFolder);
        std::int64_t end = offset + length;
        // A range inside the file changes nothing, so this call never shrinks a file.
        if (end <= node->size) return Done{};
        // Only the growth has to fit: for a file of 1000 bytes, offset 4096 and length 4096 end at
        // 8192 and need 7192 free bytes.
        if (!drive.isBeingCopiedIn(id) &&
            ChunkStore::systemFreeSpace(drive.config().directory) < end - node->size)
            throw DriveError(DriveError::Case::noSpace);
        drive.setSize(id, end);
        return Done{};
    });
}

// ---- Extended attributes ----

// An item without attributes (nearly every one) is answered at once on the caller's thread:
// `ls -l` asks each file it lists.
void ZarvoVolume::getXattr(ItemID id, std::string name, Reply<std::string> reply) {
    if (!drive_->xattrs().mayHave(id)) return reply(Error::noAttribute);
    auto self = shared_from_this();
    task([self, id, name, reply] {
        try {
            reply(self->drive_->xattrs().get(name, id));
        } catch (...) {
            // Any failure of the lookup answers like a missing attribute.
            reply(Error::noAttribute);
        }
    });
}

void ZarvoVolume::setXattr(ItemID id, std::string name, std::optional<std::string> value, XattrPolicy policy,
                           Reply<Done> reply) {
    // The store lists only names that are text: one that isn't would be kept but never listed,
    // and copies (cp -a, rsync -X, tar --xattrs) would drop it without a word.
    if (value && !text::isValidUtf8(name)) return reply(Error::invalidArgument);
    auto self = shared_from_this();
    task([self, id, name, value, policy, reply] {
        // Asked on the worker, just before the store is changed, so that an item removed in the
        // meantime gets no attributes.
        if (!self->drive_->node(id)) return reply(Error::notFound);
        XattrStore::Policy mapped = XattrStore::Policy::always;
        switch (policy) {
            case XattrPolicy::always:
                mapped = XattrStore::Policy::always;
                break;
            case XattrPolicy::mustCreate:
                mapped = XattrStore::Policy::mustCreate;
                break;
            case XattrPolicy::mustReplace:
                mapped = XattrStore::Policy::mustReplace;
                break;
            case XattrPolicy::remove:
                mapped = XattrStore::Policy::remove;
                break;
        }
        try {
            self->drive_->xattrs().set(name, value, id, mapped);
            reply(Done{});
        } catch (const XattrStore::Failure& failure) {
            // exists and a missing attribute are answers to the policy the caller chose, so they
            // are not reported as failures.
            reply(failure.kind() == XattrStore::Failure::Case::exists ? Error::exists : Error::noAttribute);
        } catch (...) {
            self->reportFailure(std::current_exception(), "set xattr");
            reply(posixError(std::current_exception()));
        }
    });
}

void ZarvoVolume::listXattrs(ItemID id, Reply<std::vector<std::string>> reply) {
    if (!drive_->xattrs().mayHave(id)) return reply(std::vector<std::string>{});
    auto self = shared_from_this();
    task([self, id, reply] {
        try {
            reply(self->drive_->xattrs().names(id));
        } catch (...) {
            // A store that can't be read answers as an item without attributes, not with an error.
            reply(std::vector<std::string>{});
        }
    });
}

// ---- The volume ----

Result<VolumeStatistics> ZarvoVolume::statistics() {
    auto [used, total] = drive_->volumeStats();
    VolumeStatistics s;
    s.typeName = typeName;
    s.blockSize = 4096;
    s.ioSize = 1 << 20;
    // Without a known total, 1 TiB is shown, which makes 268,435,456 blocks of 4096 bytes.
    std::uint64_t totalBytes = total < 1 ? 1'099'511'627'776ULL : static_cast<std::uint64_t>(total);
    std::uint64_t usedBytes = used < 1 ? 0 : static_cast<std::uint64_t>(used);
    // The min keeps the unsigned subtraction from wrapping when more is used than the total: 12 of
    // 10 gives 0 free.
    std::uint64_t freeBytes = totalBytes - std::min(totalBytes, usedBytes);
    s.totalBlocks = totalBytes / 4096;
    s.freeBlocks = s.availableBlocks = freeBytes / 4096;
    s.usedBlocks = usedBytes / 4096;
    s.totalFiles = drive_->tree().fileCount();
    s.freeFiles = 2147483647;
    s.maxNameLength = 255;
    return s;
}

// Answers when the file list is saved. Uploads still under way are not waited for.
void ZarvoVolume::synchronize(Reply<Done> reply) {
    auto self = shared_from_this();
    answer<Done>("syncfs", DriveNode::rootID, reply, [self] {
        if (!self->drive_->tree().save(false)) throw DriveError(DriveError::Case::ioFailed);
        return Done{};
    });
}

void ZarvoVolume::startPrivacyTask() {
    // Both parts are needed; a volume without them runs with no privacy task, and its nudges just
    // stay in the flag.
    if (!privacy_.remote || !privacy_.sweep) return;
    PrivacyTask::Calls calls;
    auto api = api_;
    auto remote = privacy_.remote;
    // The calls hold the client and the remote strongly but the volume weakly, so that the running
    // task doesn't keep the volume from being destroyed.
    std::weak_ptr<ZarvoVolume> weak = weak_from_this();
    calls.me = [api](std::stop_token stop) { return api->me(stop); };
    calls.marker = [] { return SharedContainer::privateFiles(); };
    calls.setMarker = [](std::optional<PrivateFiles> value) { SharedContainer::setPrivateFiles(value); };
    calls.holdLocksOn = [remote](bool value) { remote->holdLocksOn(value); };
    calls.hasKeys = [remote] { return remote->hasKeys(); };
    calls.setKeys = [remote](ZK::AccountKeys keys) { remote->setKeys(std::move(keys)); };
    calls.remoteAccount = [remote](std::stop_token stop) { remote->account(stop); };
    calls.locksWrites = [remote] { return remote->locksWrites(); };
    calls.unlock = [api](const std::string& accountID, std::stop_token stop) {
        // The process-wide keyring stores outlive every task.
        std::shared_ptr<SecretStore> local(std::shared_ptr<SecretStore>(), &KeychainSecretStore::local());
        // Sharing with an empty owner gives a pointer that never deletes what it points to, as the
        // store belongs to the process.
        std::shared_ptr<SecretStore> synced(std::shared_ptr<SecretStore>(), &KeychainSecretStore::icloud());
        KeyManager keys(accountID, api, local, synced);
        return keys.unlock(stop);
    };
    calls.sweep = privacy_.sweep;
    calls.takeNudge = [weak] {
        auto self = weak.lock();
        return self && self->takePrivacyNudge();
    };
    calls.nudgesWake = true;
    auto task = std::make_shared<PrivacyTask>(std::move(calls));
    {
        std::lock_guard guard(nudgeLock_);
        // Published before the lane runs it, so that a nudge arriving from now on wakes the task.
        privacyRunner_ = task;
    }
    auto lane =
        Executor::process().lane({.name = "privacy", .threads = 1, .atStop = Executor::AtStop::cancel});
    lane->post([task](std::stop_token stop) { task->run(stop); });
    // The lane is kept under statusLock_, while the task object above is under nudgeLock_; the two
    // locks are never held together.
    std::lock_guard guard(statusLock_);
    privacyTask_ = std::move(lane);
}

void ZarvoVolume::stopPrivacyTask() {
    std::shared_ptr<Executor::Lane> task;
    {
        std::lock_guard guard(statusLock_);
        // Moving the lane out under the lock leaves the member empty, so a second stop, from the
        // destructor after deactivate, does nothing. The stop itself runs without the lock.
        task = std::move(privacyTask_);
    }
    if (task) task->stop();
}

void ZarvoVolume::startStatusTask() {
    auto task = std::make_unique<StatusTask>(StatusTask::Parts{
        .drive = drive_,
        .api = api_,
        .remote = privacy_.remote,
        .progress = privacy_.progress,
        .nudgePrivacy =
            [weak = weak_from_this()] {
                // The task may outlast a last user of the volume, so it locks the weak pointer for
                // each nudge and does nothing once the volume is gone.
                if (auto self = weak.lock()) self->setPrivacyNudge(true);
            },
    });
    task->start();
    std::lock_guard guard(statusLock_);
    statusTask_ = std::move(task);
}

// The same hand-over as for the privacy lane: one caller gets the task and stops it outside the
// lock, a later one finds none.
void ZarvoVolume::stopStatusTask() {
    std::unique_ptr<StatusTask> task;
    {
        std::lock_guard guard(statusLock_);
        task = std::move(statusTask_);
    }
    if (task) task->stop();
}

}  // namespace zarvo
