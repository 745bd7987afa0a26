// The upload scheduler's rules over plain write records: slots and lanes, what is due, the
// order, pause and a constrained network. What the drive tells it of items: SchedulerTest.

#include "ZarvoCore/Engine/UploadScheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Lane = UploadLane;
using Instant = Clock::ContinuousInstant;

constexpr std::int64_t MiB = 1'048'576;

// Answers the scheduler's questions about items from two containers that the tests fill. An id
// without an entry is not held and has size 0, which puts it in the small lane.
class StandInItems final : public UploadScheduler::Items {
  public:
    bool held(std::uint64_t id) override { return heldIDs.count(id) > 0; }
    std::int64_t size(std::uint64_t id) override {
        auto it = sizes.find(id);
        return it == sizes.end() ? 0 : it->second;
    }

    std::map<std::uint64_t, std::int64_t> sizes;
    std::set<std::uint64_t> heldIDs;
};

class UploadSchedulerPlanTest : public ::testing::Test {
  protected:
    // A changed item of `size` bytes, its upload due at `due`.
    void due(std::uint64_t id, std::int64_t size, Instant at) {
        // Makes a record or resets the one there. The generation goes back to 1, so calling this
        // again for the same id does not look like a new write.
        auto& w = writes[id];
        w.generation = 1;
        w.uploadAfter = at;
        items.sizes[id] = size;
    }
    std::vector<std::uint64_t> picked(Instant now) {
        std::vector<std::uint64_t> ids;
        // Planning also takes the slots: an item returned once stays carried until its slot is
        // released, so a second call lists only newly started items.
        for (const auto& [slot, id] : scheduler.plan(writes, items, now)) ids.push_back(id);
        return ids;
    }

    UploadScheduler scheduler;
    UploadScheduler::Writes writes;
    StandInItems items;
    // A day past the clock's zero, so that tests can go back some seconds without reaching a
    // negative time.
    const Instant now = Instant{} + 24h;
};

TEST_F(UploadSchedulerPlanTest, PauseHandsOutNothing) {
    due(1, 10, now);
    scheduler.setPaused(true);
    // A paused plan must also leave the slots alone, or item 1 could not come out after the pause.
    EXPECT_TRUE(scheduler.plan(writes, items, now).empty());
    EXPECT_TRUE(scheduler.uploading().empty());
    scheduler.setPaused(false);
    EXPECT_EQ(picked(now), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(scheduler.carries(1));
}

TEST_F(UploadSchedulerPlanTest, LaneFollowsTheSizeAndIsKeptUntilTheNextWrite) {
    // 8 MiB itself is still small, and one byte more is big.
    const struct {
        std::int64_t size;
        Lane lane;
    } cases[] = {{0, Lane::small}, {8 * MiB, Lane::small}, {8 * MiB + 1, Lane::big}, {9 * MiB, Lane::big}};
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        due(++id, c.size, now);
        EXPECT_EQ(scheduler.lane(writes, items, id), c.lane) << c.size;
    }

    due(42, 10, now);
    EXPECT_EQ(scheduler.lane(writes, items, 42), Lane::small);
    items.sizes[42] = 9 * MiB;
    EXPECT_EQ(scheduler.lane(writes, items, 42), Lane::small) << "kept for the same generation";
    // The lane was remembered for generation 1; at generation 2 it is worked out again from the
    // new size, 9 MiB.
    writes[42].generation += 1;
    EXPECT_EQ(scheduler.lane(writes, items, 42), Lane::big);
    // Without a write record nothing is kept.
    items.sizes[43] = 9 * MiB;
    EXPECT_EQ(scheduler.lane(writes, items, 43), Lane::big);
    items.sizes[43] = 1;
    EXPECT_EQ(scheduler.lane(writes, items, 43), Lane::small);
}

TEST_F(UploadSchedulerPlanTest, ConstrainedNetworkHoldsBigFilesOnly) {
    due(1, 9 * MiB, now);
    due(2, 8 * MiB, now);
    scheduler.setConstrained(true);
    EXPECT_EQ(picked(now), std::vector<std::uint64_t>{2});
    scheduler.setConstrained(false);
    // Item 2 is due as well but already has a slot from the plan above, so only the big file is
    // new.
    EXPECT_EQ(picked(now), std::vector<std::uint64_t>{1});
}

TEST_F(UploadSchedulerPlanTest, SlotCountsBelowOneStillGiveOneSlotPerLane) {
    // The first two numbers are the slots for small and big files. 0 and -3 both count as one, so
    // of the four due files the plan starts two.
    scheduler = UploadScheduler({0, -3, 8 * MiB, 30s});
    due(1, 1, now);
    due(2, 1, now);
    due(3, 9 * MiB, now);
    due(4, 9 * MiB, now);
    const auto plan = scheduler.plan(writes, items, now);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].first, (UploadSlot{Lane::small, 0}));
    EXPECT_EQ(plan[1].first, (UploadSlot{Lane::big, 0}));
}

TEST_F(UploadSchedulerPlanTest, FortyDueFilesStartTheThirtyTwoDueLongestThenOneAsASlotFrees) {
    std::vector<int> order(40);
    for (int i = 0; i < 40; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    // Ids in shuffled order, so that neither ids nor the order of the records decides.
    std::map<int, std::uint64_t> byRank;
    std::uint64_t id = 100;
    for (int rank : order) {
        // Rank 0 is due longest, at now - 1 s, and rank 39 at now - 961 ms, so all forty are due
        // and differ only in how long.
        byRank[rank] = ++id;
        due(id, 5, now - 1s + rank * 1ms);
    }

    auto plan = scheduler.plan(writes, items, now);
    ASSERT_EQ(plan.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(plan[i].first, (UploadSlot{Lane::small, i}));
        EXPECT_EQ(plan[i].second, byRank[i]) << "slot " << i << " carries the " << i << "th due file";
    }
    EXPECT_TRUE(scheduler.plan(writes, items, now).empty()) << "every small slot is in use";

    // The file in slot 5 has been uploaded (no upload wanted any more) and its slot freed.
    writes[byRank[5]].uploadAfter.reset();
    // The due time had to be cleared first: rank 5 has waited longer than rank 32 and would
    // otherwise be handed slot 5 again.
    scheduler.release({Lane::small, 5});
    plan = scheduler.plan(writes, items, now);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].first, (UploadSlot{Lane::small, 5}));
    EXPECT_EQ(plan[0].second, byRank[32]);
}

TEST_F(UploadSchedulerPlanTest, ItemsThatMustNotStartYetAreSkipped) {
    // Item 7 would be picked as it stands, so each setup changes what its row is about and nothing
    // else. The rows for an open file show the edge of the idle time: 29 s is too short and 30 s
    // is enough.
    const struct Case {
        const char* what;
        std::function<void(UploadScheduler&, UploadWrites&, StandInItems&)> setup;
        bool picked;
    } cases[] = {
        {"due exactly now", [&](auto&, UploadWrites& w, auto&) { w.uploadAfter = now; }, true},
        {"due a moment later", [&](auto&, UploadWrites& w, auto&) { w.uploadAfter = now + 1ms; }, false},
        {"no upload wanted", [&](auto&, UploadWrites& w, auto&) { w.uploadAfter.reset(); }, false},
        {"a write is running", [&](auto&, UploadWrites& w, auto&) { w.inProgress = 1; }, false},
        {"open, written 29 s ago",
         [&](auto&, UploadWrites& w, auto&) {
             w.openForWriting = 1;
             w.lastWrite = now - 29s;
         },
         false},
        {"open, idle for 30 s",
         [&](auto&, UploadWrites& w, auto&) {
             w.openForWriting = 1;
             w.lastWrite = now - 30s;
         },
         true},
        {"already carried by a slot",
         [&](UploadScheduler& s, auto&, auto&) {
             // The item is small but sits in a big slot, which shows that being carried in either
             // lane keeps it from starting twice.
             s.hold({Lane::big, 0}, 7);
         },
         false},
        {"held by the drive", [&](auto&, auto&, StandInItems& i) { i.heldIDs.insert(7); }, false},
    };
    for (const auto& c : cases) {
        // Scheduler, records and items all start anew, or a slot taken in one row would hide item
        // 7 in the next.
        scheduler = UploadScheduler();
        writes.clear();
        items = StandInItems();
        due(7, 3, now);
        c.setup(scheduler, writes[7], items);
        const auto ids = picked(now);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 7u) == 1, c.picked) << c.what;
    }
}

}  // namespace
}  // namespace zarvo
