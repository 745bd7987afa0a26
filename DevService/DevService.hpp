#pragma once
// The local service: the HTTP API, signed storage URLs and the sign-in pages on
// one port, with its state in a data folder (SQLite in WAL mode plus blob files).

#include "DevService/S3Settings.hpp"
#include "DevService/Settings.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::devservice {

struct ServiceOptions {
    std::string listenAddress = "127.0.0.1";
    int port = 8787;
    std::filesystem::path dataDir;
    bool testFaults = false;
    // Pieces of a multipart upload; contents up to this size go up in one PUT.
    std::int64_t partSize = 8 << 20;
    std::int64_t maxFileSize = std::int64_t(50) << 30;
    // Reservations not committed within this time are dropped with their bytes.
    std::int64_t uploadTtlSeconds = 24 * 3600;
    std::int64_t linkLifetimeSeconds = 3600;
    std::int64_t trashDays = 30;
    int threads = 64;
    // Contents in an S3 bucket instead of the data folder.
    std::optional<S3Settings> s3;
    DatabaseSettings database;
    StorageSettings storage;
    // What links handed out start with, when clients reach the service at another address than it
    // listens on (a proxy in front ending TLS); empty: the listening address.
    std::string publicUrl;
    // The secret that signs storage links, the same for every instance; empty: the data folder's.
    std::string signingKey;
};

// $XDG_DATA_HOME/tandry-dev-service, else ~/.local/share/tandry-dev-service.
std::filesystem::path defaultDataDir();

class DevService {
  public:
    explicit DevService(ServiceOptions options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds the listening socket; gives the port (useful with port 0).
    int bind();
    // The address that clients use, e.g. "http://127.0.0.1:8787".
    std::string url() const;
    // Serves until stop() is called.
    void run();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct AccountSetup {
    std::string email;
    std::string password;
    std::optional<std::int64_t> quotaBytes;
};

// Creates the account in the service's records, or sets its password (and quota).
// Gives the account id. Throws std::invalid_argument for a bad e-mail or password.
std::string addAccount(const ServiceOptions& options, const AccountSetup& setup);

// Takes the settings' values over the defaults.
void applySettings(const Settings& settings, ServiceOptions& options);

// What --check reports: each part the service needs, and whether it works.
struct CheckResult {
    bool ok = true;
    std::vector<std::string> lines;
};
// Opens the records (bringing their schema up to date), writes and removes a row, and runs the
// storage's own check.
CheckResult checkService(const ServiceOptions& options);

}  // namespace zarvo::devservice
