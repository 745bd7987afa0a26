#include "Tandry/Privacy/SettingsFileFlags.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

#include <nlohmann/json.hpp>

namespace zarvo {
namespace {

nlohmann::json readObject(const std::filesystem::path& file) {
    auto text = files::tryReadFile(file, 1 << 20);
    if (!text) return nlohmann::json::object();
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

SettingsFileFlags::SettingsFileFlags(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) file_ = files::userConfigFolder() / "Tandry" / "settings.json";
}

std::optional<bool> SettingsFileFlags::flag(const std::string& key) {
    std::lock_guard g(lock_);
    const auto doc = readObject(file_);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> SettingsFileFlags::text(const std::string& key) {
    std::lock_guard g(lock_);
    const auto doc = readObject(file_);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool SettingsFileFlags::setText(const std::string& key, const std::string& value) {
    return write(key, value);
}

bool SettingsFileFlags::setFlag(const std::string& key, bool value) {
    return write(key, value);
}

bool SettingsFileFlags::write(const std::string& key, const nlohmann::json& value) {
    std::lock_guard g(lock_);
    auto doc = readObject(file_);
    doc[key] = value;
    files::tryCreateDirectories(file_.parent_path(), 0700);
    if (files::tryWriteAtomically(file_, doc.dump(2) + "\n", 0600)) return true;
    log::logger("App").error("settings: couldn't write {}", log::priv(key));
    return false;
}

bool SettingsFileFlags::recoverySaved(const std::string& accountID) {
    return flag("recoverySaved." + accountID).value_or(false);
}

void SettingsFileFlags::setRecoverySaved(const std::string& accountID, bool saved) {
    setFlag("recoverySaved." + accountID, saved);
}

}  // namespace zarvo
