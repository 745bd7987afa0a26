/*
 * Runs queued jobs on threads grouped into lanes, with the queues, counts and thread records all
 * guarded by the one lock in Core. A post puts the job in its lane's deque and starts a thread
 * when the waiting jobs outnumber the idle threads and the lane is below its bound. Each thread
 * loops in serve(), which takes jobs out under the lock and runs them without it. An ending thread
 * marks its record done, and a later spawn or stop joins it. Threads share ownership of their
 * lane's State, which shares ownership of Core, so both outlast the Lane and Executor objects
 * while a thread still needs them.
 */
#include "ZarvoCore/Foundation/Executor.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/System/System.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvo {

namespace {

// The lane whose job this thread runs, so a stop from inside it doesn't wait for itself.
thread_local const void* currentLane = nullptr;

}  // namespace

struct Executor::Core {
    struct Thread {
        std::thread thread;
        // Only compared, never dereferenced.
        const void* lane = nullptr;
        bool done = false;  // under lock; after it the thread only returns
    };

    // One lock for every lane: jobs are operations of a volume or chunks of a scan, far longer
    // than the lock is held.
    std::mutex lock;
    std::condition_variable ended;
    // A list, because each thread keeps a reference to its own record while others are added and
    // erased.
    std::list<Thread> threads;
    std::vector<std::weak_ptr<Lane::State>> lanes;  // in the order they were made
    bool stopped = false;

    // Joins the finished threads of `lane` (every lane when null). A finished thread has let go
    // of the lock for good, so joining under it is quick.
    void reap(const void* lane) {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done && (lane == nullptr || it->lane == lane)) {
                // A thread still inside a job isn't done, so a lane stopped from its own job never
                // joins itself here.
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
};

struct Executor::Lane::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Core> core;
    LaneOptions options;
    std::deque<Job> jobs;
    // Threads inside the wait of serve(). One that was notified still counts until it has the lock
    // again.
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
    bool stopped = false;
    std::stop_source source;
    std::condition_variable changed;  // a job or the stop for idle threads
    std::condition_variable quiet;    // a thread ended, for the stop

    // Under core->lock.
    void spawn() {
        // Threads that ended after idling are joined here, so their records don't pile up in a
        // long-lived lane.
        core->reap(this);
        auto& record = core->threads.emplace_back();
        record.lane = this;
        try {
            // The caller holds the lock, so the new thread can't look at the queue or mark its
            // record before the record and `alive` are complete.
            record.thread = std::thread([self = shared_from_this(), &record] { self->serve(record); });
        } catch (...) {
            // A record without a thread would never become done, and the executor's stop would
            // wait for it forever.
            core->threads.pop_back();
            throw;
        }
        ++alive;
    }

    void serve(Core::Thread& me) {
        currentLane = this;
        system::setCurrentThreadName(options.name);
        if (options.background) system::lowerCurrentThreadPriority(10);
        std::unique_lock guard(core->lock);
        for (;;) {
            if (!jobs.empty()) {
                Job job = std::move(jobs.front());
                jobs.pop_front();
                const std::stop_token token = source.get_token();
                guard.unlock();
                run(job, token);
                job = nullptr;  // its captures may hold anything; gone before the lock is taken
                guard.lock();
                continue;
            }
            // Looked at only when the queue is empty, so a finishing lane runs all it has queued
            // before its threads end.
            if (stopping) break;
            ++idle;
            const bool woken =
                changed.wait_for(guard, options.idleKeep, [&] { return stopping || !jobs.empty(); });
            --idle;
            // The wait gives false only when the time is up with no stop and no job, so ending
            // here strands nothing: a job that came at the last moment makes it true.
            if (!woken) break;
        }
        --alive;
        me.done = true;
        quiet.notify_all();
        core->ended.notify_all();
    }

    // An exception that left the thread's function would terminate the process, so a failed job is
    // logged and the thread goes on to the next.
    void run(const Job& job, const std::stop_token& token) {
        try {
            job(token);
        } catch (const std::exception& e) {
            log::logger("Executor").error("a job of {} failed: {}", options.name, e.what());
        } catch (...) {
            log::logger("Executor").error("a job of {} failed", options.name);
        }
    }

    bool post(Job job) {
        std::lock_guard guard(core->lock);
        // A finishing lane still accepts jobs while it stops, so a running job can queue its
        // follow-up; `stopped` closes it for good.
        if (stopped || (stopping && options.atStop == AtStop::cancel)) return false;
        // Counts waiting jobs, not running ones. With `queued` at 0 every job is refused.
        if (jobs.size() >= options.queued) return false;
        jobs.push_back(std::move(job));
        // With one idle thread, a first job gives 1 > 1 and only wakes it. A second one posted
        // before that thread has the lock gives 2 > 1 and starts another, so two jobs don't share
        // one wake-up.
        if (jobs.size() > idle && alive < std::max<std::size_t>(options.threads, 1)) {
            try {
                spawn();
            } catch (...) {
                // With other threads alive the job stays queued for them. With none it would wait
                // for nobody, so it is taken back; under the lock it is still the last one.
                if (alive == 0) {
                    jobs.pop_back();
                    throw;
                }
            }
        }
        changed.notify_one();
        return true;
    }

    void stop() {
        // Declared before the lock's guard and cleared after the unlock: destroying a job's
        // captures may run code that takes the same lock.
        std::deque<Job> dropped;
        std::function<void()> nudge;
        {
            std::lock_guard guard(core->lock);
            // Copied only by the call that begins the stop, so a repeated stop doesn't call it
            // again. It runs without the lock, so it may use the lane.
            if (!stopping) nudge = options.whenStopping;
            stopping = true;
        }
        if (nudge) nudge();
        std::unique_lock guard(core->lock);
        if (options.atStop == AtStop::cancel) {
            source.request_stop();
            dropped.swap(jobs);
        }
        changed.notify_all();
        // The calling job's own thread stays alive until that job returns, so the wait below aims
        // at one thread instead of none.
        const std::size_t own = currentLane == this ? 1 : 0;
        // Stopped from its own job as the only thread: another one finishes the queue.
        if (own == 1 && alive == 1 && !jobs.empty()) {
            try {
                spawn();
            } catch (...) {
                log::logger("Executor")
                    .error("{} stops with {} jobs it can't run", options.name, jobs.size());
                // With no thread to run them the queue would never empty and the wait below would
                // never end, so these jobs are dropped.
                dropped.insert(dropped.end(), std::make_move_iterator(jobs.begin()),
                               std::make_move_iterator(jobs.end()));
                jobs.clear();
            }
        }
        quiet.wait(guard, [&] { return jobs.empty() && alive == own; });
        stopped = true;
        core->reap(this);
        guard.unlock();
        dropped.clear();
    }
};

// ---- Lane ----

Executor::Lane::Lane(std::shared_ptr<State> state) : state_(std::move(state)) {}

Executor::Lane::~Lane() {
    stop();
}

bool Executor::Lane::post(Job job) {
    return state_->post(std::move(job));
}

void Executor::Lane::stop() {
    state_->stop();
}

const std::string& Executor::Lane::name() const {
    return state_->options.name;
}

std::size_t Executor::Lane::threads() const {
    std::lock_guard guard(state_->core->lock);
    return state_->alive;
}

void Executor::Lane::forEach(std::size_t count, std::size_t width,
                             const std::function<void(std::size_t item, std::size_t seat)>& work) {
    if (count == 0) return;
    // Count 3 and width 8 give 3: the caller and two helpers. The return above keeps the upper
    // limit at 1 or more, as clamp needs.
    width = std::clamp<std::size_t>(width, 1, count);
    // Shared with the helper jobs, since one may still sit in the queue after forEach has
    // returned.
    struct Call {
        // The caller's argument, gone once forEach returns; `closed` and `helping` keep late
        // helpers from touching it.
        const std::function<void(std::size_t, std::size_t)>* work = nullptr;
        std::size_t count = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> seats{1};  // the caller holds seat 0
        std::mutex lock;
        std::condition_variable left;
        std::size_t helping = 0;  // under lock
        bool closed = false;      // under lock: helpers that start later do nothing
        std::exception_ptr failure;

        void take(std::size_t seat) {
            for (;;) {
                // Each taker gets a different number, which is all the counter must ensure, so
                // relaxed order is enough. What helpers wrote reaches the caller through `lock`.
                const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= count) return;
                try {
                    (*work)(item, seat);
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                }
            }
        }
    };
    auto call = std::make_shared<Call>();
    call->work = &work;
    call->count = count;
    for (std::size_t k = 1; k < width; ++k) {
        bool posted = false;
        try {
            posted = post([call](std::stop_token) {
                {
                    std::lock_guard guard(call->lock);
                    if (call->closed) return;
                    // Counted on starting, not on posting: a helper stuck in a busy queue or
                    // dropped by a cancelling stop is never waited for.
                    ++call->helping;
                }
                call->take(call->seats.fetch_add(1, std::memory_order_relaxed));
                std::lock_guard guard(call->lock);
                if (--call->helping == 0) call->left.notify_all();
            });
        } catch (const std::system_error&) {
        }
        // A refusal or a thread that can't be started costs only speed: the caller and the helpers
        // posted so far take all the items.
        if (!posted) break;
    }
    call->take(0);
    {
        std::unique_lock guard(call->lock);
        call->closed = true;
        // The caller's take() returned, so every item has been handed out; only helpers still
        // inside one are left to wait for.
        call->left.wait(guard, [&] { return call->helping == 0; });
    }
    if (call->failure) std::rethrow_exception(call->failure);
}

// ---- Executor ----

std::shared_ptr<Executor::Core> Executor::makeCore() {
    return std::make_shared<Core>();
}

Executor::~Executor() {
    stop();
}

Executor& Executor::process() {
    // Never destroyed: main stops it, and threads of a program that returns without doing so
    // must not find it gone.
    static auto* executor = new Executor;
    return *executor;
}

std::shared_ptr<Executor::Lane> Executor::lane(LaneOptions options) {
    auto state = std::make_shared<Lane::State>();
    state->core = core_;
    state->options = std::move(options);
    std::lock_guard guard(core_->lock);
    std::erase_if(core_->lanes, [](const std::weak_ptr<Lane::State>& l) { return l.expired(); });
    // A lane made after the stop is born stopped, so its posts return false and no thread starts.
    if (core_->stopped) {
        state->stopping = true;
        state->stopped = true;
    }
    core_->lanes.push_back(state);
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<Lane>(new Lane(std::move(state)));
}

void Executor::stop() {
    // Strong references gathered first, because stopping a lane takes the same lock.
    std::vector<std::shared_ptr<Lane::State>> open;
    {
        std::lock_guard guard(core_->lock);
        core_->stopped = true;
        for (auto it = core_->lanes.rbegin(); it != core_->lanes.rend(); ++it) {
            if (auto lane = it->lock()) open.push_back(std::move(lane));
        }
    }
    for (auto& lane : open) {
        // Jobs a finishing lane still has queued run too, but see their token already raised.
        lane->source.request_stop();  // the process is ending: every job is asked to stop
        lane->stop();
    }
    open.clear();
    std::unique_lock guard(core_->lock);
    // Threads of lanes stopped from their own jobs end once those jobs return.
    core_->ended.wait(guard, [&] {
        return std::all_of(core_->threads.begin(), core_->threads.end(),
                           [](const Core::Thread& t) { return t.done || t.lane == currentLane; });
    });
    core_->reap(nullptr);
}

std::size_t Executor::threads() const {
    std::lock_guard guard(core_->lock);
    return static_cast<std::size_t>(std::count_if(core_->threads.begin(), core_->threads.end(),
                                                  [](const Core::Thread& t) { return !t.done; }));
}

std::size_t Executor::bound() const {
    std::lock_guard guard(core_->lock);
    std::size_t total = 0;
    for (const auto& weak : core_->lanes) {
        // A lane counts until its stop has completed. Two open lanes with `threads` 4 and 0 add up
        // to 5, as 0 works as 1.
        if (auto lane = weak.lock(); lane && !lane->stopped)
            total += std::max<std::size_t>(lane->options.threads, 1);
    }
    return total;
}

std::vector<std::string> Executor::lanes() const {
    std::lock_guard guard(core_->lock);
    std::vector<std::string> names;
    for (auto it = core_->lanes.rbegin(); it != core_->lanes.rend(); ++it) {
        if (auto lane = it->lock(); lane && !lane->stopped) names.push_back(lane->options.name);
    }
    return names;
}

}  // namespace zarvo
