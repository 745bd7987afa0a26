/*
 * Checks the order in which AsyncGate, a shared and exclusive lock, and AsyncSemaphore let waiting
 * threads in, and what remains when a waiter gives up. Each test starts its threads one by one and
 * polls the lock's own counters before going on, so the order of arrival is certain without fixed
 * sleeps. Threads write to an Events log while they hold the lock, and the tests compare that log
 * with the expected order.
 */
#include "ZarvoCore/Foundation/AsyncGate.hpp"
#include "ZarvoCore/Foundation/AsyncSemaphore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {
using namespace std::chrono_literals;

// Polls a condition that another thread makes true; generous so a slow machine never fails it.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the deadline right if the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, since this thread may have slept past the deadline while the condition became
    // true.
    return condition();
}

// A log shared by the test and its threads; the order of the entries is the order of the add
// calls.
class Events {
  public:
    void add(std::string e) {
        std::lock_guard g(m_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard g(m_);
        // Returned as a copy made under the lock, so the caller can compare it while other threads
        // go on adding.
        return events_;
    }

  private:
    std::mutex m_;
    std::vector<std::string> events_;
};

// A thread that takes the gate, records its entry, and holds until released.
class Holder {
  public:
    // The thread keeps references to the gate and the log, so both must be declared before the
    // holder and outlive it. The name and the future are captured by value.
    Holder(AsyncGate& gate, bool exclusive, std::string name, Events& events)
        : thread_([&gate, exclusive, name, &events, f = release_.get_future().share()] {
              if (exclusive) {
                  gate.acquireExclusive();
              } else {
                  gate.acquireShared();
              }
              // Both entries are logged while the gate is held. "r1 out" therefore comes before
              // the entry of a writer that had to wait for r1.
              events.add(name);
              f.wait();
              events.add(name + " out");
              if (exclusive) {
                  gate.releaseExclusive();
              } else {
                  gate.releaseShared();
              }
          }) {}
    // Lets go if the test has not done so. The join also waits for the thread to get the gate in
    // the first place, so whoever holds it must have left before a waiting holder is destroyed.
    ~Holder() {
        if (!released_) release_.set_value();
        thread_.join();
    }
    // Call at most once: a second set_value on the promise throws. The flag keeps the destructor
    // from doing that.
    void release() {
        released_ = true;
        release_.set_value();
    }

  private:
    // Declared before thread_, because members are initialized in this order and the thread's
    // lambda takes its future from the promise.
    std::promise<void> release_;
    bool released_ = false;
    std::thread thread_;
};

using Strings = std::vector<std::string>;

TEST(AsyncGateTest, WaitingWriterStopsNewReaders) {
    AsyncGate gate;
    Events events;
    Holder r1(gate, false, "r1", events);
    ASSERT_TRUE(eventually([&] { return gate.sharedCount() == 1; }));
    Holder w(gate, true, "w", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingExclusiveCount() == 1; }));
    // r1 holds the gate only shared, so r2 could join it; it has to queue because a writer is
    // already waiting.
    Holder r2(gate, false, "r2", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingSharedCount() == 1; }));
    EXPECT_EQ(events.get(), Strings{"r1"});

    r1.release();
    ASSERT_TRUE(eventually([&] { return events.get().size() == 3; }));
    EXPECT_EQ(events.get(), (Strings{"r1", "r1 out", "w"}));
    EXPECT_TRUE(gate.isExclusive());

    w.release();
    ASSERT_TRUE(eventually([&] { return events.get().size() == 5; }));
    EXPECT_EQ(events.get(), (Strings{"r1", "r1 out", "w", "w out", "r2"}));
    EXPECT_EQ(gate.sharedCount(), 1);
}

TEST(AsyncGateTest, LeavingWriterLetsAllWaitingReadersInBeforeTheNextWriter) {
    AsyncGate gate;
    Events events;
    Holder w1(gate, true, "w1", events);
    ASSERT_TRUE(eventually([&] { return gate.isExclusive(); }));
    Holder r1(gate, false, "r1", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingSharedCount() == 1; }));
    Holder w2(gate, true, "w2", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingExclusiveCount() == 1; }));
    // r2 arrives after w2, yet must enter together with r1 and ahead of w2.
    Holder r2(gate, false, "r2", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingSharedCount() == 2; }));

    w1.release();
    // Four entries are w1, "w1 out" and the two readers. The readers enter in no fixed order, so
    // the test looks at counts, not names.
    ASSERT_TRUE(eventually([&] { return gate.sharedCount() == 2 && events.get().size() == 4; }));
    EXPECT_FALSE(gate.isExclusive());
    EXPECT_EQ(gate.waitingExclusiveCount(), 1u);

    r1.release();
    ASSERT_TRUE(eventually([&] { return gate.sharedCount() == 1; }));
    EXPECT_EQ(gate.waitingExclusiveCount(), 1u);  // the writer waits for the last reader
    r2.release();
    // The four from before plus two readers leaving and w2 entering make seven.
    ASSERT_TRUE(eventually([&] { return events.get().size() == 7; }));
    EXPECT_EQ(events.get().back(), "w2");
}

// On release the gate must pass to the next writer in one step. Opening it first and letting the
// writer take it afterwards would give a moment in which isExclusive() is false.
TEST(AsyncGateTest, WriterHandsTheGateStraightToTheNextWriter) {
    AsyncGate gate;
    Events events;
    Holder w1(gate, true, "w1", events);
    ASSERT_TRUE(eventually([&] { return gate.isExclusive(); }));
    Holder w2(gate, true, "w2", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingExclusiveCount() == 1; }));
    Holder w3(gate, true, "w3", events);
    ASSERT_TRUE(eventually([&] { return gate.waitingExclusiveCount() == 2; }));

    // A reader trying its luck meanwhile never finds the gate open.
    std::atomic<bool> stop{false};
    std::atomic<bool> sawOpen{false};
    std::thread watcher([&] {
        while (!stop) {
            // Stays set once seen, so even a brief gap is kept until the check at the end.
            if (!gate.isExclusive()) sawOpen = true;
        }
    });
    w1.release();
    ASSERT_TRUE(eventually([&] { return events.get().size() == 3; }));
    w2.release();
    ASSERT_TRUE(eventually([&] { return events.get().size() == 5; }));
    // The watcher ends while w3 still holds the gate; w3 leaving at the end of the test would look
    // like a gap.
    stop = true;
    watcher.join();
    EXPECT_FALSE(sawOpen.load());
    EXPECT_EQ(events.get(), (Strings{"w1", "w1 out", "w2", "w2 out", "w3"}));
}

TEST(AsyncGateTest, WriterThatGivesUpLetsWaitingReadersIn) {
    AsyncGate gate;
    gate.acquireShared();
    std::stop_source stop;
    std::promise<bool> writerResult;
    std::thread writer([&] { writerResult.set_value(gate.acquireExclusive(stop.get_token())); });
    ASSERT_TRUE(eventually([&] { return gate.waitingExclusiveCount() == 1; }));
    // This reader queues only because of the waiting writer; the gate itself is held shared.
    std::thread reader([&] { gate.acquireShared(); });
    ASSERT_TRUE(eventually([&] { return gate.waitingSharedCount() == 1; }));
    // Nobody releases anything here, so the writer's departure alone has to wake the reader.
    stop.request_stop();
    EXPECT_FALSE(writerResult.get_future().get());
    reader.join();
    writer.join();
    EXPECT_EQ(gate.sharedCount(), 2);
    EXPECT_EQ(gate.waitingExclusiveCount(), 0u);
    // Both shared holds are given back from this thread, including the one the reader thread took:
    // a hold belongs to no particular thread.
    gate.releaseShared();
    gate.releaseShared();
    // An empty stop token can never be stopped. Getting the gate shows that the writer that gave
    // up left nothing behind.
    EXPECT_TRUE(gate.acquireExclusive(std::stop_token()));
    gate.releaseExclusive();
}

// Ten slots are taken by this one thread, then two more callers queue in a known order, so each
// release has exactly one right receiver.
TEST(AsyncSemaphoreTest, SlotsPassToWaitersInArrivalOrder) {
    AsyncSemaphore semaphore(10);
    for (int i = 0; i < 10; ++i) semaphore.acquire();
    EXPECT_EQ(semaphore.running(), 10);

    Events events;
    std::thread eleventh([&] {
        semaphore.acquire();
        events.add("11");
    });
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
    std::thread twelfth([&] {
        semaphore.acquire();
        events.add("12");
    });
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 2; }));

    semaphore.release();
    eleventh.join();
    EXPECT_EQ(events.get(), Strings{"11"});
    EXPECT_EQ(semaphore.running(), 10);  // the slot passed over, the count never dipped
    semaphore.release();
    twelfth.join();
    EXPECT_EQ(events.get(), (Strings{"11", "12"}));

    semaphore.release();
    // Twelve slots were taken and three given back, which leaves nine.
    EXPECT_EQ(semaphore.running(), 9);  // nobody waiting: the count goes down
}

TEST(AsyncSemaphoreTest, WaiterThatGivesUpHoldsNothing) {
    AsyncSemaphore semaphore(1);
    semaphore.acquire();
    std::stop_source stop;
    std::promise<bool> result;
    std::thread waiter([&] { result.set_value(semaphore.acquire(stop.get_token())); });
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
    stop.request_stop();
    EXPECT_FALSE(result.get_future().get());
    waiter.join();
    semaphore.release();
    // Were the stopped waiter still queued, the slot would have passed to it and the count would
    // stay at 1.
    EXPECT_EQ(semaphore.running(), 0);

    // An uncontended lock and unlock must simply return.
    AsyncLock lock;
    lock.lock();
    lock.unlock();
}

}  // namespace
}  // namespace zarvo
