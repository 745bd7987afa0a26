/*
 * Exercises waitingAtMost, which runs an operation against a time limit and ends with its result,
 * its failure, a time-out or a cancellation. The call blocks, so it runs on a second thread while
 * the test thread steers it. With a ManualClock the operation and the limit sleep on the same
 * clock, and both must be asleep before it is advanced, or a late sleeper would miss the step.
 */
#include "ZarvoCore/Foundation/TimeLimits.hpp"

#include "Platform/Clock/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace zarvo {
namespace {
using namespace std::chrono_literals;

TEST(TimeLimitsTest, ResultBeforeTheLimitIsReturned) {
    ManualClock clock;
    auto result = std::async(std::launch::async, [&] {
        return waitingAtMost(
            10s,
            [&](std::stop_token stop) {
                clock.sleepFor(1s, stop);
                return 42;
            },
            {}, clock);
    });
    ASSERT_TRUE(clock.waitForSleepers(2));  // the operation and the limit
    clock.advance(1s);
    EXPECT_EQ(result.get(), 42);
    EXPECT_EQ(clock.sleepers(), 0u);  // the limit's sleep was stopped
}

TEST(TimeLimitsTest, FailureBeforeTheLimitIsPassedThrough) {
    ManualClock clock;
    auto result = std::async(std::launch::async, [&] {
        return waitingAtMost(
            10s,
            [&](std::stop_token stop) -> int {
                clock.sleepFor(1s, stop);
                throw std::runtime_error("own failure");
            },
            {}, clock);
    });
    ASSERT_TRUE(clock.waitForSleepers(2));
    clock.advance(1s);
    EXPECT_THROW(result.get(), std::runtime_error);
}

TEST(TimeLimitsTest, LimitStopsTheOperationAndWaitsForIt) {
    ManualClock clock;
    std::atomic<bool> operationEnded{false};
    auto result = std::async(std::launch::async, [&] {
        waitingAtMost(
            10s,
            [&](std::stop_token stop) {
                clock.sleepFor(20s, stop);  // honours the stop
                operationEnded = true;
            },
            {}, clock);
    });
    ASSERT_TRUE(clock.waitForSleepers(2));
    // Reaches the limit but not the operation's 20 seconds, so only the stop request can end its
    // sleep. The flag is set after that sleep, so finding it true once get() has thrown shows that
    // the call waited for the operation.
    clock.advance(10s);
    try {
        result.get();
        FAIL() << "no time-out";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(e.code(), http::TransportCode::timedOut);
    }
    EXPECT_TRUE(operationEnded.load());
}

TEST(TimeLimitsTest, CallerStopCancelsBoth) {
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        return waitingAtMost(
            1h,
            [&](std::stop_token inner) {
                // Both waits last an hour on the system clock, so the test can end promptly only
                // through the caller's stop reaching this inner token.
                Clock::system().sleepOrThrow(1h, inner);  // reacts to the stop by cancelling too
                return 1;
            },
            stop.get_token());
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    EXPECT_THROW(result.get(), CancellationError);
}

}  // namespace
}  // namespace zarvo
