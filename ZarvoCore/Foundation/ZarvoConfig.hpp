#pragma once
// Where the core learns its deployment settings. Each value comes from the environment, else
// from the configuration file, else a built-in default; nothing is cached or written, every
// access reads afresh. Configuration files (JSON objects, read in this order, a key found in an
// earlier file wins): "$XDG_CONFIG_HOME/Zarvo/config.json" (default "~/.config"), then
// "/etc/zarvo/config.json". Keys: "ZarvoAPIBaseURL", "ZarvoWebURL", "ZarvoAppGroup",
// "ZarvoKeychainGroup", "ZarvoMountPoint". Environment: "ZARVO_API", "ZARVO_WEB",
// "ZARVO_MOUNT_POINT". An unreadable or malformed file reads as absent; nothing here throws.
// Base URLs must be https, or plain http to a loopback host; any other value is ignored.
// A server the user chose in the app (the container's "server-address", written by the app
// alone) comes before all of these, for the service's address and its web pages alike: the
// sources above then only make the default the app offers to go back to.

#include "Platform/Url/Url.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct ZarvoConfig {
    // Plain HTTP to the development service on this machine.
    static constexpr const char* developmentAPIBaseURL = "http://127.0.0.1:8787";
    static constexpr const char* publicWebURL = "https://tandry.app";
    static constexpr const char* defaultMountPoint = "/Volumes/Tandry";

    // The chosen server, else the default.
    static Url apiBaseURL();
    // The chosen server (its pages are its own), else the default.
    static Url webURL();
    // The address used while no server is chosen: environment, configuration files, built-in.
    static Url defaultAPIBaseURL();
    // The server chosen in the app, when the container's file holds a usable address.
    static std::optional<Url> chosenServer();
    static std::optional<Url> chosenServer(const std::filesystem::path& file);
    // An address a server may be chosen by: https, or http to a loopback host; a host, no user,
    // query or fragment; a trailing "/" is dropped. None otherwise.
    static std::optional<Url> usableServer(std::string_view text);
    // webURL with the "/"-separated components of `path` appended ("app/settings"); a trailing
    // "/" is kept. A path with "." or ".." components gives webURL itself.
    static Url webPage(std::string_view path);
    static std::optional<std::string> appGroup();
    static std::optional<std::string> keychainAccessGroup();
    // Where the volume is mounted: "ZARVO_MOUNT_POINT", else "ZarvoMountPoint", else
    // "/Volumes/Tandry". Only absolute paths are taken.
    static std::filesystem::path mountPoint();

    // Where the values come from; the accessors above use the process's own.
    struct Sources {
        std::function<std::optional<std::string>(const char*)> environment;
        std::vector<std::filesystem::path> files;  // earlier files win

        static Sources process();
    };

    static Url apiBaseURL(const Sources& sources);
    static Url webURL(const Sources& sources);
    static std::optional<std::string> appGroup(const Sources& sources);
    static std::optional<std::string> keychainAccessGroup(const Sources& sources);
    static std::filesystem::path mountPoint(const Sources& sources);

    // The configuration files, in lookup order.
    static std::vector<std::filesystem::path> configurationFiles();
};

}  // namespace zarvo
