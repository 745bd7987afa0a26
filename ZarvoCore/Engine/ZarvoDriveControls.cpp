// What the hosting program steers the engine with: pausing, the network, the cache, the privacy
// sweep's rules, folders removed by another app, and uploads the user stopped.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include "Platform/Files/Files.hpp"

#include <fmt/format.h>

namespace zarvo {

namespace {

// Puts the separator only between parts, so one part comes back unchanged and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

// Splits a drive path at each slash and drops empty parts, so "/a//b/" gives "a" and "b", and an
// empty path gives no parts. The end is clamped to the path's length, which lets the last name
// through without a closing slash; start then becomes length + 1 and ends the loop.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Moves the staged file out to `relative` under `folder`, never over a file that is there: a
// taken name gets " 2", " 3", ... before its extension. Across file systems the copy goes to a
// hidden partial file first, so a failed copy never leaves part of a file under the real name.
std::filesystem::path moveOut(const std::filesystem::path& file, const std::string& relative,
                              const std::filesystem::path& folder) {
    if (relative.empty()) throw std::runtime_error("stopped upload has no name");
    try {
        return StoppedUploads::moveOut(file, relative, folder);
    } catch (const std::system_error& e) {
        // Only a move between file systems falls through to the copy below. Any other error goes
        // on to the caller with the staged file's fate left to it.
        if (e.code() != std::errc::cross_device_link) throw;
    }
    const auto moved = StoppedUploads::copyOut(
        file, relative, folder, [](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::filesystem::copy_file(from, to);
        });
    std::error_code ec;
    // The copy is already in place here, so failing to delete the staged file doesn't throw and
    // the new path is still returned.
    std::filesystem::remove(file, ec);
    return moved;
}

}  // namespace

// ---- controls ----

void ZarvoDrive::setUploadsPaused(bool paused) {
    std::vector<TaskHandle> toCancel;
    bool was = false;
    withState([&](State& s) {
        was = s.uploads.paused();
        s.uploads.setPaused(paused);
        s.status.uploadsPaused = paused;
        // Tasks are gathered only on the change from running to paused, so a repeated pause
        // cancels nothing. Ids with an entry in streams are passed over and their tasks keep
        // running. The cancelling itself waits until withState has returned.
        if (paused && !was) {
            for (const auto& [id, task] : s.uploadTasks) {
                if (!s.streams.contains(id)) toCancel.push_back(task);
            }
        }
    });
    for (auto& task : toCancel) task->cancel();
    // The status task says so every two seconds: only a resume has work for the upload loop.
    if (!paused && was) wakeUploads();
}

void ZarvoDrive::setNetwork(bool constrained, bool expensive) {
    withState([&](State& s) {
        s.uploads.setConstrained(constrained);
        s.status.lowDataMode = constrained;
        s.status.expensiveNetwork = expensive;
    });
    // Unlike setUploadsPaused, this wakes the upload loop on every call, even when neither flag
    // changed.
    wakeUploads();
}

void ZarvoDrive::setUploadsGentle(bool gentle) {
    withState([&](State& s) { s.status.uploadsGentle = gentle; });
}

void ZarvoDrive::removeRecentFiles() {
    store_->removeRecent();
}

// The callbacks hold the drive weakly, so keeping the rules doesn't keep the drive alive. Once it
// is gone, uploadsPaused and holdsBigFiles answer true, which reads as "hold back", and converting
// answers true without starting a conversion.
ZarvoDrive::PrivacyRules ZarvoDrive::privacyRules() {
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    PrivacyRules rules;
    rules.uploadsPaused = [weak] {
        auto self = weak.lock();
        return !self || self->withState([](State& s) { return s.uploads.paused(); });
    };
    rules.holdsBigFiles = [weak] {
        auto self = weak.lock();
        return !self || self->withState([](State& s) { return s.uploads.constrained(); });
    };
    rules.bigFileSize = config_.smallFileLimit;
    rules.hasLocalEdit = [weak](const std::string& remoteID) {
        auto self = weak.lock();
        if (!self) return false;
        auto node = self->tree_->nodeWithRemoteID(remoteID);
        // A staged file counts as a local edit even when the node isn't marked dirty. A remote ID
        // the tree doesn't know gives false.
        return node && (node->dirty || self->staging_->exists(node->id));
    };
    rules.converting = [weak](const RemoteItem& item) {
        auto self = weak.lock();
        return !self || self->beginConversion(item);
    };
    rules.converted = [weak](const RemoteItem& item, std::optional<std::int64_t> contentVersion) {
        if (auto self = weak.lock()) self->endConversion(item, contentVersion);
    };
    return rules;
}

// Returns the names of the folders that had to be made again, or an empty list when both were in
// place. Staging is checked first, so it can only be at the front of the list; that is what the
// test before settleLostStagedFiles relies on. With only "Cache" in the list, no staged files are
// settled.
std::vector<std::string> ZarvoDrive::repairFolders() {
    std::vector<std::string> names;
    if (staging_->repairIfRemoved()) names.emplace_back("Staging");
    if (store_->repairIfRemoved()) names.emplace_back("Cache");
    if (!names.empty() && names.front() == "Staging") settleLostStagedFiles();
    if (names.empty()) return names;
    log_.error("folders removed by another app, made again: {}", joined(names, ", "));
    report("repair: " + joined(names, " + ") + " folder removed by another app");
    return names;
}

// ---- stopped uploads ----

std::pair<std::shared_ptr<StreamSource>, bool> ZarvoDrive::writeState(State& state, std::uint64_t id) {
    std::shared_ptr<StreamSource> stream;
    if (auto found = state.streams.find(id); found != state.streams.end()) stream = found->second;
    bool busy = false;
    if (auto found = state.writes.find(id); found != state.writes.end()) {
        busy = found->second.openForWriting > 0 || found->second.inProgress > 0;
    }
    return {stream, busy};
}

// Replaces the whole set of stopped paths and acts on the difference. Going from {A, B} to {B, C},
// a running transfer of C is cancelled, A is resumed, and B stays stopped.
void ZarvoDrive::setStopped(std::set<std::string> paths) {
    std::vector<TaskHandle> toCancel;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamSource>>> restart;
    std::size_t resumed = 0;
    withState([&](State& s) {
        // An unchanged set leaves both lists empty and the count at zero, so nothing after this
        // block does any work.
        if (paths == s.stopped) return;
        auto old = std::exchange(s.stopped, std::move(paths));
        for (const auto& [id, transfer] : s.transfers) {
            if (!s.stopped.contains(transfer.file.path)) continue;
            if (auto task = s.uploadTasks.find(id); task != s.uploadTasks.end())
                toCancel.push_back(task->second);
        }
        const auto now = clock_.continuousNow();
        for (auto& [id, writes] : s.writes) {
            auto node = tree_->node(id);
            if (!node) continue;
            const auto drivePath = path(*node);
            if (!old.contains(drivePath) || s.stopped.contains(drivePath)) continue;
            // Makes the upload due at once, and clearing the failures lets it start afresh instead
            // of carrying its earlier ones.
            writes.uploadAfter = now;
            s.failures.erase(id);
            ++resumed;
        }
        // A copy streamed in whose transfer the stop ended gets its transfer back: its writer
        // waits for the uploaded ranges to be freed.
        for (const auto& [id, stream] : s.streams) {
            auto node = tree_->node(id);
            if (!node) continue;
            const auto drivePath = path(*node);
            if (!old.contains(drivePath) || s.stopped.contains(drivePath)) continue;
            auto task = s.uploadTasks.find(id);
            // A task that is still live keeps its transfer; starting another would give the same
            // id two.
            if (task != s.uploadTasks.end() && task->second && !task->second->cancelled()) continue;
            restart.emplace_back(id, stream);
        }
    });
    for (auto& task : toCancel) task->cancel();
    for (const auto& [id, stream] : restart) startDirectTransfer(id, stream);
    if (resumed > 0) {
        wakeUploads();
        log_.info("{} stopped upload(s) resumed", resumed);
    }
}

// Each path ends as gone, dropped or moved. A path that is busy, or whose move failed, gets no
// entry in the result, and the loop goes on with the next one.
std::map<std::string, ZarvoDrive::TakeOut> ZarvoDrive::takeOutStopped(const std::vector<std::string>& paths,
                                                                      const std::filesystem::path& into) {
    std::map<std::string, TakeOut> result;
    for (const auto& drivePath : paths) {
        auto node = tree_->nodeAtPath(components(drivePath));
        // An item with a remote ID already exists on the server, so it is no longer a stopped
        // upload to take out.
        if (!node || node->isFolder || node->remoteID) {
            result[drivePath] = TakeOut::gone();
            continue;
        }
        const auto id = node->id;
        auto drop = [&] {
            try {
                remove(id);
            } catch (...) {
            }
            result[drivePath] = TakeOut::dropped();
        };
        auto [stream, busy] = withState([&](State& s) { return writeState(s, id); });
        if (stream) {
            const auto facts = streamFacts(stream);
            // Once parts were released or held in memory, the staged file can't be counted on to
            // be whole, so the item is dropped rather than moved out.
            if (facts.released > 0 || facts.everHeldMemory) {
                drop();
                continue;
            }
        }
        // The same test on the note kept in staging, which also covers an item without a stream in
        // the state. An unset inMemory counts as false.
        if (auto note = staging_->streamNote(id);
            note && (note->released > 0 || note->inMemory.value_or(false))) {
            drop();
            continue;
        }
        if (busy) continue;
        if (stream) {
            try {
                stopDirectTransfer(id, stream);
            } catch (...) {
            }
        }
        // Without a staged file there is nothing to hand over.
        if (!staging_->exists(id)) {
            drop();
            continue;
        }
        // Upload work is cancelled before the move, because the move takes the staged file away
        // from under it.
        withState([&](State& s) { cancelUploadWork(s, id); });
        // The relative path comes from the file list's own names, never from the text given.
        auto parts = tree_->folderPath(id);
        parts.push_back(node->name);
        try {
            const auto url = moveOut(staging_->url(id), joined(parts, "/"), into);
            // The file is already out at this point, so a failing remove is kept from reaching the
            // outer catch, and the result still tells where the file went.
            try {
                remove(id);
            } catch (...) {
            }
            result[drivePath] = TakeOut::moved(url);
        } catch (...) {
            const auto error = std::current_exception();
            std::string text = "unknown error";
            // Rethrown only to read its message; something that isn't a std::exception keeps
            // "unknown error".
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            log_.error("stopped upload couldn't be moved out: {}", text);
            if (auto description = ErrorReporter::reportDescription(error))
                report("stop upload move: " + *description);
        }
    }
    return result;
}

}  // namespace zarvo
