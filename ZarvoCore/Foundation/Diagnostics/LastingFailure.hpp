#pragma once
// Tells a retrying loop when a failure has lasted long enough to report: once per run of
// failures, after `after` without a success. Measured on the monotonic clock, so time the
// machine spends asleep does not count. Belongs to one loop; not for concurrent use.

#include "Platform/Clock/Clock.hpp"

#include <optional>

namespace zarvo {

class LastingFailure {
  public:
    explicit LastingFailure(Clock::Duration after) : after_(after) {}

    Clock::Duration after() const { return after_; }

    // A failure at `now`; true when this run of failures should be reported now.
    bool failed(Clock::MonotonicInstant now) {
        if (!failingSince_) failingSince_ = now;
        if (reported_) return false;
        if (now - *failingSince_ >= after_) {
            reported_ = true;
            return true;
        }
        return false;
    }

    // Things work again: the next failure starts a new run.
    void succeeded() {
        failingSince_.reset();
        reported_ = false;
    }

  private:
    Clock::Duration after_;
    std::optional<Clock::MonotonicInstant> failingSince_;
    bool reported_ = false;
};

}  // namespace zarvo
