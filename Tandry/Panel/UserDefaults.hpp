#pragma once
// The app's user defaults: one JSON object in a file, written whole and atomically. An unreadable
// value reads as absent; a file that cannot be read back is never overwritten, since other
// settings live in it too.

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

struct UserDefaults {
    static std::filesystem::path appFile();  // $XDG_CONFIG_HOME/Tandry/settings.json

    static std::optional<std::string> string(const std::filesystem::path& file, const std::string& key);
    static bool setString(const std::filesystem::path& file, const std::string& key,
                          const std::string& value);
};

}  // namespace zarvo
