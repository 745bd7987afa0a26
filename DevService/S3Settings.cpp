/*
 * Turns the JSON storage settings into checked structs and throws std::invalid_argument at the
 * first value it refuses. loadStorageSettings reads and parses the file, parseStorageSettings
 * picks the kind, and parseS3Settings checks the S3 members one after another. The secret key is
 * fetched during parsing, so a missing file or variable fails there and not at the first request.
 * S3Settings::host relies on the endpoint checks made here.
 */
#include "DevService/S3Settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarvo::devservice {

namespace {

// A missing member and a JSON null are treated alike: an error when required, otherwise an empty
// string. A value of another type throws even when the member is optional.
std::string text(const nlohmann::json& o, const char* name, bool required) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) {
        if (required) throw std::invalid_argument(fmt::format("the S3 settings need \"{}\"", name));
        return {};
    }
    if (!it->is_string())
        throw std::invalid_argument(fmt::format("the S3 setting \"{}\" must be text", name));
    return it->get<std::string>();
}

// Expects the host with its port already cut off and an IPv6 address still in brackets, as
// parseS3Settings passes it.
bool loopback(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::string trimmedLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Needs an endpoint that contains "://", which parseS3Settings has checked; the text after it is
// the authority.
std::string S3Settings::host() const {
    auto rest = endpoint.substr(endpoint.find("://") + 3);
    bool https = endpoint.rfind("https://", 0) == 0;
    auto colon = rest.rfind(':');
    // In "[::1]" the last colon belongs to the address, and the "]" after it shows that no port
    // follows. In "[::1]:7480" no "]" follows the last colon, so the port is 7480.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        auto port = rest.substr(colon + 1);
        if ((https && port == "443") || (!https && port == "80")) return rest.substr(0, colon);
    }
    return rest;
}

S3Settings parseS3Settings(const nlohmann::json& o) {
    if (!o.is_object()) throw std::invalid_argument("the S3 settings must be a JSON object");
    S3Settings s;
    s.endpoint = text(o, "endpoint", true);
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    bool https = s.endpoint.rfind("https://", 0) == 0;
    if (!https && s.endpoint.rfind("http://", 0) != 0) {
        throw std::invalid_argument(
            "the S3 \"endpoint\" must start with https:// (or http:// on this computer)");
    }
    auto authority = s.endpoint.substr(s.endpoint.find("://") + 3);
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) {
        throw std::invalid_argument("the S3 \"endpoint\" is a scheme, a host and a port only (no path)");
    }
    // Cuts the port off: "[::1]:7480" gives "[::1]" and "localhost:7480" gives "localhost". With
    // no closing bracket, npos + 1 wraps to 0 and the host is empty, which does not count as
    // loopback.
    std::string hostOnly = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                               : authority.substr(0, authority.find(':'));
    if (!https && !loopback(hostOnly)) {
        throw std::invalid_argument("the S3 \"endpoint\" must use https:// unless it is on this computer");
    }
    // An empty or missing region leaves the struct's default in place.
    if (auto region = text(o, "region", false); !region.empty()) s.region = region;
    s.bucket = text(o, "bucket", true);
    if (s.bucket.size() < 3 || s.bucket.size() > 63 ||
        s.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
        throw std::invalid_argument(
            "the S3 \"bucket\" must be 3 to 63 lower-case letters, digits, dots or hyphens");
    }
    s.prefix = text(o, "prefix", false);
    if (!s.prefix.empty() && (s.prefix.front() == '/' || s.prefix.back() != '/' ||
                              s.prefix.find_first_of("?#\\") != std::string::npos)) {
        throw std::invalid_argument("the S3 \"prefix\" must end in \"/\" and not start with it");
    }
    s.accessKey = text(o, "accessKey", true);
    // Tests for presence alone, so even a null "secretKey" is refused.
    if (o.contains("secretKey")) {
        throw std::invalid_argument(
            "the S3 secret key does not go into the settings: name a file (\"secretKeyFile\") or an "
            "environment variable (\"secretKeyEnv\") that holds it");
    }
    auto file = text(o, "secretKeyFile", false);
    auto env = text(o, "secretKeyEnv", false);
    // The two sides are equal when both names are given or both are missing; exactly one must be
    // set.
    if (file.empty() == env.empty()) {
        throw std::invalid_argument("the S3 settings need one of \"secretKeyFile\" and \"secretKeyEnv\"");
    }
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) throw std::invalid_argument(fmt::format("cannot read the S3 secret key file {}", file));
        std::string line;
        // Just the first line counts. An empty file leaves the line empty, which the check after
        // both branches reports.
        std::getline(in, line);
        s.secretKey = trimmedLine(line);
    } else {
        const char* value = std::getenv(env.c_str());
        if (value == nullptr)
            throw std::invalid_argument(fmt::format("the environment variable {} is not set", env));
        s.secretKey = trimmedLine(value);
    }
    if (s.secretKey.empty()) throw std::invalid_argument("the S3 secret key is empty");
    if (auto it = o.find("urlLifetimeSeconds"); it != o.end()) {
        // 3600.0 is refused because it is a float, and null is refused too, unlike in the text
        // members. An unsigned value too large for int64_t turns negative in the conversion and
        // fails the lower bound.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 604800) {
            throw std::invalid_argument(
                "the S3 \"urlLifetimeSeconds\" must be a whole number from 1 to 604800");
        }
        s.urlLifetimeSeconds = it->get<std::int64_t>();
    }
    return s;
}

StorageChoice parseStorageSettings(const nlohmann::json& o) {
    if (!o.is_object()) throw std::invalid_argument("the storage settings must be a JSON object");
    StorageChoice settings;
    if (auto it = o.find("kind"); it != o.end()) {
        if (!it->is_string())
            throw std::invalid_argument("the storage \"kind\" must be \"folder\" or \"s3\"");
        settings.kind = it->get<std::string>();
    }
    // The "s3" object is read for this kind alone; with "folder" it is ignored, even if its
    // contents would not pass.
    if (settings.kind == "s3") {
        auto it = o.find("s3");
        if (it == o.end()) throw std::invalid_argument("the storage kind \"s3\" needs an \"s3\" object");
        settings.s3 = parseS3Settings(*it);
    } else if (settings.kind != "folder") {
        throw std::invalid_argument("the storage \"kind\" must be \"folder\" or \"s3\"");
    }
    return settings;
}

StorageChoice loadStorageSettings(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument(fmt::format("cannot read the storage settings {}", path));
    std::stringstream text;
    text << in.rdbuf();
    // The false argument turns parse exceptions off, so bad JSON comes back as a discarded value.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) throw std::invalid_argument(fmt::format("{} is not JSON", path));
    try {
        return parseStorageSettings(json);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(fmt::format("{}: {}", path, e.what()));
    }
}

}  // namespace zarvo::devservice
