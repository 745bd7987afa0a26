#pragma once
// Main threads for the device-approval models (a hand-driven queue with its own clock, and a
// plain loop thread), and key operations over memory for the computers of a test.

#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/DeviceKeys.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvo::testing {

// Runs nothing until told: main work and background calls on the test's thread, timers on a clock
// that moves only with advance().
class ManualExecutor : public MainExecutor {
  public:
    void post(std::function<void()> work) override { main_.push_back(std::move(work)); }
    void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        timers_.emplace(now_ + delay, std::move(work));
    }
    void background(std::function<void()> work) override { work_.push_back(std::move(work)); }

    // Main work first, then background calls, until nothing is left but timers.
    void drain() {
        while (!main_.empty() || !work_.empty()) {
            if (!main_.empty()) {
                runMain();
            } else {
                runBackground();
            }
        }
    }
    // Only what is posted to the main thread; background calls stay pending.
    void runMain() {
        while (!main_.empty()) {
            auto w = std::move(main_.front());
            main_.pop_front();
            w();
        }
    }
    void runBackground() {
        auto w = std::move(work_.front());
        work_.pop_front();
        w();
    }
    // The call queued last, ahead of the others: an answer that overtakes an earlier call.
    void runBackgroundLast() {
        auto w = std::move(work_.back());
        work_.pop_back();
        w();
    }
    std::size_t pendingBackground() const { return work_.size(); }
    std::size_t pendingTimers() const { return timers_.size(); }

    // Timers run at their own time, so that the ones they set fall due within the same advance.
    void advance(std::chrono::nanoseconds by) {
        const auto until = now_ + by;
        drain();
        while (!timers_.empty() && timers_.begin()->first <= until) {
            now_ = timers_.begin()->first;
            auto w = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            w();
            drain();
        }
        now_ = until;
    }

    // Moves the clock and runs the timers that fall due, leaving their background calls pending.
    void fire(std::chrono::nanoseconds by) {
        now_ += by;
        while (!timers_.empty() && timers_.begin()->first <= now_) {
            auto w = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            w();
            runMain();
        }
    }

  private:
    std::deque<std::function<void()>> main_;
    std::deque<std::function<void()>> work_;
    std::multimap<std::chrono::nanoseconds, std::function<void()>> timers_;
    std::chrono::nanoseconds now_{};
};

// A real main thread: posted work and due timers run on it in order; background calls each get a
// thread, joined when the loop ends.
class LoopExecutor : public MainExecutor {
  public:
    LoopExecutor() : loop_([this] { run(); }) {}
    ~LoopExecutor() override {
        joinWorkers();
        {
            std::lock_guard g(lock_);
            ending_ = true;
        }
        wake_.notify_all();
        loop_.join();
        joinWorkers();  // those that the loop's last work started
        // What is still queued is dropped here, off the lock.
        std::deque<std::function<void()>> main;
        std::multimap<Clock::time_point, std::function<void()>> timers;
        std::lock_guard g(lock_);
        main.swap(main_);
        timers.swap(timers_);
    }

    void post(std::function<void()> work) override {
        {
            std::lock_guard g(lock_);
            main_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        {
            std::lock_guard g(lock_);
            timers_.emplace(Clock::now() + delay, std::move(work));
        }
        wake_.notify_all();
    }
    void background(std::function<void()> work) override {
        std::lock_guard g(lock_);
        workers_.emplace_back(std::move(work));
    }

    // Runs `check` on the main thread until it holds or the wait runs out.
    bool waitFor(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::promise<bool> p;
            auto f = p.get_future();
            post([&] { p.set_value(check()); });
            if (f.get()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Runs `work` on the main thread and waits for it.
    void sync(const std::function<void()>& work) {
        std::promise<void> p;
        auto f = p.get_future();
        post([&] {
            work();
            p.set_value();
        });
        f.get();
    }

  private:
    using Clock = std::chrono::steady_clock;

    void joinWorkers() {
        for (;;) {
            std::vector<std::thread> workers;
            {
                std::lock_guard g(lock_);
                workers.swap(workers_);
            }
            if (workers.empty()) return;
            for (auto& t : workers) t.join();
        }
    }

    void run() {
        std::unique_lock g(lock_);
        while (!ending_) {
            if (!main_.empty()) {
                auto w = std::move(main_.front());
                main_.pop_front();
                g.unlock();
                w();
                w = nullptr;
                g.lock();
                continue;
            }
            if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
                auto w = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
                g.unlock();
                w();
                w = nullptr;
                g.lock();
                continue;
            }
            if (timers_.empty()) {
                wake_.wait(g);
            } else {
                wake_.wait_until(g, timers_.begin()->first);
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> main_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::vector<std::thread> workers_;
    bool ending_ = false;
    std::thread loop_;
};

// A computer's master key in memory: grants like the key manager does, and keeps what it receives.
class MemoryDeviceKeys : public DeviceKeys {
  public:
    explicit MemoryDeviceKeys(std::optional<ZK::Bytes> masterKey = std::nullopt)
        : masterKey_(std::move(masterKey)) {}

    ZK::DeviceGrant grant(std::string_view devicePublicKey, std::stop_token) override {
        auto key = masterKey();
        if (!key) throw std::runtime_error("no master key on this computer");
        return ZK::grantForDevice(*key, ZK::unb64(devicePublicKey), crypto::P256PrivateKey::generate());
    }
    void receive(const crypto::P256PrivateKey& device, std::string_view macPublic, std::string_view wrap,
                 std::stop_token) override {
        auto key = ZK::openGrant(device, macPublic, wrap);
        std::lock_guard g(lock_);
        ++receives_;
        masterKey_ = std::move(key);
    }

    std::optional<ZK::Bytes> masterKey() const {
        std::lock_guard g(lock_);
        return masterKey_;
    }
    int receives() const {
        std::lock_guard g(lock_);
        return receives_;
    }

  private:
    mutable std::mutex lock_;
    std::optional<ZK::Bytes> masterKey_;
    int receives_ = 0;
};

}  // namespace zarvo::testing
