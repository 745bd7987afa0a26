// The snapshot the engine makes of itself for drive-status.json.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include <algorithm>

namespace zarvo {

namespace {

// status() drops a finished upload once its time lies more than 300 s before the wall clock's now;
// one exactly 300 s old still shows.
constexpr auto finishedShownFor = std::chrono::seconds(300);
constexpr auto speedWindow = std::chrono::seconds(5);
// Samples closer together than this leave the speed at 0, as a tiny divisor would give a wild
// figure.
constexpr auto speedMinSpan = std::chrono::milliseconds(500);
constexpr std::size_t waitingShown = 5;
// The cap holds for pendingPaths and stoppablePaths separately; the pendingUploads count is not
// cut by it.
constexpr std::size_t pathsShown = 1000;

}  // namespace

// ---- snapshot ----

std::string ZarvoDrive::path(const DriveNode& node) const {
    // Each folder name is followed by a slash and the item's own name comes last: folders "A" and
    // "B" with "c.txt" give "A/B/c.txt", and an item with no folders gives its bare name. The
    // stopped set is compared with paths of this form, so the form must stay the same as the one
    // SchedulerItems::held builds.
    std::string joined;
    for (const auto& folder : tree_->folderPath(node.id)) {
        joined += folder;
        joined += '/';
    }
    return joined + node.name;
}

std::int64_t ZarvoDrive::pendingChanges() const {
    // Uploads are not in this sum; status() counts them apart.
    return static_cast<std::int64_t>(tree_->foldersToCreate().size() + tree_->itemsToMove().size() +
                                     tree_->pendingDeleteCount());
}

bool ZarvoDrive::isUploading() {
    return withState([](State& s) { return !s.transfers.empty(); });
}

int ZarvoDrive::uploadsInProgress() {
    return withState([](State& s) { return static_cast<int>(s.transfers.size()); });
}

void ZarvoDrive::setOnUploadsBegin(std::function<void()> call) {
    withState([&](State&) { onUploadsBegin_ = std::move(call); });
}

ZarvoDrive::Status ZarvoDrive::status() {
    // Works on a copy: what the sync passes stored (last sync, offline, last error, quota) carries
    // over, and the fields set below do not go back into the state.
    Status result = withState([](State& s) { return s.status; });
    const auto stopped = withState([](State& s) { return s.stopped; });

    std::vector<DriveTree::PendingUpload> pending;
    for (auto& entry : tree_->pendingUploads()) {
        // Left out only when all three hold: something is stopped, the item is new to the service,
        // and its path is in the stopped set.
        if (stopped.empty() || entry.node.remoteID || !stopped.contains(entry.path))
            pending.push_back(std::move(entry));
    }
    result.pendingUploads = static_cast<std::int64_t>(pending.size());
    result.pendingChanges = pendingChanges();
    result.cacheBytes = store_->usedBytes();
    result.driveVersion = DiagnosticReport::programVersion();

    struct Sent {
        UploadFile file;
        std::int64_t sent = 0;
    };
    std::vector<Sent> collected;
    double speed = 0;
    // Speed samples use the continuous clock, finished uploads the wall clock; the two must not be
    // mixed.
    const auto now = clock_.continuousNow();
    const auto wallNow = clock_.now();
    std::vector<FinishedUpload> finished = withState([&](State& s) {
        std::erase_if(s.finished, [&](const FinishedUpload& f) { return f.at < wallNow - finishedShownFor; });
        for (auto& [id, transfer] : s.transfers) {
            // Matches the filter on the pending list, so a stopped new file is neither pending nor
            // shown as being sent.
            if (transfer.file.isNew && s.stopped.contains(transfer.file.path)) continue;
            const double fraction = transfer.progress ? transfer.progress->fractionCompleted() : 0.0;
            const auto sent = static_cast<std::int64_t>(static_cast<double>(transfer.file.size) * fraction);
            // Only growth since the last snapshot is added, so sentTotal never falls here. Seen
            // first at 400 bytes, a transfer only sets its baseline; at 700 it adds 300; back at
            // 600 it adds 0 and the mark stays at 700.
            if (transfer.counted) {
                s.sentTotal += std::max<std::int64_t>(0, sent - *transfer.counted);
                transfer.counted = std::max(*transfer.counted, sent);
            } else {
                transfer.counted = sent;
            }
            collected.push_back({transfer.file, sent});
        }
        if (!collected.empty()) {
            s.speedSamples.push_back({now, s.sentTotal});
            // The sample just added has age zero and survives, so front() and back() below always
            // have an element.
            std::erase_if(s.speedSamples,
                          [&](const SpeedSample& sample) { return now - sample.at > speedWindow; });
            const auto& first = s.speedSamples.front();
            const auto& last = s.speedSamples.back();
            const auto span = last.at - first.at;
            // With 2,000,000 bytes between samples 4 s apart the speed is 500,000 bytes per
            // second.
            if (last.at > first.at && span >= speedMinSpan) {
                speed =
                    static_cast<double>(last.sent - first.sent) / std::chrono::duration<double>(span).count();
            }
        } else {
            // Without this, idle time would count into the speed of the next upload.
            s.speedSamples.clear();
        }
        return s.finished;
    });
    if (speed < 0) speed = 0;

    const Sent* biggest = nullptr;
    std::int64_t currentSent = 0;
    std::set<std::string> sending;
    for (const auto& c : collected) {
        // The strict comparison keeps the first of equally big files. The pointer stays valid
        // because collected is not changed any more.
        if (!biggest || c.file.size > biggest->file.size) biggest = &c;
        currentSent += c.sent;
        sending.insert(c.file.path);
    }
    if (biggest) {
        result.current = biggest->file;
        result.uploading = biggest->file.name;
    } else {
        result.current.reset();
        result.uploading.reset();
    }
    result.currentSent = currentSent;
    result.bytesPerSecond = speed;
    result.finished = std::move(finished);

    std::vector<UploadFile> files;
    files.reserve(pending.size());
    std::int64_t sizes = 0;
    bool big = false;
    for (const auto& entry : pending) {
        files.push_back({entry.node.name, entry.path, entry.node.size, !entry.node.remoteID.has_value()});
        sizes += entry.node.size;
        if (entry.node.size > config_.smallFileLimit) big = true;
    }
    // Sent bytes are measured on snapshots and sizes on the listed nodes, so the difference could
    // go below zero.
    result.bytesLeft = std::max<std::int64_t>(0, sizes - currentSent);

    // The first few by path; sorting all of them cost more than everything else while 100,000 waited.
    std::vector<const UploadFile*> candidates;
    // These point into files, which must not grow from here on; the tie-break below also relies on
    // their addresses following the list's order.
    candidates.reserve(files.size());
    for (const auto& f : files) {
        if (!sending.contains(f.path)) candidates.push_back(&f);
    }
    const auto shown = std::min<std::size_t>(candidates.size(), waitingShown);
    // Among equal paths the earlier entry first, as a stable sort of all of them would give.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shown),
                      candidates.end(), [](const UploadFile* a, const UploadFile* b) {
                          return a->path < b->path || (a->path == b->path && a < b);
                      });
    std::vector<UploadFile> waiting;
    waiting.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) waiting.push_back(*candidates[i]);
    result.waiting = std::move(waiting);

    result.pendingPaths.clear();
    result.stoppablePaths.clear();
    for (const auto& f : files) {
        if (result.pendingPaths.size() < pathsShown) result.pendingPaths.push_back(f.path);
        if (f.isNew && result.stoppablePaths.size() < pathsShown) result.stoppablePaths.push_back(f.path);
    }
    result.bigFilesWaiting = result.lowDataMode && big;
    return result;
}

}  // namespace zarvo
