/*
 * Hands chunked work to a named lane of the process's executor and lets the calling thread take
 * part.
 */
#include "ZarvoCore/Foundation/WorkPool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace zarvo {

namespace {

unsigned besideCaller() {
    // The caller is the extra thread: 16 cores give 8 - 1 = 7, and an unknown count, reported as
    // 0, gives 1.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u) - 1;
}

}  // namespace

WorkPool::WorkPool(unsigned threads, std::string name)
    : threads_(threads),
      lane_(Executor::process().lane({.name = std::move(name), .threads = std::max(threads, 1u)})) {}

WorkPool& WorkPool::shared() {
    // Never destroyed: the process's executor stops its lane.
    static auto* pool = new WorkPool(besideCaller());
    return *pool;
}

WorkPool& WorkPool::codec() {
    static auto* pool = new WorkPool(besideCaller(), "codec");
    return *pool;
}

void WorkPool::run(std::size_t chunks, const Work& work) {
    // One seat more than threads_, for the caller, which matches seats().
    lane_->forEach(chunks, std::size_t{threads_} + 1,
                   [&](std::size_t chunk, std::size_t seat) { work(chunk, static_cast<unsigned>(seat)); });
}

}  // namespace zarvo
