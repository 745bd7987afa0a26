#pragma once
// The decisions of turning private files on and of getting a computer without the keys back to
// work; the application draws the screens. One flow per account.
//
// When the account already has keys, `start` makes a new recovery key but the service keeps the
// old one until the user has typed the new one back (`confirmSaved`): a user who leaves in
// between still holds a working recovery key.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Records/Account.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zarvo {

struct PrivacyStep {
    enum class Kind { intro, saveKey, typeBack, none, unlock };
    Kind kind = Kind::none;
    bool newUser = false;  // intro only
    std::string text;      // saveKey and typeBack: the recovery text

    static PrivacyStep intro(bool newUser) { return {Kind::intro, newUser, {}}; }
    static PrivacyStep saveKey(std::string text) { return {Kind::saveKey, false, std::move(text)}; }
    static PrivacyStep typeBack(std::string text) { return {Kind::typeBack, false, std::move(text)}; }
    static PrivacyStep none() { return {}; }
    static PrivacyStep unlock() { return {Kind::unlock, false, {}}; }

    bool operator==(const PrivacyStep&) const = default;
};

class PrivacyFlow {
  public:
    // The typed recovery key is not the one shown.
    class NotTheKey : public std::exception {
      public:
        const char* what() const noexcept override { return "That isn\u2019t the recovery key shown."; }
    };

    PrivacyFlow(Account account, std::shared_ptr<KeyManager> keys, std::shared_ptr<PrivacySwitch> server,
                std::function<bool()> recoverySaved, std::function<void()> markRecoverySaved,
                std::function<bool()> lockedItemsLeft);

    PrivacyStep step(std::stop_token stop = {});
    PrivacyStep start(std::stop_token stop = {});
    Account confirmSaved(std::string_view typed, std::string_view shown, std::stop_token stop = {});
    void unlock(std::string_view typed, std::stop_token stop = {});

    Account account() const;
    const std::function<bool()>& recoverySaved() const { return recoverySaved_; }

  private:
    mutable std::mutex lock_;  // account_ and draft_ only; never held across a call out
    Account account_;
    std::optional<KeyManager::RecoveryDraft> draft_;
    std::shared_ptr<KeyManager> keys_;
    std::shared_ptr<PrivacySwitch> server_;
    std::function<bool()> recoverySaved_;
    std::function<void()> markRecoverySaved_;
    std::function<bool()> lockedItemsLeft_;
};

}  // namespace zarvo
