#pragma once
// A client signed in to a fresh local service, for the tests that run an engine against it.

#include "DevServiceProcess.hpp"

#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo::testing {

// A client of the test service that keeps its upload state under `uploads` and retries at once.
inline std::shared_ptr<ZarvoAPI> serviceClient(const DevServiceProcess& service,
                                               const std::filesystem::path& uploads,
                                               std::function<std::optional<std::string>()> token) {
    ZarvoAPI::Options options;
    options.uploadsDirectory = uploads;
    options.retryPauseUnit = 0.01;
    return std::make_shared<ZarvoAPI>(*Url::parse(service.apiBaseUrl()), http::Session::make(),
                                      std::move(token), options);
}

// The service, a scratch folder, the account's token and a client with it; the test makes its
// drive, which goes before the folder.
class ServiceClientFixture : public ::testing::Test {
  protected:
    // `scratch` names the test's folder under the temporary directory.
    ServiceClientFixture(const std::string& scratch, DevServiceOptions options)
        : service(std::move(options)) {
        std::string pattern = (std::filesystem::temp_directory_path() / (scratch + "-XXXXXX")).string();
        folder = ::mkdtemp(pattern.data());
        token = service.signIn();
        // Reads the token at each call, so a test that changes it is heard.
        api =
            serviceClient(service, folder / "Uploads", [this] { return std::optional<std::string>(token); });
    }
    ~ServiceClientFixture() override {
        stopDrive();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // A subclass whose members the drive uses calls this in its own destructor, before they go.
    void stopDrive() {
        if (drive) drive->stop();
        drive.reset();
    }

    DevServiceProcess service;
    std::filesystem::path folder;
    std::string token;
    std::shared_ptr<ZarvoAPI> api;
    std::shared_ptr<ZarvoDrive> drive;
};

}  // namespace zarvo::testing
