// Pushing pending work out before the volume goes away, and the volume's size.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <algorithm>
#include <thread>

namespace zarvo {

namespace {
constexpr std::chrono::milliseconds flushStep{100};
}  // namespace

void ZarvoDrive::addDueWrites(State& state, const std::set<std::uint64_t>& localOnly) {
    const auto now = clock_.continuousNow();
    for (auto& [id, w] : state.writes) {
        // Replaces a later time as well, so flush does not sit out the usual upload delay.
        // Local-only items keep what they have.
        if (!localOnly.count(id)) w.uploadAfter = now;
    }
}

void ZarvoDrive::flush(Duration timeout, std::stop_token stop) {
    // The ids are copied out first so that the tree is asked about each one outside withState.
    const auto ids = withState([](State& s) {
        std::vector<std::uint64_t> out;
        for (const auto& [id, w] : s.writes) out.push_back(id);
        return out;
    });
    std::set<std::uint64_t> localOnly;
    for (std::uint64_t id : ids) {
        if (tree_->isLocalOnly(id)) localOnly.insert(id);
    }
    withState([&](State& s) { addDueWrites(s, localOnly); });

    // The companion runs metadata passes while there is metadata work; it ends with the flush.
    std::jthread companion([this](std::stop_token own) {
        while (!own.stop_requested()) {
            const bool work = !tree_->foldersToCreate().empty() || !tree_->itemsToMove().empty() ||
                              tree_->pendingDeleteCount() != 0;
            if (work) metadataPass(own);
            if (!clock_.sleepFor(flushStep, own)) return;
        }
    });
    // Declared after companion and therefore destroyed before it, so the callback cannot touch a
    // thread object that is gone.
    std::stop_callback forward(stop, [&companion] { companion.request_stop(); });

    const auto deadline = clock_.continuousNow() + timeout;
    while (!stop.stop_requested() && clock_.continuousNow() < deadline) {
        const bool passes = withState([](State& s) { return s.metadataPasses > 0; });
        // A running pass counts as unfinished work, even when the counts already read zero.
        if (!passes && status().pendingUploads <= 0 && pendingChanges() <= 0) break;
        startDueUploads();
        if (!clock_.sleepFor(flushStep, stop)) break;
    }
    // The jthread's destructor then waits for a pass under way, so flush can return somewhat after
    // its deadline.
    companion.request_stop();
}

ZarvoDrive::VolumeStats ZarvoDrive::volumeStats() const {
    return withState([](const State& s) {
        // The total is at least the used size: with a quota of 10 and 12 used it reports 12, so
        // total minus used does not go negative.
        return VolumeStats{s.status.usedBytes, std::max(s.status.quotaBytes, s.status.usedBytes)};
    });
}

}  // namespace zarvo
