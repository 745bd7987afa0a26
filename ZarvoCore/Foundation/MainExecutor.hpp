#pragma once
// Where the observable models run: one main thread that takes posted work and timers, and a way to
// run a blocking service call off it. The application backs it with its event loop; tests back it
// with a plain loop thread or a hand-driven queue.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace zarvo {

class MainExecutor {
  public:
    virtual ~MainExecutor() = default;
    // Runs `work` on the main thread, after what was posted before it.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the main thread once `delay` has passed on a steady clock.
    virtual void after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // Runs `work` off the main thread; it posts its outcome back with post().
    virtual void background(std::function<void()> work) = 0;
};

// Runs `work` off the main thread and `then(value, error)` back on it, only while `owner` lives: a
// model is only ever touched (and released) on its main thread.
template <class Owner, class Work, class Then>
void runOffMain(MainExecutor& executor, std::weak_ptr<Owner> owner, Work work, Then then) {
    using T = decltype(work());
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    executor.background([owner, &executor, work = std::move(work), then = std::move(then)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        executor.post([owner, outcome, then = std::move(then)]() mutable {
            if (auto self = owner.lock()) then(std::move(outcome->value), outcome->error);
        });
    });
}

}  // namespace zarvo
