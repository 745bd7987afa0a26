#pragma once
// The drive's three clocks behind one interface that tests can drive:
// - wall time (`now`, system_clock) for dates;
// - the monotonic clock (steady_clock, CLOCK_MONOTONIC): stops while the machine sleeps;
// - the continuous clock (CLOCK_BOOTTIME): keeps counting while the machine sleeps.
// Sleeps are cancellable: they wake at once when their std::stop_token asks to stop.

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Clock/Date.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace zarvo {

// CLOCK_BOOTTIME as a chrono clock.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class Clock {
  public:
    using Duration = std::chrono::nanoseconds;
    using MonotonicInstant = std::chrono::steady_clock::time_point;
    using ContinuousInstant = BootClock::time_point;

    // Which clock a sleep is measured on.
    enum class Timeline { continuous, monotonic };

    virtual ~Clock() = default;

    virtual Date now() const = 0;
    virtual MonotonicInstant monotonicNow() const = 0;
    virtual ContinuousInstant continuousNow() const = 0;

    // Sleeps until `duration` has passed on `timeline`. True when the time passed, false when
    // `stop` asked to stop first (it wakes at once).
    bool sleepFor(Duration duration, std::stop_token stop, Timeline timeline = Timeline::continuous) {
        return sleep(duration, std::move(stop), timeline);
    }

    bool sleepUntil(ContinuousInstant deadline, std::stop_token stop) {
        return sleepFor(deadline - continuousNow(), std::move(stop), Timeline::continuous);
    }
    bool sleepUntil(MonotonicInstant deadline, std::stop_token stop) {
        return sleepFor(deadline - monotonicNow(), std::move(stop), Timeline::monotonic);
    }

    // Like sleepFor, but throws CancellationError when stopped.
    void sleepOrThrow(Duration duration, std::stop_token stop, Timeline timeline = Timeline::continuous) {
        if (!sleepFor(duration, stop, timeline)) throw CancellationError();
    }

    // The process's real clock.
    static Clock& system();

  protected:
    virtual bool sleep(Duration duration, std::stop_token stop, Timeline timeline) = 0;
};

// The real clocks.
class SystemClock final : public Clock {
  public:
    Date now() const override;
    MonotonicInstant monotonicNow() const override;
    ContinuousInstant continuousNow() const override;

  protected:
    bool sleep(Duration duration, std::stop_token stop, Timeline timeline) override;
};

// A clock that moves only when a test moves it. Sleepers wake when time is advanced past their
// deadline, or at once when stopped.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Date start = Date(std::chrono::seconds(1'700'000'000)));

    Date now() const override;
    MonotonicInstant monotonicNow() const override;
    ContinuousInstant continuousNow() const override;

    // Moves all three clocks forward and wakes the sleepers that are due.
    void advance(Duration duration);
    // The machine slept: wall time and the continuous clock move, the monotonic clock does not.
    void advanceAsleep(Duration duration);
    // Sets the wall time only (as a user changing the date would).
    void setNow(Date date);

    // Threads sleeping on this clock now.
    std::size_t sleepers() const;
    // Blocks (in real time, at most `timeout`) until at least `count` threads sleep on this
    // clock. True when they do.
    bool waitForSleepers(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    bool sleep(Duration duration, std::stop_token stop, Timeline timeline) override;

    mutable std::mutex lock_;
    mutable std::condition_variable_any changed_;
    Date wall_;
    Duration monotonic_{std::chrono::hours(1)};
    Duration continuous_{std::chrono::hours(1)};
    std::size_t sleepers_ = 0;
};

}  // namespace zarvo
