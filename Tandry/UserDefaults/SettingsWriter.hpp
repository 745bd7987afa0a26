#pragma once
// The app's settings writes, off the main thread: one worker runs the jobs in the order they were
// posted, so a slow disk (each write is synced) never holds up the window, and a later value of a
// file is never overwritten by an earlier one. Quitting drains it (bounded), so a change made just
// before is not lost. Safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zarvo {

class SettingsWriter {
  public:
    SettingsWriter() = default;
    // Runs what was posted, then ends the worker.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // The app's one writer; it lives until the process ends.
    static SettingsWriter& shared();

    // Runs `job` on the worker after every job posted before it. A job reports its own failures
    // (an exception out of it is logged and dropped).
    void post(std::function<void()> job);
    // Waits until every job posted before the call has run, at most `bound`; false when some had not.
    bool drain(std::chrono::nanoseconds bound);

  private:
    void run();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    std::thread worker_;  // started by the first job
};

}  // namespace zarvo
