/*
 * Runs one thread that samples the process's CPU time each tick and calls malloc_trim when
 * shouldTrim finds the drive resting after some work. The destructor sets stopping_ under the
 * lock, wakes the thread and joins it.
 */
#include "FileSystemExtension/IdleMemory.hpp"

#include "Platform/System/System.hpp"

#include <malloc.h>
#include <time.h>

namespace zarvo {

namespace {

std::chrono::nanoseconds processCPU() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

IdleMemory::IdleMemory(std::chrono::milliseconds tick) : tick_(tick) {
    thread_ = std::thread([this] { loop(); });
}

IdleMemory::~IdleMemory() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void IdleMemory::loop() {
    system::setCurrentThreadName("idle memory");
    std::chrono::nanoseconds lastTick = processCPU();
    std::chrono::nanoseconds lastTrim{};
    std::unique_lock hold(lock_);
    while (!changed_.wait_for(hold, tick_, [&] { return stopping_; })) {
        const auto now = processCPU();
        // With a tick of 10 s this trims when the last tick used under 0.5 s and at least 0.1 s
        // was used since the last trim.
        if (shouldTrim(tick_, now - lastTick, now - lastTrim)) {
            // Released so that the destructor can set stopping_ during a long trim.
            hold.unlock();
            malloc_trim(0);
            hold.lock();
            // Read anew so that the trim's own CPU time does not count as work.
            lastTrim = processCPU();
            lastTick = lastTrim;
        } else {
            lastTick = now;
        }
    }
}

}  // namespace zarvo
