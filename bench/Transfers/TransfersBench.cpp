// Upload speed of the service client against the local service, beside a plain curl transfer of
// the same bytes to the same service in the same run:
//   - one 256 MiB file (single PUT and in pieces);
//   - 1,000 files of 4 KiB.
// Prints seconds and ratios (client / curl). Not a test: run by hand from a Release build.

#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace zarvo;
using Clock_ = std::chrono::steady_clock;

namespace {

// Runs three measurements one after another, each in its own block with a fresh service and
// client, so that no server state carries over. The big file is sent first with a piece size
// larger than itself, then with the default pieces; the small files then go through one curl
// process and through 200 client threads. Samples are gathered per round and reduced with median.
// The source files are made once, outside the timed parts, and shared by the blocks.
double seconds(Clock_::time_point a, Clock_::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The seed decides the bytes, so a given seed and size always make the same file. Data is
// generated 1 MiB at a time and the last write is trimmed: a 4096-byte file takes one pass and
// writes only the first 4096 bytes.
std::filesystem::path makeFile(const std::filesystem::path& p, std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::size_t done = 0; done < size;) {
        for (auto& w : buf) w = gen();
        const std::size_t n = std::min(size - done, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return p;
}

// Waits for the program to end, so the clock reading after it covers the whole transfer. args[0]
// must be a full path, as execv does not search PATH. Gives 127 if the program could not be
// executed and -1 if a signal ended it.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A single-PUT storage URL for `size` bytes, reserved with plain HTTP.
std::string reserveURL(testing::DevServiceProcess& service, const std::string& token, std::int64_t size) {
    auto answer = service.request("POST", "uploads", token, nlohmann::json{{"size", size}});
    // at() throws when the answer has no "url", so a refused reservation stops the run instead of
    // timing a PUT to nowhere.
    return answer.json().at("url").get<std::string>();
}

// The token is copied into the callback, so the client does not depend on the caller's string.
// Callers declare the service before the client, which makes the client go first at the end of the
// block.
std::unique_ptr<ZarvoAPI> client(testing::DevServiceProcess& service, const std::string& token,
                                 const std::filesystem::path& folder) {
    ZarvoAPI::Options o;
    o.uploadsDirectory = folder / "Uploads";
    return std::make_unique<ZarvoAPI>(
        *Url::parse(service.apiBaseUrl()), http::Session::make(),
        [token] { return std::optional<std::string>(token); }, o);
}

// Needs at least one sample. It sorts its own copy and takes the upper middle for an even count:
// index 1 of 3, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_Transfers [ROUNDS]   (default 3)\n"
            "Reads a 256 MiB file through the content reader beside curl and a local read.\n",
            stdout);
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const auto folder = std::filesystem::temp_directory_path() / ("tandry-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string curl = "/usr/bin/curl";

    // --- One 256 MiB file ---
    const std::size_t bigSize = 256u << 20;
    auto big = makeFile(folder / "big.bin", bigSize, 1);
    {
        testing::DevServiceOptions single;
        // 1 GiB is more than the 256 MiB file, so the file fits in one piece and goes up as a
        // single PUT, like curl's.
        single.extraArgs = {"--part-size", std::to_string(1u << 30)};
        testing::DevServiceProcess service(single);
        auto token = service.signIn();
        auto api = client(service, token, folder);
        std::vector<double> mine, theirs;
        for (int r = 0; r < rounds; ++r) {
            // Reserved before the clock starts, so curl is timed on the PUT alone, while the
            // client's time includes getting its own storage link.
            auto url = reserveURL(service, token, static_cast<std::int64_t>(bigSize));
            auto t0 = Clock_::now();
            // The empty "Expect:" header stops curl waiting for a 100 Continue before sending the
            // body.
            run({curl, "-s", "-o", "/dev/null", "-H", "Expect:", "-T", big.string(), url});
            auto t1 = Clock_::now();
            api->uploadBlob(std::make_shared<FileBlobSource>(big), std::nullopt, nullptr, std::nullopt, {},
                            {});
            auto t2 = Clock_::now();
            theirs.push_back(seconds(t0, t1));
            mine.push_back(seconds(t1, t2));
        }
        // The client's time is on top, so lower is better: 1.1 s against 1.0 s gives 1.10, within
        // the goal.
        fmt::print("256 MiB, one PUT:   client {:.3f} s, curl {:.3f} s, ratio {:.2f} (goal <= 1.2)\n",
                   median(mine), median(theirs), median(mine) / median(theirs));
    }
    {
        testing::DevServiceProcess service;  // default piece size (8 MiB)
        auto token = service.signIn();
        auto api = client(service, token, folder);
        std::vector<double> mine, theirs;
        for (int r = 0; r < rounds; ++r) {
            testing::DevServiceOptions single;
            auto t1 = Clock_::now();
            api->uploadBlob(std::make_shared<FileBlobSource>(big), std::nullopt, nullptr, std::nullopt, {},
                            {});
            auto t2 = Clock_::now();
            mine.push_back(seconds(t1, t2));
        }
        fmt::print("256 MiB, in pieces: client {:.3f} s (8 MiB pieces, digests, completion)\n", median(mine));
    }

    // --- 1,000 files of 4 KiB ---
    constexpr int files = 1000;
    std::vector<std::filesystem::path> small;
    // Seeds 100 to 1099 give each small file its own content, different from the big file's seed
    // of 1.
    for (int i = 0; i < files; ++i) small.push_back(makeFile(folder / fmt::format("s{}", i), 4096, 100 + i));
    {
        testing::DevServiceProcess service;
        auto token = service.signIn();
        auto api = client(service, token, folder);
        std::vector<double> mine, theirs;
        for (int r = 0; r < rounds; ++r) {
            // One curl process does all the PUTs, so process start-up is paid once. Each file adds
            // five arguments to the first four, 5,004 in total. Curl handles them one after
            // another, unlike the client's threads below.
            std::vector<std::string> args{curl, "-s", "-H", "Expect:"};
            for (int i = 0; i < files; ++i) {
                auto url = reserveURL(service, token, 4096);
                args.insert(args.end(),
                            {"-o", "/dev/null", "-T", small[static_cast<std::size_t>(i)].string(), url});
            }
            auto t0 = Clock_::now();
            run(args);
            auto t1 = Clock_::now();
            // Whole uploads through the client: reservation, PUT, commit.
            std::atomic<int> next{0};
            {
                std::vector<std::jthread> workers;
                for (int w = 0; w < 200; ++w) {
                    workers.emplace_back([&, r] {
                        // The counter hands each index to exactly one worker. Each of the 200
                        // workers draws one number past the end before it stops, so it finishes at
                        // 1200.
                        for (int i; (i = next.fetch_add(1)) < files;) {
                            // The round number is part of both names, so a later round does not
                            // reuse those of an earlier one.
                            api->uploadNewFile(small[static_cast<std::size_t>(i)],
                                               fmt::format("r{}-s{}", r, i), RemoteItem::rootID,
                                               fmt::format("r{}-c{}", r, i), Date{}, nullptr, {});
                        }
                    });
                }
            }
            // The jthreads join when their vector goes out of scope just above, so this reading
            // comes after the last upload.
            auto t2 = Clock_::now();
            theirs.push_back(seconds(t0, t1));
            mine.push_back(seconds(t1, t2));
        }
        // Files per second come from the median round: 4 s for 1,000 files is 250.
        fmt::print(
            "1,000 x 4 KiB:      client {:.3f} s ({:.0f} files/s, goal >= 200), curl PUTs only {:.3f} s, "
            "ratio {:.2f}\n",
            median(mine), files / median(mine), median(theirs), median(mine) / median(theirs));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
