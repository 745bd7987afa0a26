#pragma once
// Where the S3 store is and how the service signs in to it. The secret key is read from a file or from an
// environment variable that the settings name, never from the settings or the command line themselves.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zarvo::devservice {

struct S3Settings {
    std::string endpoint;  // "https://host[:port]" (plain http to loopback only), no path
    std::string region = "us-east-1";
    std::string bucket;
    std::string prefix;  // put before every object name, e.g. "tandry/"
    std::string accessKey;
    std::string secretKey;
    // The longest a presigned URL lives; S3 allows at most 7 days.
    std::int64_t urlLifetimeSeconds = 3600;

    // "host[:port]" as clients send it in Host (a default port left out).
    std::string host() const;
};

// Reads the "s3" object of the storage settings:
//   {"endpoint": "http://127.0.0.1:7480", "region": "default", "bucket": "tandry", "prefix": "",
//    "accessKey": "...", "secretKeyFile": "/path" | "secretKeyEnv": "NAME", "urlLifetimeSeconds": 3600}
// Throws std::invalid_argument with a text that names the member at fault.
S3Settings parseS3Settings(const nlohmann::json& object);

// The storage settings (the "storage" section): {"kind": "folder"} or {"kind": "s3", "s3": {...}}.
struct StorageChoice {
    std::string kind = "folder";
    S3Settings s3;
};
StorageChoice parseStorageSettings(const nlohmann::json& object);
// The same from a JSON file; throws std::invalid_argument naming the file.
StorageChoice loadStorageSettings(const std::string& path);

}  // namespace zarvo::devservice
