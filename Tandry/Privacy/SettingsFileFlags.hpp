#pragma once
// Yes/no and text values of the app's user defaults (`UserDefaults`), as the privacy model keeps
// its saved-key flags there; a value that is missing or of another type reads as absent. Safe to
// call from any thread of this process.

#include "Tandry/Privacy/PrivacyModel.hpp"
#include "Tandry/UserDefaults/UserDefaults.hpp"

#include <filesystem>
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
    UserDefaults defaults_;
};

}  // namespace zarvo
