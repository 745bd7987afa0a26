/*
 * Keeps named secrets in one of two places: a keyring reached through a backing store, or a map in
 * memory guarded by a mutex. The keyring store turns a name into a set of attributes and uses the
 * same set to save, read and remove, so changing how that set is built would cut the program off
 * from items saved before. Keyring errors on read and save reach the caller as Failure with the
 * keyring's number, while a failed removal is swallowed.
 */
#include "ZarvoCore/Privacy/SecretStore.hpp"

#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

namespace zarvo {

namespace {

// The reverse-domain identifier of the programs; the keyring schema carries it too.
constexpr const char* appIdentifier = "app.tandry";

}  // namespace

KeychainSecretStore::Failure::Failure(const std::string& operation, int code)
    : std::runtime_error("Tandry couldn\u2019t " + operation + " your private key on this computer (error " +
                         std::to_string(code) + ")."),
      code_(code) {}

KeychainSecretStore::KeychainSecretStore(std::optional<std::string> accessGroup, bool synchronizable)
    : KeychainSecretStore(std::move(accessGroup), synchronizable,
                          std::make_shared<keychain::SecretServiceStore>(keysService())) {}

KeychainSecretStore::KeychainSecretStore(std::optional<std::string> accessGroup, bool synchronizable,
                                         std::shared_ptr<keychain::SecretStore> backing)
    : accessGroup_(std::move(accessGroup)),
      synchronizable_(synchronizable),
      service_(keysService()),
      backing_(std::move(backing)) {}

// Created on the first call and shared from then on; it differs from icloud() only in the
// synchronizable flag.
KeychainSecretStore& KeychainSecretStore::local() {
    static KeychainSecretStore store(ZarvoConfig::keychainAccessGroup(), false);
    return store;
}

KeychainSecretStore& KeychainSecretStore::icloud() {
    static KeychainSecretStore store(ZarvoConfig::keychainAccessGroup(), true);
    return store;
}

std::string KeychainSecretStore::keysService() {
    return std::string(appIdentifier) + ".zarvo.keys";
}

keychain::Attributes KeychainSecretStore::attributes(const std::string& name) const {
    // The synchronised flag is always part of the match, so each store sees only its own items.
    keychain::Attributes a{
        {"service", service_}, {"account", name}, {"synchronizable", synchronizable_ ? "1" : "0"}};
    // Without an access group the attribute is left out altogether, not set to an empty text.
    if (accessGroup_) a["accessGroup"] = *accessGroup_;
    return a;
}

std::optional<std::string> KeychainSecretStore::read(const std::string& name) {
    try {
        return backing_->read(attributes(name));
    } catch (const keychain::KeychainError& e) {
        // Only KeychainError is translated; other exceptions pass through unchanged.
        throw Failure("read", e.code());
    }
}

void KeychainSecretStore::write(const std::string& name, std::string_view bytes) {
    try {
        backing_->save(attributes(name), "Tandry private files key", bytes);
    } catch (const keychain::KeychainError& e) {
        throw Failure("save", e.code());
    }
}

void KeychainSecretStore::remove(const std::string& name) noexcept {
    try {
        backing_->remove(attributes(name));
    } catch (...) {
        // An item whose removal fails stays; the caller learns nothing.
    }
}

std::optional<std::string> MemorySecretStore::read(const std::string& name) {
    std::lock_guard g(lock_);
    // Looked up with find, since operator[] would add an empty item for a missing name and a later
    // read would then report it as present.
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(const std::string& name, std::string_view bytes) {
    std::lock_guard g(lock_);
    items_[name] = std::string(bytes);
}

void MemorySecretStore::remove(const std::string& name) noexcept {
    std::lock_guard g(lock_);
    // Erasing a name that isn't there does nothing, so removing twice is harmless.
    items_.erase(name);
}

}  // namespace zarvo
