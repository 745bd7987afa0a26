// The service over an S3 store: a 256 MiB upload (reservation, 8 MiB pieces on presigned links,
// completion, commit) and a cold read of it (a content link, one GET) through the client, beside curl
// putting and getting the same bytes on the store directly (presigned links) in the same run. Prints the
// medians and the ratios (curl time / client time; the goal is 0.9 or more). Not a test: run by hand from
// a Release build, with ZARVO_TEST_S3_ENV naming a store's env file, or with the Ceph packages installed
// (a store is then started with scripts/ceph-s3 and stopped after).

#include "DevService/S3Signer.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/S3TestStore.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace zarvo;
namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

namespace {

// Gets an S3 store, starts the local service on it, then times four transfers a round between the
// clock readings t0 to t4: curl PUT, client upload, curl GET, client download. Each pair runs back
// to back, so both sides meet much the same machine load. Outcomes gather in one status, which
// becomes the exit code. Clean-up runs in order: the service and store objects go first, then a
// store started here is stopped, then the folder is removed.
double seconds(Clock_::time_point a, Clock_::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Takes a copy, so sorting leaves the caller's samples in round order. The vector must not be
// empty. With 3 samples it returns index 1; with 4 it returns index 2, the upper of the middle
// two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// args[0] must be a full path, because execv does not search PATH. Returns the program's exit
// code, 127 if it could not be executed, or -1 if a signal ended it.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers that the child inherited from the
        // parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixed seed gives the same bytes on every run. The buffer holds 131,072 words of 8 bytes, 1
// MiB, so 256 MiB takes 256 passes; the last write is trimmed to the size.
void makeFile(const fs::path& p, std::size_t size) {
    std::mt19937_64 gen(1);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::size_t done = 0; done < size;) {
        for (auto& w : buf) w = gen();
        const std::size_t n = std::min(size - done, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_ServiceS3 [ROUNDS] [PIECE_MIB]   (default 3 rounds, 8 MiB pieces)\n"
            "A 256 MiB upload and cold read through the service's S3 store beside curl on the store.\n",
            stdout);
        return 0;
    }
    // atoi gives 0 for text that is no number; the floor of 1 keeps median from getting an empty
    // vector.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // S3 refuses parts under 5 MiB, except the last one.
    const int pieceMiB = argc > 2 ? std::max(5, std::atoi(argv[2])) : 8;
    const auto folder = fs::temp_directory_path() / ("tandry-bench-s3-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // Stays empty when the caller named a store, and so also decides whether one is stopped at the
    // end.
    std::string started;
    if (std::getenv("ZARVO_TEST_S3_ENV") == nullptr) {
        started = (folder / "ceph").string();
        // Derived from the process id, between 20000 and 49999: pid 41234 gives 31234.
        const int port = 20000 + static_cast<int>(getpid() % 30000);
        if (run({"/usr/bin/env", "CEPH_S3_QUIET=1", std::string(ZARVO_SOURCE_DIR) + "/scripts/ceph-s3",
                 "start", started, std::to_string(port)}) != 0) {
            std::fputs("bench_ServiceS3: no S3 store (set ZARVO_TEST_S3_ENV or install the Ceph packages)\n",
                       stderr);
            return 1;
        }
        setenv("ZARVO_TEST_S3_ENV", (started + "/s3.env").c_str(), 1);
    }
    int status = 0;
    {
        testing::S3TestStore store;
        if (!store.available()) {
            std::fprintf(stderr, "bench_ServiceS3: %s\n", store.why().c_str());
            return 1;
        }
        const std::size_t size = 256u << 20;
        const auto file = folder / "big.bin";
        makeFile(file, size);
        auto args = store.serviceArgs();
        // Relies on the piece size being the last of the store's service arguments.
        args.back() =
            std::to_string(std::int64_t(pieceMiB) << 20);  // 8 MiB: the service's default piece size
        // The uploaded items stay on the service, 256 MiB a round, so the 64 GiB quota has room
        // for 256 rounds.
        testing::DevServiceProcess service(
            testing::DevServiceOptions{.quotaBytes = std::int64_t(64) << 30, .extraArgs = args});
        auto token = service.signIn();
        ZarvoAPI::Options o;
        o.uploadsDirectory = folder / "Uploads";
        ZarvoAPI api(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [token] { return std::optional<std::string>(token); }, o);
        const std::string curl = "/usr/bin/curl";
        const std::string path = "/" + store.bucket + "/" + store.prefix + "direct.bin";
        // A presigned link holds for one method only, so PUT and GET each get their own. The
        // request takes the host without its scheme: everything after "://".
        auto presigned = [&](const char* method) {
            devservice::S3Credentials credentials{store.accessKey, store.secretKey, store.region};
            devservice::S3Request request{
                method, store.endpoint.substr(store.endpoint.find("://") + 3), path, {}, {}};
            return store.endpoint + path + "?" +
                   devservice::s3PresignQuery(credentials, request, std::chrono::system_clock::now(), 3600);
        };
        std::vector<double> upMine, upCurl, readMine, readCurl;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock_::now();
            // -f turns an HTTP error into a failing exit code, and the empty "Expect:" header
            // stops curl waiting for a 100 Continue before it sends the body.
            status |=
                run({curl, "-sf", "-o", "/dev/null", "-H", "Expect:", "-T", file.string(), presigned("PUT")});
            auto t1 = Clock_::now();
            auto item = api.uploadNewFile(file, fmt::format("big-{}.bin", r), RemoteItem::rootID,
                                          fmt::format("bench-{}", r), Date{}, false, nullptr, {});
            auto t2 = Clock_::now();
            status |= run({curl, "-sf", "-o", "/dev/null", presigned("GET")});
            auto t3 = Clock_::now();
            auto [copy, got] = api.download(item.id, folder, nullptr, {});
            auto t4 = Clock_::now();
            // Checked and removed after t4, so neither counts as read time.
            if (fs::file_size(copy) != size) status = 1;
            fs::remove(copy);
            upCurl.push_back(seconds(t0, t1));
            upMine.push_back(seconds(t1, t2));
            readCurl.push_back(seconds(t2, t3));
            readMine.push_back(seconds(t3, t4));
        }
        fmt::print("{} MiB pieces\n", pieceMiB);
        // Curl's time is on top, so higher is better: curl 2.0 s against client 2.5 s gives 0.80,
        // short of the goal.
        fmt::print("256 MiB upload through S3: client {:.3f} s, curl {:.3f} s, ratio {:.2f} (goal >= 0.9)\n",
                   median(upMine), median(upCurl), median(upCurl) / median(upMine));
        fmt::print("256 MiB cold read from S3: client {:.3f} s, curl {:.3f} s, ratio {:.2f} (goal >= 0.9)\n",
                   median(readMine), median(readCurl), median(readCurl) / median(readMine));
        if (status != 0) std::fputs("bench_ServiceS3: a transfer failed\n", stderr);
    }
    if (!started.empty()) run({std::string(ZARVO_SOURCE_DIR) + "/scripts/ceph-s3", "stop", started});
    fs::remove_all(folder);
    return status;
}
