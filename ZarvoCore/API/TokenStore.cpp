#include "ZarvoCore/API/TokenStore.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <fmt/format.h>

namespace zarvo {

TokenStore::TokenStore(std::shared_ptr<keychain::SecretStore> store, std::optional<std::string> accessGroup)
    : store_(std::move(store)), accessGroup_(std::move(accessGroup)) {}

TokenStore& TokenStore::shared() {
    static TokenStore instance(std::make_shared<keychain::SecretServiceStore>("app.tandry.zarvo.Session"),
                               ZarvoConfig::keychainAccessGroup());
    return instance;
}

keychain::Attributes TokenStore::attributes() const {
    keychain::Attributes a{{"service", service_}, {"account", account_}};
    if (accessGroup_) a["accessGroup"] = *accessGroup_;
    return a;
}

std::optional<std::string> TokenStore::token() const {
    try {
        auto value = store_->read(attributes());
        if (!value || !text::isValidUtf8(*value)) return std::nullopt;
        return value;
    } catch (const keychain::KeychainError& e) {
        log::logger("App").error("Reading the sign-in from the keyring failed: {}", e.what());
        return std::nullopt;
    }
}

void TokenStore::save(std::string_view token) const {
    try {
        store_->save(attributes(), "Tandry sign-in", token);
    } catch (const keychain::KeychainError& e) {
        log::logger("App").error("Saving the sign-in to the keyring failed: {}", e.what());
        throw TokenStoreError(e.code(), fmt::format("Tandry couldn\u2019t save your sign-in on this Mac (error {}).",
                                                    e.code()));
    }
}

void TokenStore::clear() const {
    try {
        store_->remove(attributes());
    } catch (const keychain::KeychainError& e) {
        log::logger("App").error("Removing the sign-in from the keyring failed: {}", e.what());
    }
}

}  // namespace zarvo
