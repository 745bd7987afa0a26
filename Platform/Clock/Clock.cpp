/*
 * Reads time from the kernel for real use and from plain counters for tests, and puts threads to
 * sleep on either. A real sleep on the monotonic timeline waits on a condition variable; one on
 * the continuous timeline polls a boot-clock timer together with an event descriptor that a stop
 * request signals. The manual clock keeps its three times and its sleeper count under one mutex,
 * and one condition variable carries both kinds of news: time moved, or the number of sleepers
 * changed.
 */
#include "Platform/Clock/Clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
        // The predicate is always false, so a spurious wakeup can't end the sleep; only the
        // deadline or a stop does.
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
    // Condition variables wait on CLOCK_MONOTONIC, which stands still while the machine sleeps. A
    // timer on the boot clock counts the machine's sleep and wakes once, where steps of a second
    // woke every waiting thread of a resting program every second.
    if (duration <= Duration::zero()) return !stop.stop_requested();
    if (stop.stop_requested()) return false;
    const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    const int wake = timer >= 0 ? ::eventfd(0, EFD_CLOEXEC) : -1;
    if (timer >= 0 && wake >= 0) {
        // Ten years at most: longer waits end only by their stop anyway.
        const auto length = std::min<Duration>(duration, std::chrono::hours(24 * 3650));
        // timerfd wants whole seconds and the rest apart: 1.5 s becomes tv_sec 1 and tv_nsec
        // 500'000'000. Both being zero would disarm the timer and leave the poll waiting, which
        // the early return for durations of zero or less rules out.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
        spec.it_value.tv_nsec = static_cast<long>((length - seconds).count());
        if (::timerfd_settime(timer, 0, &spec, nullptr) == 0) {
            {
                // If the stop came after the check above, the callback runs right here, and the
                // event descriptor stays readable, so the poll returns at once. The inner scope
                // ends the callback before the descriptors are closed: its destructor waits for a
                // callback running on another thread, which could otherwise write to a closed or
                // reused descriptor.
                std::stop_callback woken(stop, [wake] {
                    const std::uint64_t one = 1;
                    (void)!::write(wake, &one, sizeof one);
                });
                pollfd fds[2] = {{timer, POLLIN, 0}, {wake, POLLIN, 0}};
                // The timer keeps running through a signal, so polling again does not lengthen the
                // sleep.
                while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
                }
            }
            ::close(wake);
            ::close(timer);
            return !stop.stop_requested();
        }
    }
    // Reached when a descriptor could not be made or the timer not set. The boot clock is then
    // read again after steps of at most a second: 2.5 s waits 1, 1 and about 0.5 s.
    if (wake >= 0) ::close(wake);
    if (timer >= 0) ::close(timer);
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
    // A reference, so the wait's predicate sees each later advance of the chosen timeline.
    Duration& line = timeline == Timeline::monotonic ? monotonic_ : continuous_;
    const Duration deadline = line + duration;
    if (line >= deadline) return !stop.stop_requested();
    ++sleepers_;
    // Wakes waitForSleepers, which shares this condition variable with the sleepers.
    changed_.notify_all();
    // Gives the predicate's final value: a sleeper whose deadline has passed reports true even if
    // a stop came too.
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

// Sleepers on the monotonic timeline wake too, find their deadline no nearer and go on waiting.
void ManualClock::advanceAsleep(Duration duration) {
    {
        std::lock_guard guard(lock_);
        wall_ += std::chrono::duration_cast<Date::duration>(duration);
        continuous_ += duration;
    }
    changed_.notify_all();
}

// Wakes no one, since no sleep is measured on wall time.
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
