/*
 * Matches free upload slots with the drive's write records. A plan gathers the slots it may fill,
 * goes through the records once, keeps for either lane no more of the earliest due items than it
 * has free slots, and enters the pairs in the slot table. An entry stays there until it is
 * released, and meanwhile later plans pass over both the slot and its item.
 */
#include "ZarvoCore/Engine/UploadScheduler.hpp"

#include <algorithm>
#include <set>

namespace zarvo {

UploadScheduler::UploadScheduler() : UploadScheduler(Settings{}) {}

UploadScheduler::UploadScheduler(Settings settings) : settings_(settings) {}

std::vector<UploadSlot> UploadScheduler::slots() const {
    const int small = std::max(1, settings_.smallSlots);
    const int big = std::max(1, settings_.bigSlots);
    std::vector<UploadSlot> slots;
    slots.reserve(static_cast<std::size_t>(small + big));
    for (int i = 0; i < small; ++i) slots.push_back({UploadLane::small, i});
    for (int i = 0; i < big; ++i) slots.push_back({UploadLane::big, i});
    return slots;
}

bool UploadScheduler::carries(std::uint64_t id) const {
    return std::any_of(uploading_.begin(), uploading_.end(),
                       [&](const auto& entry) { return entry.second == id; });
}

UploadLane UploadScheduler::lane(Writes& writes, Items& items, std::uint64_t id) const {
    auto record = writes.find(id);
    if (record != writes.end() && record->second.lane &&
        record->second.lane->first == record->second.generation)
        return record->second.lane->second;
    // A size equal to the limit still counts as small: by default 8'388'608 bytes go to the small
    // lane, one byte more to the big one.
    const UploadLane chosen = items.size(id) > settings_.smallFileLimit ? UploadLane::big : UploadLane::small;
    if (record != writes.end()) record->second.lane = std::make_pair(record->second.generation, chosen);
    return chosen;
}

UploadScheduler::Plan UploadScheduler::plan(Writes& writes, Items& items, Clock::ContinuousInstant now) {
    if (paused_) return {};
    std::vector<UploadSlot> free;
    int freeSmall = 0;
    int freeBig = 0;
    for (const auto& slot : slots()) {
        if (uploading_.count(slot)) continue;
        // Leaves freeBig at 0, so big items drop out below; big uploads already in a slot keep it.
        if (slot.lane == UploadLane::big && constrained_) continue;
        free.push_back(slot);
        (slot.lane == UploadLane::small ? freeSmall : freeBig) += 1;
    }
    if (free.empty()) return {};

    std::set<std::uint64_t> busy;
    for (const auto& [slot, id] : uploading_) busy.insert(id);

    using Candidate = std::pair<Clock::ContinuousInstant, std::uint64_t>;
    std::vector<Candidate> small;
    std::vector<Candidate> big;
    // Keeps the list sorted by due time and within capacity. With capacity 2 and times 3 and 5, a
    // candidate at 4 pushes out 5, while another at 5 is turned away: on a tie the lower id,
    // visited first, wins.
    auto offer = [](std::vector<Candidate>& list, std::size_t capacity, Candidate candidate) {
        if (list.size() >= capacity && !list.empty() && !(candidate.first < list.back().first)) return;
        auto at = std::upper_bound(list.begin(), list.end(), candidate.first,
                                   [](const auto& time, const Candidate& c) { return time < c.first; });
        list.insert(at, candidate);
        if (list.size() > capacity) list.pop_back();
    };

    for (auto& [id, w] : writes) {
        if (busy.count(id)) continue;
        if (!w.uploadAfter) continue;
        if (*w.uploadAfter > now) continue;
        if (w.inProgress != 0) continue;
        // Only files still open for writing wait for this quiet time; a closed one goes by
        // uploadAfter alone.
        if (w.openForWriting != 0 && now - w.lastWrite < settings_.idleUploadDelay) continue;
        if (items.held(id)) continue;
        // May store the lane in the record being visited, but adds or removes none, so the loop
        // stays valid.
        const UploadLane itemLane = lane(writes, items, id);
        const int capacity = itemLane == UploadLane::small ? freeSmall : freeBig;
        if (capacity == 0) continue;
        offer(itemLane == UploadLane::small ? small : big, static_cast<std::size_t>(capacity),
              {*w.uploadAfter, id});
    }

    Plan plan;
    std::size_t nextSmall = 0;
    std::size_t nextBig = 0;
    for (const auto& slot : free) {
        auto& list = slot.lane == UploadLane::small ? small : big;
        auto& next = slot.lane == UploadLane::small ? nextSmall : nextBig;
        if (next >= list.size()) continue;
        const std::uint64_t id = list[next++].second;
        uploading_[slot] = id;
        plan.emplace_back(slot, id);
    }
    return plan;
}

}  // namespace zarvo
