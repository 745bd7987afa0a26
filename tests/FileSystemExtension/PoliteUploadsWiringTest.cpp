// The volume runs polite uploads beside the engine: activation starts them (the engine then
// hears whether the network is metered and whether uploads hold back), deactivation stops them.

#include "FileSystemExtension/ZarvoVolume.hpp"
#include "Platform/Http/Http.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms and gives up after the limit. The last check, made after the deadline, catches
// a condition that came true during the final sleep, so even a limit of zero looks once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A network that is metered from the start; it notes whether it was cancelled.
struct MeteredMonitor final : network::PathMonitor {
    // Shared with the test body, which doesn't hold the monitor itself and can still read the
    // state after the monitor is gone.
    std::shared_ptr<std::atomic<int>> state;  // 0 made, 1 started, 2 cancelled
    explicit MeteredMonitor(std::shared_ptr<std::atomic<int>> s) : state(std::move(s)) {}
    // The handler is called on the caller's thread before start returns, so a metered path is
    // reported at once and no later change follows.
    void start(Handler handler) override {
        *state = 1;
        network::Path path;
        path.satisfied = true;
        path.interfaces = {{"eth0", network::InterfaceKind::wiredEthernet}};
        path.expensive = true;
        handler(path);
    }
    void cancel() override { *state = 2; }
};

// Turns a call that answers through a callback into a blocking one. It has no time limit: a reply
// that never comes hangs the test. A refusal becomes an exception, which fails the test.
template <typename T>
T waitFor(const std::function<void(filesystem::Reply<T>)>& call) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<filesystem::Result<T>> answer;
    call([&](filesystem::Result<T> r) {
        // Notifying under the lock keeps waitFor from returning, and so destroying the condition
        // variable, while notify_all is still running.
        std::lock_guard hold(lock);
        answer.emplace(std::move(r));
        changed.notify_all();
    });
    std::unique_lock hold(lock);
    // The predicate covers a reply given inside the call itself, before this wait begins.
    changed.wait(hold, [&] { return answer.has_value(); });
    if (!answer->ok()) throw std::runtime_error("the volume refused");
    return answer->value();
}

TEST(PoliteUploadsWiringTest, ActivationStartsPoliteUploadsAndDeactivationStopsThem) {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a mutable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-polite-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    // The status task writes into the container: a scratch one, given back afterwards.
    const char* was = std::getenv("ZARVO_CONTAINER");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);
    testing::DevServiceProcess service;
    const std::string token = service.signIn();
    ZarvoAPI::Options options;
    options.uploadsDirectory = folder / "Uploads";
    auto api = std::make_shared<ZarvoAPI>(
        *Url::parse(service.apiBaseUrl()), http::Session::make(),
        [token] { return std::optional<std::string>(token); }, options);
    ZarvoDrive::Configuration c(folder / "Drive", "Test", ChunkStore::Limits{});
    // Answers 2^40 bytes (1 TiB), whatever the disk under the test has free.
    c.freeSpace = [] { return std::int64_t(1) << 40; };
    auto drive = ZarvoDrive::create(api, c);

    auto monitor = std::make_shared<std::atomic<int>>(0);
    auto probes = std::make_shared<std::atomic<int>>(0);
    PoliteUploadsOptions politeOptions;
    politeOptions.makeMonitor = [monitor] { return std::make_unique<MeteredMonitor>(monitor); };
    // Counts the calls and answers without using the network; the count is the test's evidence
    // that the loop runs.
    politeOptions.probe = [probes](const std::string&, std::stop_token) {
        ++*probes;
        return 0.01;
    };
    auto polite =
        ZarvoVolume::politeUploads(drive, *api, folder / "Reports", "unused.example", politeOptions);
    {
        // This reference to the volume ends with the block, before the environment is put back and
        // the folder removed.
        auto volume =
            std::make_shared<ZarvoVolume>(drive, api, ZarvoVolume::Owner{}, ZarvoVolume::Privacy{}, polite);
        EXPECT_EQ(*monitor, 0) << "nothing runs before activation";
        waitFor<filesystem::ItemID>([&](auto reply) { volume->activate(reply); });
        // Read from the drive, not the monitor, so it proves the metered path got through to the
        // engine.
        EXPECT_TRUE(eventually([&] { return drive->status().expensiveNetwork; }));
        EXPECT_TRUE(eventually([&] { return *probes > 0; })) << "the loop runs";
        EXPECT_EQ(*monitor, 1);
        waitFor<filesystem::Done>([&](auto reply) { volume->deactivate(reply); });
        // Checked without polling: the monitor must already be cancelled when deactivate replies.
        EXPECT_EQ(*monitor, 2);
    }
    if (previous) {
        ::setenv("ZARVO_CONTAINER", previous->c_str(), 1);
    } else {
        ::unsetenv("ZARVO_CONTAINER");
    }
    // With an error code, a failed cleanup doesn't throw and fail the test.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace zarvo
