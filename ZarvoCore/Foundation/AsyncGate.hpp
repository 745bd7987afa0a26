#pragma once
// A readers-writer gate with hand-over: a waiting writer stops new readers, and a writer that
// leaves lets every waiting reader in (in arrival order) before the next writer. The releasing
// side grants entry to the threads it wakes, so a woken thread never competes again.
// Waiting threads block; a stop token, when given, lets a waiter give up before it is let in.
// Every release must pair with an acquire of the same kind; the holds below do that on every path.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace zarvo {

class AsyncGate {
  public:
    AsyncGate() = default;
    AsyncGate(const AsyncGate&) = delete;
    AsyncGate& operator=(const AsyncGate&) = delete;

    // Return when the caller holds the gate shared / alone. With a stop token: false when it
    // asked to stop before the caller got in (the caller then holds nothing).
    void acquireShared();
    bool acquireShared(std::stop_token stop);
    void releaseShared();
    void acquireExclusive();
    bool acquireExclusive(std::stop_token stop);
    void releaseExclusive();

    // The state, for tests and diagnostics.
    int sharedCount() const;
    bool isExclusive() const;
    std::size_t waitingSharedCount() const;
    std::size_t waitingExclusiveCount() const;

    // Holds the gate for a scope.
    class SharedHold {
      public:
        explicit SharedHold(AsyncGate& gate) : gate_(&gate) { gate.acquireShared(); }
        ~SharedHold() { gate_->releaseShared(); }
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;

      private:
        AsyncGate* gate_;
    };
    class ExclusiveHold {
      public:
        explicit ExclusiveHold(AsyncGate& gate) : gate_(&gate) { gate.acquireExclusive(); }
        ~ExclusiveHold() { gate_->releaseExclusive(); }
        ExclusiveHold(const ExclusiveHold&) = delete;
        ExclusiveHold& operator=(const ExclusiveHold&) = delete;

      private:
        AsyncGate* gate_;
    };

  private:
    struct Waiter {
        std::condition_variable_any wake;
        bool granted = false;
    };

    bool wait(std::unique_lock<std::mutex>& lock, std::deque<Waiter*>& queue, std::stop_token stop);
    void admitWaitingReaders();
    void admitFirstWriterIfFree();

    mutable std::mutex lock_;
    int shared_ = 0;
    bool exclusive_ = false;
    std::deque<Waiter*> waitingShared_;
    std::deque<Waiter*> waitingExclusive_;
};

}  // namespace zarvo
