#include "ZarvoCore/Foundation/CallBatcher.hpp"

#include "Platform/Clock/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    std::mutex lock;
    std::vector<std::vector<int>> batches;
    std::optional<std::size_t> answerOnly;  // answer only this many
    bool fail = false;

    Batcher::Send send() {
        return [this](const std::vector<int>& inputs) {
            std::vector<Batcher::Result> out;
            {
                std::lock_guard g(lock);
                batches.push_back(inputs);
            }
            if (fail) throw std::runtime_error("batch refused");
            for (int i : inputs) {
                if (answerOnly && out.size() == *answerOnly) break;
                if (i < 0) {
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
    void start(Batcher& batcher, int input, Batcher::Send send) {
        const std::size_t index = outcomes_.size();
        outcomes_.emplace_back();
        threads_.emplace_back([this, &batcher, input, send = std::move(send), index] {
            std::string outcome;
            try {
                outcome = batcher.call(input, send);
            } catch (const APIError& e) {
                outcome = "api: " + e.code() + ": " + e.errorDescription() + " " + std::to_string(e.status());
            } catch (const std::exception& e) {
                outcome = std::string("error: ") + e.what();
            }
            std::lock_guard g(lock_);
            outcomes_[index] = outcome;
        });
    }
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
    for (int i = 0; i < 100; ++i) callers.start(batcher, i, recorder.send());
    const auto outcomes = callers.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(outcomes[i], "r" + std::to_string(i));
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.batches[0].size(), 100u);
    EXPECT_EQ(batcher.round(), 1u);

    // The 101st call opens a new batch, sent by its own timer; the old timer sent nothing more.
    Callers next;
    next.start(batcher, 100, recorder.send());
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
        ASSERT_TRUE(eventually([&] { return batcher.gathering() == static_cast<std::size_t>(i + 1); }));
    }
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    const auto outcomes = callers.join();
    EXPECT_EQ(outcomes[0], "r0");
    EXPECT_EQ(outcomes[2], "r2");
    EXPECT_EQ(outcomes[3], "api: bad_batch: The server skipped a file. 0");
    EXPECT_EQ(outcomes[4], "api: bad_batch: The server skipped a file. 0");
}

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

    recorder.fail = false;
    Callers next;
    next.start(batcher, 5, recorder.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 1; }));
    next.start(batcher, -1, recorder.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 2; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(next.join(), (std::vector<std::string>{"r5", "error: negative"}));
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
    callers.start(batcher, 2, second.send());
    ASSERT_TRUE(eventually([&] { return batcher.gathering() == 2; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(25ms);
    EXPECT_EQ(callers.join(), (std::vector<std::string>{"r1", "r2"}));
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.batches[0], (std::vector<int>{1, 2}));
    EXPECT_EQ(second.count(), 0u);
}

}  // namespace
}  // namespace zarvo
