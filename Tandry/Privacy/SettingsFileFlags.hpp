#pragma once
// Yes/no values of the app's user defaults: one JSON object in
// $XDG_CONFIG_HOME/Tandry/settings.json, written whole and atomically; a value that is missing or
// no Bool reads as absent. Safe to call from any thread of this process.

#include "Tandry/Privacy/PrivacyModel.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo {

class SettingsFileFlags final : public PrivacyModel::SavedKeys {
  public:
    // The app's settings file when `file` is empty.
    explicit SettingsFileFlags(std::filesystem::path file = {});

    std::optional<bool> flag(const std::string& key);
    // Keeps every other value of the file; false when it could not be written.
    bool setFlag(const std::string& key, bool value);

    std::optional<std::string> text(const std::string& key);
    bool setText(const std::string& key, const std::string& value);

    // The saved-key default of an account: "recoverySaved." followed by its id.
    bool recoverySaved(const std::string& accountID) override;
    void setRecoverySaved(const std::string& accountID, bool saved) override;

  private:
    bool write(const std::string& key, const nlohmann::json& value);

    std::filesystem::path file_;
    std::mutex lock_;
};

}  // namespace zarvo
