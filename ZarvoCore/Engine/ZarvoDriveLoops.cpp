// The background loops besides the sync loop: the upload tick, Keep on This Mac, content links,
// metadata passes and the file list's saves. Each waits for its work or its timer; a drive with
// nothing to do sleeps.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zarvo {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ZarvoDrive::Duration uploadTick = milliseconds(250);
// With no upload wanted the tick waits for a wake; this only bounds a missed one.
constexpr ZarvoDrive::Duration idleUploadCheck = seconds(60);
constexpr ZarvoDrive::Duration keepCheck = seconds(1);
constexpr ZarvoDrive::Duration keepIdlePass = seconds(60);
constexpr ZarvoDrive::Duration linksCheck = seconds(5);
constexpr ZarvoDrive::Duration linksEvery = seconds(300);
constexpr std::size_t linksLimit = 3000;
constexpr ZarvoDrive::Duration metadataPause = milliseconds(50);
constexpr ZarvoDrive::Duration metadataIdlePass = seconds(5);
// With nothing in the list waiting for the service the idle pass only bounds a missed wake.
constexpr ZarvoDrive::Duration metadataRestingPass = seconds(60);
constexpr ZarvoDrive::Duration saveEvery = seconds(3);
// A list with nothing to save sleeps until it changes; this only bounds a missed wake.
constexpr ZarvoDrive::Duration saveIdleCheck = seconds(600);
constexpr std::size_t keepBatch = 4;

}  // namespace

// ---- upload tick ----

bool ZarvoDrive::uploadWorkPending() {
    // Any write record may become due (a write finishing, a retry time passing); without one
    // there is nothing for the scheduler until a record is made, which wakes the tick.
    return withState([](State& s) { return !s.writes.empty() || !s.uploads.uploading().empty(); });
}

void ZarvoDrive::reapRetired() {
    std::vector<TaskHandle> ended;
    withState([&](State& s) {
        std::erase_if(s.retired, [&](const TaskHandle& task) {
            if (!task->finished()) return false;
            ended.push_back(task);
            return true;
        });
    });
    for (auto& task : ended) task->join();
}

void ZarvoDrive::uploadLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                            std::stop_token stop) {
    for (;;) {
        const auto seen = signals->uploads.generation();
        bool pending = false;
        {
            auto self = weak.lock();
            if (!self || stop.stop_requested()) return;
            self->startDueUploads();
            self->reapRetired();
            pending = self->uploadWorkPending();
        }
        // While uploads are wanted the scheduler is asked every tick (it also waits for quiet
        // files and retry times); otherwise only a wake brings the next look.
        if (pending) {
            signals->uploads.pause(uploadTick, stop);
        } else {
            signals->uploads.wait(seen, idleUploadCheck, stop);
        }
    }
}

// ---- Keep on This Mac ----

void ZarvoDrive::keepLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                          std::stop_token stop) {
    // Without requests a pass runs once a minute, counted from start or the last pass.
    auto lastPass = std::chrono::steady_clock::now();
    for (;;) {
        const auto seen = signals->keep.generation();
        {
            auto self = weak.lock();
            if (!self || stop.stop_requested()) return;
            const bool dirty = self->withState([](State& s) { return s.keepDirty; });
            if (dirty || std::chrono::steady_clock::now() - lastPass >= keepIdlePass) {
                self->keepPass(stop);
                lastPass = std::chrono::steady_clock::now();
            }
        }
        // At most one pass a second; then a request (also one made meanwhile) or the timer.
        signals->keep.pause(keepCheck, stop);
        const auto left = keepIdlePass - (std::chrono::steady_clock::now() - lastPass);
        signals->keep.wait(seen, left, stop);
    }
}

void ZarvoDrive::keepPass(std::stop_token stop) {
    withState([](State& s) { s.keepDirty = false; });
    auto refs = keptFileRefs();
    std::stable_sort(refs.begin(), refs.end(),
                     [](const ContentReader::FileRef& a, const ContentReader::FileRef& b) {
                         return a.remoteID < b.remoteID;
                     });
    std::unordered_set<std::string> kept;
    std::unordered_map<std::string, std::int64_t> versions;
    std::int64_t total = 0;
    for (const auto& ref : refs) {
        kept.insert(ref.remoteID);
        versions[ref.remoteID] = ref.version;
        total += ref.size;
    }
    store_->setKept(kept);
    auto publish = [&](bool waitingForSpace) {
        const auto downloaded = store_->storedBytes(versions);
        withState([&](State& s) {
            s.status.keptFiles = static_cast<std::int64_t>(refs.size());
            s.status.keptBytes = total;
            s.status.keptDownloadedBytes = std::min(downloaded, total);
            s.status.keepWaitingForSpace = waitingForSpace;
        });
    };
    publish(false);

    const auto chunkSize = store_->chunkSize();
    const bool counting = store_->isIndexing();
    std::vector<std::pair<ContentReader::FileRef, std::int64_t>> missing;
    for (const auto& ref : refs) {
        if (ref.size < 1) continue;
        for (std::int64_t index = 0; index <= (ref.size - 1) / chunkSize; ++index) {
            ChunkKey key{ref.remoteID, ref.version, index};
            if (store_->contains(key)) continue;
            std::error_code ec;
            if (counting && std::filesystem::exists(store_->url(key), ec)) continue;
            missing.emplace_back(ref, index);
        }
    }
    if (missing.empty() || stop.stop_requested()) return;

    for (std::size_t at = 0; at < missing.size();) {
        const auto count = std::min(keepBatch, missing.size() - at);
        const auto free = store_->freeBytes();
        if (free - chunkSize * static_cast<std::int64_t>(count) < config_.cacheLimits.minFreeBytes) {
            publish(true);
            return;
        }
        std::vector<std::pair<ContentReader::FileRef, std::int64_t>> batch(
            missing.begin() + static_cast<std::ptrdiff_t>(at),
            missing.begin() + static_cast<std::ptrdiff_t>(at + count));
        const bool fetched = fetchPieces(batch, stop);
        publish(false);
        at += count;
        if (!fetched || stop.stop_requested()) return;
    }
}

// ---- content links ----

std::vector<ContentReader::FileRef> ZarvoDrive::recentFileRefs(std::size_t limit) {
    std::vector<ContentReader::FileRef> refs;
    for (const auto& node : tree_->newestFiles(limit))
        refs.push_back({*node.remoteID, node.contentVersion, node.size});
    return refs;
}

void ZarvoDrive::linksLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                           std::stop_token stop) {
    std::optional<std::chrono::steady_clock::time_point> lastRun;
    for (;;) {
        const auto seen = signals->links.generation();
        {
            auto self = weak.lock();
            if (!self || stop.stop_requested()) return;
            const bool dirty = self->withState([](State& s) { return std::exchange(s.linksDirty, false); });
            const auto now = std::chrono::steady_clock::now();
            if (dirty || !lastRun || now - *lastRun >= linksEvery) {
                lastRun = now;
                self->reader_->keepLinksReady(self->recentFileRefs(linksLimit), stop);
            }
        }
        // At most one run per check period, however often it is asked; then a request (also one
        // made meanwhile) or the periodic run.
        signals->links.pause(linksCheck, stop);
        signals->links.wait(seen, linksEvery - (std::chrono::steady_clock::now() - *lastRun), stop);
    }
}

// ---- metadata ----

void ZarvoDrive::metadataLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                              std::stop_token stop) {
    auto idleSince = std::chrono::steady_clock::now();
    std::optional<Duration> held;
    for (;;) {
        const auto seen = signals->metadata.generation();
        {
            auto self = weak.lock();
            if (!self || stop.stop_requested()) return;
            bool work = self->withState([](State& s) { return std::exchange(s.metadataWork, false); });
            // Deletes held back by the last pass are looked at again once their quiet is over.
            work = work || held.has_value();
            const auto idle = std::chrono::steady_clock::now() - idleSince;
            const auto idlePass = !work && !self->metadataWaiting() ? metadataRestingPass : metadataIdlePass;
            if (!work && idle < idlePass) {
                self.reset();
                signals->metadata.wait(seen, idlePass - idle, stop);
                continue;
            }
            const bool failed = self->metadataPass(stop);
            // Requests that came in during a failing pass are dropped: a failing server is tried
            // again after the idle time or on a new request.
            if (failed) self->withState([](State& s) { s.metadataWork = false; });
            held = failed ? std::nullopt : self->deletesHeldFor();
        }
        signals->metadata.pause(held ? std::max(*held, metadataPause) : metadataPause, stop);
        idleSince = std::chrono::steady_clock::now() - metadataPause;
    }
}

bool ZarvoDrive::metadataWaiting() const {
    return !tree_->pendingDeletes().empty() || !tree_->foldersToCreate().empty() ||
           !tree_->itemsToMove().empty();
}

bool ZarvoDrive::metadataPass(std::stop_token stop) {
    withState([](State& s) { ++s.metadataPasses; });
    bool failed = false;
    try {
        failed = runMetadataJobs(stop);
    } catch (...) {
        failed = true;
    }
    tree_->save(false);
    withState([](State& s) { --s.metadataPasses; });
    return failed;
}

// ---- saves ----

void ZarvoDrive::saveLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                          std::stop_token stop) {
    Clock* clock = nullptr;
    if (auto self = weak.lock()) clock = &self->clock_;
    if (!clock) return;
    for (;;) {
        if (stop.stop_requested()) return;
        auto wake = std::make_shared<std::stop_source>();
        {
            std::lock_guard hold(signals->saveLock);
            signals->saveWake = wake;
        }
        bool unsaved = false;
        if (auto self = weak.lock())
            unsaved = self->tree_->unsaved();
        else
            return;
        // A change after the look ends this sleep at once; the save follows within saveEvery.
        if (!unsaved) {
            std::stop_callback forward(stop, [wake] { wake->request_stop(); });
            clock->sleepFor(saveIdleCheck, wake->get_token());
            if (stop.stop_requested()) return;
        }
        clock->sleepFor(saveEvery, stop);
        if (stop.stop_requested()) return;
        if (auto self = weak.lock()) self->tree_->save(false);
    }
}

}  // namespace zarvo
