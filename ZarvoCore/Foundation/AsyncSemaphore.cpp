/*
 * Hands out a fixed number of slots under one mutex, queuing threads in arrival order once all are
 * in use.
 */
#include "ZarvoCore/Foundation/AsyncSemaphore.hpp"

#include <algorithm>

namespace zarvo {

AsyncSemaphore::AsyncSemaphore(int limit) : limit_(limit) {}

void AsyncSemaphore::acquire() {
    acquire(std::stop_token());
}

bool AsyncSemaphore::acquire(std::stop_token stop) {
    std::unique_lock lock(lock_);
    // Waiters exist only while no slot is free, because a release with a queue leaves the count
    // unchanged; a free slot thus means nobody is overtaken.
    if (running_ < limit_) {
        ++running_;
        return true;
    }
    Waiter me;
    waiters_.push_back(&me);
    me.wake.wait(lock, stop, [&] { return me.granted; });
    // Checked before the stop: a slot already handed over must be kept, or it would be lost.
    if (me.granted) return true;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    return false;
}

void AsyncSemaphore::release() {
    std::lock_guard guard(lock_);
    if (!waiters_.empty()) {
        // The slot passes to the first waiter; `running` stays as it is.
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->granted = true;
        w->wake.notify_one();
        return;
    }
    --running_;
}

int AsyncSemaphore::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard guard(lock_);
    return waiters_.size();
}

}  // namespace zarvo
