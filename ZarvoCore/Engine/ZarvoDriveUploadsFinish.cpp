// Finishing an upload the service committed: the file list, the staged copy, the cache and the
// status learn the new version; conflicts leave the local edit in a copy beside the server's.

#include "ZarvoCore/Engine/FileOpsTesting.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/System/System.hpp"
#include "ZarvoCore/Content/PreviewMaker.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <algorithm>
#include <cctype>

namespace zarvo {

namespace {

constexpr std::size_t finishedKept = 50;

// Preview work runs on at most two low-priority threads for the whole process, which no upload
// waits for; a burst of finished uploads queues at most 64 jobs and drops the rest (previews are
// best effort and made again with the next upload). The process's stop cancels what is left.
Executor::Lane& previewJobs() {
    static auto* lane =
        new std::shared_ptr<Executor::Lane>(Executor::process().lane({.name = "previews",
                                                                      .threads = 2,
                                                                      .queued = 64,
                                                                      .background = true,
                                                                      .atStop = Executor::AtStop::cancel}));
    return **lane;
}

std::string lowerExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool isMovieExtension(const std::string& ext) {
    static const char* const movies[] = {"mp4", "m4v",  "mov", "qt",   "avi",
                                         "mkv", "webm", "mts", "m2ts", "3gp"};
    return std::any_of(std::begin(movies), std::end(movies), [&](const char* m) { return ext == m; });
}

}  // namespace

void ZarvoDrive::addFinished(const UploadFile& file) {
    withState([&](State& s) {
        s.finished.insert(s.finished.begin(), FinishedUpload{file, clock_.now()});
        if (s.finished.size() > finishedKept) s.finished.resize(finishedKept);
    });
}

void ZarvoDrive::finishSaved(std::uint64_t id, int generation, const RemoteItem& item,
                             const std::filesystem::path& snapshot, const UploadFile& file) {
    makePreview(item, snapshot);
    seedCache(snapshot, item);
    recordUploaded(id, generation, item, nullptr);
    addFinished(file);
}

void ZarvoDrive::finishConflict(std::uint64_t id, int generation, const RemoteItem& current,
                                const RemoteItem& copy, const std::filesystem::path& snapshot,
                                std::stop_token stop) {
    seedCache(snapshot, copy);
    settleConflict(id, generation, current);
    pullAndTell(stop);
}

void ZarvoDrive::recordUploaded(std::uint64_t id, int generation, const RemoteItem& item,
                                const std::shared_ptr<StreamSource>& stream) {
    const bool heldMemory = stream ? streamFacts(stream).everHeldMemory : false;
    // Folders keep their local ids: the service's folder is looked up before the lock is taken.
    const auto serviceParent = tree_->nodeWithRemoteID(item.parentId);
    std::optional<DriveNode> updated;
    std::optional<int> settled;  // the generation whose staged copy goes once the record is saved
    withState([&](State& s) {
        if (stream) {
            auto entry = s.streams.find(id);
            if (entry != s.streams.end() && entry->second == stream) s.streams.erase(entry);
        }
        s.failures.erase(id);
        auto record = s.writes.find(id);
        const Writes w = record != s.writes.end() ? record->second : Writes{};
        const bool clean = (w.generation == generation && w.inProgress == 0) || (stream && heldMemory);
        if (!clean && record != s.writes.end())
            record->second.uploadAfter = clock_.continuousNow() + config_.uploadDelay;
        try {
            updated = tree_->update(id, [&](DriveNode& n) {
                n.remoteID = item.id;
                n.contentVersion = item.contentVersion;
                // Renamed or moved here while it went up: the rename is pending in the same step
                // that links the node, or a change page applied in between would give it the
                // service's old name and place.
                if (!sameText(n.name, item.name) || !serviceParent || n.parentID != serviceParent->id)
                    n.metadataPending = true;
                // The service's creation date comes with its record (the modify date went up with
                // the file), so that the change feed's copy of this upload finds nothing new:
                // otherwise every file uploaded is told to the kernel and to folder watchers once
                // more, as a change.
                n.createdAt = item.createdAt;
                if (clean) {
                    n.dirty = false;
                    n.size = item.size;
                }
            });
        } catch (...) {
            updated.reset();
        }
        if (updated) {
            // Removed here while the answer came: its delete, queued with the version before this
            // upload, takes the version the upload made (this computer's own).
            if (tree_->findPendingDelete([&](const PendingDelete& d) { return d.localID == id; })) {
                tree_->updatePendingDeletes(
                    [&](std::vector<PendingDelete>& deletes) { completeWaitingDeletes(deletes, id, item); });
            }
        }
        if (!updated) {
            staging_->remove(id);
            s.writes.erase(id);
        } else if (clean) {
            // The staged copy is the only one this computer has until the file list's record of
            // the upload is on disk: a crash in between would find a new file with no contents.
            if (record != s.writes.end()) record->second.uploadAfter.reset();
            settled = w.generation;
        }
    });
    if (updated) {
        if (auto& hook = fileopstesting::afterUploadTaken()) hook();
    }
    if (settled) {
        tree_->save(false);
        withState([&](State& s) {
            auto record = s.writes.find(id);
            // Written again meanwhile: the new bytes upload the ordinary way.
            if (record != s.writes.end() &&
                (record->second.generation != *settled || record->second.inProgress > 0))
                return;
            staging_->remove(id);
            s.writes.erase(id);
        });
    }
    wakeUploads();

    if (updated) {
        log_.debug("upload of node {} recorded: {} in {} on the service{}", id, log::priv(item.name),
                   log::priv(item.parentId), updated->metadataPending ? ", its rename pending" : "");
        store_->remove(item.id, item.contentVersion);
        if (updated->metadataPending) {
            withState([](State& s) { s.metadataWork = true; });
            wakeMetadata();
        }
        return;
    }
    tree_->updatePendingDeletes(
        [&](std::vector<PendingDelete>& deletes) { completeWaitingDeletes(deletes, id, item); });
    withState([](State& s) { s.metadataWork = true; });
    wakeMetadata();
}

void ZarvoDrive::settleConflict(std::uint64_t id, int generation, const RemoteItem& current) {
    bool clean = false;
    withState([&](State& s) {
        s.failures.erase(id);
        auto record = s.writes.find(id);
        if (record != s.writes.end() && record->second.generation == generation &&
            record->second.inProgress == 0) {
            staging_->remove(id);
            s.writes.erase(record);
            clean = true;
        } else if (record != s.writes.end()) {
            record->second.uploadAfter = clock_.continuousNow() + config_.uploadDelay;
        }
    });
    wakeUploads();
    try {
        tree_->update(id, [&](DriveNode& n) {
            // A file edited again during the upload keeps the version its edits are based on:
            // its next upload meets the same conflict and lands in a copy too, instead of
            // replacing the other device's version.
            if (!clean) return;
            n.contentVersion = current.contentVersion;
            n.dirty = false;
            n.size = current.size;
        });
    } catch (...) {
    }
    tree_->save(false);
}

void ZarvoDrive::seedCache(const std::filesystem::path& snapshot, const RemoteItem& item) {
    try {
        auto file = files::OpenFile::open(snapshot, files::OpenFile::Access::read);
        const std::int64_t piece = store_->chunkSize();
        // Most finished uploads are small: a buffer of the file's size, not a whole piece, so
        // a burst of them neither fills nor grows the heap.
        const std::int64_t size = file.status().size;
        std::string buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, piece)), '\0');
        for (std::int64_t index = 0;; ++index) {
            std::size_t n = 0;
            try {
                n = file.readAt(index * piece, std::span<char>(buffer.data(), buffer.size()));
            } catch (...) {
                break;
            }
            if (n == 0) break;
            store_->put(ChunkKey{item.id, item.contentVersion, index}, std::string_view(buffer.data(), n));
            if (n < buffer.size()) break;
        }
    } catch (...) {
        // Best effort: the pieces are fetched when read.
    }
}

void ZarvoDrive::makePreview(const RemoteItem& item, const std::filesystem::path& snapshot) {
    const bool photos = item.fileKey.has_value();
    if (!PreviewMaker::makes(item.name, photos)) return;
    std::optional<std::string> jpeg;
    try {
        jpeg = PreviewMaker::jpeg(snapshot, item.name, photos);
    } catch (...) {
        return;
    }
    if (!jpeg) return;
    auto remote = remote_;
    (void)previewJobs().post([remote, item, jpeg = std::move(*jpeg)](std::stop_token stop) {
        try {
            remote->uploadPreview(item, jpeg, stop);
        } catch (...) {
            // Best effort: previews are made again with the next upload.
        }
    });
}

void ZarvoDrive::previewFromServer(const RemoteItem& item) {
    if (item.fileKey || item.nameHash) return;
    if (!isMovieExtension(lowerExtension(item.name))) return;
    auto remote = remote_;
    (void)previewJobs().post([remote, item](std::stop_token stop) {
        try {
            const ContentURL link = remote->contentURL(item.id, stop);
            auto jpeg = PreviewMaker::movieFromLink(link.url, item.name);
            if (!jpeg || stop.stop_requested()) return;
            remote->uploadPreview(item, *jpeg, stop);
        } catch (...) {
            // Best effort, as above.
        }
    });
}

void ZarvoDrive::completeWaitingDeletes(std::vector<PendingDelete>& deletes, std::uint64_t id,
                                        const RemoteItem& item) {
    for (auto& entry : deletes) {
        if (entry.localID != id) continue;
        entry.remoteID = item.id;
        entry.contentVersion = item.contentVersion;
        entry.waitingForUpload = false;
    }
}

void ZarvoDrive::dropWaitingDeletes(std::vector<PendingDelete>& deletes, std::uint64_t id) {
    std::erase_if(deletes, [&](const PendingDelete& e) {
        return e.localID == id && e.waitingForUpload && !e.remoteID && !e.clientID;
    });
    for (auto& entry : deletes) {
        if (entry.localID == id) entry.waitingForUpload = false;
    }
}

void ZarvoDrive::releaseWaitingDeletes(std::vector<PendingDelete>& deletes,
                                       const std::set<std::uint64_t>& except) {
    std::erase_if(deletes, [&](const PendingDelete& e) {
        return e.waitingForUpload && !except.count(e.localID) && !e.remoteID && !e.clientID;
    });
    for (auto& entry : deletes) {
        if (entry.waitingForUpload && !except.count(entry.localID)) entry.waitingForUpload = false;
    }
}

}  // namespace zarvo
