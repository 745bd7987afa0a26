#pragma once
// The app's user defaults: one JSON object in a file, written whole and atomically. An unreadable
// value reads as absent; a file that cannot be read back is never overwritten, since other
// settings live in it too.

#include "Platform/Clock/Date.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

struct UserDefaults {
    static std::filesystem::path appFile();  // $XDG_CONFIG_HOME/Tandry/settings.json

    // Dates are milliseconds since 1970.
    static std::optional<Date> date(const std::filesystem::path& file, const std::string& key);
    // Rounds up to the next millisecond, so that the date read back is never before `value`.
    static bool setDate(const std::filesystem::path& file, const std::string& key, Date value);
    static std::optional<std::string> string(const std::filesystem::path& file, const std::string& key);
    static bool setString(const std::filesystem::path& file, const std::string& key,
                          const std::string& value);
};

}  // namespace zarvo
