#pragma once
// Where the observable models run: one main thread that takes posted work and timers, and a way to
// run a blocking service call off it. The application backs it with its event loop; tests back it
// with a plain loop thread or a hand-driven queue.

#include <chrono>
#include <functional>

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

}  // namespace zarvo
