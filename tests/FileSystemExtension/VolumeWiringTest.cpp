// The volume over a real engine and the local service, without a mount: polite uploads run
// beside the engine while it is active, and what the volume adds to the engine's answers.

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
    std::shared_ptr<std::atomic<int>> state;  // 0 made, 1 started, 2 cancelled
    explicit MeteredMonitor(std::shared_ptr<std::atomic<int>> s) : state(std::move(s)) {}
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

template <typename T>
T waitFor(const std::function<void(filesystem::Reply<T>)>& call) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<filesystem::Result<T>> answer;
    call([&](filesystem::Result<T> r) {
        std::lock_guard hold(lock);
        answer.emplace(std::move(r));
        changed.notify_all();
    });
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return answer.has_value(); });
    if (!answer->ok()) throw std::runtime_error("the volume refused");
    return answer->value();
}

// A scratch folder, the service, and an engine whose disk has `freeBytes` free.
struct Bench {
    explicit Bench(std::int64_t freeBytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-volume-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        // The status task writes into the container: a scratch one, given back afterwards.
        const char* was = std::getenv("ZARVO_CONTAINER");
        if (was) previous = was;
        std::filesystem::create_directories(folder / "container");
        ::setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);
        const std::string token = service.signIn();
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder / "Uploads";
        api = std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [token] { return std::optional<std::string>(token); }, options);
        ZarvoDrive::Configuration c(folder / "Drive", "Test", ChunkStore::Limits{});
        c.freeSpace = [freeBytes] { return freeBytes; };
        drive = ZarvoDrive::create(api, c);
    }
    ~Bench() {
        drive.reset();
        if (previous) {
            ::setenv("ZARVO_CONTAINER", previous->c_str(), 1);
        } else {
            ::unsetenv("ZARVO_CONTAINER");
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder;
    std::optional<std::string> previous;
    testing::DevServiceProcess service;
    std::shared_ptr<ZarvoAPI> api;
    std::shared_ptr<ZarvoDrive> drive;
};

TEST(PoliteUploadsWiringTest, ActivationStartsPoliteUploadsAndDeactivationStopsThem) {
    Bench bench(std::int64_t(1) << 40);
    auto& api = bench.api;
    auto& drive = bench.drive;
    const auto& folder = bench.folder;

    auto monitor = std::make_shared<std::atomic<int>>(0);
    auto probes = std::make_shared<std::atomic<int>>(0);
    PoliteUploadsOptions politeOptions;
    politeOptions.makeMonitor = [monitor] { return std::make_unique<MeteredMonitor>(monitor); };
    politeOptions.probe = [probes](const std::string&, std::stop_token) {
        ++*probes;
        return 0.01;
    };
    auto polite =
        ZarvoVolume::politeUploads(drive, *api, folder / "Reports", "unused.example", politeOptions);
    {
        auto volume =
            std::make_shared<ZarvoVolume>(drive, api, ZarvoVolume::Owner{}, ZarvoVolume::Privacy{}, polite);
        EXPECT_EQ(*monitor, 0) << "nothing runs before activation";
        waitFor<filesystem::ItemID>([&](auto reply) { volume->activate(reply); });
        EXPECT_TRUE(eventually([&] { return drive->status().expensiveNetwork; }));
        EXPECT_TRUE(eventually([&] { return *probes > 0; })) << "the loop runs";
        EXPECT_EQ(*monitor, 1);
        waitFor<filesystem::Done>([&](auto reply) { volume->deactivate(reply); });
        EXPECT_EQ(*monitor, 2);
    }
}

// Preallocation extends the size with zeros as on a local disk, also when the engine takes the
// file for a copy streamed straight to the service (a disk with little room sends small copies
// that way): a writer that closes without writing still leaves that many zeros, on the service too.
TEST(VolumePreallocationTest, ARangeReservedAndNeverWrittenReadsAsZerosEverywhere) {
    struct Case {
        const char* disk;
        std::int64_t freeBytes;
    };
    for (const Case& c :
         {Case{"roomy", std::int64_t(1) << 40}, Case{"with little room", std::int64_t(4) << 30}}) {
        SCOPED_TRACE(c.disk);
        Bench bench(c.freeBytes);
        auto volume = std::make_shared<ZarvoVolume>(bench.drive, bench.api, ZarvoVolume::Owner{},
                                                    ZarvoVolume::Privacy{}, nullptr);
        const auto root = waitFor<filesystem::ItemID>([&](auto reply) { volume->activate(reply); });
        const auto item = waitFor<filesystem::Item>(
            [&](auto reply) { volume->create(root, "reserved", filesystem::ItemType::file, reply); });
        ASSERT_TRUE(volume->open(item.id, filesystem::openWrite).ok());
        waitFor<filesystem::Done>([&](auto reply) { volume->preallocate(item.id, 0, 5000, reply); });
        waitFor<filesystem::Done>([&](auto reply) { volume->close(item.id, 0, reply); });

        auto attributes = volume->attributes(item.id);
        ASSERT_TRUE(attributes.ok());
        EXPECT_EQ(attributes.value().size, 5000u);
        const auto read =
            waitFor<std::string>([&](auto reply) { volume->read(item.id, 0, 8192, {}, reply); });
        EXPECT_EQ(read.size(), 5000u);
        EXPECT_EQ(read.find_first_not_of('\0'), std::string::npos);

        // Uploaded with its size: an empty upload would stay short.
        std::int64_t sent = -1;
        EXPECT_TRUE(eventually(
            [&] {
                auto node = bench.drive->node(item.id);
                if (!node || !node->remoteID || node->contentVersion == 0) return false;
                sent = bench.api->item(*node->remoteID, {}).size;
                return sent == 5000;
            },
            120s))
            << "on the service: " << sent << " bytes";
        waitFor<filesystem::Done>([&](auto reply) { volume->deactivate(reply); });
    }
}

}  // namespace
}  // namespace zarvo
