// Reads one 256 MiB file from the local service through the content reader, cold (nothing
// cached) and warm (all from the chunk cache), beside curl fetching the same object from the
// same service and a plain read of the same bytes from a local file, in the same run.
// Prints medians of repeated runs and the ratios (goals: cold >= 0.8 of curl, warm >= 0.8 of
// the local file).

#include "Platform/Http/Http.hpp"
#include "Platform/Process/Process.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/Content/ContentReader.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t fileSize = 256 * MiB;
constexpr std::int64_t readSize = MiB;  // the volume's largest read
constexpr int rounds = 5;

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mbps(double secs) {
    return double(fileSize) / MiB / secs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_content\n"
            "Reads a 256 MiB file from a local service it starts, cold and warm, beside curl and a local "
            "read.\n",
            stdout);
        return 0;
    }
    const fs::path work = fs::temp_directory_path() / ("zarvo-content-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    testing::DevServiceProcess service;
    const std::string token = service.signIn();
    ZarvoAPI api(*Url::parse(service.apiBaseUrl()), http::Session::make(),
                 [token] { return std::optional<std::string>(token); });

    // The file: random bytes, so nothing along the way can shortcut it.
    {
        std::vector<std::uint64_t> block(MiB / 8);
        std::mt19937_64 rng(42);
        int fd = ::open((work / "source.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::int64_t done = 0; done < fileSize; done += MiB) {
            for (auto& w : block) w = rng();
            if (::write(fd, block.data(), MiB) != MiB) return 1;
        }
        ::close(fd);
    }
    ::sync();
    std::printf("uploading %lld MiB to the local service...\n", static_cast<long long>(fileSize / MiB));
    const RemoteItem item = api.uploadNewFile(work / "source.bin", "bench.bin", RemoteItem::rootID, "bench-1",
                                              std::chrono::system_clock::now(), nullptr, {});
    const ContentReader::FileRef file{item.id, item.contentVersion, item.size};

    std::vector<double> cold, firstWarm, warm, curl, local;
    std::vector<char> buffer(readSize);  // the volume reads into one buffer per request
    std::int64_t checksum = 0;
    for (int round = 0; round < rounds; ++round) {
        // Local file, from the page cache like the warm cache read.
        local.push_back(seconds([&] {
            int fd = ::open((work / "source.bin").c_str(), O_RDONLY);
            for (std::int64_t offset = 0; offset < fileSize; offset += readSize) {
                checksum += ::pread(fd, buffer.data(), readSize, offset);
            }
            ::close(fd);
        }));

        // curl of the same object from the same service.
        const std::string url = api.contentURL(item.id, {}).url.toString();
        curl.push_back(seconds([&] {
            auto result = process::run("/usr/bin/curl", {"-s", "-f", "-o", "/dev/null", url}, {});
            if (!result.succeeded()) std::fprintf(stderr, "curl failed\n");
        }));

        fs::remove_all(work / "Cache");
        ChunkStore store(work / "Cache", ChunkStore::defaultChunkSize, ChunkStore::Limits{});
        store.waitUntilIndexed();
        {
            ContentReader reader(api, store, [](const RemoteItem&) {});
            cold.push_back(seconds([&] {
                for (std::int64_t offset = 0; offset < fileSize; offset += readSize) {
                    checksum += static_cast<std::int64_t>(reader.read(file, offset, std::span<char>(buffer)));
                }
            }));
        }
        ::sync();  // the cold read's pieces reach the disk first, as the source file did
        // The first read back of fresh pieces also records their access time (one inode
        // update each); a later read of the same cache no longer does. Both are shown.
        for (auto* times : {&firstWarm, &warm}) {
            ContentReader reader(api, store, [](const RemoteItem&) {});
            times->push_back(seconds([&] {
                for (std::int64_t offset = 0; offset < fileSize; offset += readSize) {
                    checksum += static_cast<std::int64_t>(reader.read(file, offset, std::span<char>(buffer)));
                }
            }));
        }
    }
    const std::int64_t expected = std::int64_t(rounds) * 4 * fileSize;
    std::printf("bytes read check: %s\n", checksum == expected ? "ok" : "MISMATCH");
    std::printf("medians of %d runs over %lld MiB, %lld KiB reads:\n", rounds,
                static_cast<long long>(fileSize / MiB), static_cast<long long>(readSize / 1024));
    std::printf("  curl                %8.1f MiB/s\n", mbps(median(curl)));
    std::printf("  reader, cold        %8.1f MiB/s   ratio to curl       %.2f (goal >= 0.80)\n",
                mbps(median(cold)), median(curl) / median(cold));
    std::printf("  local file          %8.1f MiB/s\n", mbps(median(local)));
    std::printf("  reader, first reread of a fresh cache %8.1f MiB/s   ratio to local file %.2f\n",
                mbps(median(firstWarm)), median(local) / median(firstWarm));
    std::printf("  reader, warm cache  %8.1f MiB/s   ratio to local file %.2f (goal >= 0.80)\n",
                mbps(median(warm)), median(local) / median(warm));
    fs::remove_all(work);
    return 0;
}
