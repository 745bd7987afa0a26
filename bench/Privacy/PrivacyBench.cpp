// Private files against plain ones through the encrypting remote and the local service, measured
// in the same run:
//   - reading a 256 MiB file in 1 MiB pieces (as many readers as the content reader runs ahead with),
//     cold (first read, fresh links) and warm (read again);
//   - uploading it.
// Prints seconds (median of the rounds) and the ratios plain time / private time (goal >= 0.9).
// Not a test: run by hand from a Release build: bench_Privacy [rounds].

#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Content/ContentReader.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t fileSize = 256ll * 1048576;
constexpr std::int64_t piece = 1048576;
// As many readers as the content reader runs ahead with.
constexpr int readers = ContentReader::maxAheadWorkers;

double seconds(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void makeFile(const std::filesystem::path& p, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::int64_t done = 0; done < fileSize;) {
        for (auto& w : buf) w = gen();
        const auto n = std::min<std::int64_t>(fileSize - done, static_cast<std::int64_t>(buf.size() * 8));
        out.write(reinterpret_cast<const char*>(buf.data()), n);
        done += n;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads the whole item through the remote in 1 MiB pieces; a fresh link when `freshLink`.
double readAll(LockedRemote& remote, const std::string& id) {
    const auto start = Steady::now();
    const ContentURL link = remote.contentURL(id, {});
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> total{0};
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < readers; ++i) {
            workers.emplace_back([&] {
                for (;;) {
                    const std::int64_t at = next.fetch_add(piece);
                    if (at >= fileSize) return;
                    total += static_cast<std::int64_t>(
                        remote.fetch(link.url, {at, std::min(at + piece, fileSize)}, {}).size());
                }
            });
        }
    }
    if (total != fileSize) throw std::runtime_error("short read");
    return seconds(start, Steady::now());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_Privacy [ROUNDS]   (default 3)\nPrivate files against plain ones through the local "
            "service.\n",
            stdout);
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    testing::DevServiceProcess service;
    const std::string token = service.signIn();
    const auto folder =
        std::filesystem::temp_directory_path() / ("tandry-privacy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ZarvoAPI::Options options;
    options.uploadsDirectory = folder / "Uploads";
    auto api = std::make_shared<ZarvoAPI>(
        *Url::parse(service.apiBaseUrl()), http::Session::make(),
        [token] { return std::optional<std::string>(token); }, options);
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    // Both remotes hold the keys; only one seals what it writes. Plain and sealed items live side by side.
    LockedRemote plain(api, keys, false, folder / "PlainLocks");
    LockedRemote sealed(api, keys, true, folder / "SealedLocks");
    const auto file = folder / "big.bin";
    makeFile(file, 42);

    std::vector<double> upPlain, upSealed, coldPlain, coldSealed, warmPlain, warmSealed;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Steady::now();
        const auto p =
            plain.uploadNewFile(file, fmt::format("plain-{}.bin", r), "root", fmt::format("p{}", r),
                                std::chrono::system_clock::now(), false, nullptr, {});
        auto t1 = Steady::now();
        const auto s =
            sealed.uploadNewFile(file, fmt::format("sealed-{}.bin", r), "root", fmt::format("s{}", r),
                                 std::chrono::system_clock::now(), false, nullptr, {});
        auto t2 = Steady::now();
        upPlain.push_back(seconds(t0, t1));
        upSealed.push_back(seconds(t1, t2));
        coldPlain.push_back(readAll(plain, p.id));
        coldSealed.push_back(readAll(sealed, s.id));
        warmPlain.push_back(readAll(plain, p.id));
        warmSealed.push_back(readAll(sealed, s.id));
        {
            // Where the time goes: the sealed bytes fetched without opening them.
            const ContentURL link = api->contentURL(s.id, {});
            const auto a = Steady::now();
            std::atomic<std::int64_t> next{0};
            {
                std::vector<std::jthread> workers;
                for (int i = 0; i < readers; ++i)
                    workers.emplace_back([&] {
                        for (;;) {
                            const std::int64_t k = next.fetch_add(1);
                            if (k * piece >= fileSize) return;
                            api->fetch(link.url, {k * (piece + 16), (k + 1) * (piece + 16)}, {});
                        }
                    });
            }
            fmt::print("sealed bytes alone {:.2f} s\n", seconds(a, Steady::now()));
        }
        fmt::print(
            "round {}: upload {:.2f}/{:.2f} s, cold {:.2f}/{:.2f} s, warm {:.2f}/{:.2f} s (plain/private)\n",
            r, upPlain.back(), upSealed.back(), coldPlain.back(), coldSealed.back(), warmPlain.back(),
            warmSealed.back());
    }
    auto line = [](const char* what, const std::vector<double>& p, const std::vector<double>& s) {
        const double ratio = median(p) / median(s);
        fmt::print("{:<28} plain {:6.2f} s  private {:6.2f} s  ratio {:.2f}  {}\n", what, median(p),
                   median(s), ratio, ratio >= 0.9 ? "(goal met)" : "(below the 0.9 goal)");
    };
    fmt::print("256 MiB, median of {} rounds\n", rounds);
    line("read cold", coldPlain, coldSealed);
    line("read warm", warmPlain, warmSealed);
    line("upload", upPlain, upSealed);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
