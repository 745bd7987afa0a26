// A metadata pass over a stand-in list of work: how many jobs run at once, which are built
// again, and when the pass stops starting them. The jobs themselves are the drive's (see
// MetadataJobsTest).

#include "ZarvoCore/Engine/MetadataPass.hpp"

#include "EngineFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zarvo {
namespace {

using zarvo::testing::eventually;

MetadataJob removal(const std::string& remoteID) {
    MetadataJob job;
    job.kind = MetadataJob::Kind::remove;
    job.entry.remoteID = remoteID;
    return job;
}

// A list of deletes, as the file list would hold them: a job's work is done once its entry is
// gone. Each step can be replaced by a test.
class ListWork final : public MetadataPass::Work {
  public:
    explicit ListWork(std::vector<std::string> ids) : waiting(ids.begin(), ids.end()) {}

    std::vector<MetadataJob> jobs() override {
        std::vector<MetadataJob> built;
        {
            std::lock_guard hold(lock);
            for (const auto& id : waiting) built.push_back(removal(id));
            ++builds;
        }
        if (whileBuilding) whileBuilding();
        return built;
    }

    bool perform(const MetadataJob& job, std::stop_token stop) override {
        const std::string id = *job.entry.remoteID;
        {
            std::lock_guard hold(lock);
            performed[id] += 1;
            threads.insert(std::this_thread::get_id());
        }
        return step ? step(id, stop) : finish(id);
    }

    bool finish(const std::string& id) {
        std::lock_guard hold(lock);
        waiting.erase(id);
        changed.notify_all();
        return true;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> waiting;
    std::map<std::string, int> performed;
    std::set<std::thread::id> threads;
    int builds = 0;
    std::function<void()> whileBuilding;
    std::function<bool(const std::string& id, std::stop_token)> step;
};

std::vector<std::string> names(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back("item-" + std::to_string(i));
    return ids;
}

TEST(MetadataPassTest, RunsEveryJobOnceOnNoMoreThreadsThanSlots) {
    constexpr int slots = 3;
    ListWork work(names(14));
    int inside = 0;
    int most = 0;
    // Each job waits until the slots are full (or no more jobs are left to fill them), so a pass
    // that ran more at once would show it.
    work.step = [&](const std::string& id, std::stop_token) {
        {
            std::unique_lock hold(work.lock);
            ++inside;
            most = std::max(most, inside);
            work.changed.notify_all();
            work.changed.wait(
                hold, [&] { return inside >= std::min<int>(slots, static_cast<int>(work.waiting.size())); });
            --inside;
        }
        return work.finish(id);
    };
    EXPECT_FALSE(MetadataPass(work, slots, log::logger("Test")).run({}));
    EXPECT_TRUE(work.waiting.empty());
    for (const auto& id : names(14)) EXPECT_EQ(work.performed[id], 1) << id;
    EXPECT_EQ(most, slots);
    EXPECT_LE(work.threads.size(), static_cast<std::size_t>(slots));
}

TEST(MetadataPassTest, StartsNothingWithoutSlotsOrOnceStopped) {
    for (int slots : {0, -1}) {
        ListWork work(names(2));
        EXPECT_FALSE(MetadataPass(work, slots, log::logger("Test")).run({})) << slots;
        EXPECT_TRUE(work.performed.empty()) << slots;
    }
    ListWork work(names(2));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(MetadataPass(work, 4, log::logger("Test")).run(stop.get_token()));
    EXPECT_TRUE(work.performed.empty());
}

// The pass reads which jobs run before it builds: a job that ends during the build is still
// left out of it, although the list it was built from still held that job's work.
TEST(MetadataPassTest, AJobThatEndsWhileTheJobsAreBuiltIsNotStartedAgain) {
    ListWork work({"quick", "slow"});
    MetadataPass pass(work, 4, log::logger("Test"));
    bool slowInside = false;
    bool letGo = false;
    work.step = [&](const std::string& id, std::stop_token) {
        if (id == "slow") {
            std::unique_lock hold(work.lock);
            slowInside = true;
            work.changed.notify_all();
            work.changed.wait(hold, [&] { return letGo; });
        }
        return work.finish(id);
    };
    bool slowLeft = false;
    work.whileBuilding = [&] {
        std::unique_lock hold(work.lock);
        // The build after the quick job ended, with the slow one still running.
        if (work.builds != 2) return;
        work.changed.wait(hold, [&] { return slowInside; });
        letGo = true;
        work.changed.notify_all();
        hold.unlock();
        slowLeft = eventually([&] { return !pass.running().contains(removal("slow").key()); });
    };
    EXPECT_FALSE(pass.run({}));
    EXPECT_TRUE(slowLeft);
    EXPECT_EQ(work.performed, (std::map<std::string, int>{{"quick", 1}, {"slow", 1}}));
}

TEST(MetadataPassTest, AJobWhoseWorkNeverSettlesStartsABoundedNumberOfTimes) {
    ListWork work({"stuck", "fine"});
    // The stuck job ends without failing and leaves its work in the list each time.
    work.step = [&](const std::string& id, std::stop_token) { return id == "stuck" || work.finish(id); };
    EXPECT_FALSE(MetadataPass(work, 1, log::logger("Test")).run({}));
    EXPECT_EQ(work.performed["stuck"], MetadataPass::attemptsPerPass);
    EXPECT_EQ(work.performed["fine"], 1);
    EXPECT_EQ(work.waiting, std::set<std::string>{"stuck"});

    // The next pass tries it again.
    EXPECT_FALSE(MetadataPass(work, 1, log::logger("Test")).run({}));
    EXPECT_EQ(work.performed["stuck"], 2 * MetadataPass::attemptsPerPass);
}

TEST(MetadataPassTest, AfterAFailureNoJobStartsAndTheRunningOnesEnd) {
    ListWork work(names(6));
    MetadataPass pass(work, 2, log::logger("Test"));
    std::string first;
    // The first job fails once a second one runs beside it; that one ends only after the pass
    // took in the failure (the failed job has left the running ones).
    bool failureSeen = false;
    work.step = [&](const std::string& id, std::stop_token) {
        std::unique_lock hold(work.lock);
        if (first.empty()) {
            first = id;
            work.changed.wait(hold, [&] { return work.performed.size() >= 2; });
            return false;
        }
        work.changed.notify_all();
        const std::string failing = first;
        hold.unlock();
        failureSeen = eventually([&] { return !pass.running().contains(removal(failing).key()); });
        return work.finish(id);
    };
    EXPECT_TRUE(pass.run({}));
    EXPECT_TRUE(failureSeen);
    EXPECT_EQ(work.performed.size(), 2u) << "no job starts after the failure";
    EXPECT_EQ(work.waiting.size(), 5u) << "the other running job still ended its work";
}

}  // namespace
}  // namespace zarvo
