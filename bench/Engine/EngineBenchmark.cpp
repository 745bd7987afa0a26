// The engine over a large file list, against the local service:
// - lookups and folder listings answered from memory (lookups/s; listing a 10,000-entry folder,
//   goal under 20 ms);
// - start-up over a synced list, with the service up and with it gone (no network wait);
// - the CPU an idle drive uses (goal under 1% of one core), over ZARVO_IDLE_SECONDS (60).
// Usage: bench_Engine [benchmark flags]; ZARVO_BENCH_ITEMS sets the list size (100,000).

#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t bigFolderEntries = 10'000;
// Both the list built in Drive and the names drawn in BM_LookupByName rest on this count and on
// the same name formats; change them together or lookups start to miss.
constexpr std::size_t filesPerFolder = 100;

// An unset or empty variable gives the fallback. Text without leading digits parses as 0 rather
// than falling back.
std::size_t envNumber(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// User plus system time of this process over all its threads. The local service is a separate
// process and is not counted.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

RemoteItem remoteItem(std::string id, std::string parent, std::string name, bool folder, std::int64_t size) {
    RemoteItem item;
    item.id = std::move(id);
    item.parentId = std::move(parent);
    item.name = std::move(name);
    item.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
    item.size = size;
    item.contentVersion = folder ? 0 : 1;
    item.metadataVersion = 1;
    item.createdAt = 1'760'000'000'000;
    item.modifiedAt = 1'760'000'000'000;
    return item;
}

// The whole drive as one synced file list: a folder of 10,000 files, and the rest in folders
// of 100 files each.
struct Drive {
    // Members initialise in declaration order, so the service runs before signIn gives the token.
    // The list is then written straight to disk as a saved tree: the service never receives these
    // items, and an engine finds them as if synced earlier.
    Drive()
        : folder(std::filesystem::temp_directory_path() / fmt::format("zarvo-bench-engine-{}", ::getpid())),
          service(std::make_unique<testing::DevServiceProcess>()),
          token(service->signIn()) {
        ::setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);
        // With the default 100,000, Big and its files take 10,001 items. The other 89,999 fill 891
        // folders of 101 items each (the folder and its 100 files), and the last 8 make one more
        // folder with 7 files.
        const auto items = envNumber("ZARVO_BENCH_ITEMS", 100'000);
        std::vector<RemoteItem> page;
        page.push_back(remoteItem("big", RemoteItem::rootID, "Big", true, 0));
        for (std::size_t i = 0; i < bigFolderEntries && page.size() < items; ++i) {
            page.push_back(
                remoteItem(fmt::format("b{}", i), "big", fmt::format("file {:05}.dat", i), false, 1000));
        }
        for (std::size_t f = 0; page.size() < items; ++f) {
            const auto folderID = fmt::format("f{}", f);
            page.push_back(remoteItem(folderID, RemoteItem::rootID, fmt::format("Folder {:04}", f), true, 0));
            for (std::size_t i = 0; i < filesPerFolder && page.size() < items; ++i) {
                page.push_back(remoteItem(fmt::format("f{}-{}", f, i), folderID,
                                          fmt::format("note {:03}.txt", i), false, 100));
            }
        }
        // This path must lie in the folder that makeEngine configures, because that is how each
        // engine picks up the list.
        DriveTree tree(folder / "Drive" / "tree.json");
        tree.apply(page, 1, true);
        tree.save(true);
        itemCount = page.size();
    }
    // The engine goes first, while its service is still there, and the folder last, when neither
    // uses it. The error code keeps a failed removal from throwing out of the destructor.
    ~Drive() {
        engine.reset();
        service.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Returns a new engine that is not started, over the same folder each time, so one must be
    // stopped before the next starts. The token is copied into the callback, which therefore does
    // not depend on this object's lifetime.
    std::shared_ptr<ZarvoDrive> makeEngine() {
        ZarvoDrive::Configuration c(folder / "Drive", "Bench", ChunkStore::Limits{});
        auto client = std::make_shared<ZarvoAPI>(*Url::parse(service->apiBaseUrl()), http::Session::make(),
                                                 [t = token] { return std::optional<std::string>(t); });
        return ZarvoDrive::create(client, c);
    }

    std::filesystem::path folder;
    std::unique_ptr<testing::DevServiceProcess> service;
    std::string token;
    std::size_t itemCount = 0;
    std::shared_ptr<ZarvoDrive> engine;
};

// Built on first use, so the list and the service cost nothing until a benchmark needs them, and
// shared by the benchmarks of this file until the process exits.
Drive& drive() {
    static Drive d;
    return d;
}

// Starts the shared engine once and keeps it running for later benchmarks. The check takes no
// lock: the single-thread lookup run is registered ahead of the four-thread one, so the engine
// already exists when several threads arrive.
ZarvoDrive& startedEngine() {
    auto& d = drive();
    if (!d.engine) {
        d.engine = d.makeEngine();
        d.engine->start();
    }
    return *d.engine;
}

void BM_StartOverSyncedList(benchmark::State& state) {
    auto& d = drive();
    for (auto _ : state) {
        auto engine = d.makeEngine();
        // Only start() is timed; building the engine and stopping it stay outside the manual time.
        const auto start = Steady::now();
        engine->start();
        state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
        engine->stop();
    }
    state.counters["items"] = static_cast<double>(d.itemCount);
}
BENCHMARK(BM_StartOverSyncedList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LookupByName(benchmark::State& state) {
    auto& engine = startedEngine();
    const auto folders = engine.children(DriveNode::rootID);
    std::vector<std::pair<NodeID, std::string>> names;
    // The fixed seed gives every run and thread the same names. They are prepared here so that
    // formatting is not timed as lookup work.
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; ++i) {
        // Folders are drawn evenly, not by file count, so Big is picked as rarely as any small
        // folder. A name drawn for the short last folder may not exist, which shows up as a miss
        // in "found".
        const auto& folder = folders[rng() % folders.size()];
        const bool big = folder.name == "Big";
        names.emplace_back(folder.id, big ? fmt::format("file {:05}.dat", rng() % bigFolderEntries)
                                          : fmt::format("note {:03}.txt", rng() % filesPerFolder));
    }
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto& [folder, name] = names[i++ % names.size()];
        auto node = engine.lookup(name, folder);
        found += node.has_value();
        benchmark::DoNotOptimize(node);
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupByName)->Threads(1)->Threads(4);

void BM_ListFolderOf10000(benchmark::State& state) {
    auto& engine = startedEngine();
    // Node ids are the engine's own and differ from the remote id "big", so the folder is found by
    // name first.
    const auto big = engine.lookup("Big", DriveNode::rootID);
    if (!big) {
        state.SkipWithError("no Big folder");
        return;
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        auto children = engine.children(big->id);
        // Reported so that a reader can see the size of the listing; a small ZARVO_BENCH_ITEMS
        // makes it less than 10,000.
        entries = children.size();
        benchmark::DoNotOptimize(children);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListFolderOf10000)->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
    auto& engine = startedEngine();
    const auto seconds = envNumber("ZARVO_IDLE_SECONDS", 60);
    // Let start-up work (first metadata pass, links) settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpuSeconds() - cpuBefore;
        // Measured rather than taken from the requested seconds, since a sleep can overrun. As an
        // example, 0.3 s of CPU over 60 s gives 0.5 %.
        const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
        state.SetIterationTime(wall);
        state.counters["cpu %"] = 100.0 * cpu / wall;
    }
    benchmark::DoNotOptimize(engine.status());
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Start-up while the service is gone: the synced list is enough.
void BM_StartWithServiceGone(benchmark::State& state) {
    auto& d = drive();
    // The shared engine works on the same folder, so it is stopped and released before new ones
    // start there.
    if (d.engine) {
        d.engine->stop();
        d.engine.reset();
    }
    // Nothing restarts the service, so this benchmark has to stay the last one registered that
    // uses drive().
    d.service->kill(SIGKILL);
    for (auto _ : state) {
        auto engine = d.makeEngine();
        const auto start = Steady::now();
        engine->start();
        state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
        engine->stop();
    }
}
BENCHMARK(BM_StartWithServiceGone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The only main of bench_Engine; the upload benchmarks register themselves into the same program
// and must not define another.
BENCHMARK_MAIN();
