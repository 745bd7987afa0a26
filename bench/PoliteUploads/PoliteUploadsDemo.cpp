// Polite uploads on a real, shaped link: keeps uploading to the service while the governor
// watches round trips, prints what every pass of the loop saw, removes the shaping after a
// while and prints whether the limit was lifted. Run by polite-uploads-netns.sh inside a network
// namespace whose link to the service has a token-bucket queue; not a test.
//
//   bench_PoliteUploads --url http://127.213.0.2:443 --email E --password P --link-bytes 2000000
//                       --shape-netns NS --shape-dev ifb0 --shaped-seconds 40 --free-seconds 45

#include "Platform/Files/Files.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

using namespace zarvo;

namespace {

// The drive as the governor sees it: main sets the number of uploads by hand, and network changes
// are ignored. The fields are atomic so that different threads can use them without the lock.
struct Drive final : PoliteUploads::Drive {
    std::atomic<int> uploads{0};
    std::atomic<bool> gentle{false};
    void setNetwork(bool, bool) override {}
    void setUploadsGentle(bool g) override { gentle = g; }
    int uploadsInProgress() const override { return uploads; }
};

// Runs a program and waits for it. Returns its exit code, 127 if it could not be started, or -1 if
// a signal ended it. The argument array is built before the fork because the uploader thread is
// running by then, and allocating in the child could hang on a heap lock that thread held.
int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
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

std::string tcPath() {
    for (const char* p : {"/usr/sbin/tc", "/sbin/tc", "/usr/bin/tc"})
        if (::access(p, X_OK) == 0) return p;
    return "tc";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_PoliteUploads --url URL --email ADDRESS --password TEXT --link-bytes N --shape-dev "
            "DEVICE ...\nRun by polite-uploads-netns.sh.\n",
            stdout);
        return 0;
    }
    std::map<std::string, std::string> a;
    // Reads flag and value in pairs, keeping the dashes in the key. A last flag without a value is
    // dropped, so a required one is then reported as missing; a repeated flag keeps its last
    // value.
    for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    for (const char* k : {"--url", "--email", "--password", "--link-bytes", "--shape-dev"})
        if (!a.count(k)) {
            fmt::print(stderr, "missing {}\n", k);
            return 2;
        }
    const double link = std::stod(a["--link-bytes"]);
    const int shaped = a.count("--shaped-seconds") ? std::stoi(a["--shaped-seconds"]) : 40;
    const int freeSeconds = a.count("--free-seconds") ? std::stoi(a["--free-seconds"]) : 45;
    auto url = Url::parse(a["--url"]);
    if (!url) return 2;

    // The API object reads this through the lambda at each call, so storing the login's token
    // below is enough for later requests to use it. It is declared first so that it outlives the
    // API object.
    std::string token;
    ZarvoAPI::Options apiOptions;
    apiOptions.uploadsDirectory = std::filesystem::temp_directory_path() / "tandry-polite-demo";
    ZarvoAPI api(
        *url, http::Session::make(), [&] { return std::optional<std::string>(token); }, apiOptions);
    token = api.login(a["--email"], a["--password"], {}).token;

    // The process ID keeps runs at the same time from sharing a file.
    const auto file =
        std::filesystem::temp_directory_path() / ("tandry-polite-demo-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 gen(7);
        // 65,536 numbers of 8 bytes make 512 KiB, and 128 such blocks make the 64 MiB. Random
        // content can't be compressed on the way, so the bytes sent stay a fair measure of the
        // link.
        std::vector<std::uint64_t> block(1 << 16);
        for (int i = 0; i < 64 * 2; ++i) {  // 64 MiB
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }

    auto drive = std::make_shared<Drive>();
    // Guards lastRtt, lastTaken, lastAt, shapedPhase and passes, which the two callbacks and main
    // share.
    std::mutex lock;
    double lastRtt = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    std::int64_t lastTaken = 0;
    double lastAt = 0;
    bool shapedPhase = true;
    // What one pass of the loop saw. An empty rate means no automatic limit was set at that
    // moment.
    struct Pass {
        double at, rtt, throughput;
        std::optional<std::int64_t> rate;
        bool shaped;
    };
    std::vector<Pass> passes;

    PoliteUploads::Options options;
    // Wraps the real measurement to remember its result for passDone. The round trip runs before
    // the lock is taken, so a slow one doesn't block the other users of the lock.
    options.probe = [&](const std::string& host, std::stop_token stop) {
        const double r = PoliteUploads::roundTrip(host, stop);
        std::lock_guard g(lock);
        lastRtt = r;
        return r;
    };
    options.passDone = [&] {
        std::lock_guard g(lock);
        const double at = elapsed();
        const auto taken = api.pacer().bytesTaken();
        // Average since the previous pass: 3,000,000 bytes taken over 2 s give 1,500,000 B/s, 0.75
        // of a 2,000,000 B/s link. The comparison avoids dividing by zero.
        const double throughput = at > lastAt ? static_cast<double>(taken - lastTaken) / (at - lastAt) : 0;
        lastTaken = taken;
        lastAt = at;
        // Comes after the counters are updated, so time without uploads is not averaged into the
        // next recorded pass.
        if (drive->uploads == 0) return;
        const auto rate = api.pacer().automaticBytesPerSecond();
        passes.push_back({at, lastRtt, throughput, rate, shapedPhase});
        fmt::print("{:6.1f} s  {}  rtt {:6.3f} s  sent {:9.0f} B/s ({:4.2f} of link)  rate {}\n", at,
                   shapedPhase ? "shaped" : "free  ", lastRtt, throughput, throughput / link,
                   rate ? fmt::format("{} B/s ({:.2f} of link)", *rate, static_cast<double>(*rate) / link)
                        : std::string("unlimited"));
        std::fflush(stdout);
    };
    PoliteUploads polite(
        drive, api.pacer(), url->host, [](const DiagnosticReport&) {}, options);

    std::atomic<bool> done{false};
    // Set before the loop starts, as passDone records nothing while this is 0.
    drive->uploads = 1;
    // Sends the same file again and again to keep the link busy. A failure is printed and retried
    // after a second, so one broken upload doesn't end the run. The flag is checked only between
    // uploads.
    std::thread uploader([&] {
        while (!done) {
            try {
                api.uploadBlob(std::make_shared<FileBlobSource>(file), std::nullopt, nullptr, std::nullopt,
                               {}, {});
            } catch (const std::exception& e) {
                fmt::print(stderr, "upload failed: {}\n", e.what());
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    });
    polite.start();
    std::this_thread::sleep_for(std::chrono::seconds(shaped));
    {
        // Switched before tc runs, so a pass that ends during the removal already counts as free.
        std::lock_guard g(lock);
        shapedPhase = false;
    }
    std::vector<std::string> unshape = {tcPath()};
    // The namespace option belongs to tc itself and has to stand before "qdisc": tc -n NS qdisc
    // del dev ifb0 root.
    if (a.count("--shape-netns")) unshape.insert(unshape.end(), {"-n", a["--shape-netns"]});
    unshape.insert(unshape.end(), {"qdisc", "del", "dev", a["--shape-dev"], "root"});
    const int rc = runTool(unshape);
    fmt::print("-- shaping removed (tc exit {})\n", rc);
    std::this_thread::sleep_for(std::chrono::seconds(freeSeconds));
    done = true;
    // Waits for the upload under way to finish. Only then can the count go to 0 and the file be
    // deleted, as nothing reads it any more.
    uploader.join();
    drive->uploads = 0;
    polite.stop();
    std::filesystem::remove(file);

    // Summary.
    std::lock_guard g(lock);
    // Both are indexes into passes, with -1 for not found. If the first round trip was 0.05 s, the
    // bound is 0.25 s; a first cut at pass 3 and a round trip of 0.2 s at pass 5 print as 2 passes
    // later.
    int firstCut = -1, settled = -1;
    std::vector<double> late;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const auto& p = passes[i];
        if (!p.shaped) continue;
        if (firstCut < 0 && p.rate) firstCut = static_cast<int>(i);
        if (firstCut >= 0 && settled < 0 && p.rtt - 0.0 < 0.2 + passes.front().rtt)
            settled = static_cast<int>(i);
        // The second half goes by time, not by number of passes: with 40 shaped seconds, passes
        // after 20 s count. Those without a limit are left out of the median.
        if (p.at > shaped / 2.0 && p.rate) late.push_back(static_cast<double>(*p.rate) / link);
    }
    std::sort(late.begin(), late.end());
    // Looks at the last recorded pass only: it must fall in the free phase and have no limit. The
    // check for an empty list comes first because back() needs an element.
    const bool lifted = !passes.empty() && !passes.back().shaped && !passes.back().rate;
    fmt::print("\nlink {:.0f} B/s; first cut at pass {}; round trips back under the bound {} passes later\n",
               link, firstCut, (firstCut >= 0 && settled >= 0) ? settled - firstCut : -1);
    fmt::print("median automatic rate in the second half of the shaped phase: {:.2f} of the link\n",
               late.empty() ? 0.0 : late[late.size() / 2]);
    fmt::print("limit lifted after the shaping was removed: {}\n", lifted ? "yes" : "no");
    return 0;
}
