/*
 * Jobs pass from post() through a mutex-guarded queue to a single thread, which runs each with the
 * mutex released. Counts of jobs posted and jobs ended let drain() wait for a point in the queue
 * rather than for an empty queue. One condition variable signals new work, finished work and the
 * stop, so each wait checks its own predicate.
 */
#include "Tandry/UserDefaults/SettingsWriter.hpp"

#include "Platform/Log/Log.hpp"

#include <exception>

namespace zarvo {

SettingsWriter::~SettingsWriter() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

SettingsWriter& SettingsWriter::shared() {
    // Never destroyed: a job still out at exit must not find its writer gone. Quitting drains it.
    static auto* writer = new SettingsWriter;
    return *writer;
}

void SettingsWriter::post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        ++posted_;
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

bool SettingsWriter::drain(std::chrono::nanoseconds bound) {
    std::unique_lock guard(lock_);
    const auto target = posted_;
    return changed_.wait_for(guard, bound, [&] { return done_ >= target; });
}

void SettingsWriter::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping alone does not end the loop: it returns only once the queue is empty, so jobs
        // posted earlier still run.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            log::logger("App").error("settings: a write failed: {}", e.what());
        } catch (...) {
            log::logger("App").error("settings: a write failed");
        }
        guard.lock();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace zarvo
