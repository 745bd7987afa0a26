/*
 * Spaces upload bytes by booking time on a shared schedule. Each caller reserves its slot under
 * the lock, then sleeps outside it until the slot begins. The manual and automatic rates are kept
 * apart and combined on every call, so a change affects later bookings but not those already made.
 */
#include "ZarvoCore/Transfers/UploadPacer.hpp"

#include <algorithm>

namespace zarvo {

UploadPacer::UploadPacer(std::optional<std::int64_t> bytesPerSecond, Clock& clock) : clock_(clock) {
    state_.manual = bytesPerSecond;
    state_.next = clock_.continuousNow();
}

std::optional<std::int64_t> UploadPacer::bytesPerSecond() const {
    std::lock_guard g(lock_);
    return state_.manual;
}

void UploadPacer::setBytesPerSecond(std::optional<std::int64_t> rate) {
    std::lock_guard g(lock_);
    state_.manual = rate;
}

std::optional<std::int64_t> UploadPacer::automaticBytesPerSecond() const {
    std::lock_guard g(lock_);
    return state_.automatic;
}

void UploadPacer::setAutomaticBytesPerSecond(std::optional<std::int64_t> rate) {
    std::lock_guard g(lock_);
    state_.automatic = rate;
}

namespace {
std::optional<std::int64_t> smaller(const std::optional<std::int64_t>& a,
                                    const std::optional<std::int64_t>& b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}
}  // namespace

std::optional<std::int64_t> UploadPacer::effectiveBytesPerSecond() const {
    std::lock_guard g(lock_);
    return smaller(state_.manual, state_.automatic);
}

std::int64_t UploadPacer::bytesTaken() const {
    std::lock_guard g(lock_);
    return state_.taken;
}

void UploadPacer::take(std::int64_t n, std::stop_token stop) {
    Clock::Duration wait{0};
    {
        std::lock_guard g(lock_);
        state_.taken += n;
        // A rate of zero or less books nothing, the same as no rate.
        const auto rate = smaller(state_.manual, state_.automatic);
        if (rate && *rate > 0) {
            const auto now = clock_.continuousNow();
            // Idle time earns no credit: a schedule that lies in the past is moved up to now.
            const auto start = std::max(now, state_.next);
            // Each call books the time its own bytes take on the wire after the bookings before it.
            const std::int64_t cost = n * 1'000'000'000 / *rate;
            state_.next = start + std::chrono::nanoseconds(cost);
            wait = start - now;
        }
    }
    if (wait > Clock::Duration::zero()) clock_.sleepFor(wait, stop, Clock::Timeline::continuous);
}

}  // namespace zarvo
