/*
 * Keeps the session token in memory in front of the keyring. token() and refused() go to the
 * keyring through readOnce(), which lets one thread read while others wait for its outcome; save()
 * and clear() change the keyring first and memory second. lock_ guards the token in hand and the
 * counters, and is not held during keyring calls.
 */
#include "ZarvoCore/API/TokenStore.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <fmt/format.h>

namespace zarvo {

TokenStore::TokenStore(std::shared_ptr<keychain::SecretStore> store, std::optional<std::string> accessGroup)
    : store_(std::move(store)), accessGroup_(std::move(accessGroup)) {}

TokenStore& TokenStore::shared() {
    static TokenStore instance(std::make_shared<keychain::SecretServiceStore>(schemaName),
                               ZarvoConfig::keychainAccessGroup());
    return instance;
}

ZarvoAPIOptions TokenStore::clientOptions() {
    ZarvoAPIOptions options;
    options.tokenRefused = [](const std::string& refused) { return shared().refused(refused); };
    return options;
}

// Reading, saving and removing all use these attributes, so they address the same item; changing
// one would leave tokens already stored unfound.
keychain::Attributes TokenStore::attributes() const {
    keychain::Attributes a{{"service", service_}, {"account", account_}};
    if (accessGroup_) a["accessGroup"] = *accessGroup_;
    return a;
}

std::optional<std::string> TokenStore::readOnce(std::unique_lock<std::mutex>& held) const {
    if (reading_) {
        const auto seen = reads_;
        // Waiting on the count, not on reading_, lets a spurious wake-up go back to sleep and
        // still notices a finished read if another has begun since.
        readDone_.wait(held, [&] { return reads_ != seen; });
        if (lastReadFailed_) throw TokenUnreadable();
        return inHand_;
    }
    reading_ = true;
    const auto changes = changes_;
    held.unlock();
    std::optional<std::string> value;
    bool failed = false;
    try {
        value = store_->read(attributes());
        if (value && !text::isValidUtf8(*value)) value.reset();
    } catch (const std::exception& e) {
        failed = true;
        log::logger("App").error("Reading the sign-in from the keyring failed: {}", e.what());
    }
    held.lock();
    reading_ = false;
    lastReadFailed_ = failed;
    ++reads_;
    // A save or clear during the read wins: if changes_ was 4 at the start and is 5 now, the value
    // read may be the old token and is dropped.
    if (!failed && changes == changes_) inHand_ = std::move(value);
    readDone_.notify_all();
    if (failed) throw TokenUnreadable();
    return inHand_;
}

std::optional<std::string> TokenStore::token() const {
    std::unique_lock held(lock_);
    if (inHand_) return inHand_;
    return readOnce(held);
}

bool TokenStore::refused(const std::string& refused) const {
    std::unique_lock held(lock_);
    // Another request already read again after the same refusal, or a save replaced it.
    if (inHand_ != refused) return inHand_.has_value();
    auto now = readOnce(held);
    // The same token read again means a retry would meet the same refusal.
    return now && *now != refused;
}

void TokenStore::save(std::string_view token) const {
    try {
        store_->save(attributes(), "Tandry sign-in", token);
    } catch (const keychain::KeychainError& e) {
        log::logger("App").error("Saving the sign-in to the keyring failed: {}", e.what());
        throw TokenStoreError(
            e.code(),
            fmt::format("Tandry couldn\u2019t save your sign-in on this computer (error {}).", e.code()));
    }
    std::lock_guard held(lock_);
    inHand_ = std::string(token);
    ++changes_;
}

void TokenStore::clear() const {
    try {
        store_->remove(attributes());
    } catch (const keychain::KeychainError& e) {
        log::logger("App").error("Removing the sign-in from the keyring failed: {}", e.what());
    }
    std::lock_guard held(lock_);
    inHand_.reset();
    ++changes_;
}

}  // namespace zarvo
