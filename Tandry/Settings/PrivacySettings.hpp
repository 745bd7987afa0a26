#pragma once
// The Encryption tab's texts and rules over the account and the drive's conversion progress.

#include "ZarvoCore/API/Account.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"

#include <optional>
#include <string>

namespace zarvo {

struct PrivacySettings {
    // The Status row: a line, with the green check or a second, smaller line under it.
    struct Status {
        Status(std::string text, bool check = false, std::optional<std::string> detail = std::nullopt)
            : text(std::move(text)), check(check), detail(std::move(detail)) {}
        std::string text;
        bool check = false;
        std::optional<std::string> detail;
        bool operator==(const Status&) const = default;
    };

    static constexpr const char* switchTitle = "End-to-end encryption";
    static constexpr const char* statusTitle = "Status";
    static constexpr const char* footer =
        "Only your devices hold the key. Tandry stores your files encrypted and can\u2019t open them. Tandry "
        "can still see file sizes and dates.";
    static constexpr const char* recoveryHeader = "Recovery Key";
    static constexpr const char* recoveryTitle = "Recovery key";
    static constexpr const char* savedText = "Saved";
    static constexpr const char* notSavedText = "Not saved";
    static constexpr const char* lostTitle = "Lost it?";
    static constexpr const char* newKeyButton = "Make a New Key\u2026";
    static constexpr const char* recoveryFooter = "Making a new key stops the old one from working.";
    static constexpr const char* confirmOffTitle = "Turn off end-to-end encryption?";
    static constexpr const char* confirmOffMessage =
        "Tandry removes the encryption in the background. Tandry will be able to see your file names again.";
    static constexpr const char* confirmOffButton = "Turn Off";
    static constexpr const char* confirmNewKeyTitle = "Make a new recovery key?";
    static constexpr const char* confirmNewKeyMessage = "Your old recovery key stops working.";
    static constexpr const char* confirmNewKeyButton = "Make a New Key";

    static bool isOn(const std::optional<Account>& account) {
        return account && account->privateFiles == PrivateFiles::on;
    }
    static Status statusText(const std::optional<Account>& account,
                             const std::optional<PrivacyProgress>& progress);
};

}  // namespace zarvo
