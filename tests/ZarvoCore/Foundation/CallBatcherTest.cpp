/*
 * Checks CallBatcher, which gathers single calls from many threads into one send and hands each
 * caller its own answer. The first call opens a batch, which goes out when 25 ms have passed on
 * the clock or when 100 inputs are in. Callers runs the blocking calls on threads, Recorder plays
 * the receiving side, and ManualClock moves time only when told. Tests therefore wait until the
 * batch's timer is asleep before they advance the clock, and wait for gathering() to grow where
 * the order of inputs matters.
 */
#include "ZarvoCore/Foundation/CallBatcher.hpp"

#include "Platform/Clock/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {
using namespace std::chrono_literals;
using Batcher = CallBatcher<int, std::string>;

// Polls once per millisecond for up to ten seconds of real time, apart from the manual clock, and
// looks once more after the deadline.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// A send that records each batch and answers "r<input>".
struct Recorder {
    // Guards batches and stopped, which the send fills on whatever thread the batcher runs it.
    std::mutex lock;
    std::vector<std::vector<int>> batches;
    std::optional<std::size_t> answerOnly;  // answer only this many
    // Plain fields that the send reads without the lock, so tests change them only while no send
    // is running.
    bool fail = false;

    std::vector<bool> stopped;  // per batch: whether its stop was asked when it was sent

    Batcher::Send send() {
        // Captures this, so the recorder must outlive the batches that use its send.
        return [this](const std::vector<int>& inputs, std::stop_token stop) {
            std::vector<Batcher::Result> out;
            {
                std::lock_guard g(lock);
                // Recorded before the failure below is thrown, so a refused batch counts too.
                batches.push_back(inputs);
                stopped.push_back(stop.stop_requested());
            }
            if (fail) throw std::runtime_error("batch refused");
            for (int i : inputs) {
                // Gives a list shorter than the inputs, like a server that leaves some out.
                if (answerOnly && out.size() == *answerOnly) break;
                if (i < 0) {
                    // Carried as a result and not thrown, so only the caller at this place fails
                    // and the others keep their answers.
                    out.emplace_back(std::make_exception_ptr(std::invalid_argument("negative")));
                } else {
                    out.emplace_back("r" + std::to_string(i));
                }
            }
            return out;
        };
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return batches.size();
    }
};

// Runs calls on threads; outcome i is the reply or "error: <what>".
class Callers {
  public:
    // The slot is reserved on the starting thread before the call runs, so outcome i belongs to
    // the i-th start, in whatever order the calls end.
    void start(Batcher& batcher, int input, Batcher::Send send, std::stop_token stop = {}) {
        const std::size_t index = outcomes_.size();
        outcomes_.emplace_back();
        threads_.emplace_back([this, &batcher, input, send = std::move(send), index, stop] {
            std::string outcome;
            try {
                outcome = batcher.call(input, send, stop);
            } catch (const APIError& e) {
                // Puts code, text and status in one string, so a single comparison covers all
                // three.
                outcome = "api: " + e.code() + ": " + e.errorDescription() + " " + std::to_string(e.status());
            } catch (const std::exception& e) {
                outcome = std::string("error: ") + e.what();
            }
            std::lock_guard g(lock_);
            outcomes_[index] = outcome;
        });
    }
    // Empty as long as the call has not returned.
    std::string outcome(std::size_t index) {
        std::lock_guard g(lock_);
        return outcomes_[index];
    }
    // Once the threads are joined nobody writes any more, so the outcomes are read without the
    // lock. The threads are cleared because a thread cannot be joined twice.
    std::vector<std::string> join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        return outcomes_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> outcomes_;
    std::vector<std::thread> threads_;
};

TEST(CallBatcherTest, SingleCallIsSentAloneAfterTheWindow) {
    ManualClock clock;
    Batcher batcher(clock);
    Recorder recorder;
    Callers callers;
    callers.start(batcher, 7, recorder.send());
    ASSERT_TRUE(clock.waitForSleepers(1));
    // One millisecond short of the 25 ms window. The short real sleep gives a send that came too
    // early the time to show up.
    clock.advance(24ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recorder.count(), 0u);
    clock.advance(1ms);
    EXPECT_EQ(callers.join(), std::vector<std::string>{"r7"});
    ASSERT_EQ(recorder.batches.size(), 1u);
    EXPECT_EQ(recorder.batches[0], std::vector<int>{7});
    EXPECT_EQ(batcher.round(), 1u);
}

TEST(CallBatcherTest, FullBatchGoesOutAtOnceAndTheNextCallOpensANewOne) {
    ManualClock clock;  // never advanced for the first batch: only the limit can send it
    Batcher batcher(clock);
    Recorder recorder;
    Callers callers;
    // The threads reach the batcher in any order, so the batch is checked by size only, while each
    // outcome must still match its own caller's input.
    for (int i = 0; i < 100; ++i) callers.start(batcher, i, recorder.send());
    const auto outcomes = callers.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(outcomes[i], "r" + std::to_string(i));
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.batches[0].size(), 100u);
    EXPECT_EQ(batcher.round(), 1u);

    // The 101st call opens a new batch, sent by its own timer; the old timer sent nothing more.
    Callers next;
    next.start(batcher, 100, recorder.send());
    // Waits for the call to be in its batch before looking for the timer, since the call starts on
    // another thread.
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 1; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(next.join(), std::vector<std::string>{"r100"});
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(CallBatcherTest, CallersWithoutAnAnswerGetBadBatch) {
    ManualClock clock;
    Batcher batcher(clock);
    Recorder recorder;
    recorder.answerOnly = 3;
    Callers callers;
    for (int i = 0; i < 5; ++i) {
        callers.start(batcher, i, recorder.send());
        // Each call must be in the batch before the next starts. Answers are matched by position,
        // so input i has to stand at place i.
        ASSERT_TRUE(eventually([&] { return batcher.gathering() == static_cast<std::size_t>(i + 1); }));
    }
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    const auto outcomes = callers.join();
    EXPECT_EQ(outcomes[0], "r0");
    EXPECT_EQ(outcomes[2], "r2");
    // Three answers for five inputs leave places 3 and 4 empty; those callers get an error of
    // their own while 0 to 2 succeed.
    EXPECT_EQ(outcomes[3], "api: bad_batch: The server skipped a file. 0");
    EXPECT_EQ(outcomes[4], "api: bad_batch: The server skipped a file. 0");
}

// A send that throws gives the same error to all callers of the batch. An error inside one result
// reaches only the caller whose input stands at that place.
TEST(CallBatcherTest, WholeBatchFailureReachesEveryCallerAndPerCallErrorsOnlyTheirOwn) {
    ManualClock clock;
    Batcher batcher(clock);
    Recorder recorder;
    recorder.fail = true;
    Callers callers;
    for (int i = 0; i < 3; ++i) {
        callers.start(batcher, i, recorder.send());
        ASSERT_TRUE(eventually([&] { return batcher.gathering() == static_cast<std::size_t>(i + 1); }));
    }
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(callers.join(), std::vector<std::string>(3, "error: batch refused"));

    // Changed only after the join, when the first batch is over; the same batcher must go on
    // working after a failure.
    recorder.fail = false;
    Callers next;
    next.start(batcher, 5, recorder.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 1; }));
    next.start(batcher, -1, recorder.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 2; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(next.join(), (std::vector<std::string>{"r5", "error: negative"}));
    // One refused batch and one answered one.
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(CallBatcherTest, OnlyTheFirstCallersSendIsUsed) {
    ManualClock clock;
    Batcher batcher(clock);
    Recorder first;
    Recorder second;
    Callers callers;
    callers.start(batcher, 1, first.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 1; }));
    // This caller brings its own send, but it joins a batch that is already open, so its answer
    // comes through the first caller's.
    callers.start(batcher, 2, second.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 2; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(callers.join(), (std::vector<std::string>{"r1", "r2"}));
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.batches[0], (std::vector<int>{1, 2}));
    EXPECT_EQ(second.count(), 0u);
}

TEST(CallBatcherTest, ACallerStoppedWhileItsBatchGathersLeavesAndTakesItsInputOut) {
    ManualClock clock;
    Batcher batcher(clock);
    Recorder recorder;
    Callers callers;
    std::stop_source first, second, third;
    const std::string cancelled = "error: The operation was cancelled.";
    // Each caller has its own stop source, so one can leave without touching the others.
    callers.start(batcher, 1, recorder.send(), first.get_token());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 1; }));
    callers.start(batcher, 2, recorder.send(), second.get_token());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 2; }));
    callers.start(batcher, 3, recorder.send(), third.get_token());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 3; }));
    ASSERT_TRUE(clock.waitForSleepers(1));

    // A later caller stops: it leaves at once, while the batch is still gathering, and its
    // input never goes out.
    second.request_stop();
    // The clock has not moved yet, so the caller cannot have waited for the window to end.
    EXPECT_TRUE(eventually([&] { return callers.outcome(1) == cancelled; }));
    // So does the first caller, whose send the batch uses.
    first.request_stop();
    EXPECT_TRUE(eventually([&] { return callers.outcome(0) == cancelled; }));
    EXPECT_EQ(recorder.count(), 0u);

    clock.advance(25ms);
    EXPECT_EQ(callers.join(), (std::vector<std::string>{cancelled, cancelled, "r3"}));
    ASSERT_EQ(recorder.count(), 1u);
    // Inputs 1 and 2 left with their callers. The batch still goes out through the first caller's
    // send, although that caller is gone.
    EXPECT_EQ(recorder.batches[0], (std::vector<int>{3}));
    EXPECT_FALSE(recorder.stopped[0]) << "no caller's stop reaches the batch's send";
}

TEST(CallBatcherTest, ACallerStoppedOnceItsBatchWentOutStillGetsItsAnswer) {
    ManualClock clock;
    Batcher batcher(clock);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool answer = false;
    // Signals that it has been entered, then blocks until the test allows the answer, which keeps
    // the batch in flight for as long as needed.
    Batcher::Send held = [&](const std::vector<int>& inputs, std::stop_token) {
        std::unique_lock g(lock);
        entered = true;
        changed.notify_all();
        changed.wait(g, [&] { return answer; });
        std::vector<Batcher::Result> out;
        for (int i : inputs) out.emplace_back("r" + std::to_string(i));
        return out;
    };
    std::stop_source caller;
    Callers callers;
    callers.start(batcher, 1, held, caller.get_token());
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    {
        std::unique_lock g(lock);
        // From here on the input counts as sent; a stop before this point could still take it out
        // of the batch.
        ASSERT_TRUE(changed.wait_for(g, 10s, [&] { return entered; }));
    }
    // The far side may act on the input: the caller waits to hear what it did (a caller that
    // left would have done so by the time the answer comes).
    caller.request_stop();
    std::this_thread::sleep_for(300ms);
    // An empty outcome means the call is still waiting.
    EXPECT_EQ(callers.outcome(0), "");
    {
        // Changed under the lock, so the send cannot miss it between checking the condition and
        // going to sleep.
        std::lock_guard g(lock);
        answer = true;
    }
    changed.notify_all();
    EXPECT_EQ(callers.join(), std::vector<std::string>{"r1"});
}

TEST(CallBatcherTest, DestroyingTheBatcherStopsTheSendStillRunning) {
    ManualClock clock;
    std::atomic<bool> entered{false}, sawStop{false};
    std::stop_source caller;
    // Declared outside the block, so the caller's thread can still be joined after the batcher is
    // gone.
    Callers callers;
    {
        Batcher batcher(clock);
        Batcher::Send slow = [&](const std::vector<int>&, std::stop_token stop) {
            entered = true;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock g(m);
            // The predicate is never true and nobody notifies, so only a stop or the ten seconds
            // end the wait. wait_for then returns false either way, and stop_requested() tells
            // which of the two it was.
            sawStop = cv.wait_for(g, stop, 10s, [] { return false; }) || stop.stop_requested();
            return std::vector<Batcher::Result>{};
        };
        callers.start(batcher, 1, slow, caller.get_token());
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(25ms);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        caller.request_stop();
    }
    // Read right after the block, so the destructor must have asked for the stop and waited for
    // the send to finish.
    EXPECT_TRUE(sawStop.load());
    // The stopped send answered nothing.
    EXPECT_EQ(callers.join(), std::vector<std::string>{"api: bad_batch: The server skipped a file. 0"});
}

}  // namespace
}  // namespace zarvo
