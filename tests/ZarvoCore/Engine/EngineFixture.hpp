#pragma once
// An engine over a fresh local service: its own folder, a container folder for the start-up
// trace, and a second client that changes the service the way another device would.

#include "ServiceClientFixture.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zarvo::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-engine-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls `done` until it holds or `limit` passes; for effects of background loops.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Points the shared container at a scratch folder for the whole test program.
class ContainerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ::setenv("ZARVO_CONTAINER", (folder_.path() / "container").c_str(), 1); }

  private:
    ScratchFolder folder_;
};

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : token(service.signIn()) {}

    std::shared_ptr<ZarvoAPI> client() {
        return serviceClient(service, folder.path() / "Uploads",
                             [t = token] { return std::optional<std::string>(t); });
    }

    ZarvoDrive::Configuration configuration() {
        ZarvoDrive::Configuration c(folder.path() / "Drive", "Test Machine", ChunkStore::Limits{});
        c.freeSpace = [] { return std::int64_t{1} << 40; };
        return c;
    }

    std::shared_ptr<ZarvoDrive> makeDrive(std::optional<ZarvoDrive::Configuration> c = std::nullopt) {
        return ZarvoDrive::create(client(), c ? *c : configuration());
    }

    // A file made on the service by another device.
    RemoteItem uploadElsewhere(const std::string& name, const std::string& bytes,
                               const std::string& parentId = RemoteItem::rootID) {
        const auto source = folder.path() / ("elsewhere-" + name);
        writeBytes(source, bytes);
        return other->uploadNewFile(source, name, parentId, "elsewhere-" + name,
                                    std::chrono::system_clock::now(), nullptr, {});
    }

    DevServiceProcess service;
    std::string token;
    ScratchFolder folder;
    std::shared_ptr<ZarvoAPI> other = client();
};

}  // namespace zarvo::testing
