// Uploads started by the scheduler (UploadScheduler picks which changed files go now, in which
// slot) and the upload worker: how one of them reaches the service from a stable snapshot of its
// staged copy.

#include "ZarvoCore/Engine/ErrorKinds.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zarvo {

namespace {

// Used both while the parent folder is not on the service yet and while deletes in that folder are
// still queued.
constexpr auto parentWait = std::chrono::milliseconds(300);
constexpr int conflictAttempts = 50;

using errorkinds::isAPIError;
using errorkinds::isCancellation;

using log::describe;

std::optional<std::int64_t> fileSize(const std::filesystem::path& file) {
    // Nothing comes back when the file can't be read; each caller picks its own fallback.
    if (auto status = files::tryFileStatus(file)) return status->size;
    return std::nullopt;
}

}  // namespace

// ---- scheduler (UploadScheduler) ----

struct ZarvoDrive::SchedulerItems final : UploadScheduler::Items {
    // Holds references only and is built on the stack for a single call, inside which the caller
    // already has the state.
    SchedulerItems(ZarvoDrive& d, State& s) : drive(d), state(s) {}

    bool held(std::uint64_t id) override {
        // An item with an entry in streams is held whether or not anything is stopped; upload()
        // makes the same check again for itself.
        if (state.streams.count(id)) return true;
        // Saves building a path for each item in the usual case that nothing is stopped.
        if (state.stopped.empty()) return false;
        // Only new files are stopped: one the server has keeps uploading its changes.
        auto node = drive.tree_->node(id);
        if (!node || node->remoteID) return false;
        std::string drivePath;
        // Has to give the same form as ZarvoDrive::path, such as "A/B/c.txt", or the lookup in
        // stopped finds nothing.
        for (const auto& folder : drive.tree_->folderPath(id)) drivePath += folder + "/";
        drivePath += node->name;
        return state.stopped.count(drivePath) > 0;
    }

    std::int64_t size(std::uint64_t id) override {
        // The staged copy is what gets sent, so its size counts before the listed one. An item
        // with neither counts as 0.
        if (auto staged = drive.staging_->size(id)) return *staged;
        if (auto node = drive.tree_->node(id)) return node->size;
        return 0;
    }

    ZarvoDrive& drive;
    State& state;
};

ZarvoDrive::UploadLane ZarvoDrive::lane(State& state, std::uint64_t id) {
    SchedulerItems items(*this, state);
    return state.uploads.lane(state.writes, items, id);
}

ZarvoDrive::UploadPlan ZarvoDrive::planUploads(State& state, Clock::ContinuousInstant now) {
    SchedulerItems items(*this, state);
    return state.uploads.plan(state.writes, items, now);
}

void ZarvoDrive::startUploads(State& state, Clock::ContinuousInstant now) {
    const UploadPlan plan = planUploads(state, now);
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    for (const auto& [slot, id] : plan) {
        // The task holds the drive weakly, so an upload that is only just starting does not keep
        // it alive.
        auto task = std::make_shared<Task>(
            fmt::format("upload {}", id), false,
            [weak, id = id, slot = slot](std::stop_token stop) { runUpload(weak, id, slot, stop); });
        auto& entry = state.uploadTasks[id];
        if (entry) state.retired.push_back(entry);  // replaced, not cancelled; joined at stop
        entry = std::move(task);
    }
}

void ZarvoDrive::startDueUploads() {
    withState([&](State& s) {
        // No loops means the drive is not running, and nothing may be started then.
        if (s.loops.empty()) return;
        startUploads(s, clock_.continuousNow());
    });
}

void ZarvoDrive::runUpload(std::weak_ptr<ZarvoDrive> weak, std::uint64_t id, UploadSlot slot,
                           std::stop_token stop) {
    auto self = weak.lock();
    if (!self) return;
    // The slot is released only after the upload has ended, and the due uploads are started after
    // that, so the next file can take the free slot.
    self->upload(id, stop);
    self->finishUpload(id, slot);
    TaskHandle mine;
    self->withState([&](State& s) {
        // Only this task's own entry: a later upload of the item may already have replaced it.
        auto entry = s.uploadTasks.find(id);
        // The stop token tells the tasks apart, as the id is the same for a later upload. The
        // handle is moved out here so that it is not let go inside the state's lock.
        if (entry != s.uploadTasks.end() && entry->second && entry->second->token() == stop) {
            mine = std::move(entry->second);
            s.uploadTasks.erase(entry);
        }
    });
    // A cancelled upload starts no others itself; the uploads loop is woken in either case.
    if (!stop.stop_requested()) self->startDueUploads();
    self->wakeUploads();
    mine.reset();  // on this thread the handle lets the thread go
}

void ZarvoDrive::finishUpload(std::uint64_t id, UploadSlot slot) {
    withState([&](State& s) { s.uploads.release(slot); });
    // With the node gone, the item was removed while its upload ran. Deletes that waited for this
    // upload must not wait for ever, so the queue is gone through and the metadata loop woken to
    // look at it again.
    if (tree_->node(id)) return;
    tree_->updatePendingDeletes(
        [&](std::vector<PendingDelete>& deletes) { dropWaitingDeletes(deletes, id); });
    withState([](State& s) { s.metadataWork = true; });
    wakeMetadata();
}

void ZarvoDrive::scheduleRetry(State& state, std::uint64_t id, bool soon) {
    // The count starts at 1, so the waits are 2, 4, 8 s and so on to 128 s at the seventh failure,
    // then 256 s from the eighth on. A soon retry waits 100 ms but still raises the count.
    const int n = ++state.failures[id];
    Duration delay = std::chrono::milliseconds(100);
    if (!soon) delay = std::chrono::seconds(n >= 8 ? 256 : (1 << n));
    // An existing record keeps its generation; a missing one is made, because without a record the
    // retry time would have nowhere to go.
    auto& w =
        state.writes.try_emplace(id, Writes{0, 0, 0, clock_.continuousNow(), std::nullopt, std::nullopt})
            .first->second;
    w.uploadAfter = clock_.continuousNow() + delay;
}

// ---- worker ----

void ZarvoDrive::upload(std::uint64_t id, std::stop_token stop) {
    if (withState([&](State& s) { return s.streams.count(id) > 0; })) return;

    // Nothing takes the item off the schedule; a duration sets its next time and wakes the loop.
    // Unlike scheduleRetry it makes no record, so an item whose writes were dropped meanwhile
    // stays dropped.
    auto setUploadAfter = [&](std::optional<Duration> after) {
        withState([&](State& s) {
            auto record = s.writes.find(id);
            if (record == s.writes.end()) return;
            if (after) {
                record->second.uploadAfter = clock_.continuousNow() + *after;
            } else {
                record->second.uploadAfter.reset();
            }
        });
        if (after) wakeUploads();
    };

    const auto node = tree_->node(id);
    // Nothing to send: the item is gone, unchanged, kept local or without a staged copy. Its time
    // is cleared so that it is not picked again and again.
    if (!node || !node->dirty || tree_->isLocalOnly(id) || !staging_->exists(id)) {
        setUploadAfter(std::nullopt);
        return;
    }
    const auto parent = tree_->node(node->parentID);
    // A new file is created under its parent's remote id, so the folder has to be on the service
    // first.
    if (!parent || !parent->remoteID) {
        setUploadAfter(parentWait);
        return;
    }
    // A new file waits for the queued deletes in its folder. If it took the name of an item not
    // yet deleted there, the service would answer with a name conflict and the file would get
    // another name. Deletes that wait for their own item are passed over.
    if (!node->remoteID) {
        for (const auto& entry : tree_->pendingDeletes()) {
            if (entry.awaitsItsItem()) continue;
            if (entry.parentRemoteID && *entry.parentRemoteID == *parent->remoteID) {
                setUploadAfter(parentWait);
                return;
            }
        }
    }

    // The generation is noted before the snapshot: a write that lands after it raises it, so the
    // finishing step keeps the staged copy and uploads again.
    auto generationNow = [&] {
        return withState([&](State& s) {
            auto record = s.writes.find(id);
            if (record == s.writes.end()) return std::make_pair(0, 0);
            return std::make_pair(record->second.generation, record->second.inProgress);
        });
    };
    const auto [generation, busyBefore] = generationNow();

    std::filesystem::path snapshot;
    const auto stagedBefore = files::tryFileStatus(staging_->url(id));
    try {
        snapshot = staging_->snapshot(id);
    } catch (...) {
        uploadFailed(id, std::current_exception(), false);
        return;
    }
    // The snapshot takes the staged file's date when nothing wrote meanwhile, so that an upload
    // cut off by a restart finds its saved state again under the same resume key.
    {
        const auto stagedAfter = files::tryFileStatus(staging_->url(id));
        const auto [generationAfter, busyAfter] = generationNow();
        // The date is copied only if no write was open before or after, the generation stands, and
        // the staged file's date and size are the same on both sides. In any other case the
        // snapshot keeps its own date.
        if (stagedBefore && stagedAfter && busyBefore == 0 && busyAfter == 0 &&
            generationAfter == generation && stagedBefore->modifiedSeconds == stagedAfter->modifiedSeconds &&
            stagedBefore->modifiedNanoseconds == stagedAfter->modifiedNanoseconds &&
            stagedBefore->size == stagedAfter->size) {
            std::error_code ec;
            // Errors are ignored here: without the date the upload still works, it just may not
            // resume.
            const auto written = std::filesystem::last_write_time(staging_->url(id), ec);
            if (!ec) std::filesystem::last_write_time(snapshot, written, ec);
        }
    }

    // The snapshot's size counts, as the node's may be older than the bytes sent. The progress
    // total is at least 1, so an empty file has no total of zero.
    const std::int64_t size = fileSize(snapshot).value_or(node->size);
    auto progress = std::make_shared<Progress>(std::max<std::int64_t>(size, 1));
    UploadFile file;
    file.name = node->name;
    file.path = path(*node);
    file.size = size;
    file.isNew = !node->remoteID;
    // From here isUploading() is true and status() shows the file. The last field is empty so that
    // status() takes its first reading as a baseline.
    withState([&](State& s) { s.transfers[id] = Transfer{file, progress, std::nullopt}; });

    try {
        // Looked up again because the folder may have gone while the snapshot was made.
        const auto parentAgain = tree_->node(node->parentID);
        if (!parentAgain || !parentAgain->remoteID) throw DriveError(DriveError::Case::ioFailed);
        const Date modifiedAt{std::chrono::milliseconds(node->modifiedAt)};
        if (node->remoteID) {
            // Made of the client id and the version the change is based on, such as "abc-7", so a
            // later try on the same base asks for the same saved state.
            const std::string resumeKey = fmt::format("{}-{}", node->clientID, node->contentVersion);
            const SaveResult result =
                remote_->uploadContents(*node->remoteID, snapshot, node->contentVersion, modifiedAt,
                                        config_.deviceName, resumeKey, progress.get(), stop);
            if (result.kind == SaveResult::Kind::saved) {
                finishSaved(id, generation, result.item, snapshot, file);
            } else {
                finishConflict(id, generation, result.current(), result.copy.value_or(RemoteItem{}), snapshot,
                               stop);
            }
        } else {
            const RemoteItem item =
                uploadNew(*node, snapshot, *parentAgain->remoteID, modifiedAt, progress.get(), stop);
            finishSaved(id, generation, item, snapshot, file);
        }
    } catch (...) {
        const auto error = std::current_exception();
        // The service no longer has an item the list took for known. The node is turned into a new
        // file, and the true passed below retries it after 100 ms instead of the growing delay.
        if (isAPIError(error, APIError::Case::notFound) && node->remoteID) {
            try {
                // A fresh client id too: the service answers a repeated creation with the item
                // that id made before, which is the deleted one.
                tree_->update(id, [](DriveNode& n) {
                    n.remoteID.reset();
                    n.contentVersion = 0;
                    n.clientID = uuid::random();
                });
            } catch (...) {
            }
            uploadFailed(id, std::make_exception_ptr(APIError(APIError::Case::notFound)), true);
        } else if (stop.stop_requested() || isCancellation(error)) {
            log_.debug("upload of node {} stopped before its answer", id);
            // Being stopped is no failure: the count and the shown error stay as they are, and the
            // item is due again at once.
            setUploadAfter(Duration::zero());
        } else {
            uploadFailed(id, error, false);
        }
    }

    // Reached after success, conflict and failure alike, so neither the transfer entry nor the
    // snapshot outlives the attempt.
    withState([&](State& s) { s.transfers.erase(id); });
    progress.reset();
    std::error_code ec;
    std::filesystem::remove(snapshot, ec);
}

RemoteItem ZarvoDrive::uploadNew(const DriveNode& node, const std::filesystem::path& snapshot,
                                 const std::string& parentID, Date modifiedAt, Progress* progress,
                                 std::stop_token stop) {
    std::string name = node.name;
    // Only a name conflict leads to another round. Each new name is made from the node's own name
    // and the attempt number, so additions do not pile up; the 50th conflict is passed on as an
    // error.
    for (int attempt = 1;; ++attempt) {
        try {
            RemoteItem item = remote_->uploadNewFile(snapshot, name, parentID, node.clientID, modifiedAt,
                                                     node.isLink, progress, stop);
            // The service took the file under another name, so the list follows it.
            if (name != node.name) {
                try {
                    // Renamed here meanwhile, it keeps the new name, which goes to the service.
                    tree_->update(node.id, [&](DriveNode& n) {
                        if (n.name == node.name && n.parentID == node.parentID) n.name = name;
                    });
                } catch (...) {
                }
            }
            // Equal sizes are taken as the right contents. A snapshot that can't be read counts as
            // 0 bytes.
            if (fileSize(snapshot).value_or(0) == item.size) return item;
            // The service kept another size (an earlier upload under the same client id): send
            // the snapshot again as new contents of that item.
            const auto serviceParent = tree_->nodeWithRemoteID(item.parentId);
            try {
                // Recorded before the second send: if that fails, the next try finds a remote id
                // and sends contents instead of creating the file again.
                tree_->update(node.id, [&](DriveNode& n) {
                    n.remoteID = item.id;
                    n.contentVersion = item.contentVersion;
                    // The item made earlier may sit under another name or in another folder on the
                    // service; the mark lets the local name and place be sent there.
                    if (!sameText(n.name, item.name) || !serviceParent || n.parentID != serviceParent->id)
                        n.metadataPending = true;
                });
            } catch (...) {
            }
            // The key carries the version just answered, not the node's old one. No progress is
            // passed, as it already counted the first send.
            const SaveResult again = remote_->uploadContents(
                item.id, snapshot, item.contentVersion, modifiedAt, config_.deviceName,
                fmt::format("{}-{}", node.clientID, item.contentVersion), nullptr, stop);
            if (again.kind == SaveResult::Kind::saved) return again.item;
            return item;
        } catch (const APIError& e) {
            if (e.kind() != APIError::Case::nameConflict) throw;
            if (attempt >= conflictAttempts) throw APIError(APIError::Case::nameConflict);
            name = ConflictNaming::name(node.name, config_.deviceName, attempt);
        }
    }
}

void ZarvoDrive::uploadFailed(std::uint64_t id, const std::exception_ptr& error, bool resetAsNew) {
    // Updates the status first, then the retry time, and wakes the loop last so that it finds the
    // new time. An error without a description is logged but not reported.
    noteFailure(error);
    withState([&](State& s) { scheduleRetry(s, id, resetAsNew); });
    wakeUploads();
    log_.info("upload of {} failed, retrying: {}", id, describe(error));
    if (config_.reporter) {
        if (auto text = ErrorReporter::reportDescription(error)) report("upload: " + *text);
    }
}

}  // namespace zarvo
