#pragma once
// Calls made while the drive starts get a time limit. `waitingAtMost` runs an operation on a
// thread of its own and races it against a sleep on the continuous clock: the first to finish
// decides, the loser is stopped, and the call returns only after the operation has ended. A
// time-out is the HTTP layer's timedOut transport error, the same a request that timed out gives.

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Http/Http.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace zarvo {

// The error of a time limit that passed first.
inline http::TransportError timeLimitError() {
    return http::TransportError(http::TransportCode::timedOut);
}

// Runs `operation(stopToken)` under `limit`. Returns its result or throws its error; throws
// timeLimitError() when the limit passes first (the operation is stopped and waited for), and
// CancellationError when `stop` asks first and the operation has not finished.
template <typename Operation>
auto waitingAtMost(Clock::Duration limit, Operation&& operation, std::stop_token stop = {},
                   Clock& clock = Clock::system()) -> std::invoke_result_t<Operation&, std::stop_token> {
    using T = std::invoke_result_t<Operation&, std::stop_token>;
    struct State {
        std::mutex lock;
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    } state;

    std::stop_source operationStop;
    std::stop_source timerStop;
    std::stop_callback forward(stop, [&] {
        operationStop.request_stop();
        timerStop.request_stop();
    });

    std::thread worker([&] {
        try {
            if constexpr (std::is_void_v<T>) {
                operation(operationStop.get_token());
            } else {
                auto v = operation(operationStop.get_token());
                std::lock_guard guard(state.lock);
                state.value.emplace(std::move(v));
            }
        } catch (...) {
            std::lock_guard guard(state.lock);
            state.error = std::current_exception();
        }
        {
            std::lock_guard guard(state.lock);
            state.done = true;
        }
        timerStop.request_stop();
    });

    const bool limitPassed = clock.sleepFor(limit, timerStop.get_token());
    bool operationFirst;
    {
        std::lock_guard guard(state.lock);
        operationFirst = state.done;
    }
    if (!operationFirst) operationStop.request_stop();
    worker.join();  // never returns before the stopped operation has ended

    if (!operationFirst) {
        if (limitPassed) throw timeLimitError();
        throw CancellationError();
    }
    if (state.error) std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}

}  // namespace zarvo
