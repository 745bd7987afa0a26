/*
 * Checks Executor, which hands out named lanes that run posted jobs on a limited number of
 * threads, and the ways a lane or the whole executor stops. Jobs are held at a Door, and promises
 * report when a stop has begun, so the order of events is fixed without timed sleeps. Jobs receive
 * a stop token, which the tests use to tell a finishing lane from a cancelling one. The last tests
 * cover forEach, which spreads numbered items over a lane and the calling thread.
 */
#include "ZarvoCore/Foundation/Executor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// A door jobs wait at until the test opens it, and a count of who arrived, which the test waits on.
class Door {
  public:
    // Arrivals are counted before the wait, and the door stays open once opened, so later jobs are
    // counted and pass straight through.
    void arriveAndWait() {
        std::unique_lock hold(lock_);
        ++arrived_;
        // Jobs and the test wait on the same condition variable for different things, so all
        // waiters must be woken; waking one could pick the wrong one.
        changed_.notify_all();
        changed_.wait(hold, [&] { return open_; });
    }
    void waitForArrivals(int n) {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return arrived_ >= n; });
    }
    int arrived() {
        std::lock_guard hold(lock_);
        return arrived_;
    }
    void open() {
        std::lock_guard hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

std::string currentThreadName() {
    // Linux limits a thread name to 15 characters plus the terminating zero.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(ExecutorTest, RunsNoMoreJobsAtOnceThanTheLaneAllows) {
    Executor executor;
    auto lane = executor.lane({.name = "bounded", .threads = 3});
    Door door;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(lane->post([&](std::stop_token) {
            const int now = ++running;
            int seen = most.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the
            // loop ends once the stored value is at least as large as now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            door.arriveAndWait();
            --running;
            ++ran;
        }));
    }
    // Three of the ten jobs hold the three threads here, and seven are queued.
    door.waitForArrivals(3);
    EXPECT_EQ(lane->threads(), 3u);
    EXPECT_EQ(executor.threads(), 3u);
    EXPECT_EQ(executor.bound(), 3u);
    EXPECT_EQ(door.arrived(), 3);  // the others wait: no thread is free for them
    door.open();
    // No stop mode was given, and the count below shows that stop then runs the queued jobs before
    // it returns.
    lane->stop();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(executor.threads(), 0u);
}

TEST(ExecutorTest, RefusesJobsBeyondItsQueue) {
    Executor executor;
    auto lane = executor.lane({.name = "short queue", .threads = 1, .queued = 2});
    Door door;
    ASSERT_TRUE(lane->post([&](std::stop_token) { door.arriveAndWait(); }));
    // The first job must have left the queue for the thread. Otherwise it could still take one of
    // the two places and the third post would be refused.
    door.waitForArrivals(1);
    EXPECT_TRUE(lane->post([](std::stop_token) {}));
    EXPECT_TRUE(lane->post([](std::stop_token) {}));
    EXPECT_FALSE(lane->post([](std::stop_token) {}));
    door.open();
}

TEST(ExecutorTest, ThreadsCarryTheirLanesNameAndPriority) {
    struct Case {
        std::string name;
        bool background;
        std::string seen;
    };
    const Case cases[] = {
        {"volume", false, "volume"},
        {"a name longer than fifteen", false, "a name longer t"},
        {"previews", true, "previews"},
    };
    Executor executor;
    // On Linux niceness belongs to a thread, so it is read by thread id, here and in the job.
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lane = executor.lane({.name = c.name, .threads = 1, .background = c.background});
        std::promise<std::pair<std::string, int>> seen;
        ASSERT_TRUE(lane->post([&](std::stop_token) {
            seen.set_value({currentThreadName(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))});
        }));
        const auto [name, priority] = seen.get_future().get();
        EXPECT_EQ(name, c.seen);
        // With a starting niceness of 0 a background lane gets 10; a process already at 15 stays
        // at 15, as a lane does not raise its priority.
        EXPECT_EQ(priority, c.background ? std::max(before, 10) : before);  // background: niceness 10
    }
}

TEST(ExecutorTest, StopsTheNewestLaneFirstAndJoinsEveryThread) {
    Executor executor;
    std::mutex lock;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<Executor::Lane>> lanes;
    Door door;
    // The process's stop asks the jobs of a finishing lane to stop too.
    for (const auto& [name, atStop] :
         {std::pair{"engine", Executor::AtStop::finish}, std::pair{"volume", Executor::AtStop::cancel},
          std::pair{"reads", Executor::AtStop::cancel}}) {
        auto lane = executor.lane({.name = name, .threads = 2, .atStop = atStop});
        // The name is copied into the job because the loop variable is gone by the time the job
        // uses it.
        ASSERT_TRUE(lane->post([&, name](std::stop_token stop) {
            std::mutex sleepLock;
            std::condition_variable_any woken;
            {
                std::unique_lock hold(sleepLock);
                door.arriveAndWait();
                // The predicate is never true, so this wait ends only when a stop is requested.
                // The order of the names therefore shows the order in which lanes were stopped.
                woken.wait(hold, stop, [] { return false; });
            }
            std::lock_guard hold(lock);
            order.push_back(name);
        }));
        lanes.push_back(lane);
    }
    door.open();
    // The jobs may still be on their way when the door opens; arrivals are counted at an open door
    // too.
    door.waitForArrivals(3);
    EXPECT_EQ(executor.lanes(), (std::vector<std::string>{"reads", "volume", "engine"}));
    // Three lanes of two threads each; the bound counts what the lanes may use, not what is
    // running.
    EXPECT_EQ(executor.bound(), 6u);
    executor.stop();
    // Read without the lock, since stop has joined the threads that write to it.
    EXPECT_EQ(order, (std::vector<std::string>{"reads", "volume", "engine"}));
    EXPECT_EQ(executor.threads(), 0u);
    EXPECT_TRUE(executor.lanes().empty());
    EXPECT_FALSE(lanes[0]->post([](std::stop_token) {}));
    // A lane asked for after the stop is still an object that can be called, but it refuses jobs.
    EXPECT_FALSE(executor.lane({.name = "late"})->post([](std::stop_token) {}));
}

TEST(ExecutorTest, AFinishingLaneRunsAJobQueuedDuringItsStop) {
    Executor executor;
    std::promise<void> stopping;
    auto lane =
        executor.lane({.name = "finish", .threads = 1, .whenStopping = [&] { stopping.set_value(); }});
    Door door;
    std::atomic<bool> late{false};
    ASSERT_TRUE(lane->post([&](std::stop_token stop) {
        door.arriveAndWait();
        EXPECT_FALSE(stop.stop_requested());  // finishing asks no job to stop
    }));
    door.waitForArrivals(1);
    // stop waits for the job held at the door, so it needs a thread of its own while the test goes
    // on to open the door.
    std::thread stopper([&] { lane->stop(); });
    stopping.get_future().wait();
    // The stop has begun but the lane's thread is still busy, so the job is taken and must run
    // before stop returns.
    EXPECT_TRUE(lane->post([&](std::stop_token) { late = true; }));
    door.open();
    stopper.join();
    EXPECT_TRUE(late.load());
    EXPECT_FALSE(lane->post([](std::stop_token) {}));
    EXPECT_EQ(executor.threads(), 0u);
}

TEST(ExecutorTest, ACancellingLaneDropsQueuedJobsAndRefusesNewOnes) {
    Executor executor;
    std::promise<void> stopping;
    auto lane = executor.lane(
        {.name = "cancel", .threads = 1, .atStop = Executor::AtStop::cancel, .whenStopping = [&] {
             stopping.set_value();
         }});
    Door door;
    std::atomic<bool> queuedRan{false};
    auto held = std::make_shared<int>(0);
    ASSERT_TRUE(lane->post([&](std::stop_token stop) {
        door.arriveAndWait();
        std::mutex sleepLock;
        std::condition_variable_any woken;
        std::unique_lock hold(sleepLock);
        // Opening the door is not enough to end this job; it also needs the stop request that a
        // cancelling lane sends.
        woken.wait(hold, stop, [] { return false; });
    }));
    door.waitForArrivals(1);
    // held is captured by value, so the queued job owns a second reference until it is dropped.
    ASSERT_TRUE(lane->post([&, held](std::stop_token) { queuedRan = true; }));
    std::thread stopper([&] { lane->stop(); });
    stopping.get_future().wait();
    // A cancelling lane refuses jobs as soon as its stop begins, while a finishing lane would
    // still take this one.
    EXPECT_FALSE(lane->post([](std::stop_token) {}));
    door.open();
    stopper.join();
    EXPECT_FALSE(queuedRan.load());
    EXPECT_EQ(held.use_count(), 1);  // the dropped job let go of what it held
}

TEST(ExecutorTest, AJobThatThrowsLeavesTheLaneWorking) {
    Executor executor;
    auto lane = executor.lane({.name = "throws", .threads = 1});
    std::promise<std::thread::id> first;
    std::promise<std::thread::id> second;
    ASSERT_TRUE(lane->post([&](std::stop_token) {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("a job's failure");
    }));
    ASSERT_TRUE(lane->post([&](std::stop_token) { second.set_value(std::this_thread::get_id()); }));
    // Equal ids show that the thread survived the exception and was not replaced.
    EXPECT_EQ(first.get_future().get(), second.get_future().get());
}

TEST(ExecutorTest, ALaneStoppedFromItsOwnJobFinishesItsQueue) {
    Executor executor;
    std::shared_ptr<Executor::Lane> lane = executor.lane({.name = "own", .threads = 1});
    Door door;
    std::atomic<bool> queuedRan{false};
    std::promise<void> stopped;
    ASSERT_TRUE(lane->post([&](std::stop_token) {
        door.arriveAndWait();
        // The lane's one thread is inside stop here and cannot join itself. The queued job must
        // still have run by the time stop returns, because the promise is set right after it.
        lane->stop();
        stopped.set_value();
    }));
    door.waitForArrivals(1);
    ASSERT_TRUE(lane->post([&](std::stop_token) { queuedRan = true; }));
    door.open();
    stopped.get_future().wait();
    EXPECT_TRUE(queuedRan.load());
    executor.stop();  // joins the thread that stopped its own lane
    EXPECT_EQ(executor.threads(), 0u);
}

TEST(ExecutorTest, ForEachRunsEveryItemOnSeatsOfItsOwn) {
    Executor executor;
    auto lane = executor.lane({.name = "fan-out", .threads = 4});
    constexpr std::size_t items = 2000;
    constexpr std::size_t width = 4;
    std::vector<std::atomic<int>> done(items);
    std::vector<std::atomic<int>> seated(width);
    std::atomic<bool> shared{false};
    std::atomic<bool> outOfRange{false};
    // Passes the item and a seat number below the width. No two items run on the same seat at
    // once, so a caller can keep working storage per seat without locks.
    lane->forEach(items, width, [&](std::size_t item, std::size_t seat) {
        if (seat >= width) {
            outOfRange = true;
            return;
        }
        // fetch_add returns the earlier value, so anything but 0 means that another item is on
        // this seat right now.
        if (seated[seat].fetch_add(1) != 0) shared = true;
        ++done[item];
        seated[seat].fetch_sub(1);
    });
    EXPECT_FALSE(outOfRange.load());
    EXPECT_FALSE(shared.load());
    for (std::size_t i = 0; i < items; ++i) EXPECT_EQ(done[i].load(), 1) << i;
}

TEST(ExecutorTest, ForEachEndsOnTheCallersThreadWhenTheLaneIsBusyOrStopped) {
    Executor executor;
    auto lane = executor.lane({.name = "busy", .threads = 1});
    Door door;
    ASSERT_TRUE(lane->post([&](std::stop_token) { door.arriveAndWait(); }));
    door.waitForArrivals(1);
    std::vector<std::thread::id> ranOn;
    // The lane's only thread is held at the door, so the caller does the work itself on seat 0.
    // That is why a plain vector without a lock is enough here.
    lane->forEach(5, 3, [&](std::size_t, std::size_t seat) {
        EXPECT_EQ(seat, 0u);
        ranOn.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(5, std::this_thread::get_id()));
    door.open();
    lane->stop();
    int after = 0;
    // A stopped lane gives no helpers, but the items still run on the caller's thread and none is
    // lost.
    lane->forEach(3, 2, [&](std::size_t, std::size_t) { ++after; });
    EXPECT_EQ(after, 3);
}

TEST(ExecutorTest, ForEachRethrowsTheFirstFailureAfterEveryItemRan) {
    Executor executor;
    auto lane = executor.lane({.name = "fails", .threads = 3});
    std::atomic<int> ran{0};
    EXPECT_THROW(lane->forEach(50, 3,
                               [&](std::size_t item, std::size_t) {
                                   ++ran;
                                   // Items 3, 10, 17, 24, 31, 38 and 45 fail. The caller gets one
                                   // exception, and the count shows that the remaining items ran
                                   // all the same.
                                   if (item % 7 == 3) throw std::runtime_error("item failed");
                               }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace zarvo
