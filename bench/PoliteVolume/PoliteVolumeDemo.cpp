// Polite uploads as the drive runs them, on a real, shaped link: the volume is built and
// activated the way the file-system program does it (engine, then polite uploads), files are
// written into the drive so that its own uploads run, and every pass prints what the engine's
// status and the pacer show. The shaping is removed after a while, and the summary says whether
// the uploads held back while the link was full and went back to full speed once it was free.
// Run by polite-volume-netns.sh inside a network namespace; not a test.
//
//   bench_PoliteVolume --url http://127.213.0.2:443 --email E --password P --link-bytes 250000
//                      --shape-netns NS --shape-dev ifb0 --shaped-seconds 40 --free-seconds 60

#include "FileSystemExtension/ZarvoVolume.hpp"
#include "Platform/Http/Http.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace zarvo;

namespace {

// Sets up a drive and its volume in a temporary folder, then measures its uploads in two phases,
// split by running tc partway through. A writer thread keeps the drive supplied with files, the
// passDone callback turns each pass with uploads into a printed line and a Pass record, and the
// main thread sleeps through both phases and moves from one to the other. The callback and the
// main thread share the phase flag and the records under one mutex. Login and activation come
// before any write, and the writer is joined before the volume is deactivated, so nothing is
// written during shutdown.
int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer. The strings stay owned by
    // args, which outlives the call.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // If execv returns, the program couldn't be started, and 127 reports that. _exit leaves
    // without flushing the stdio buffers copied from the parent, which would otherwise print
    // pending output twice.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code, so it gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tcPath() {
    for (const char* p : {"/usr/sbin/tc", "/sbin/tc", "/usr/bin/tc"})
        if (::access(p, X_OK) == 0) return p;
    return "tc";
}

// Turns a call that answers through a callback into a blocking one, keeping only whether it
// succeeded. There is no time limit, so a reply that never comes blocks forever.
template <typename T>
bool await(const std::function<void(filesystem::Reply<T>)>& call) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<bool> ok;
    call([&](filesystem::Result<T> r) {
        // Notifying under the lock matters: the waiter can't return and destroy the condition
        // variable, which lives on its stack, until this callback lets go of the mutex.
        std::lock_guard g(lock);
        ok = r.ok();
        changed.notify_all();
    });
    std::unique_lock g(lock);
    // The predicate also covers a reply that arrived before the wait began, even from inside call
    // itself.
    changed.wait(g, [&] { return ok.has_value(); });
    return *ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> a;
    // Takes flags and values in pairs; a last flag without a value is dropped. With "--url U
    // --email", argc is 4, so i = 1 is stored and i = 3 ends the loop. A repeated flag keeps its
    // last value.
    for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    for (const char* k : {"--url", "--email", "--password", "--link-bytes", "--shape-dev"})
        if (!a.count(k)) {
            fmt::print(stderr, "missing {}\n", k);
            return 2;
        }
    // Used only to print figures against; it doesn't set the link's speed.
    const double link = std::stod(a["--link-bytes"]);
    const int shaped = a.count("--shaped-seconds") ? std::stoi(a["--shaped-seconds"]) : 40;
    const int freeSeconds = a.count("--free-seconds") ? std::stoi(a["--free-seconds"]) : 60;
    auto url = Url::parse(a["--url"]);
    if (!url) return 2;

    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tandry-polite-volume-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    ::setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);

    // The provider below captures this by reference: it hands out an empty token until login has
    // returned, and the real one from then on.
    std::string token;
    ZarvoAPI::Options apiOptions;
    apiOptions.uploadsDirectory = folder / "Uploads";
    auto api = std::make_shared<ZarvoAPI>(
        *url, http::Session::make(), [&] { return std::optional<std::string>(token); }, apiOptions);
    token = api->login(a["--email"], a["--password"], {}).token;

    ZarvoDrive::Configuration config(folder / "Drive", "Demo", ChunkStore::Limits{});
    config.uploadDelay = std::chrono::milliseconds(200);
    auto drive = ZarvoDrive::create(api, config);

    // Guards shapedPhase, lastTaken, lastAt and passes.
    std::mutex lock;
    const auto begin = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    bool shapedPhase = true;
    std::int64_t lastTaken = 0;
    double lastAt = 0;
    struct Pass {
        double at;
        bool gentle;
        // Empty means that the pacer sets no automatic limit.
        std::optional<std::int64_t> rate;
        bool shaped;
    };
    std::vector<Pass> passes;

    PoliteUploadsOptions options;
    options.passDone = [&] {
        std::lock_guard g(lock);
        const double at = elapsed();
        const auto taken = api->pacer().bytesTaken();
        // Average since the previous pass: 500000 bytes more over 2 s is 250000 B/s, shown as 1.00
        // of a 250000 B/s link. The check avoids dividing by zero when no time has passed.
        const double sent = at > lastAt ? static_cast<double>(taken - lastTaken) / (at - lastAt) : 0;
        lastTaken = taken;
        lastAt = at;
        const int uploads = drive->uploadsInProgress();
        // Leaves only after the counters above have moved on, so that idle time doesn't lower the
        // rate of the next pass that has uploads.
        if (uploads == 0) return;
        const auto status = drive->status();
        const auto rate = api->pacer().automaticBytesPerSecond();
        passes.push_back({at, status.uploadsGentle, rate, shapedPhase});
        fmt::print(
            "{:6.1f} s  {}  uploads {}  sent {:9.0f} B/s ({:4.2f} of link)  status gentle {}  rate {}\n", at,
            shapedPhase ? "shaped" : "free  ", uploads, sent, sent / link,
            status.uploadsGentle ? "yes" : "no ",
            rate ? fmt::format("{} B/s", *rate) : std::string("unlimited"));
        std::fflush(stdout);
    };
    auto polite = ZarvoVolume::politeUploads(drive, *api, folder / "Reports", url->host, options);
    auto volume = std::make_shared<ZarvoVolume>(
        drive, api,
        ZarvoVolume::Owner{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())},
        ZarvoVolume::Privacy{}, polite);
    if (!await<filesystem::ItemID>([&](auto reply) { volume->activate(reply); })) {
        fmt::print(stderr, "the volume didn't activate\n");
        return 1;
    }

    // Files written into the drive, one after the other, so that its uploads keep running.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // A fixed seed gives the same sequence of bytes on every run, while each block within a
        // run differs.
        std::mt19937_64 gen(7);
        std::string block(1 << 20, '\0');
        for (int n = 0; !done; ++n) {
            // Starts a new file once at most one upload is pending. Checking done here too lets
            // the thread stop within about 100 ms instead of waiting for uploads to drain.
            while (!done && drive->status().pendingUploads > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (done) break;
            try {
                const auto node = drive->createFile(fmt::format("demo-{}.bin", n), DriveNode::rootID);
                // Eight blocks of 1 MiB make an 8 MiB file; i = 3 is written at offset 3145728.
                for (int i = 0; i < 8; ++i) {
                    for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
                        const auto v = gen();
                        std::memcpy(block.data() + k, &v, 8);
                    }
                    drive->write(node.id, static_cast<std::int64_t>(i) * (1 << 20), block);
                }
            } catch (const std::exception& e) {
                // An exception leaving the thread would end the whole program. The next try uses a
                // new name, as n still goes up, and the pause keeps a lasting failure from
                // spinning.
                fmt::print(stderr, "write failed: {}\n", e.what());
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(shaped));
    {
        // The phase changes before tc runs, so a pass that falls during the removal already counts
        // as free.
        std::lock_guard g(lock);
        shapedPhase = false;
    }
    std::vector<std::string> unshape = {tcPath()};
    // tc takes -n as a global option, so it must stand before "qdisc".
    if (a.count("--shape-netns")) unshape.insert(unshape.end(), {"-n", a["--shape-netns"]});
    unshape.insert(unshape.end(), {"qdisc", "del", "dev", a["--shape-dev"], "root"});
    // A failure is only printed; the free phase runs either way.
    const int rc = runTool(unshape);
    fmt::print("-- shaping removed (tc exit {})\n", rc);
    std::this_thread::sleep_for(std::chrono::seconds(freeSeconds));
    done = true;
    writer.join();
    await<filesystem::Done>([&](auto reply) { volume->deactivate(reply); });
    volume.reset();

    std::lock_guard g(lock);
    int gentleShaped = 0, shapedPasses = 0;
    for (const auto& p : passes) {
        if (!p.shaped) continue;
        ++shapedPasses;
        // Tests that a rate is present, not its size.
        if (p.gentle && p.rate) ++gentleShaped;
    }
    std::optional<std::int64_t> firstFree, lastFree;
    bool anyFree = false, lifted = false;
    for (const auto& p : passes) {
        if (p.shaped) continue;
        // anyFree marks the first free pass, because an empty firstFree is itself a valid reading:
        // unlimited.
        if (!anyFree) firstFree = p.rate;
        anyFree = true;
        lastFree = p.rate;
        // Overwritten on each pass, so the last free one decides. Rates of 120000, 180000 and then
        // none give "from 120000 B/s to unlimited", and full speed if that last pass wasn't gentle
        // either.
        lifted = !p.rate && !p.gentle;
    }
    auto text = [](const std::optional<std::int64_t>& r) {
        return r ? fmt::format("{} B/s", *r) : std::string("unlimited");
    };
    fmt::print(
        "\nlink {:.0f} B/s; the drive's status said gentle with a rate on the pacer in {} of {} shaped "
        "passes\n",
        link, gentleShaped, shapedPasses);
    if (anyFree)
        fmt::print("after the shaping was removed the automatic rate went from {} to {}; full speed: {}\n",
                   text(firstFree), text(lastFree), lifted ? "yes" : "not yet");
    // With an error code, a failed cleanup doesn't throw after the results are printed.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
