#pragma once
// The operator's settings file: one JSON object with a section per concern. Every value has a
// default, so an empty object (or no file) runs the service as a developer's local one: SQLite
// and a blob folder in the data folder, on loopback. Secrets never sit in the file or on the
// command line: the file names another file, or an environment variable, that holds them.
//
//   {
//     "listen":     {"address": "127.0.0.1", "port": 8787},
//     "public_url": "https://drive.example.com",
//     "data":       "/var/lib/tandry-dev-service",
//     "database":   {"engine": "postgres", "conninfo": "host=db port=5432 dbname=tandry user=tandry",
//                    "password_file": "/etc/tandry/db-password", "connections": 16},
//     "storage":    {"folder": "/srv/tandry/storage"},
//     "limits":     {"threads": 64, "part_size": 8388608, "max_file_size": 53687091200,
//                    "upload_ttl_seconds": 86400, "link_lifetime_seconds": 3600, "trash_days": 30},
//     "tls":        {"behind_proxy": true},
//     "signing_key_file": "/etc/tandry/signing.key"
//   }

#include "DevService/S3Settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::devservice {

struct DatabaseSettings {
    enum class Engine { sqlite, postgres };
    Engine engine = Engine::sqlite;
    // SQLite: the database file; empty means service.db in the data folder.
    std::filesystem::path file;
    // PostgreSQL: a libpq connection string without the password.
    std::string conninfo;
    // The password, read from the file or the environment variable named in the settings.
    std::string password;
    // Connections kept by one process.
    int connections = 16;
};

struct StorageSettings {
    // The blob folder; empty means storage/ in the data folder.
    std::filesystem::path folder;
    // Contents in an S3 bucket instead ("kind": "s3").
    std::optional<S3Settings> s3;
};

struct TlsSettings {
    // TLS is ended by a proxy in front of the service, which then listens on plain HTTP.
    bool behindProxy = false;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
};

struct LimitSettings {
    int threads = 64;
    // Pieces of a multipart upload; contents up to this size go up in one PUT.
    std::int64_t partSize = 8 << 20;
    std::int64_t maxFileSize = std::int64_t(50) << 30;
    // Reservations not committed within this time are dropped with their bytes.
    std::int64_t uploadTtlSeconds = 24 * 3600;
    std::int64_t linkLifetimeSeconds = 3600;
    std::int64_t trashDays = 30;
};

struct Settings {
    std::optional<std::string> listenAddress;
    std::optional<int> port;
    // The address clients reach the service at (links it hands out start with it); empty: the
    // listening address.
    std::string publicUrl;
    std::filesystem::path dataDir;
    DatabaseSettings database;
    StorageSettings storage;
    LimitSettings limits;
    TlsSettings tls;
    // The secret that signs storage links, shared by every instance; empty: signing.key in the
    // data folder (made on first start).
    std::string signingKey;
};

class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the settings text. Relative paths are taken from `base` (the file's folder); `getenv`
// reads the environment. Throws SettingsError naming the field at fault: unknown sections or
// fields, wrong types, values out of range, a secret file that can't be read.
Settings parseSettings(std::string_view text, const std::filesystem::path& base);
// Reads and parses the file.
Settings readSettings(const std::filesystem::path& file);

}  // namespace zarvo::devservice
