#pragma once
// Gives the heaps' free pages back to the system while the drive rests. A burst of reads, writes
// or uploads frees most of what it allocated, but the allocator keeps freed pages inside its
// heaps for the next burst; an idle drive would hold them for good.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zarvo {

class IdleMemory {
  public:
    // Every `tick`, trims the heaps when the process used little CPU over the last tick (a
    // twentieth of it: an idle drive still polls the service and saves its journal) after it
    // did some work since it last trimmed (a hundredth of a tick), so a drive that does nothing
    // at all is not trimmed over and over.
    explicit IdleMemory(std::chrono::milliseconds tick = std::chrono::seconds(10));
    ~IdleMemory();
    IdleMemory(const IdleMemory&) = delete;
    IdleMemory& operator=(const IdleMemory&) = delete;

    static bool shouldTrim(std::chrono::nanoseconds tick, std::chrono::nanoseconds usedLastTick,
                           std::chrono::nanoseconds usedSinceTrim) {
        return usedLastTick * 20 < tick && usedSinceTrim * 100 >= tick;
    }

  private:
    void loop();

    const std::chrono::milliseconds tick_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zarvo
