#pragma once
// Tells an eject the user asked for from a volume that was lost: the app's own eject action (and
// the desktop's, where it tells us) notes the request; the model asks after every check that
// finds the drive gone. One mark at a time, cleared by every question, worth 60 s.

#include "Platform/Clock/Clock.hpp"

#include <chrono>
#include <optional>

namespace zarvo {

class EjectWatcher {
  public:
    static constexpr std::chrono::seconds window{60};

    void noteRequest(Clock::ContinuousInstant at) { requestedAt_ = at; }
    // Whether an unmount of the drive was asked for less than 60 s before `now`; clears the mark.
    bool wasEjectRequested(Clock::ContinuousInstant now) {
        auto at = requestedAt_;
        requestedAt_.reset();
        return at && now - *at < window;
    }

  private:
    std::optional<Clock::ContinuousInstant> requestedAt_;
};

}  // namespace zarvo
