/*
 * Checks that sleeps on a hand-driven clock and on the system's clock end for the right reason:
 * sleepFor gives true when the time has passed and false when a stop came first. With the manual
 * clock a second thread sleeps while the test moves time, and waitForSleepers must come before the
 * advance, or the sleep could begin after it and never reach its deadline.
 */
#include "Platform/Clock/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarvo {
namespace {
using namespace std::chrono_literals;

TEST(ManualClockTest, SleepersWakeWhenTimeIsAdvancedPastTheirDeadline) {
    ManualClock clock;
    // -1 stands for still asleep, 1 for a sleep that ran its length and 0 for a stopped one.
    std::atomic<int> result{-1};
    std::jthread sleeper([&](std::stop_token stop) { result = clock.sleepFor(10s, stop) ? 1 : 0; });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(9s);
    // Real time for a sleeper woken too early to show itself in the result.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1);
    // 9 s and 1 s add up to exactly the 10 s deadline, and reaching it is enough.
    clock.advance(1s);
    sleeper.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClockTest, StopWakesASleeperAtOnce) {
    ManualClock clock;
    std::atomic<int> result{-1};
    std::jthread sleeper([&](std::stop_token stop) { result = clock.sleepFor(1h, stop) ? 1 : 0; });
    ASSERT_TRUE(clock.waitForSleepers(1));
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(clock.sleepOrThrow(1s, stopped.get_token()), CancellationError);
}

TEST(ManualClockTest, MachineSleepMovesOnlyTheContinuousClockAndWallTime) {
    ManualClock clock;
    const auto wall = clock.now();
    const auto mono = clock.monotonicNow();
    const auto cont = clock.continuousNow();
    clock.advanceAsleep(30min);
    EXPECT_EQ(clock.now() - wall, 30min);
    EXPECT_EQ(clock.monotonicNow(), mono);
    EXPECT_EQ(clock.continuousNow() - cont, 30min);

    // The sleepers add different amounts, so the sum tells who woke: 1 is the continuous one
    // alone, 11 both.
    std::atomic<int> woke{0};
    std::jthread continuous([&](std::stop_token stop) {
        if (clock.sleepFor(1min, stop)) ++woke;
    });
    std::jthread monotonic([&](std::stop_token stop) {
        if (clock.sleepFor(1min, stop, Clock::Timeline::monotonic)) woke += 10;
    });
    ASSERT_TRUE(clock.waitForSleepers(2));
    // Two minutes of machine sleep pass the continuous sleeper's deadline and count nothing
    // towards the monotonic one's, which needs the advance below.
    clock.advanceAsleep(2min);
    continuous.join();
    EXPECT_EQ(woke.load(), 1);
    clock.advance(1min);
    monotonic.join();
    EXPECT_EQ(woke.load(), 11);
}

TEST(SystemClockTest, SleepsOnBothTimelinesAndWakesOnStop) {
    Clock& clock = Clock::system();
    EXPECT_TRUE(clock.sleepFor(1ms, {}));
    EXPECT_TRUE(clock.sleepFor(1ms, {}, Clock::Timeline::monotonic));
    // A negative length counts as already over, not as stopped.
    EXPECT_TRUE(clock.sleepFor(-5ms, {}));
    const auto before = clock.continuousNow();
    EXPECT_GE(clock.continuousNow(), before);
    // A sleep on the continuous timeline lasts its whole length, and one already stopped none.
    EXPECT_TRUE(clock.sleepFor(30ms, {}));
    EXPECT_GE(clock.continuousNow() - before, 30ms);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(clock.sleepFor(1h, stopped.get_token()));

    std::atomic<int> result{-1};
    std::jthread sleeper([&](std::stop_token stop) { result = clock.sleepFor(1h, stop) ? 1 : 0; });
    // Makes it likely that the stop arrives during the sleep; an earlier stop gives the same
    // result.
    std::this_thread::sleep_for(20ms);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace zarvo
