// The volume's privacy task with its service, remote, keyring and sweep replaced by a fake, and
// its waits on a clock the test moves.

#include "FileSystemExtension/PrivacyTask.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::Account;
using zarvo::PrivacyProgress;
using zarvo::PrivacyTask;
using zarvo::PrivateFiles;

// What the task saw and did, and what the fakes answer.
struct World {
    std::mutex lock;
    std::optional<PrivateFiles> account = PrivateFiles::on;
    bool serviceDown = false;
    bool keysInKeyring = true;
    std::optional<PrivateFiles> marker;
    std::function<void()> duringMe;  // runs inside the service call
    bool hasKeys = false;
    bool locksWrites = false;
    // Empty means holdLocksOn was never called, which the tests tell apart from a call with false.
    std::optional<bool> held;
    int unlocks = 0;
    std::vector<PrivateFiles> sweeps;
    std::function<PrivacyProgress(PrivateFiles)> sweep = [](PrivateFiles t) {
        PrivacyProgress p(t);
        p.finished = true;
        return p;
    };
    // Atomic because the test thread sets it while a waiting thread takes it.
    std::atomic<bool> nudge = false;

    // The closures capture this World, so it must outlive the task built from them. They read its
    // fields at each call, so a test can replace an answer, such as the sweep, between passes.
    PrivacyTask::Calls calls() {
        PrivacyTask::Calls c;
        c.me = [this](std::stop_token) {
            // Runs before the lock is taken: a hook may lock the same mutex, which would deadlock
            // if it were already held here.
            if (duringMe) duringMe();
            std::lock_guard guard(lock);
            if (serviceDown) throw std::runtime_error("The service can't be reached.");
            Account a;
            a.id = "acct";
            a.privateFiles = account;
            return a;
        };
        c.marker = [this] {
            std::lock_guard guard(lock);
            return marker;
        };
        c.setMarker = [this](std::optional<PrivateFiles> v) {
            std::lock_guard guard(lock);
            marker = v;
        };
        c.holdLocksOn = [this](bool v) { held = v; };
        c.hasKeys = [this] { return hasKeys; };
        c.setKeys = [this](zarvo::ZK::AccountKeys) { hasKeys = true; };
        // Nothing else here changes locksWrites. With the account on, a pass that skipped this
        // call would find it still false, and a finished sweep would give 60s instead of 600s.
        c.remoteAccount = [this](std::stop_token) {
            // The remote writes in the form the account asks for.
            locksWrites = account == PrivateFiles::on;
        };
        c.locksWrites = [this] { return locksWrites; };
        c.unlock = [this](const std::string& id, std::stop_token) -> zarvo::ZK::AccountKeys {
            // Counted before the possible throw, so failed attempts show up too.
            ++unlocks;
            EXPECT_EQ(id, "acct");
            if (!keysInKeyring) throw std::runtime_error("no keys");
            return {};
        };
        c.sweep = [this](PrivateFiles t, std::stop_token) {
            // Recorded before the sweep runs, so a sweep that throws is still counted.
            sweeps.push_back(t);
            return sweep(t);
        };
        // Reads and clears in one step, so one nudge ends one wait.
        c.takeNudge = [this] { return nudge.exchange(false); };
        return c;
    }
};

// Next holds the wait before the coming pass, then the period kept for later. Settled means the
// remote's writes match the target: locked for on, plain for off. Only a settled sweep that
// changed nothing backs off: from 240s it waits 240s and keeps 480s, while 1800s would double to
// 3600s and is capped at 1800s. The other cases put the period back to 60s.
TEST(PrivacyTaskTest, TheWaitFollowsHowTheSweepWent) {
    auto progress = [](PrivateFiles target, bool finished, std::int64_t changed) {
        PrivacyProgress p(target);
        p.finished = finished;
        p.changed = changed;
        return p;
    };
    struct Case {
        const char* what;
        PrivacyProgress progress;
        bool locksWrites;
        std::chrono::seconds period;
        PrivacyTask::Next next;
    };
    std::vector<Case> cases = {
        {"finished and settled", progress(PrivateFiles::on, true, 3), true, 480s, {600s, 60s}},
        {"finished off, writing plain", progress(PrivateFiles::off, true, 0), false, 120s, {600s, 60s}},
        {"finished but still writing the old form",
         progress(PrivateFiles::on, true, 0),
         false,
         240s,
         {60s, 60s}},
        {"progress made", progress(PrivateFiles::on, false, 1), true, 960s, {60s, 60s}},
        {"stuck, settled: backs off", progress(PrivateFiles::on, false, 0), true, 240s, {240s, 480s}},
        {"stuck, settled: at most 30 min", progress(PrivateFiles::on, false, 0), true, 1800s, {1800s, 1800s}},
        {"stuck, not settled", progress(PrivateFiles::off, false, 0), true, 960s, {60s, 60s}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrivacyTask::choose(c.progress, c.locksWrites, c.period), c.next) << c.what;
}

TEST(PrivacyTaskTest, APassRecordsTheAccountsStatePointsTheRemoteAtItAndSweeps) {
    World w;
    w.account = PrivateFiles::on;
    PrivacyTask task(w.calls());
    // The sweep finishes and the remote already locks its writes, so the pass gets the long wait.
    // That needs the remote set up before the wait is chosen.
    EXPECT_EQ(task.pass({}), 600s);
    EXPECT_EQ(w.marker, PrivateFiles::on);
    EXPECT_EQ(w.held, true);
    EXPECT_EQ(w.unlocks, 1);
    EXPECT_TRUE(w.hasKeys);
    EXPECT_EQ(w.sweeps, std::vector<PrivateFiles>{PrivateFiles::on});

    // Keys already there: no second unlock.
    task.pass({});
    EXPECT_EQ(w.unlocks, 1);
}

TEST(PrivacyTaskTest, PassesThatCanNotSweepRetryAfterAMinuteAndTouchNothing) {
    {
        SCOPED_TRACE("the service can't be reached");
        World w;
        w.serviceDown = true;
        w.marker = PrivateFiles::off;
        PrivacyTask task(w.calls());
        EXPECT_EQ(task.pass({}), 60s);
        // The earlier marker survives: without an answer from the service there is no state to
        // record.
        EXPECT_EQ(w.marker, PrivateFiles::off);
        EXPECT_FALSE(w.held);
        EXPECT_TRUE(w.sweeps.empty());
    }
    {
        SCOPED_TRACE("the account has no private-files state");
        World w;
        w.account = std::nullopt;
        PrivacyTask task(w.calls());
        EXPECT_EQ(task.pass({}), 60s);
        EXPECT_FALSE(w.marker);
        EXPECT_FALSE(w.held);
        EXPECT_TRUE(w.sweeps.empty());
    }
    {
        SCOPED_TRACE("the sweep fails: the period is kept");
        World w;
        // Unfinished, with no change reported and writes locked for the target on, so this counts
        // as stuck: from the starting period of 60s the pass waits 60s and keeps 120s.
        w.sweep = [](PrivateFiles t) -> PrivacyProgress {
            PrivacyProgress p(t);
            return p;
        };
        PrivacyTask task(w.calls());
        EXPECT_EQ(task.pass({}), 60s);
        EXPECT_EQ(task.period(), 120s);
        w.sweep = [](PrivateFiles) -> PrivacyProgress { throw std::runtime_error("storage said no"); };
        // A sweep that throws waits the plain minute, not the 120s kept, and neither doubles nor
        // resets the period.
        EXPECT_EQ(task.pass({}), 60s);
        EXPECT_EQ(task.period(), 120s);
    }
}

// A failed unlock doesn't end the pass. Since no keys were set, hasKeys stays false and the second
// pass unlocks again, giving two unlocks and two sweeps.
TEST(PrivacyTaskTest, WithoutKeysTheSweepStillRunsAndTheNextPassTriesTheUnlockAgain) {
    World w;
    w.keysInKeyring = false;
    w.sweep = [](PrivateFiles) -> PrivacyProgress {
        throw std::runtime_error("This computer needs your recovery key");
    };
    PrivacyTask task(w.calls());
    EXPECT_EQ(task.pass({}), 60s);
    EXPECT_EQ(task.pass({}), 60s);
    EXPECT_EQ(w.unlocks, 2);
    EXPECT_EQ(w.sweeps.size(), 2u);
}

TEST(PrivacyTaskTest, AMarkerTheApplicationChangesDuringThePassIsLeftAsItWrote) {
    World w;
    w.account = PrivateFiles::on;
    w.marker = PrivateFiles::on;
    // Runs inside the service call, so the marker changes after the pass has begun but before the
    // account's answer, still on, comes back. Writing that answer over the marker would lose the
    // application's newer choice.
    w.duringMe = [&] {
        std::lock_guard guard(w.lock);
        w.marker = PrivateFiles::off;
    };
    PrivacyTask task(w.calls());
    task.pass({});
    EXPECT_EQ(w.marker, PrivateFiles::off);
    EXPECT_EQ(w.held, false) << "the remote follows the marker";
    EXPECT_EQ(w.sweeps, std::vector<PrivateFiles>{PrivateFiles::on}) << "the sweep follows the account";
}

TEST(PrivacyTaskTest, ANudgeOrACancellationEndsAWaitWithinASecond) {
    zarvo::ManualClock clock;
    World w;
    PrivacyTask task(w.calls(), clock);
    {
        std::optional<bool> nudged;
        std::thread waiter([&] { nudged = task.wait(600s, {}); });
        // The clock moves only once the waiter is asleep; advanced earlier, the time could pass
        // before the sleep begins and the waiter would never wake.
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(30s);
        ASSERT_TRUE(clock.waitForSleepers(1));
        // Setting the flag wakes nobody here. The waiter finds it after the clock moves one more
        // second, long before the 600s are up.
        w.nudge = true;
        clock.advance(1s);
        // Joining comes before reading nudged, which is a plain variable written by the other
        // thread.
        waiter.join();
        EXPECT_EQ(nudged, true);
        EXPECT_FALSE(w.nudge) << "the nudge is taken";
    }
    {
        std::stop_source stop;
        std::optional<bool> nudged;
        std::thread waiter([&] { nudged = task.wait(600s, stop.get_token()); });
        ASSERT_TRUE(clock.waitForSleepers(1));
        // The clock isn't advanced, so the stop request itself has to end the sleep. The wait then
        // returns false, since no nudge was taken.
        stop.request_stop();
        waiter.join();
        EXPECT_EQ(nudged, false);
    }
}

TEST(PrivacyTaskTest, ANudgeThatWakesEndsAWaitWithoutTimePassing) {
    zarvo::ManualClock clock;
    World w;
    auto calls = w.calls();
    // Set before the calls are moved into the task.
    calls.nudgesWake = true;
    PrivacyTask task(std::move(calls), clock);
    std::optional<bool> nudged;
    std::thread waiter([&] { nudged = task.wait(600s, {}); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The flag goes up before the wake-up, so the woken waiter finds a nudge to take.
    w.nudge = true;
    task.nudged();
    waiter.join();
    EXPECT_EQ(nudged, true);
    EXPECT_FALSE(w.nudge) << "the nudge is taken";
}

TEST(PrivacyTaskTest, AStuckSweepBacksOffAndANudgeStartsOverAtAMinute) {
    zarvo::ManualClock clock;
    World w;
    w.sweep = [](PrivateFiles t) { return PrivacyProgress(t); };
    PrivacyTask task(w.calls(), clock);
    std::vector<std::chrono::seconds> waits;
    // A pass only returns its wait and doesn't sleep, so seven run without moving the clock. The
    // period doubles from 60s to 960s, then 1920s is capped at 1800s.
    for (int i = 0; i < 7; ++i) waits.push_back(task.pass({}));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 960s, 1800s, 1800s}));
    w.nudge = true;
    // The nudge is already pending, so the wait returns though the clock stands still. Taking it
    // also resets the period, which is why the next pass gives 60s and not 1800s.
    EXPECT_TRUE(task.wait(1800s, {}));
    EXPECT_EQ(task.pass({}), 60s);
}

}  // namespace
