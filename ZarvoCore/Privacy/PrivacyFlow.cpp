/*
 * Works out which privacy screen comes next by trying to load the master key and reading the
 * failure together with the account's setting. `start` either sets up first keys or drafts a
 * replacement recovery key, and `confirmSaved` compares what was typed with what was shown, sends
 * a matching draft and then switches the setting on. The account record and the draft are shared
 * state under one mutex, which is released before each call to the key manager or server.
 */
#include "ZarvoCore/Privacy/PrivacyFlow.hpp"

#include "ZarvoCore/Foundation/ZK/ZK.hpp"

namespace zarvo {

using Problem = KeyManager::Problem;

PrivacyFlow::PrivacyFlow(Account account, std::shared_ptr<KeyManager> keys,
                         std::shared_ptr<PrivacySwitch> server, std::function<bool()> recoverySaved,
                         std::function<void()> markRecoverySaved, std::function<bool()> lockedItemsLeft)
    : account_(std::move(account)),
      keys_(std::move(keys)),
      server_(std::move(server)),
      recoverySaved_(std::move(recoverySaved)),
      markRecoverySaved_(std::move(markRecoverySaved)),
      lockedItemsLeft_(std::move(lockedItemsLeft)) {}

Account PrivacyFlow::account() const {
    std::lock_guard g(lock_);
    return account_;
}

PrivacyStep PrivacyFlow::step(std::stop_token stop) {
    const auto setting = account().privateFiles;
    try {
        keys_->loadMasterKey(stop);
        return PrivacyStep::none();
    } catch (const Problem& p) {
        if (p.which() == Problem::Case::noKeys) return PrivacyStep::none();
        if (p.which() == Problem::Case::notOnThisMac) {
            if (setting == PrivateFiles::on) return PrivacyStep::unlock();
            // With the setting off, missing keys matter only while locked items remain to be read.
            if (setting == PrivateFiles::off)
                return lockedItemsLeft_() ? PrivacyStep::unlock() : PrivacyStep::none();
            return PrivacyStep::none();
        }
        // Other key failures are hidden while the setting is off; otherwise the caller gets them.
        if (setting == PrivateFiles::off) return PrivacyStep::none();
        throw;
    } catch (...) {
        if (setting == PrivateFiles::off) return PrivacyStep::none();
        throw;
    }
}

PrivacyStep PrivacyFlow::start(std::stop_token stop) {
    try {
        std::string text = keys_->setUp(stop);
        std::lock_guard g(lock_);
        // First-time keys need no replacement, so an older draft must not be sent by
        // `confirmSaved`.
        draft_.reset();
        return PrivacyStep::saveKey(std::move(text));
    } catch (const Problem& p) {
        if (p.which() != Problem::Case::keysExist) throw;
    }
    // The account has keys: a new recovery key, sent only once the user has it.
    try {
        keys_->loadMasterKey(stop);
    } catch (const Problem& p) {
        if (p.which() == Problem::Case::notOnThisMac) return PrivacyStep::unlock();
        throw;
    }
    auto draft = keys_->draftRecoveryKey();
    std::string text = draft.text;
    std::lock_guard g(lock_);
    draft_ = std::move(draft);
    return PrivacyStep::saveKey(std::move(text));
}

Account PrivacyFlow::confirmSaved(std::string_view typed, std::string_view shown, std::stop_token stop) {
    auto typedKey = ZK::recoveryFromText(typed);
    auto shownKey = ZK::recoveryFromText(shown);
    // Parsed keys are compared, not the texts; text that doesn't parse is refused as well.
    if (!typedKey || !shownKey || *typedKey != *shownKey) throw NotTheKey();
    std::optional<KeyManager::RecoveryDraft> draft;
    {
        std::lock_guard g(lock_);
        // Copied, not moved: if `replaceRecovery` throws, the draft is still there for another
        // try.
        if (draft_ && draft_->recoveryKey == *shownKey) draft = draft_;
    }
    if (draft) {
        keys_->replaceRecovery(*draft, stop);
        std::lock_guard g(lock_);
        // `start` may have stored a newer draft while the lock was free; that one stays.
        if (draft_ && draft_->recoveryKey == draft->recoveryKey) draft_.reset();
    }
    // Comes after the key replacement, so a failed replacement leaves the setting untouched.
    Account answered = server_->setPrivateFiles(PrivateFiles::on, stop);
    {
        std::lock_guard g(lock_);
        account_ = answered;
    }
    markRecoverySaved_();
    return answered;
}

void PrivacyFlow::unlock(std::string_view typed, std::stop_token stop) {
    keys_->recover(typed, stop);
    markRecoverySaved_();
}

}  // namespace zarvo
