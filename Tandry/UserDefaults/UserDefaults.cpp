#include "Tandry/UserDefaults/UserDefaults.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

#include <mutex>

namespace zarvo {
namespace {

log::Logger& settingsLog() {
    return log::logger("App");
}

// Every change is a read, a change and a rewrite of the whole file: two of them at once (the
// settings window and the privacy model, say) would each drop the other's key. The file is
// small and local.
std::mutex& changeLock() {
    static std::mutex lock;
    return lock;
}

bool onlySpace(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) file_ = standardFile();
}

std::filesystem::path UserDefaults::standardFile() {
    return files::userConfigFolder() / "Tandry" / "settings.json";
}

std::optional<json::Json> UserDefaults::read() const {
    std::optional<std::string> text;
    try {
        text = files::readFileIfPresent(file_, maxBytes);
    } catch (const std::exception&) {
        return std::nullopt;  // too big, a folder, not readable
    }
    // No file, or an empty one, holds nothing that a write could lose.
    if (!text || onlySpace(*text)) return json::Json::object();
    try {
        auto doc = json::parse(*text);
        if (doc.is_object()) return doc;
    } catch (const json::JsonError&) {
    }
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    const auto doc = read();
    if (!doc) return std::nullopt;
    auto it = doc->find(key);
    if (it != doc->end() && it->is_boolean()) return it->get<bool>();
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    const auto doc = read();
    if (!doc) return std::nullopt;
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerValue(const std::string& key) const {
    const auto doc = read();
    if (!doc) return std::nullopt;
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
    try {
        return json::asInt64(*it, key);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool UserDefaults::set(const std::string& key, json::Json value) {
    return change(key, std::move(value));
}

bool UserDefaults::remove(const std::string& key) {
    return change(key, std::nullopt);
}

bool UserDefaults::change(const std::string& key, const std::optional<json::Json>& value) {
    std::lock_guard g(changeLock());
    auto doc = read();
    if (!doc) {
        settingsLog().error(
            "settings: the settings file can't be read; it is left as it is and the change "
            "is not saved");
        return false;
    }
    if (value) {
        (*doc)[key] = *value;
    } else if (doc->erase(key) == 0) {
        return true;
    }
    std::string text;
    try {
        text = json::write(*doc);
    } catch (const json::JsonError&) {
        settingsLog().error("settings: a setting that is not valid text is not saved");
        return false;
    }
    (void)files::tryCreateDirectories(file_.parent_path(), files::privateFolderMode);
    if (!files::tryWriteAtomically(file_, text, files::privateFileMode)) {
        settingsLog().error("settings: the settings file could not be written");
        return false;
    }
    return true;
}

}  // namespace zarvo
