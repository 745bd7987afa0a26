#pragma once
// A few threads kept for work split into chunks (the search index's scans), so that a keystroke
// does not pay for starting threads. The caller runs chunks too: when the pool is busy with
// another call, or its threads are slow to wake, the call still ends on the caller's own work.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class WorkPool {
  public:
    // `work(chunk, seat)`: `seat` is below seats() and no two threads running chunks of one call
    // hold the same seat at once, so per-seat scratch needs no lock.
    using Work = std::function<void(std::size_t chunk, unsigned seat)>;

    explicit WorkPool(unsigned threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // One pool for the process: a thread fewer than the cores (at most 7).
    static WorkPool& shared();

    unsigned seats() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs every chunk of [0, chunks) and returns when all have ended; rethrows the first
    // exception a chunk threw (the other chunks still run).
    void run(std::size_t chunks, const Work& work);

  private:
    struct Job {
        const Work* work = nullptr;
        std::size_t chunks = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::atomic<unsigned> seats{1};  // the caller holds seat 0
        std::mutex lock;
        std::condition_variable finished;
        std::exception_ptr failure;  // under lock
    };
    static void take(Job& job, unsigned seat);
    void loop(std::stop_token stop);

    std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> jobs_;  // under lock_
    std::vector<std::jthread> threads_;
};

}  // namespace zarvo
