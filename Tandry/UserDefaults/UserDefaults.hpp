#pragma once
// The app's user defaults: one JSON object in a file (under $XDG_CONFIG_HOME/Tandry), the one
// reader and writer of it for every part of the app. A value of another type than asked, or a
// file that cannot be read, reads as absent. A change rewrites the file whole and atomically,
// keeping every other key; a file that is there but cannot be read back (not JSON, too big,
// nested too deep, not an object) is never overwritten: the change is refused and logged, since
// the user's other settings live in it. Safe to call from any thread.
//
// A change is read back at once by every reader of the file in this process; its write (synced)
// goes to the settings writer (`SettingsWriter::shared()`), so the main thread never waits on the
// disk. Writes land in the order the changes were made, the last value of a key winning; one that
// fails is logged. Quitting drains the writer.

#include "Platform/Json/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

class UserDefaults {
  public:
    // A larger file is not read: it reads as absent and is not overwritten.
    static constexpr std::size_t maxBytes = 1 << 20;

    // The app's own file when `file` is empty.
    explicit UserDefaults(std::filesystem::path file = {});
    // $XDG_CONFIG_HOME/Tandry/settings.json.
    static std::filesystem::path standardFile();
    const std::filesystem::path& file() const { return file_; }

    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    // A JSON integer that fits; a fraction or a number out of range reads as absent.
    std::optional<std::int64_t> integerValue(const std::string& key) const;

    // False when the change is refused (the file can't be read back, the value is not valid
    // text); else it reads back at once and is written on the settings writer.
    bool set(const std::string& key, json::Json value);
    // Removes a key the same way (a key that was never there counts as removed).
    bool remove(const std::string& key);
    // As set and remove, but wait for the write: false also when it failed. Not for the main
    // thread, nor for a job of the settings writer.
    bool setAndWait(const std::string& key, json::Json value);
    bool removeAndWait(const std::string& key);

  private:
    // The file's object with the changes not yet written: empty when there is no file, none when
    // it can't be read.
    std::optional<json::Json> read() const;
    // Queues the change; with `wait`, waits for its write and tells how it went.
    bool change(const std::string& key, const std::optional<json::Json>& value, bool wait);

    std::filesystem::path file_;
};

}  // namespace zarvo
