#pragma once
// The process's threads. Every pool of the drive is a lane of one executor: a name its threads
// carry (what `top -H` and a crash report show), a bound on how many of its jobs run at once,
// and a place in the order the executor stops. A lane starts a thread when a job waits and no
// thread of its own is idle, keeps an idle thread a while for the next burst, and joins every
// thread it started: none is ever let go.
//
// Stopping a lane either finishes its work (every queued job runs, even one queued during the
// stop; running jobs end on their own, as the volume's operations must all be answered) or
// cancels it (queued jobs are dropped and running ones see their stop token raised, for work
// nobody waits for). A lane stopped from one of its own jobs waits for the others and leaves
// its own thread to the executor, which joins it once the job has returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

class Executor {
  public:
    using Job = std::function<void(std::stop_token)>;

    enum class AtStop {
        finish,  // queued jobs run, running ones end on their own
        cancel,  // queued jobs are dropped, running ones are asked to stop
    };

    struct LaneOptions {
        std::string name{};             // its threads' name (the system keeps 15 bytes)
        std::size_t threads = 1;        // at most this many of its jobs run at once (at least 1)
        std::size_t queued = SIZE_MAX;  // jobs waiting beyond this are refused
        bool background = false;        // its threads run at a lowered priority
        AtStop atStop = AtStop::finish;
        std::chrono::milliseconds idleKeep{10'000};  // an idle thread ends after this
        // Called as the lane's stop begins, before it waits: for work that blocks on what a stop
        // token can't reach.
        std::function<void()> whenStopping{};
    };

    class Lane {
      public:
        ~Lane();  // stops the lane
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;

        // Queues `job`. False when the queue is full or the lane has stopped (a cancelling lane
        // refuses as soon as its stop begins). Throws std::system_error when no thread of the
        // lane runs and none can be started.
        bool post(Job job);

        // Runs `work(i)` for every i in [0, count), at most `width` at once: the caller takes
        // part and runs whatever the lane hasn't started, so this ends even on a busy or stopped
        // lane. `seat` is below `width`, and no two calls running at once share one. Rethrows
        // the first exception `work` threw; the other items still run.
        void forEach(std::size_t count, std::size_t width,
                     const std::function<void(std::size_t item, std::size_t seat)>& work);

        // Ends the lane as its options say and joins its threads. Later posts are refused.
        void stop();

        const std::string& name() const;
        std::size_t threads() const;  // alive now

      private:
        friend class Executor;
        struct State;
        explicit Lane(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };

    Executor() = default;
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The process's executor; programs stop it last thing before they return from main.
    static Executor& process();

    // A new lane; on a stopped executor its posts are refused.
    std::shared_ptr<Lane> lane(LaneOptions options);

    // Stops every lane still open, the newest first (a lane's users start after what they use,
    // so they stop before it), then joins every thread left. The process is ending: every lane's
    // running jobs are asked to stop, and a finishing lane still runs what it has queued. Not
    // from one of its own jobs.
    void stop();

    // Threads alive now, and the most the open lanes may run together.
    std::size_t threads() const;
    std::size_t bound() const;
    // Open lanes' names, in the order stop() ends them.
    std::vector<std::string> lanes() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_ = makeCore();
    static std::shared_ptr<Core> makeCore();
};

}  // namespace zarvo
