#pragma once
// The Encryption tab's texts and rules over the account and the drive's conversion progress, and
// its controls over the app's private-files model: the switch, the new-key button and their
// confirmations. Main thread only.

#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <functional>
#include <memory>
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

    // `openMain` opens the main window and brings the app forward; it shows a step the
    // private-files model still waits on (unlocking this computer, saving a new key).
    PrivacySettings(std::shared_ptr<AppModel> model, std::function<void()> openMain);
    PrivacySettings(const PrivacySettings&) = delete;
    PrivacySettings& operator=(const PrivacySettings&) = delete;

    Observed<bool> confirmOff{false};
    Observed<bool> confirmNewKey{false};

    bool switchOn() const { return isOn(model_->account.get()); }
    // Without an account, without a private-files model or while it works: disabled.
    bool switchEnabled() const;
    bool newKeyEnabled() const;
    bool recoverySaved() const;
    std::optional<std::string> error() const;

    // The user flipped the switch. Off only asks first (the switch stays on until the account
    // says otherwise); on turns private files back on, then shows any step that waits.
    void flip(bool on);
    void askNewKey();
    void turnOff();     // the confirmation's "Turn Off"
    void makeNewKey();  // the confirmation's "Make a New Key"
    void dismiss();     // a confirmation closed without its action
    void showPendingStep();

  private:
    std::shared_ptr<PrivacyModel> privacy() const { return model_->privacy(); }

    std::shared_ptr<AppModel> model_;
    std::function<void()> openMain_;
    // Work the private-files model finishes after this tab is gone must not reach it.
    std::shared_ptr<PrivacySettings*> self_ = std::make_shared<PrivacySettings*>(this);
};

}  // namespace zarvo
