// Stopping uploads: the stop record with 5 seconds to undo, the dropped copies deleted when the
// user still has the same original, and what the drive took out carried on to Downloads.
// Record loads and saves touch only the container; every look at the drive, the originals and
// the Downloads folder runs off the main thread.

#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Transfers/StoppedLeftovers.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <sys/statvfs.h>
#include <cerrno>
#include <system_error>

namespace zarvo {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t spareSpace = 1073741824;  // 1 GiB left free in Downloads after a copy

log::Logger& stopLog() {
    return log::logger("App");
}

// Free bytes of the volume holding `path` (its nearest existing folder).
std::int64_t freeSpace(fs::path path) {
    std::error_code ec;
    // statvfs needs an existing path, and the folder may not have been made yet: with only /a
    // present, /a/b/c is walked up to /a. The root is its own parent, which ends the loop.
    while (!path.empty() && !fs::exists(path, ec)) {
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    struct statvfs st {};
    // A volume that can't be measured counts as having endless room, so the copy is tried and a
    // real shortage shows as its own error.
    if (::statvfs(path.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// The source the user dropped for `path` while it still holds the drive copy's bytes. Sizes are
// compared first; equal sizes are compared byte for byte, since an edit in the drive that keeps
// the size must not be taken for the original.
std::optional<fs::path> sameOriginal(const std::map<std::string, fs::path>& originals, const fs::path& root,
                                     const std::string& path, AddToZarvo::FileManager& files) {
    const fs::path driveFile = root / path;
    // A key may name a dropped folder. With key "Trip" from /home/u/Trip, the path "Trip/a.jpg" is
    // looked for at /home/u/Trip/a.jpg; the test for '/' keeps "Trip2/a.jpg" from matching. A
    // candidate that is missing or differs only moves the search on to the next key.
    for (const auto& [key, source] : originals) {
        fs::path candidate;
        if (key == path) {
            candidate = source;
        } else if (path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
                   path[key.size()] == '/') {
            candidate = source / path.substr(key.size() + 1);
        } else {
            continue;
        }
        if (!files.exists(candidate)) continue;
        std::error_code a, b;
        const auto originalSize = fs::file_size(candidate, a);
        const auto driveSize = fs::file_size(driveFile, b);
        // A size that can't be read counts as a difference, so in doubt the drive copy is not
        // taken for a duplicate.
        if (a || b || originalSize != driveSize) continue;
        if (!StoppedLeftovers::same(candidate, driveFile)) continue;
        return candidate;
    }
    return std::nullopt;
}

// What the worker brings back to the main thread. `stuck` is set as soon as one file could not be
// carried over, even if the others were.
struct MoveOutcome {
    bool stuck = false;
    std::vector<std::string> failures;  // report messages
};

// Carries every file of the hand-over folder to the same relative path in `leftovers`; across
// volumes by a copy, and only while Downloads keeps 1 GiB free after it.
MoveOutcome moveStoppedToDownloads(const fs::path& handOver, const fs::path& leftovers) {
    MoveOutcome out;
    // The normal form makes the prefix length fit both paths: base "/c/out" and item
    // "/c/out/Trip/a.jpg" give "Trip/a.jpg", the extra 1 skipping the slash.
    const std::string base = handOver.lexically_normal().string();
    std::vector<fs::path> items;
    std::error_code ec;
    // Listed in full before anything moves, because moving files would change the tree under the
    // iterator. A missing folder sets `ec` and leaves the list empty.
    for (fs::recursive_directory_iterator it(handOver, ec), end; !ec && it != end; it.increment(ec))
        items.push_back(it->path());
    for (const auto& item : items) {
        std::error_code typeError;
        // symlink_status doesn't follow links, so symbolic links are skipped along with folders.
        if (!fs::is_regular_file(fs::symlink_status(item, typeError))) continue;
        const std::string rel = item.lexically_normal().string().substr(base.size() + 1);
        try {
            try {
                StoppedUploads::moveOut(item, rel, leftovers);
                continue;
            } catch (const std::system_error& e) {
                // EXDEV means that a rename can't cross volumes, which a copy can solve. Other
                // errors go to the outer handler.
                if (e.code().value() != EXDEV) throw;
                std::error_code sizeError;
                const auto size = static_cast<std::int64_t>(fs::file_size(item, sizeError));
                const auto free = freeSpace(leftovers.parent_path());
                // A 2 GiB file needs more than 3 GiB free. When there is less, the rethrown
                // cross-volume error becomes the reported failure and the file stays in the
                // hand-over folder. A size that can't be read counts as 0.
                if (!(std::int64_t(sizeError ? 0 : size) + spareSpace < free)) throw;
                StoppedUploads::copyOut(item, rel, leftovers, [](const fs::path& from, const fs::path& to) {
                    // With copy_options::none an existing target makes the copy fail, so nothing
                    // in Downloads is overwritten.
                    fs::copy_file(from, to, fs::copy_options::none);
                });
                // Comes after the copy: if copyOut throws, the hand-over file is still there for
                // the next run.
                fs::remove(item);
            }
        } catch (const std::exception& e) {
            // Caught per file, so one failure doesn't keep the rest from being carried over.
            out.stuck = true;
            out.failures.push_back(std::string("stop upload to downloads: ") + e.what());
        }
    }
    // Emptied folders go, deepest first; the hand-over folder stays.
    std::vector<fs::path> all;
    for (fs::recursive_directory_iterator it(handOver, ec), end; !ec && it != end; it.increment(ec))
        all.push_back(it->path());
    // The listing names a folder before its contents, so walking it backwards reaches "Trip/Day1"
    // before "Trip", which is then already empty and can go too.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::error_code e;
        if (fs::is_directory(fs::symlink_status(*it, e)) && fs::is_empty(*it, e) && !e) fs::remove(*it, e);
    }
    return out;
}

}  // namespace

fs::path AppModel::leftoversFolder() const {
    return options_.leftoversFolder.empty() ? StoppedLeftovers::defaultFolder() : options_.leftoversFolder;
}

void AppModel::stopUploads(std::vector<std::string> paths) {
    if (paths.empty()) return;
    // One notice is shown at a time, so the earlier stop loses its undo and is finished now.
    if (const auto& notice = stopNotice.get()) finishStop(notice->paths);
    auto records = StoppedUploads::load();
    const auto now = clock_.now();
    for (const auto& p : paths) records.paths[p] = now;
    // Saved before the notice shows: if the app ends during the undo time, finishStaleStops finds
    // the record later.
    records.save();
    const std::string text =
        paths.size() == 1 ? std::string("Upload stopped") : std::to_string(paths.size()) + " uploads stopped";
    stopNotice.set(StopNotice{text, paths});
    // Each stop and each undo takes a new number, which disarms older timers. If stop A took 1 and
    // stop B then took 2, A's timer sees 2 and does nothing.
    const auto generation = ++stopGeneration_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.after(options_.stopUndoTime, [weak, generation, paths] {
        auto self = weak.lock();
        if (!self || self->stopGeneration_ != generation) return;
        const auto& notice = self->stopNotice.get();
        // The notice may have been finished another way without a new number, so its paths are
        // compared too.
        if (notice && notice->paths == paths) self->finishStop(paths);
    });
}

void AppModel::undoStop() {
    // A copy, not a reference, because the notice is cleared below while its paths are still
    // needed.
    const auto notice = stopNotice.get();
    if (!notice) return;
    ++stopGeneration_;
    stopNotice.set(std::nullopt);
    auto records = StoppedUploads::load();
    for (const auto& p : notice->paths) {
        records.paths.erase(p);
        records.copied.erase(p);
    }
    records.save();
}

// Takes the paths by value, since a caller may pass those of the very notice that is cleared
// first. Deletes the drive copies that still have a matching original; the other paths keep their
// stop record.
void AppModel::finishStop(std::vector<std::string> paths, Done done) {
    if (const auto& notice = stopNotice.get(); notice && notice->paths == paths) stopNotice.set(std::nullopt);
    std::set<std::string> fresh;
    for (const auto& p : paths)
        if (!finishingStops_.count(p)) fresh.insert(p);
    // All these paths are in the hands of an earlier call, so `done` runs now, without waiting for
    // that call to end.
    if (fresh.empty()) {
        if (done) done();
        return;
    }
    // Held while the checks run, so that a second finish leaves these paths alone.
    finishingStops_.insert(fresh.begin(), fresh.end());
    struct Removal {
        std::set<std::string> removed;
        std::vector<std::string> failures;
    };
    auto files = options_.fileManager;
    // The originals and the drive root are captured as values here on the calling side, so the
    // worker doesn't read the model's state.
    offMain(
        [files, fresh, originals = droppedOriginals.get(), root = driveRoot()] {
            Removal out;
            for (const auto& path : fresh) {
                // Without the same original here, the drive takes the file out to Downloads.
                if (!sameOriginal(originals, root, path, *files)) continue;
                std::error_code ec;
                const auto file = root / path;
                if (fs::exists(fs::symlink_status(file, ec))) fs::remove(file, ec);
                if (ec) {
                    // The path is not added to `removed`, so its record stays and finishStaleStops
                    // can try again.
                    out.failures.push_back("stop upload: " + ec.message());
                } else {
                    out.removed.insert(path);
                }
            }
            return out;
        },
        [this, fresh, done](std::optional<Removal> out, std::exception_ptr) {
            // Released even when the task threw; otherwise these paths would be skipped by later
            // calls.
            for (const auto& p : fresh) finishingStops_.erase(p);
            if (out) {
                for (const auto& f : out->failures) report(f);
                if (!out->removed.empty()) {
                    // Loaded afresh, because a stop or an undo may have changed the records while
                    // the worker ran.
                    auto records = StoppedUploads::load();
                    for (const auto& p : out->removed) records.paths.erase(p);
                    records.save();
                }
            }
            if (done) done();
        });
}

void AppModel::finishStaleStops() {
    std::vector<std::string> stale;
    const auto now = clock_.now();
    // A stop 6 s old is taken; one exactly 5 s old or newer is left alone.
    for (const auto& [path, at] : StoppedUploads::load().paths)
        if (at < now - 5s) stale.push_back(path);
    if (!stale.empty()) finishStop(std::move(stale));
}

void AppModel::droppedOriginal(const std::string& path, std::function<void(std::optional<fs::path>)> then) {
    auto files = options_.fileManager;
    offMain([files, originals = droppedOriginals.get(), root = driveRoot(),
             path] { return sameOriginal(originals, root, path, *files); },
            [then](std::optional<std::optional<fs::path>> found, std::exception_ptr) {
                // The outer optional is empty when the search threw, the inner one when nothing
                // matched; the caller gets none for both.
                then(found ? *found : std::nullopt);
            });
}

void AppModel::collectStopped(Done done) {
    auto finish = [done] {
        if (done) done();
    };
    // One run at a time, and only with the drive mounted. A call turned away here still gets its
    // `done`.
    if (collecting_ || driveStatus.get().kind != DriveStatus::Kind::mounted) return finish();
    std::set<std::string> snapshot;
    // Only paths recorded now can be finished by this run; a stop made meanwhile waits for the
    // next.
    for (const auto& [path, at] : StoppedUploads::load().paths) snapshot.insert(path);
    const fs::path handOver = SharedContainer::url() / SharedContainer::stoppedHandOverName;
    std::error_code ec;
    // Without records the run still goes ahead if the folder exists, since files may be left there
    // from an earlier failure.
    if (snapshot.empty() && !fs::exists(handOver, ec)) return finish();
    collecting_ = true;
    struct Collected {
        MoveOutcome moved;
        std::set<std::string> finished;
        int movedCount = 0;
        bool anyDropped = false;
    };
    offMain(
        [handOver, leftovers = leftoversFolder(), snapshot] {
            Collected c;
            c.moved = moveStoppedToDownloads(handOver, leftovers);
            // Read after the move. A file the drive hands over in between is marked "moved" but
            // still lies in the hand-over folder, so the check below keeps its record for the next
            // run.
            const auto outcomes = StoppedUploads::loadDone();
            for (const auto& path : snapshot) {
                auto it = outcomes.find(path);
                if (it == outcomes.end()) continue;
                std::error_code e;
                if (it->second == "moved" && fs::exists(fs::symlink_status(handOver / path, e))) continue;
                c.finished.insert(path);
                if (it->second == "moved") ++c.movedCount;
                if (it->second == "dropped") c.anyDropped = true;
            }
            return c;
        },
        [this, finish](std::optional<Collected> c, std::exception_ptr) {
            // Cleared before the result is looked at, so a failed run doesn't block later ones.
            collecting_ = false;
            if (!c) return finish();
            for (const auto& f : c->moved.failures) report(f);
            if (c->moved.stuck) {
                const auto now = clock_.continuousNow();
                // Failures are reported on each run, the message at most once an hour: shown at 0
                // s, it is held back at 600 s and can return after 3600 s.
                if (!lastStuckMessage_ || now - *lastStuckMessage_ > 3600s) {
                    lastStuckMessage_ = now;
                    showAddMessage(stuckText, 8s);
                }
            }
            if (!c->finished.empty()) {
                auto records = StoppedUploads::load();
                for (const auto& p : c->finished) records.paths.erase(p);
                records.save();
                // One message per run, with moved files first: 2 moved and 1 dropped gives "2
                // files moved". The dropped text shows only when nothing was moved.
                if (c->movedCount == 1) {
                    showAddMessage("Moved to Downloads \u203a Tandry stopped uploads", 8s);
                } else if (c->movedCount > 1) {
                    showAddMessage(std::to_string(c->movedCount) +
                                       " files moved to Downloads \u203a Tandry stopped uploads",
                                   8s);
                } else if (c->anyDropped) {
                    showAddMessage("Upload stopped. Your original is still where you copied it from.", 8s);
                }
                stopLog().info("stopped uploads: {} finished, {} moved", c->finished.size(), c->movedCount);
            }
            finish();
        });
}

}  // namespace zarvo
