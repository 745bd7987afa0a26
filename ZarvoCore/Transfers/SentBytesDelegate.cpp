/*
 * The upload side reports its running total through `sent` and the transfer loop polls
 * `keepGoing`; both share the count and its time stamp under one lock. Only a rise in the total
 * renews the stamp, so a repeated or lower total counts as no movement.
 */
#include "ZarvoCore/Transfers/SentBytesDelegate.hpp"

#include <algorithm>

namespace zarvo {

SentBytesDelegate::SentBytesDelegate(Progress& progress, std::int64_t length, Clock& clock)
    : progress_(progress), length_(length), clock_(clock), lastSent_(clock.monotonicNow()) {}

void SentBytesDelegate::sent(std::int64_t total) {
    progress_.setCompletedUnitCount(std::min(progress_.totalUnitCount(), total));
    std::lock_guard g(lock_);
    if (total > sent_) {
        sent_ = total;
        lastSent_ = clock_.monotonicNow();
    }
}

bool SentBytesDelegate::keepGoing(std::chrono::duration<double> timeout) {
    std::lock_guard g(lock_);
    if (stalled_) return false;
    if (sent_ < length_ && clock_.monotonicNow() - lastSent_ >= timeout) stalled_ = true;
    return !stalled_;
}

bool SentBytesDelegate::stalled() const {
    std::lock_guard g(lock_);
    return stalled_;
}

}  // namespace zarvo
