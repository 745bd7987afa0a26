/*
 * Reads and writes settings as one JSON object, with no copy held in memory: a getter parses the
 * file anew, and a change reads the whole object, edits it and writes it back. Other keys survive
 * a change because they pass through that round trip.
 */
#include "Tandry/Settings/UserDefaults.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

namespace zarvo {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::standardFile() {
    return files::userConfigFolder() / "Tandry" / "settings.json";
}

json::Json UserDefaults::read() const {
    auto text = files::tryReadFile(file_, 1 << 20);
    if (!text) return json::Json::object();
    try {
        auto doc = json::parse(*text);
        if (doc.is_object()) return doc;
    } catch (const std::exception&) {
    }
    // Missing, malformed and non-object content all end up as an empty object, so callers can use
    // find and erase without checking the type.
    return json::Json::object();
}

void UserDefaults::write(const json::Json& doc) {
    files::tryCreateDirectories(file_.parent_path(), 0700);
    // Mode 0600 limits the file to its owner. A failure is logged and not reported to the caller.
    if (!files::tryWriteAtomically(file_, json::write(doc), 0600))
        log::logger("Settings").error("the settings file could not be written");
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    const auto doc = read();
    auto it = doc.find(key);
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    const auto doc = read();
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

void UserDefaults::set(const std::string& key, json::Json value) {
    auto doc = read();
    doc[key] = std::move(value);
    write(doc);
}

void UserDefaults::remove(const std::string& key) {
    auto doc = read();
    // Removing an absent key leaves the file alone.
    if (doc.erase(key) > 0) write(doc);
}

}  // namespace zarvo
