#pragma once
// A fresh local service with one signed-in client, a temporary folder, and key managers of
// "computers" that each have their own keyring stores.

#include "DevServiceProcess.hpp"
#include "ForwardingRemote.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zarvo::testing {

// A computer's two keyring stores.
struct Computer {
    std::shared_ptr<MemorySecretStore> local = std::make_shared<MemorySecretStore>();
    std::shared_ptr<MemorySecretStore> synced = std::make_shared<MemorySecretStore>();
};

class PrivacyFixture : public ::testing::Test {
  protected:
    PrivacyFixture()
        : service(DevServiceOptions{
              .testFaults = true, .quotaBytes = {}, .extraArgs = {"--part-size", "65536"}}) {
        static std::atomic<int> counter{0};
        folder = std::filesystem::temp_directory_path() /
                 ("tandry-privacy-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder);
        token = service.signIn();
        api = makeClient();
        accountID = api->account({}).id;
    }
    ~PrivacyFixture() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::shared_ptr<ZarvoAPI> makeClient(const std::string& baseUrl = {}) {
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder / "Uploads";
        options.retryPauseUnit = 0.01;
        options.onRequest = [this](const std::string& method, const std::string& path) {
            std::lock_guard g(lock);
            requests[method + " " + path] += 1;
            if (onRequest) onRequest(method, path);
        };
        return std::make_shared<ZarvoAPI>(
            *Url::parse(baseUrl.empty() ? service.apiBaseUrl() : baseUrl), http::Session::make(),
            [this] { return std::optional<std::string>(token); }, options);
    }

    std::shared_ptr<KeyManager> keysOf(const Computer& c, std::shared_ptr<KeysRemote> remote = nullptr) {
        return std::make_shared<KeyManager>(accountID, remote ? remote : api, c.local, c.synced);
    }

    int count(const std::string& request) {
        std::lock_guard g(lock);
        return requests[request];
    }

    // A file of pseudo-random bytes.
    std::filesystem::path file(const std::string& name, std::size_t size, unsigned seed = 1) {
        std::string bytes(size, '\0');
        std::mt19937 gen(seed);
        for (auto& c : bytes) c = static_cast<char>(gen());
        auto path = folder / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // What a sender on the web does for a request's drop box: contents sealed with a fresh file
    // key, the key and name sealed with a fresh key pair for `dropPublic`. The service's answer.
    // `rawName`: the name's bytes are sealed as they are, as another sender might (not NFC, not
    // even UTF-8).
    HttpAnswer dropSealed(const std::string& requestToken, const std::string& name,
                          const std::string& contents, const ZK::Bytes& dropPublic, bool rawName = false) {
        const ZK::Bytes fk = ZK::random(32);
        const ZK::Bytes nonce = ZK::random(8);
        const ZK::Bytes sealed = ZK::lockPiece(fk, nonce, 0, true, crypto::view(contents));
        const auto sender = crypto::P256PrivateKey::generate();
        auto seal = ZK::sealForDrop(dropPublic, fk, name, sender);
        if (rawName) {
            const ZK::Bytes key = ZK::derive(sender.sharedSecret(dropPublic), ZK::labels::deriveDrop);
            seal.name = ZK::seal(key, crypto::view(name), ZK::labels::sealDropName);
        }
        return service.request("POST", "/r/" + requestToken + "/files", "",
                               nlohmann::json{{"name", seal.name},
                                              {"content", base64Standard(sealed)},
                                              {"sealed", true},
                                              {"fileKey", seal.fileKey},
                                              {"fileNonce", ZK::b64(nonce)},
                                              {"sealPublic", seal.sealPublic},
                                              {"plainSize", contents.size()}});
    }

    // Runs this test program again with only `test` and `environment` added to ours; its wait
    // status.
    static int runSelf(const std::string& test, std::vector<std::string> environment) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=" + test;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                                   nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
        int status = 0;
        return waitpid(pid, &status, 0) == pid ? status : -1;
    }

    // Runs the independent reader of the sealed formats over what the service stored for these
    // items ({"id", "name", "contents": a file of the expected bytes}), with the computer's key.
    void expectStoredOpens(const Computer& computer, const nlohmann::json& items) {
        const nlohmann::json c = {
            {"dataDir", service.dataDir().string()},
            {"masterKey", ZK::b64(crypto::view(*computer.local->read("mk." + accountID)))},
            {"items", items}};
        const auto casePath = folder / "case.json";
        std::ofstream(casePath) << c.dump();
        const std::string command = "python3 " + std::string(ZARVO_STORED_CHECK) + " " + casePath.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    DevServiceProcess service;
    std::filesystem::path folder;
    std::string token;
    std::shared_ptr<ZarvoAPI> api;
    std::string accountID;
    std::mutex lock;
    std::map<std::string, int> requests;
    std::function<void(const std::string&, const std::string&)> onRequest;
};

}  // namespace zarvo::testing
