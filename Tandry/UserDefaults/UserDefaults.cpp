#include "Tandry/UserDefaults/UserDefaults.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

#include "Tandry/UserDefaults/SettingsWriter.hpp"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo {
namespace {

log::Logger& settingsLog() {
    return log::logger("App");
}

// A change made but not yet on the disk: what readers see meanwhile. Callers that wait are told
// when a write carried this value, or a later one of the key.
struct Change {
    std::optional<json::Json> value;  // none removes the key
    std::uint64_t number = 0;
    std::vector<std::shared_ptr<std::promise<bool>>> waiting;
};

// The changes not yet written, by file and key. The writer takes every change of a file in one
// write, so only the last value of a key is ever written.
struct Pending {
    std::mutex lock;
    std::map<std::filesystem::path, std::map<std::string, Change>> files;
    std::uint64_t lastNumber = 0;
};

Pending& pending() {
    static auto* changes = new Pending;  // outlives the writer's last job at exit
    return *changes;
}

bool onlySpace(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The file's object as it is on the disk: empty when there is no file, none when it can't be read.
std::optional<json::Json> readDisk(const std::filesystem::path& file) {
    std::optional<std::string> text;
    try {
        text = files::readFileIfPresent(file, UserDefaults::maxBytes);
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

void applyChanges(json::Json& doc, const std::map<std::string, Change>& changes) {
    for (const auto& [key, change] : changes) {
        if (change.value) {
            doc[key] = *change.value;
        } else {
            doc.erase(key);
        }
    }
}

// Writes every change of the file made so far, on the settings writer.
void writePending(const std::filesystem::path& file) {
    std::map<std::string, Change> taken;
    {
        std::lock_guard guard(pending().lock);
        auto found = pending().files.find(file);
        if (found == pending().files.end()) return;  // an earlier write took them
        taken = found->second;
    }
    bool written = false;
    auto doc = readDisk(file);
    if (!doc) {
        settingsLog().error(
            "settings: the settings file can't be read; it is left as it is and the change "
            "is not saved");
    } else {
        const json::Json before = *doc;
        applyChanges(*doc, taken);
        written = *doc == before;
        if (!written) {
            // Every value was checked to be text when it was set.
            const std::string text = json::write(*doc);
            (void)files::tryCreateDirectories(file.parent_path(), files::privateFolderMode);
            written = files::tryWriteAtomically(file, text, files::privateFileMode);
            if (!written) settingsLog().error("settings: the settings file could not be written");
        }
    }
    std::lock_guard guard(pending().lock);
    auto found = pending().files.find(file);
    if (found == pending().files.end()) return;
    auto& now = found->second;
    for (const auto& [key, change] : taken) {
        auto still = now.find(key);
        if (still == now.end() || still->second.number != change.number) continue;  // set again since
        for (const auto& waiter : still->second.waiting) waiter->set_value(written);
        now.erase(still);
    }
    if (now.empty()) pending().files.erase(found);
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) file_ = standardFile();
}

std::filesystem::path UserDefaults::standardFile() {
    return files::userConfigFolder() / "Tandry" / "settings.json";
}

std::optional<json::Json> UserDefaults::read() const {
    // The changes first: one written meanwhile is then on the disk read after.
    std::map<std::string, Change> changes;
    {
        std::lock_guard guard(pending().lock);
        if (auto found = pending().files.find(file_); found != pending().files.end()) {
            for (const auto& [key, change] : found->second) changes[key].value = change.value;
        }
    }
    auto doc = readDisk(file_);
    if (doc) applyChanges(*doc, changes);
    return doc;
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
    return change(key, std::move(value), false);
}

bool UserDefaults::remove(const std::string& key) {
    return change(key, std::nullopt, false);
}

bool UserDefaults::setAndWait(const std::string& key, json::Json value) {
    return change(key, std::move(value), true);
}

bool UserDefaults::removeAndWait(const std::string& key) {
    return change(key, std::nullopt, true);
}

bool UserDefaults::change(const std::string& key, const std::optional<json::Json>& value, bool wait) {
    if (value) {
        try {
            (void)json::write(*value);
        } catch (const json::JsonError&) {
            settingsLog().error("settings: a setting that is not valid text is not saved");
            return false;
        }
    }
    // A read of a small local file; the write is what waits on the disk.
    if (!readDisk(file_)) {
        settingsLog().error(
            "settings: the settings file can't be read; it is left as it is and the change "
            "is not saved");
        return false;
    }
    std::future<bool> written;
    {
        std::lock_guard guard(pending().lock);
        auto& change = pending().files[file_][key];
        change.value = value;
        change.number = ++pending().lastNumber;
        if (wait) {
            auto waiter = std::make_shared<std::promise<bool>>();
            written = waiter->get_future();
            change.waiting.push_back(std::move(waiter));
        }
    }
    SettingsWriter::shared().post([file = file_] { writePending(file); });
    return wait ? written.get() : true;
}

}  // namespace zarvo
