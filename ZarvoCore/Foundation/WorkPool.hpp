#pragma once
// Work split into chunks (the search index's scans, the file list's codec) on a lane of the
// process's executor, whose threads are kept a while so that a keystroke does not pay for
// starting them. The caller runs chunks too: when the lane is busy with another call, or its
// threads are slow to wake, the call still ends on the caller's own work.

#include "ZarvoCore/Foundation/Executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zarvo {

class WorkPool {
  public:
    // `work(chunk, seat)`: `seat` is below seats() and no two threads running chunks of one call
    // hold the same seat at once, so per-seat scratch needs no lock.
    using Work = std::function<void(std::size_t chunk, unsigned seat)>;

    // At most `threads` beside each caller; `name` names the lane and its threads.
    explicit WorkPool(unsigned threads, std::string name = "work pool");
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // One pool for the process: a thread fewer than the cores (at most 7).
    static WorkPool& shared();
    // As many threads as shared(), for the file list's codec.
    static WorkPool& codec();

    unsigned seats() const { return threads_ + 1; }

    // Runs every chunk of [0, chunks) and returns when all have ended; rethrows the first
    // exception a chunk threw (the other chunks still run).
    void run(std::size_t chunks, const Work& work);

  private:
    unsigned threads_;
    std::shared_ptr<Executor::Lane> lane_;
};

}  // namespace zarvo
