#pragma once
// The one error that every cancellable blocking call throws when its std::stop_token asks it to
// stop ("task cancellation" in the drive's terms). It is never a failure worth reporting.

#include <stdexcept>
#include <stop_token>

namespace zarvo {

class CancellationError : public std::runtime_error {
  public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Throws CancellationError when a stop was requested.
inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace zarvo
