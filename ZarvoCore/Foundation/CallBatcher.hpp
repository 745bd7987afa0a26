#pragma once
// Gathers concurrent calls for a short window (25 ms after the first) or up to a count (100) and
// sends them as one batch; each caller gets back its own answer. Callers block until then.
// Each batch has a thread of its own that keeps its timer and runs its send, so a slow send
// never holds up the next batch gathering, and no caller's thread or stop decides the batch:
// a caller that stops while its batch still gathers takes its input out and leaves at once; one
// that stops once its batch went out waits a while for the answer, since the far side may have
// acted on its input (a commit made an item) and the caller has to learn of it.

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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
    // `stop` belongs to the batcher (asked when it is destroyed), never to a caller.
    using Send = std::function<std::vector<Result>(const std::vector<Input>&, std::stop_token stop)>;

    static constexpr std::size_t defaultLimit = 100;
    static constexpr std::chrono::milliseconds defaultGather{25};
    // How long a stopped caller whose input went out still waits for its answer.
    static constexpr std::chrono::seconds lateAnswerWait{10};

    explicit CallBatcher(Clock& clock = Clock::system(), std::size_t limit = defaultLimit,
                         Clock::Duration gather = defaultGather)
        : clock_(clock), limit_(limit), gather_(gather) {}

    CallBatcher(const CallBatcher&) = delete;
    CallBatcher& operator=(const CallBatcher&) = delete;

    // Stops the batches still running and waits for them.
    ~CallBatcher() {
        std::list<Running> running;
        {
            std::lock_guard guard(lock_);
            running = std::move(running_);
        }
        for (auto& r : running) r.thread.request_stop();
        running.clear();  // joins
    }

    // Returns the reply meant for `input`, or throws the error meant for it. Only the `send` of
    // a batch's first call is used for that batch. A stop of `stop` while the batch gathers takes
    // the input out of it and throws CancellationError; once the batch went out, the call waits
    // up to lateAnswerWait for the answer and throws CancellationError only when none came.
    Reply call(Input input, Send send, std::stop_token stop = {}) {
        std::shared_ptr<Batch> batch;
        std::size_t index = 0;
        std::list<Running> finished;
        {
            std::lock_guard guard(lock_);
            if (!open_) {
                finished = reapFinished();
                open_ = std::make_shared<Batch>();
                open_->send = std::move(send);
                open_->round = round_;
                running_.push_back(
                    Running{open_, std::jthread([this, b = open_](std::stop_token own) { run(b, own); })});
            }
            batch = open_;
            index = batch->inputs.size();
            batch->inputs.push_back(std::move(input));
            batch->withdrawn.push_back(false);
            if (batch->inputs.size() >= limit_) {
                take(batch->round);
                batch->timer.request_stop();  // its thread sends it now
            }
        }
        finished.clear();  // joins threads whose batches are done, outside the lock
        if (auto reply = batch->wait(index, stop)) return std::move(*reply);
        {
            std::lock_guard guard(lock_);
            if (!batch->taken) {
                batch->withdrawn[index] = true;
                throw CancellationError();
            }
        }
        if (auto reply = batch->waitLate(index)) return std::move(*reply);
        throw CancellationError();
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
        std::vector<bool> withdrawn;  // inputs whose callers stopped before the batch went out
        bool taken = false;           // no longer gathering; both under the batcher's lock
        Send send;
        std::size_t round = 0;
        std::stop_source timer;

        std::mutex lock;
        std::condition_variable_any done;
        std::vector<Result> results;
        bool finished = false;

        // The reply, or none when `stop` came first; throws the error meant for the input.
        std::optional<Reply> wait(std::size_t index, std::stop_token stop) {
            std::unique_lock guard(lock);
            if (!done.wait(guard, stop, [&] { return finished; })) return std::nullopt;
            return take(index);
        }
        std::optional<Reply> waitLate(std::size_t index) {
            std::unique_lock guard(lock);
            if (!done.wait_for(guard, lateAnswerWait, [&] { return finished; })) return std::nullopt;
            return take(index);
        }
        Reply take(std::size_t index) {
            Result& r = results[index];
            if (auto* error = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*error);
            return std::move(std::get<Reply>(r));
        }
    };

    struct Running {
        std::shared_ptr<Batch> batch;
        std::jthread thread;
    };

    // The batch's own thread: its gather window (cut short when it fills up or the batcher goes
    // away), then its send.
    void run(const std::shared_ptr<Batch>& batch, std::stop_token own) {
        {
            std::stop_callback ending(own, [&] { batch->timer.request_stop(); });
            clock_.sleepFor(gather_, batch->timer.get_token());
        }
        {
            std::lock_guard guard(lock_);
            take(batch->round);  // nothing when the limit took it already
        }
        deliver(*batch, own);
    }

    // Takes the open batch out when it is batch `round`; caller holds lock_.
    void take(std::size_t round) {
        if (!open_ || open_->round != round) return;
        open_->taken = true;
        open_.reset();
        ++round_;
    }

    // Threads whose batches were delivered, to be joined by the caller; caller holds lock_.
    std::list<Running> reapFinished() {
        std::list<Running> done;
        for (auto it = running_.begin(); it != running_.end();) {
            const auto next = std::next(it);
            bool over = false;
            {
                std::lock_guard guard(it->batch->lock);
                over = it->batch->finished;
            }
            if (over) done.splice(done.end(), running_, it);
            it = next;
        }
        return done;
    }

    // Sends the inputs that were not taken back (the batch is taken: `withdrawn` no longer changes).
    static void deliver(Batch& batch, std::stop_token stop) {
        const std::size_t count = batch.inputs.size();
        std::vector<Result> results(count, Result(std::make_exception_ptr(CancellationError())));
        std::vector<std::size_t> places;
        std::vector<Input> sent;
        for (std::size_t i = 0; i < count; ++i) {
            if (batch.withdrawn[i]) continue;
            places.push_back(i);
            sent.push_back(std::move(batch.inputs[i]));
        }
        if (!sent.empty()) {
            try {
                std::vector<Result> answers = batch.send(sent, stop);
                for (std::size_t k = 0; k < places.size(); ++k) {
                    if (k < answers.size()) {
                        results[places[k]] = std::move(answers[k]);
                    } else {
                        results[places[k]] = Result(std::make_exception_ptr(
                            APIError::server(0, "bad_batch", std::string("The server skipped a file."))));
                    }
                }
            } catch (...) {
                for (std::size_t place : places) results[place] = Result(std::current_exception());
            }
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
    std::list<Running> running_;
};

}  // namespace zarvo
