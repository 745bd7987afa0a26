/*
 * Resolves each setting by trying its sources in order and passing over values that fail
 * validation, so a bad entry falls through to the next source instead of stopping the lookup. The
 * overloads that take Sources do the work and can be run against any environment function and file
 * list; those without it supply the process's own. For the API and web addresses, the
 * argument-free forms first look for a server address stored in the shared container, which
 * overrides the environment as well.
 */
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <cstdlib>

namespace zarvo {
namespace {

constexpr std::size_t maxConfigurationBytes = 1 << 20;

// A variable set to nothing gives an empty string, not nullopt; the callers' own checks then
// reject it. The copy is needed because later changes to the environment may invalidate getenv's
// pointer.
std::optional<std::string> processEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The value of `key` in the first file whose object has it as a string.
std::optional<std::string> configString(const ZarvoConfig::Sources& sources, std::string_view key,
                                        const std::function<bool(const std::string&)>& accept) {
    for (const auto& file : sources.files) {
        auto text = files::tryReadFile(file, maxConfigurationBytes);
        if (!text) continue;
        try {
            const json::Json doc = json::parse(*text);
            if (!doc.is_object()) continue;
            auto it = doc.find(key);
            if (it == doc.end() || !it->is_string()) continue;
            std::string value = it->get<std::string>();
            // A rejected value does not end the search: with an unusable address in the first file
            // and a good one in the second, the second is returned.
            if (accept(value)) return value;
        } catch (const json::JsonError&) {
            continue;  // a malformed file reads as absent
        }
    }
    return std::nullopt;
}

std::optional<Url> usableBaseURL(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto url = Url::parse(text);
    if (!url || !url->isSecureOrLoopback()) return std::nullopt;
    return url;
}

Url baseURL(const ZarvoConfig::Sources& sources, const char* variable, std::string_view key,
            const char* fallback) {
    if (sources.environment) {
        if (auto value = sources.environment(variable)) {
            if (auto url = usableBaseURL(*value)) return *url;
        }
    }
    if (auto value =
            configString(sources, key, [](const std::string& v) { return usableBaseURL(v).has_value(); })) {
        // The predicate has already parsed this same text successfully, so the optional holds a
        // value.
        return *usableBaseURL(*value);
    }
    // Dereferenced unchecked: a fallback must be a literal that Url::parse accepts.
    return *Url::parse(fallback);
}

// Works on the text alone, without resolving symbolic links: "/mnt/a/../b/" normalises to
// "/mnt/b/", whose empty filename marks the trailing slash, and ends as "/mnt/b".
std::filesystem::path normalPath(const std::string& p) {
    std::filesystem::path n = std::filesystem::path(p).lexically_normal();
    if (n.filename().empty() && n.has_parent_path() && n != "/") n = n.parent_path();
    return n;
}

// The root is refused after normalising, so "/a/.." fails as "/" does. A NUL is refused because
// system calls would end the path there.
bool usablePath(const std::string& p) {
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) return false;
    return std::filesystem::path(p).lexically_normal() != "/";
}

}  // namespace

ZarvoConfig::Sources ZarvoConfig::Sources::process() {
    return Sources{processEnvironment, configurationFiles()};
}

std::vector<std::filesystem::path> ZarvoConfig::configurationFiles() {
    return {files::userConfigFolder() / "Zarvo" / "config.json", "/etc/zarvo/config.json"};
}

Url ZarvoConfig::apiBaseURL(const Sources& sources) {
    return baseURL(sources, "ZARVO_API", "ZarvoAPIBaseURL", developmentAPIBaseURL);
}

Url ZarvoConfig::webURL(const Sources& sources) {
    return baseURL(sources, "ZARVO_WEB", "ZarvoWebURL", publicWebURL);
}

// Any string is accepted, even an empty one, so an empty entry in the user's file hides the value
// in the system file.
std::optional<std::string> ZarvoConfig::appGroup(const Sources& sources) {
    return configString(sources, "ZarvoAppGroup", [](const std::string&) { return true; });
}

std::optional<std::string> ZarvoConfig::keychainAccessGroup(const Sources& sources) {
    return configString(sources, "ZarvoKeychainGroup", [](const std::string&) { return true; });
}

std::filesystem::path ZarvoConfig::mountPoint(const Sources& sources) {
    if (sources.environment) {
        if (auto value = sources.environment("ZARVO_MOUNT_POINT"); value && usablePath(*value)) {
            return normalPath(*value);
        }
    }
    if (auto value = configString(sources, "ZarvoMountPoint", usablePath)) {
        return normalPath(*value);
    }
    return defaultMountPoint;
}

// The size limit is in bytes and is checked before parsing. The loop drops all trailing slashes: a
// path "/base//" becomes "/base", and "/" becomes empty.
std::optional<Url> ZarvoConfig::usableServer(std::string_view text) {
    if (text.empty() || text.size() > 2048) return std::nullopt;
    auto url = Url::parse(text);
    if (!url || !url->isSecureOrLoopback() || url->host.empty() || url->query || url->fragment)
        return std::nullopt;
    while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
    return url;
}

// Only newlines and spaces at the end are trimmed, so a file an editor closed with a newline still
// works; a blank file ends up empty and counts as no choice.
std::optional<Url> ZarvoConfig::chosenServer(const std::filesystem::path& file) {
    auto text = files::tryReadFile(file, 4096);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return usableServer(*text);
}

std::optional<Url> ZarvoConfig::chosenServer() {
    return chosenServer(SharedContainer::serverAddressFile());
}

Url ZarvoConfig::defaultAPIBaseURL() {
    return apiBaseURL(Sources::process());
}

Url ZarvoConfig::apiBaseURL() {
    if (auto chosen = chosenServer()) return *chosen;
    return defaultAPIBaseURL();
}

Url ZarvoConfig::webURL() {
    if (auto chosen = chosenServer()) return *chosen;
    return webURL(Sources::process());
}

Url ZarvoConfig::webPage(std::string_view path) {
    // Read once, so the fallback below returns this same address even if the stored choice changes
    // meanwhile.
    const Url base = webURL();
    try {
        return base.appendingPath(path);
    } catch (const UrlError&) {
        return base;
    }
}

std::optional<std::string> ZarvoConfig::appGroup() {
    return appGroup(Sources::process());
}

std::optional<std::string> ZarvoConfig::keychainAccessGroup() {
    return keychainAccessGroup(Sources::process());
}

std::filesystem::path ZarvoConfig::mountPoint() {
    return mountPoint(Sources::process());
}

}  // namespace zarvo
