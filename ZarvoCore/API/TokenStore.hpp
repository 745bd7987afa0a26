#pragma once
// The service's session token, kept as one item of the user's keyring. The application writes
// it after sign-in and deletes it at sign-out; every program reads it afresh for each request.

#include "Platform/Keychain/Keychain.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

// Saving the token failed; the text is the one the application shows.
class TokenStoreError : public std::runtime_error {
public:
    TokenStoreError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

class TokenStore {
public:
    // The application's identifier followed by ".session": one name for every program of a build.
    static constexpr const char* serviceName = "app.tandry.zarvo.session";
    static constexpr const char* accountName = "default";

    explicit TokenStore(std::shared_ptr<keychain::SecretStore> store,
                        std::optional<std::string> accessGroup = std::nullopt);

    // The one store the programs use: the user's keyring.
    static TokenStore& shared();

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // The stored token; none when there is none, when it is not UTF-8 text, or when the keyring
    // cannot be reached (callers take none as signed out). Never fails.
    std::optional<std::string> token() const;

    // Replaces the stored token. The old one stays until the new one is stored: a failed save
    // leaves the user signed in as before. Throws TokenStoreError.
    void save(std::string_view token) const;

    // Removes the stored token; never fails.
    void clear() const;

private:
    keychain::Attributes attributes() const;

    std::shared_ptr<keychain::SecretStore> store_;
    std::string service_ = serviceName;
    std::string account_ = accountName;
    std::optional<std::string> accessGroup_;
};

}  // namespace zarvo
