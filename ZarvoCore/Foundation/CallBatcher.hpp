#pragma once
// Gathers concurrent calls for a short window (25 ms after the first) or up to a count (100) and
// sends them as one batch; each caller gets back its own answer. Callers block until then.
// The first caller of a batch keeps its timer; whichever thread closes a batch (the timer or the
// caller that filled it) runs the batch's send outside the lock, so a slow send never holds up
// the next batch gathering.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo {

template <typename Input, typename Reply>
class CallBatcher {
public:
    // One answer: the reply, or the error meant for that caller alone.
    using Result = std::variant<Reply, std::exception_ptr>;
    // Delivers a whole batch: one result per input, in order; may throw for the whole batch.
    using Send = std::function<std::vector<Result>(const std::vector<Input>&)>;

    static constexpr std::size_t defaultLimit = 100;
    static constexpr std::chrono::milliseconds defaultGather{25};

    explicit CallBatcher(Clock& clock = Clock::system(), std::size_t limit = defaultLimit,
                         Clock::Duration gather = defaultGather)
        : clock_(clock), limit_(limit), gather_(gather) {}

    CallBatcher(const CallBatcher&) = delete;
    CallBatcher& operator=(const CallBatcher&) = delete;

    // Returns the reply meant for `input`, or throws the error meant for it. Only the `send` of
    // a batch's first call is used for that batch.
    Reply call(Input input, Send send) {
        std::shared_ptr<Batch> batch;
        std::size_t index = 0;
        bool leader = false;
        std::shared_ptr<Batch> full;
        {
            std::lock_guard guard(lock_);
            if (!open_) {
                open_ = std::make_shared<Batch>();
                open_->send = std::move(send);
                open_->round = round_;
                leader = true;
            }
            batch = open_;
            index = batch->inputs.size();
            batch->inputs.push_back(std::move(input));
            if (batch->inputs.size() >= limit_) full = take(batch->round);
        }
        if (full) {
            full->timer.request_stop();  // the leader's timer has nothing left to do
            deliver(*full);
        } else if (leader) {
            // A timer that ends early (stopped) flushes just the same; the round check makes a
            // timer whose batch already went out do nothing.
            clock_.sleepFor(gather_, batch->timer.get_token());
            std::shared_ptr<Batch> due;
            {
                std::lock_guard guard(lock_);
                due = take(batch->round);
            }
            if (due) deliver(*due);
        }
        return batch->wait(index);
    }

    // Calls in the batch now gathering.
    std::size_t gathering() const {
        std::lock_guard guard(lock_);
        return open_ ? open_->inputs.size() : 0;
    }

    // The number of the batch now gathering (grows by one per batch sent).
    std::size_t round() const {
        std::lock_guard guard(lock_);
        return round_;
    }

private:
    struct Batch {
        std::vector<Input> inputs;
        Send send;
        std::size_t round = 0;
        std::stop_source timer;

        std::mutex lock;
        std::condition_variable done;
        std::vector<Result> results;
        bool finished = false;

        Reply wait(std::size_t index) {
            std::unique_lock guard(lock);
            done.wait(guard, [&] { return finished; });
            Result& r = results[index];
            if (auto* error = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*error);
            return std::move(std::get<Reply>(r));
        }
    };

    // Takes the open batch out when it is batch `round`; caller holds lock_.
    std::shared_ptr<Batch> take(std::size_t round) {
        if (!open_ || open_->round != round || open_->inputs.empty()) return nullptr;
        std::shared_ptr<Batch> batch = std::move(open_);
        open_.reset();
        ++round_;
        return batch;
    }

    static void deliver(Batch& batch) {
        std::vector<Result> results;
        results.reserve(batch.inputs.size());
        try {
            std::vector<Result> answers = batch.send(batch.inputs);
            for (std::size_t i = 0; i < batch.inputs.size(); ++i) {
                if (i < answers.size()) {
                    results.push_back(std::move(answers[i]));
                } else {
                    results.emplace_back(std::make_exception_ptr(
                        APIError::server(0, "bad_batch", std::string("The server skipped a file."))));
                }
            }
        } catch (...) {
            results.assign(batch.inputs.size(), Result(std::current_exception()));
        }
        {
            std::lock_guard guard(batch.lock);
            batch.results = std::move(results);
            batch.finished = true;
        }
        batch.done.notify_all();
    }

    Clock& clock_;
    const std::size_t limit_;
    const Clock::Duration gather_;
    mutable std::mutex lock_;
    std::shared_ptr<Batch> open_;
    std::size_t round_ = 0;
};

}  // namespace zarvo
