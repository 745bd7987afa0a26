#pragma once
// The one gate every upload byte of a service client passes before it goes into a request
// body: it spaces the bytes so the flow stays at or below the smaller of the user's limit and
// the automatic rate polite uploads learn. Without a rate it only counts.

#include "Platform/Clock/Clock.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zarvo {

class UploadPacer {
  public:
    explicit UploadPacer(std::optional<std::int64_t> bytesPerSecond = std::nullopt,
                         Clock& clock = Clock::system());

    std::optional<std::int64_t> bytesPerSecond() const;
    void setBytesPerSecond(std::optional<std::int64_t> rate);
    std::optional<std::int64_t> automaticBytesPerSecond() const;
    void setAutomaticBytesPerSecond(std::optional<std::int64_t> rate);
    // The smaller of the two when both are set, else the one set.
    std::optional<std::int64_t> effectiveBytesPerSecond() const;
    std::int64_t bytesTaken() const;

    // Counts `n` bytes and returns when they may be sent. Never fails; a stop ends the wait early.
    void take(std::int64_t n, std::stop_token stop = {});

  private:
    struct State {
        std::optional<std::int64_t> manual;
        std::optional<std::int64_t> automatic;
        Clock::ContinuousInstant next;
        std::int64_t taken = 0;
    };
    Clock& clock_;
    mutable std::mutex lock_;
    State state_;
};

}  // namespace zarvo
