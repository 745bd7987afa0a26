/*
 * Runs a service process for a test and connects a client whose requests are counted by method and
 * path. Construction follows a fixed order: the service, the folder, the token, then the client,
 * which needs the service's address and the folder. Clients call back into the fixture for the
 * token and the counts, so it must outlive those it hands out. One lock guards the counts.
 */
#pragma once
// A client signed in to a fresh local service, with a temporary folder for files and state.

#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace zarvo::testing {

class ServiceFixture {
  public:
    explicit ServiceFixture(std::vector<std::string> serviceArgs = {"--part-size", "65536"},
                            bool faults = true)
        : service(makeOptions(std::move(serviceArgs), faults)) {
        // The process id separates test processes, the counter separates fixtures within one.
        folder = std::filesystem::temp_directory_path() /
                 ("tandry-api-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder);
        token = service.signIn();
        api = makeClient();
    }
    ~ServiceFixture() {
        // With an error code the removal reports failure instead of throwing, which in a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // The three settings below replace the caller's values; other options pass through unchanged.
    std::unique_ptr<ZarvoAPI> makeClient(ZarvoAPI::Options options = {}) {
        options.uploadsDirectory = folder / "Uploads";
        options.retryPauseUnit = 0.01;
        options.onRequest = [this](const std::string& method, const std::string& path) {
            std::lock_guard g(lock);
            requests[method + " " + path] += 1;
        };
        return std::make_unique<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [this] { return std::optional<std::string>(token); }, options);
    }

    // A file of `size` pseudo-random bytes.
    std::filesystem::path file(const std::string& name, std::size_t size, unsigned seed = 1) {
        // The same seed and size give the same bytes, so a test can make equal files, or differing
        // ones by changing the seed.
        std::string bytes(size, '\0');
        std::mt19937 gen(seed);
        for (auto& c : bytes) c = static_cast<char>(gen());
        auto path = folder / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int count(const std::string& request) {
        std::lock_guard g(lock);
        // A request not seen yet is entered with 0. The key is the method, one space and the path.
        return requests[request];
    }
    void resetCounts() {
        std::lock_guard g(lock);
        requests.clear();
    }

    // The stored bytes of an item, read back through a content link.
    std::string stored(const std::string& id) {
        auto link = api->contentURL(id, {});
        return api->fetch(link.url, {0, link.item.size}, {});
    }

    // Declared first, so it is built before the constructor body runs and destroyed after `api`.
    DevServiceProcess service;
    std::filesystem::path folder;
    std::string token;
    std::unique_ptr<ZarvoAPI> api;
    std::mutex lock;
    std::map<std::string, int> requests;

  private:
    static DevServiceOptions makeOptions(std::vector<std::string> args, bool faults) {
        DevServiceOptions o;
        o.testFaults = faults;
        o.extraArgs = std::move(args);
        return o;
    }
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
};

}  // namespace zarvo::testing
