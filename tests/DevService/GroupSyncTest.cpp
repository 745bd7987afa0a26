// Syncs shared by the requests that answer at the same time.

#include "DevService/GroupSync.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zarvo::devservice::GroupSync;
using namespace std::chrono_literals;

// A sync that holds its first call until released and records every path it syncs.
struct HeldSync {
    std::mutex lock;
    std::condition_variable changed;
    bool firstStarted = false;
    bool released = false;
    std::map<fs::path, int> synced;
    std::set<fs::path> failing;

    bool operator()(const fs::path& path) {
        std::unique_lock guard(lock);
        if (!firstStarted) {
            firstStarted = true;
            changed.notify_all();
            changed.wait(guard, [&] { return released; });
        }
        ++synced[path];
        return failing.count(path) == 0;
    }
    void waitForFirst() {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return firstStarted; }));
    }
    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
};

// Callers that arrive while a round runs wait for the next one, which syncs each of their
// paths once for all of them.
TEST(GroupSyncTest, CallersArrivingDuringARoundShareTheNextOne) {
    HeldSync held;
    GroupSync group([&](const fs::path& p) { return held(p); });
    std::thread first([&] { EXPECT_TRUE(group.sync({"log"})); });
    held.waitForFirst();

    std::vector<std::thread> later;
    for (int i = 0; i < 8; ++i)
        later.emplace_back([&, i] { EXPECT_TRUE(group.sync({"log", "folder-" + std::to_string(i % 2)})); });
    // The later callers are gathering (or about to); none of their syncs ran yet.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard guard(held.lock);
        EXPECT_EQ(held.synced.size(), 0u);
    }
    held.release();
    first.join();
    for (auto& t : later) t.join();

    EXPECT_GE(group.rounds(), 2u);
    EXPECT_LE(group.rounds(), 9u);
    // Whatever the grouping, every later caller's paths were synced after it asked.
    EXPECT_GE(held.synced["log"], 2);
    EXPECT_GE(held.synced["folder-0"], 1);
    EXPECT_GE(held.synced["folder-1"], 1);
    EXPECT_LE(held.synced["log"], static_cast<int>(group.rounds()));
}

TEST(GroupSyncTest, AFailedSyncFailsOnlyItsRound) {
    HeldSync held;
    held.released = true;
    held.failing = {"broken"};
    GroupSync group([&](const fs::path& p) { return held(p); });
    struct Case {
        std::vector<fs::path> paths;
        bool ok;
    };
    const Case cases[] = {
        {{"log"}, true},
        {{"log", "broken"}, false},
        {{"log"}, true},
        {{}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(group.sync(c.paths), c.ok);
}

TEST(GroupSyncTest, SyncsRealFilesAndFolders) {
    auto folder = fs::temp_directory_path() / ("group-sync-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    { std::ofstream(folder / "file") << "x"; }
    GroupSync group;
    EXPECT_TRUE(group.sync({folder, folder / "file", folder / "not-there"}));
    fs::remove_all(folder);
}

}  // namespace
