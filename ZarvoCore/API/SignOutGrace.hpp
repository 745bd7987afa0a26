#pragma once
// When repeated "unauthorized" answers to the account refresh really mean the session is gone:
// only after at least three of them spanning at least six hours of the continuous clock (time
// asleep counts), since the account was last reached. A plain value; its owner serialises use.

#include "Platform/Clock/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarvo {

struct SignOutGrace {
    using Instant = Clock::ContinuousInstant;

    static constexpr std::int64_t minimumAnswers = 3;
    static constexpr std::chrono::seconds minimumTime{21600};

    std::optional<Instant> firstAt;
    std::int64_t answers = 0;

    // Records one 401 answer at `now`; true means: sign the user out now.
    bool unauthorized(Instant now) {
        const Instant start = firstAt.value_or(now);
        firstAt = start;
        answers += 1;
        if (answers < minimumAnswers) return false;
        return now - start >= minimumTime;
    }

    // The account was reached: start counting afresh.
    void reachedAccount() {
        firstAt.reset();
        answers = 0;
    }
};

}  // namespace zarvo
