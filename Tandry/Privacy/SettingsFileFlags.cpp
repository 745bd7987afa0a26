/*
 * Keeps the privacy model's saved-key flags in the app's settings file, one key per account,
 * through the same flag calls that serve other settings.
 */
#include "Tandry/Privacy/SettingsFileFlags.hpp"

namespace zarvo {

SettingsFileFlags::SettingsFileFlags(std::filesystem::path file) : defaults_(std::move(file)) {}

std::optional<bool> SettingsFileFlags::flag(const std::string& key) {
    return defaults_.boolValue(key);
}

std::optional<std::string> SettingsFileFlags::text(const std::string& key) {
    return defaults_.stringValue(key);
}

bool SettingsFileFlags::setText(const std::string& key, const std::string& value) {
    return defaults_.set(key, value);
}

bool SettingsFileFlags::setFlag(const std::string& key, bool value) {
    return defaults_.set(key, value);
}

bool SettingsFileFlags::recoverySaved(const std::string& accountID) {
    // With no stored value the account counts as not confirmed, so a new account begins at false.
    return flag("recoverySaved." + accountID).value_or(false);
}

void SettingsFileFlags::setRecoverySaved(const std::string& accountID, bool saved) {
    setFlag("recoverySaved." + accountID, saved);
}

}  // namespace zarvo
