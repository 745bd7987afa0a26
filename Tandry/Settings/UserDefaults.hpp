#pragma once
// The app's user defaults: one JSON object in a file (under $XDG_CONFIG_HOME/Tandry), written
// whole and atomically on every change. A value of another type than asked, or a file that
// cannot be read, counts as absent. Main thread only.

#include "Platform/Json/Json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

class UserDefaults {
  public:
    explicit UserDefaults(std::filesystem::path file);
    // $XDG_CONFIG_HOME/Tandry/settings.json.
    static std::filesystem::path standardFile();

    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    void set(const std::string& key, json::Json value);
    void remove(const std::string& key);
    const std::filesystem::path& file() const { return file_; }

  private:
    json::Json read() const;
    void write(const json::Json& doc);

    std::filesystem::path file_;
};

}  // namespace zarvo
