/*
 * Lets threads in shared or alone, with one mutex guarding the counts and both waiting queues. An
 * acquire either enters at once or queues a waiter and blocks; a release, or a writer giving up,
 * updates the counts on behalf of the waiters it admits. A woken thread therefore holds the gate
 * already and changes no count itself.
 */
#include "ZarvoCore/Foundation/AsyncGate.hpp"

#include <algorithm>

namespace zarvo {

bool AsyncGate::wait(std::unique_lock<std::mutex>& lock, std::deque<Waiter*>& queue, std::stop_token stop) {
    Waiter me;
    // The queue points into this stack frame, so the entry must be gone before returning: the
    // granting side pops it, or the erase below does.
    queue.push_back(&me);
    me.wake.wait(lock, stop, [&] { return me.granted; });
    if (me.granted) return true;  // entry granted, even if a stop arrived at the same moment
    queue.erase(std::find(queue.begin(), queue.end(), &me));
    if (&queue == &waitingExclusive_) {
        // A writer that gives up may have been the one keeping readers out.
        if (!exclusive_ && waitingExclusive_.empty()) admitWaitingReaders();
    }
    return false;
}

void AsyncGate::admitWaitingReaders() {
    shared_ += static_cast<int>(waitingShared_.size());
    for (Waiter* w : waitingShared_) {
        // Granted and notified under the mutex, so the waiter cannot return and destroy itself
        // before the notify is done.
        w->granted = true;
        w->wake.notify_one();
    }
    waitingShared_.clear();
}

void AsyncGate::admitFirstWriterIfFree() {
    if (shared_ == 0 && !exclusive_ && !waitingExclusive_.empty()) {
        exclusive_ = true;
        Waiter* w = waitingExclusive_.front();
        waitingExclusive_.pop_front();
        w->granted = true;
        w->wake.notify_one();
    }
}

void AsyncGate::acquireShared() {
    acquireShared(std::stop_token());
}

bool AsyncGate::acquireShared(std::stop_token stop) {
    std::unique_lock lock(lock_);
    // A queued writer blocks new readers even while others hold the gate shared, so a steady flow
    // of readers cannot starve it.
    if (!exclusive_ && waitingExclusive_.empty()) {
        ++shared_;
        return true;
    }
    return wait(lock, waitingShared_, std::move(stop));
}

void AsyncGate::acquireExclusive() {
    acquireExclusive(std::stop_token());
}

bool AsyncGate::acquireExclusive(std::stop_token stop) {
    std::unique_lock lock(lock_);
    if (!exclusive_ && shared_ == 0) {
        exclusive_ = true;
        return true;
    }
    return wait(lock, waitingExclusive_, std::move(stop));
}

void AsyncGate::releaseShared() {
    std::lock_guard guard(lock_);
    --shared_;
    admitFirstWriterIfFree();
}

void AsyncGate::releaseExclusive() {
    std::lock_guard guard(lock_);
    if (!waitingExclusive_.empty() && waitingShared_.empty()) {
        // The hold passes straight to the next writer; the gate never opens in between.
        Waiter* w = waitingExclusive_.front();
        waitingExclusive_.pop_front();
        w->granted = true;
        w->wake.notify_one();
        return;
    }
    exclusive_ = false;
    // Admitted readers raise `shared_` above 0, so a queued writer waits until the last of them
    // releases.
    admitWaitingReaders();
    admitFirstWriterIfFree();
}

int AsyncGate::sharedCount() const {
    std::lock_guard guard(lock_);
    return shared_;
}

bool AsyncGate::isExclusive() const {
    std::lock_guard guard(lock_);
    return exclusive_;
}

std::size_t AsyncGate::waitingSharedCount() const {
    std::lock_guard guard(lock_);
    return waitingShared_.size();
}

std::size_t AsyncGate::waitingExclusiveCount() const {
    std::lock_guard guard(lock_);
    return waitingExclusive_.size();
}

}  // namespace zarvo
