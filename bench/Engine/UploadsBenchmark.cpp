// Uploads of the engine against the local service, each beside a baseline of the same run:
// - 1,000 files of 4 KiB written and closed through the engine: all committed within 3 s of the
//   last close (the upload delay included), with batched reservations and commits (requests per
//   file and files/s printed);
// - one 256 MiB file copied in (announced, written, closed): from the close to the commit, against
//   a plain curl upload of the same bytes to the same service (goal: ratio at most 1.2);
// - a 2 GiB copy with the engine's folder on a 512 MiB tmpfs: it completes; the disk's peak use is
//   printed (needs root for the mount).
// Usage: bench_Engine --benchmark_filter=Uploads

#include "DevServiceProcess.hpp"
#include "Platform/Storage/Storage.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace zarvo;

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::int64_t MiB = 1'048'576;

// The default end point is evaluated at each call, so with one argument this is the time elapsed
// until now.
double since(Steady::time_point a, Steady::time_point b = Steady::now()) {
    return std::chrono::duration<double>(b - a).count();
}

// Repeatable for a given seed. Whole 8-byte words are filled, 512 of them for 4096 bytes; a size
// that is not a multiple of 8 would keep zeros in its last bytes.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

// Runs a program and waits for it. args[0] must be a full path because execv does not search PATH.
// Gives the exit code, 127 when the program could not be executed, or -1 when it ended by a
// signal.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call. The array is built before the fork
    // because the child of a process with several threads may only make async-signal-safe calls,
    // such as execv and _exit.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One local service with a scratch folder and at most one engine at a time. The folder name
// depends only on the process id, so two of these must not be alive together; the constructor
// clears whatever an earlier one left.
struct Bench {
    explicit Bench(std::vector<std::string> serviceArgs)
        : folder(std::filesystem::temp_directory_path() / fmt::format("zarvo-bench-uploads-{}", ::getpid())),
          service(makeOptions(std::move(serviceArgs))),
          token(service.signIn()) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);
    }
    ~Bench() {
        // The engine's client calls back into lock, requests and total. Those are declared after
        // drive and would be destroyed before it, so the engine is released here while they still
        // exist.
        drive.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    static testing::DevServiceOptions makeOptions(std::vector<std::string> args) {
        testing::DevServiceOptions o;
        o.extraArgs = std::move(args);
        return o;
    }

    // Starts an engine over the Drive folder, after adjust has had its chance to change the
    // configuration. The reference stays valid until drive is reset or start is called again. A
    // caller that wants a second engine stops and resets the first.
    ZarvoDrive& start(std::function<void(ZarvoDrive::Configuration&)> adjust = {}) {
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder / "Uploads";
        options.onRequest = [this](const std::string& method, const std::string& path) {
            // Requests may be reported from engine threads while the benchmark thread reads the
            // counts.
            std::lock_guard hold(lock);
            // Groups by method and first path segment, so that ids do not each get a row: POST
            // with "/uploads/abc" counts under "POST /uploads". The search starts at 1 to skip a
            // leading slash, and a path with no further slash is kept whole.
            requests[method + " " + path.substr(0, path.find('/', 1))] += 1;
            total += 1;
        };
        auto api = std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [t = token] { return std::optional<std::string>(t); }, options);
        ZarvoDrive::Configuration c(folder / "Drive", "Bench", ChunkStore::Limits{});
        if (adjust) adjust(c);
        drive = ZarvoDrive::create(api, c);
        drive->start();
        return *drive;
    }

    int requestCount() {
        std::lock_guard hold(lock);
        return total;
    }
    std::map<std::string, int> requestsByKind() {
        std::lock_guard hold(lock);
        return requests;
    }

    // True once each node exists, has no unsent change and has a remote id. The remote id matters
    // for new files, which are not at the service without one. Stops at the first node that fails,
    // which keeps frequent polling cheap.
    bool allClean(const std::vector<NodeID>& ids) {
        for (auto id : ids) {
            auto node = drive->tree().node(id);
            if (!node || node->dirty || !node->remoteID) return false;
        }
        return true;
    }

    std::filesystem::path folder;
    testing::DevServiceProcess service;
    std::string token;
    std::shared_ptr<ZarvoDrive> drive;
    std::mutex lock;
    std::map<std::string, int> requests;
    int total = 0;
};

void UploadsSmallFiles(benchmark::State& state) {
    constexpr int files = 1000;
    const std::string bytes = randomBytes(4096, 7);
    for (auto _ : state) {
        Bench bench({});
        // Baseline: the service client alone, as many uploads at once as the engine's small lane.
        double clientAlone = 0;
        {
            // All baseline uploads send this one file under different names, so reading many
            // sources does not slow the client down.
            const auto source = bench.folder / "small.bin";
            std::ofstream(source, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ZarvoAPI::Options options;
            options.uploadsDirectory = bench.folder / "Uploads";
            auto api = std::make_shared<ZarvoAPI>(
                *Url::parse(bench.service.apiBaseUrl()), http::Session::make(),
                [t = bench.token] { return std::optional<std::string>(t); }, options);
            // Hands each index to exactly one worker. Values 0 to 999 are uploaded; every worker
            // then draws one number of 1000 or more and ends.
            std::atomic<int> next{0};
            const auto t0 = Steady::now();
            {
                // The threads join when this vector is destroyed at the end of the block, so the
                // time taken after it covers every upload.
                std::vector<std::jthread> workers;
                for (int w = 0; w < 32; ++w) {
                    workers.emplace_back([&] {
                        for (int i; (i = next.fetch_add(1)) < files;) {
                            api->uploadNewFile(source, fmt::format("alone {:04}.txt", i), RemoteItem::rootID,
                                               fmt::format("alone-{}", i), Date{}, nullptr, {});
                        }
                    });
                }
            }
            clientAlone = since(t0);
        }
        // Started after the baseline so the two do not compete. The baseline client has no
        // onRequest callback and leaves the counters alone.
        auto& d = bench.start();
        // Start-up requests up to this point are left out of the requests per file.
        const int before = bench.requestCount();
        std::vector<NodeID> ids;
        const auto first = Steady::now();
        for (int i = 0; i < files; ++i) {
            auto node = d.createFile(fmt::format("small {:04}.txt", i), DriveNode::rootID);
            d.opened(node.id, true);
            d.write(node.id, 0, bytes);
            d.closed(node.id, false);
            ids.push_back(node.id);
        }
        const auto lastClose = Steady::now();
        // The wait is bounded at 60 s, so a file that never commits cannot hang the run.
        while (!bench.allClean(ids) && since(lastClose) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double afterClose = since(lastClose);
        const double whole = since(first);
        state.SetIterationTime(afterClose);
        // Every file also has one storage PUT, which the client's request counter does not see.
        const double perFile = static_cast<double>(bench.requestCount() - before + files) / files;
        state.counters["s_after_last_close"] = afterClose;
        state.counters["requests_per_file"] = perFile;
        state.counters["files_per_s"] = files / whole;
        // The last ratio takes the 2 s upload delay off the engine's time, so that it compares
        // transfer work with transfer work. The 2.0 has to follow the engine's default delay,
        // which this run does not change.
        fmt::print(
            "1,000 x 4 KiB: committed {:.2f} s after the last close (goal <= 3 s, upload delay 2 s "
            "included), "
            "{:.1f} files/s from the first write, {:.2f} requests per file; the client alone with 32 at once "
            "{:.2f} s ({:.1f} files/s); engine past its delay / client alone {:.2f}\n",
            afterClose, files / whole, perFile, clientAlone, files / clientAlone,
            (whole - 2.0) / clientAlone);
        // These counts start with the engine, so unlike the per-file figure they include its
        // start-up requests.
        for (const auto& [kind, n] : bench.requestsByKind()) fmt::print("    {:>24}: {}\n", kind, n);
        d.stop();
    }
}
BENCHMARK(UploadsSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void UploadsBigFile(benchmark::State& state) {
    const std::int64_t size = 256 * MiB;
    const std::string bytes = randomBytes(static_cast<std::size_t>(size), 11);
    for (auto _ : state) {
        // Pieces as large as the file, so that the service hands out one PUT link, as it does for curl.
        Bench bench({"--part-size", std::to_string(1 << 30)});
        // The part size given to the service is 1 GiB (1 << 30), well above the 256 MiB of this
        // file.
        const auto file = bench.folder / "big.bin";
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

        // Baseline: one plain PUT of the same bytes to the same service.
        std::vector<double> curls;
        for (int r = 0; r < 3; ++r) {
            // Each upload needs a reservation of its own for its link. It is made before the clock
            // starts, so only the transfer is timed.
            const auto reserve =
                bench.service.request("POST", "uploads", bench.token, nlohmann::json{{"size", size}});
            const auto j = reserve.json();
            if (!j.contains("url")) break;
            const auto t0 = Steady::now();
            // The empty Expect header stops curl from pausing for a 100 Continue answer before it
            // sends the body, which would lengthen the baseline.
            run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-T", file.string(),
                 j["url"].get<std::string>()});
            curls.push_back(since(t0));
        }
        std::sort(curls.begin(), curls.end());
        // The middle of three sorted times is index 1. Zero stands for no sample, and the ratios
        // below check for it before dividing.
        const double curl = curls.empty() ? 0 : curls[curls.size() / 2];

        for (bool direct : {true, false}) {
            auto& d = bench.start([&](ZarvoDrive::Configuration& c) {
                // The staged pass drops the upload delay as well, so that its time from close to
                // commit holds work and no deliberate wait. The direct pass keeps the defaults.
                if (!direct) {
                    c.directTransferMinSize = 0;
                    c.uploadDelay = std::chrono::nanoseconds(0);
                }
            });
            auto node = d.createFile(direct ? "direct.bin" : "staged.bin", DriveNode::rootID);
            const auto t0 = Steady::now();
            d.opened(node.id, true);
            // The full size is announced ahead of the first write, as a file copy does, so the
            // engine knows it before any data arrives.
            d.preallocate(node.id, 0, size);
            for (std::int64_t at = 0; at < size; at += MiB)
                d.write(node.id, at, std::string_view(bytes).substr(static_cast<std::size_t>(at), MiB));
            // Taken before closed(), so work done inside that call counts towards the commit time.
            const auto closeAt = Steady::now();
            d.closed(node.id, false);
            while (!bench.allClean({node.id}) && since(closeAt) < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double afterClose = since(closeAt);
            const double whole = since(t0);
            // The benchmark's own time is that of the direct pass alone; the staged one appears
            // only in its counter and the printed line.
            if (direct) state.SetIterationTime(afterClose);
            state.counters[direct ? "direct_close_to_commit_ratio" : "staged_close_to_commit_ratio"] =
                curl > 0 ? afterClose / curl : 0;
            fmt::print(
                "256 MiB {}: close to committed {:.3f} s, whole copy {:.3f} s; curl PUT {:.3f} s; "
                "ratio {:.2f} (goal <= 1.2)\n",
                direct ? "copied in directly" : "staged, no upload delay", afterClose, whole, curl,
                curl > 0 ? afterClose / curl : 0.0);
            // Stop, release, then delete: the next pass starts from an empty Drive folder, and no
            // engine is using the files while they are removed.
            d.stop();
            bench.drive.reset();
            std::filesystem::remove_all(bench.folder / "Drive");
        }
    }
}
BENCHMARK(UploadsBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The staging folder on a 512 MiB tmpfs: a 2 GiB copy must pass through it. Needs root (the
// mount); skipped otherwise.
void UploadsCopyLargerThanTheDisk(benchmark::State& state) {
    const std::int64_t size = 2048 * MiB;
    // 64 MiB repeated 32 times make up the 2 GiB, which avoids holding the whole file in memory.
    const std::string pattern = randomBytes(static_cast<std::size_t>(64 * MiB), 13);
    for (auto _ : state) {
        Bench bench({});
        const auto disk = bench.folder / "small-disk";
        std::filesystem::create_directories(disk);
        // Tried before the unmount guard exists, so a failed mount is never unmounted. Bench still
        // removes its folder on return.
        if (run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", disk.string()}) != 0) {
            state.SkipWithError("cannot mount a tmpfs (needs root)");
            return;
        }
        // Declared after bench and so destroyed before it: the disk is unmounted before Bench
        // deletes the folder that holds the mount point. If the disk is still busy, a lazy unmount
        // detaches it anyway.
        struct Unmount {
            std::filesystem::path at;
            ~Unmount() {
                if (run({"/usr/bin/umount", at.string()}) != 0) run({"/usr/bin/umount", "-l", at.string()});
            }
        } unmount{disk};
        for (bool onDisk : {false, true}) {
            std::int64_t peak = 0;
            std::atomic<bool> copying{true};
            // Samples the disk every 5 ms, so a shorter spike can be missed. peak needs no lock
            // because only this thread touches it until the join. A failed reading of free space
            // counts as no use.
            std::thread watch([&] {
                const auto total = storage::capacityBytes(disk).value_or(0);
                while (copying) {
                    const auto free = storage::availableBytes(disk).value_or(total);
                    peak = std::max(peak, total - free);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            {
                ZarvoAPI::Options options;
                // The client's uploads folder lies outside the tmpfs, so the peak shows only what
                // the engine keeps in its own folder.
                options.uploadsDirectory = bench.folder / "Uploads";
                auto api = std::make_shared<ZarvoAPI>(
                    *Url::parse(bench.service.apiBaseUrl()), http::Session::make(),
                    [t = bench.token] { return std::optional<std::string>(t); }, options);
                ZarvoDrive::Configuration c(disk / "Drive", "Bench", ChunkStore::Limits{});
                // An empty 512 MiB disk is below the default limit of 2 GiB free but above 256
                // MiB, so lowering the limit makes this pass stream on disk instead of through
                // memory.
                if (onDisk) c.memoryBelow = 256 * MiB;
                auto drive = ZarvoDrive::create(api, c);
                drive->start();
                auto node = drive->createFile(onDisk ? "huge on disk.bin" : "huge.bin", DriveNode::rootID);
                const auto t0 = Steady::now();
                drive->opened(node.id, true);
                drive->preallocate(node.id, 0, size);
                bool ok = true;
                // An error here must not unwind past the running watch thread, as destroying a
                // joinable std::thread ends the process. It is noted in ok, and the normal path
                // below still joins.
                try {
                    for (std::int64_t at = 0; at < size; at += MiB) {
                        // Wraps within the pattern: the write at 65 MiB takes its bytes from 1
                        // MiB. Since 64 MiB is a multiple of the write size, each slice is a full
                        // MiB.
                        const auto from = static_cast<std::size_t>(at % (64 * MiB));
                        drive->write(node.id, at, std::string_view(pattern).substr(from, MiB));
                    }
                    // The wait is obtained while the file is still open and called only after the
                    // close.
                    if (auto wait = drive->untilSafe(node.id)) {
                        drive->closed(node.id, false);
                        wait({});
                    } else {
                        drive->closed(node.id, false);
                    }
                } catch (const std::exception& e) {
                    ok = false;
                    fmt::print("2 GiB copy failed: {}\n", e.what());
                }
                // Ends when the node is clean or gone, or 600 s after the copy began, writing
                // included. A failed copy skips the wait.
                while (ok && drive->tree().node(node.id) && drive->tree().node(node.id)->dirty &&
                       since(t0) < 600)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const double seconds = since(t0);
                const auto after = drive->tree().node(node.id);
                // Checked afresh because the loop above also ends on a timeout or a vanished node.
                const bool committed = ok && after && after->remoteID && !after->dirty;
                // The flag is cleared before the join, or the join would never return; peak is
                // read only after it.
                copying = false;
                watch.join();
                // Called once per pass; the library adds the values up, so the reported time
                // covers both copies.
                state.SetIterationTime(seconds);
                state.counters[onDisk ? "peak_disk_MiB_on_disk" : "peak_disk_MiB_memory"] =
                    static_cast<double>(peak) / MiB;
                fmt::print(
                    "2 GiB copy through a 512 MiB disk, {}: {} in {:.1f} s, peak use of the disk {:.0f} "
                    "MiB\n",
                    onDisk ? "streamed on disk" : "through memory (the default below 2 GiB free)",
                    committed ? "committed" : "NOT committed", seconds, static_cast<double>(peak) / MiB);
                drive->stop();
            }
            // The engine has been released by the end of the block above, so the second pass gets
            // an empty disk.
            std::filesystem::remove_all(disk / "Drive");
        }
    }
}
BENCHMARK(UploadsCopyLargerThanTheDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
