#include "Platform/Clock/Clock.hpp"

#include <time.h>

#include <algorithm>

namespace zarvo {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

Clock& Clock::system() {
    static SystemClock* clock = new SystemClock();  // never destroyed: used by threads at exit
    return *clock;
}

Date SystemClock::now() const {
    return std::chrono::system_clock::now();
}

Clock::MonotonicInstant SystemClock::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

Clock::ContinuousInstant SystemClock::continuousNow() const {
    return BootClock::now();
}

bool SystemClock::sleep(Duration duration, std::stop_token stop, Timeline timeline) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (timeline == Timeline::monotonic) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
    // Condition variables wait on CLOCK_MONOTONIC, which stands still while the machine sleeps:
    // wait in short steps and measure on the boot clock, so a sleep of the machine counts.
    const auto deadline = BootClock::now() + duration;
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto remaining = deadline - BootClock::now();
        if (remaining <= Duration::zero()) return true;
        const auto step = std::min<Duration>(remaining, std::chrono::seconds(1));
        cv.wait_for(lock, stop, step, [] { return false; });
    }
}

ManualClock::ManualClock(Date start) : wall_(start) {}

Date ManualClock::now() const {
    std::lock_guard guard(lock_);
    return wall_;
}

Clock::MonotonicInstant ManualClock::monotonicNow() const {
    std::lock_guard guard(lock_);
    return MonotonicInstant(std::chrono::duration_cast<MonotonicInstant::duration>(monotonic_));
}

Clock::ContinuousInstant ManualClock::continuousNow() const {
    std::lock_guard guard(lock_);
    return ContinuousInstant(continuous_);
}

bool ManualClock::sleep(Duration duration, std::stop_token stop, Timeline timeline) {
    std::unique_lock lock(lock_);
    Duration& line = timeline == Timeline::monotonic ? monotonic_ : continuous_;
    const Duration deadline = line + duration;
    if (line >= deadline) return !stop.stop_requested();
    ++sleepers_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return line >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(Duration duration) {
    {
        std::lock_guard guard(lock_);
        wall_ += std::chrono::duration_cast<Date::duration>(duration);
        monotonic_ += duration;
        continuous_ += duration;
    }
    changed_.notify_all();
}

void ManualClock::advanceAsleep(Duration duration) {
    {
        std::lock_guard guard(lock_);
        wall_ += std::chrono::duration_cast<Date::duration>(duration);
        continuous_ += duration;
    }
    changed_.notify_all();
}

void ManualClock::setNow(Date date) {
    std::lock_guard guard(lock_);
    wall_ = date;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard guard(lock_);
    return sleepers_;
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

}  // namespace zarvo
