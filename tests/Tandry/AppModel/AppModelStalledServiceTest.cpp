// The state shown follows drive-status.json while the local service hangs (stopped with SIGSTOP)
// in the middle of an account refresh: no status read waits on the service.

#include "AppModelSupport.hpp"
#include "DevServiceProcess.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <future>
#include <map>

namespace zarvo::testing {
namespace {

// A main thread of its own with real timers, and a thread per blocking call, as the app's event
// loop and thread pool are.
class ThreadedExecutor final : public MainExecutor {
  public:
    ThreadedExecutor() : loop_([this](std::stop_token stop) { run(stop); }) {}
    ~ThreadedExecutor() override {
        loop_.request_stop();
        woken_.notify_all();
        loop_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard g(lock_);
            workers = std::move(workers_);
        }
        for (auto& w : workers) w.join();
    }
    void post(std::function<void()> work) override { after(std::chrono::nanoseconds(0), std::move(work)); }
    void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        std::lock_guard g(lock_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        woken_.notify_all();
    }
    void background(std::function<void()> work) override {
        std::lock_guard g(lock_);
        workers_.emplace_back(std::move(work));
    }
    // Runs `f` on the main thread and gives its value.
    template <class F>
    auto onMain(F f) -> decltype(f()) {
        std::promise<decltype(f())> done;
        auto answer = done.get_future();
        post([&] { done.set_value(f()); });
        return answer.get();
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock hold(lock_);
        while (!stop.stop_requested()) {
            if (timers_.empty()) {
                woken_.wait(hold);
                continue;
            }
            auto first = timers_.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                woken_.wait_until(hold, first->first);
                continue;
            }
            auto work = std::move(first->second);
            timers_.erase(first);
            hold.unlock();
            work();
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable woken_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::vector<std::thread> workers_;
    std::jthread loop_;
};

// The model's service calls, on the real client.
class ClientService final : public AppModel::Service {
  public:
    explicit ClientService(std::shared_ptr<ZarvoAPI> api) : api_(std::move(api)) {}
    Account me() override {
        ++meCalls;
        return api_->me({});
    }
    void logout() override { api_->logout({}); }
    ZarvoAPI::SignIn signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                           const std::string& device) override {
        return api_->signInWithBrowserCode(code, verifier, device, {});
    }
    std::vector<WebUpload> webUploads() override { return api_->webUploads({}); }
    void sendReports(const std::vector<DiagnosticReport>& reports) override {
        api_->sendReports(reports, {});
    }
    void removeWebUpload(const std::string& id) override { api_->removeWebUpload(id, {}); }

    std::atomic<int> meCalls{0};

  private:
    std::shared_ptr<ZarvoAPI> api_;
};

template <class F>
bool waitFor(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(AppModelStalledServiceTest, APendingFileShowsWithinThePollingTimeWhileTheServiceHangs) {
    ScopedContainer container;
    DevServiceProcess devService;
    const std::string token = devService.signIn();
    auto api = std::make_shared<ZarvoAPI>(*Url::parse(devService.apiBaseUrl()), http::Session::make(),
                                          [token] { return std::optional<std::string>(token); });
    ClientService service(api);
    FakeDrive drive;
    drive.mounted = true;
    FakeShell shell;
    ManualClock clock;
    auto tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    tokens->save(token);
    AppModel::Options options;
    options.clock = &clock;
    options.tokens = tokens;
    options.report = [](const DiagnosticReport&) {};
    options.userDefaults = SharedContainer::url() / "settings.json";
    writeStatus(statusWith(0));

    ThreadedExecutor executor;
    auto model = AppModel::make(executor, service, drive, shell, options);
    executor.post([model] { model->start(); });
    ASSERT_TRUE(waitFor([&] { return executor.onMain([&] { return model->ticks() > 0; }); }, 20s));
    ASSERT_EQ(executor.onMain([&] { return model->phase.get(); }), AppModel::Phase::signedIn);

    // The service stops answering, and the next tick's account refresh waits on it.
    ASSERT_EQ(::kill(devService.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{devService.pid()};
    const int before = service.meCalls;
    clock.advance(31s);
    ASSERT_TRUE(waitFor([&] { return service.meCalls > before; }, 10s)) << "no account refresh started";

    // A file copied in: the drive lists it as pending.
    writeStatus(statusWith(1));
    // Within the polling time (3 s), with a tick's worth to spare on a loaded machine.
    EXPECT_TRUE(waitFor(
        [&] { return executor.onMain([&] { return model->sync.get().pendingUploads; }) == 1; }, 6500ms))
        << "the state still shows no pending file while the service hangs";

    executor.onMain([&] {
        model->stopLoops();
        return true;
    });
    ::kill(devService.pid(), SIGCONT);
    // The model goes on its main thread.
    executor.onMain([&] {
        model.reset();
        return true;
    });
}

}  // namespace
}  // namespace zarvo::testing
