#pragma once
// Counted slots handed over in arrival order: a release with threads waiting passes its slot
// straight to the first of them, so a later arrival never overtakes. Waiting threads block; a
// stop token, when given, lets a waiter give up. `AsyncLock` is the one-slot case.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace zarvo {

class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(int limit);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Returns when the caller holds one slot. With a stop token: false when it asked to stop
    // before a slot was handed over (the caller then holds nothing).
    void acquire();
    bool acquire(std::stop_token stop);
    void release();

    int limit() const { return limit_; }
    int running() const;
    std::size_t waiting() const;

    // Holds one slot for a scope.
    class Slot {
      public:
        explicit Slot(AsyncSemaphore& semaphore) : semaphore_(&semaphore) { semaphore.acquire(); }
        ~Slot() { semaphore_->release(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

      private:
        AsyncSemaphore* semaphore_;
    };

  private:
    struct Waiter {
        std::condition_variable_any wake;
        bool granted = false;
    };

    const int limit_;
    mutable std::mutex lock_;
    int running_ = 0;
    std::deque<Waiter*> waiters_;
};

// A lock whose waiters get it in arrival order.
class AsyncLock {
  public:
    void lock() { slots_.acquire(); }
    bool lock(std::stop_token stop) { return slots_.acquire(std::move(stop)); }
    void unlock() { slots_.release(); }

  private:
    AsyncSemaphore slots_{1};
};

}  // namespace zarvo
