#pragma once
// An account on the real local service with private files on and this computer's keys set up in
// memory: the encrypting remote a drive of private files talks through. The test makes its drive.

#include "DevServiceProcess.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zarvo::testing {

class PrivateServiceFixture : public ::testing::Test {
  protected:
    // `scratch` names the test's folder under the temporary directory.
    explicit PrivateServiceFixture(const std::string& scratch, DevServiceOptions options = {})
        : service(std::move(options)) {
        std::string pattern = (std::filesystem::temp_directory_path() / (scratch + "-XXXXXX")).string();
        folder = ::mkdtemp(pattern.data());
        token = service.signIn();
        ZarvoAPI::Options o;
        o.uploadsDirectory = folder / "Uploads";
        o.retryPauseUnit = 0.01;
        api = std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [this] { return std::optional<std::string>(token); }, o);
        keys = std::make_shared<KeyManager>(api->account({}).id, api, std::make_shared<MemorySecretStore>(),
                                            std::make_shared<MemorySecretStore>());
        keys->setUp();
        api->setPrivateFiles(PrivateFiles::on, {});
        remote = DriveLock::remote(api, keys.get(), api->account({}), folder / "Locks", std::nullopt);
    }
    ~PrivateServiceFixture() override {
        if (drive) drive->stop();
        drive.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    DevServiceProcess service;
    std::filesystem::path folder;
    std::string token;
    std::shared_ptr<ZarvoAPI> api;
    std::shared_ptr<KeyManager> keys;
    std::shared_ptr<LockedRemote> remote;
    std::shared_ptr<ZarvoDrive> drive;
};

}  // namespace zarvo::testing
