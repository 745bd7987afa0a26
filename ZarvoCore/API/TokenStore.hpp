#pragma once
// The service's session token, kept as one item of the user's keyring. The application writes
// it after sign-in and deletes it at sign-out. Each program keeps the token it last read and
// hands that out; it reads the keyring again only when it holds none, or after the service
// refused the one in hand (a sign-in elsewhere may have replaced it). A keyring that can't be
// read is never taken for a sign-out: the token in hand stays in use.

#include "Platform/Keychain/Keychain.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

struct ZarvoAPIOptions;

// Saving the token failed; the text is the one the application shows.
class TokenStoreError : public std::runtime_error {
  public:
    TokenStoreError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The keyring could not be read and no token is in hand: the user may well be signed in.
class TokenUnreadable : public std::runtime_error {
  public:
    static constexpr const char* text =
        "Tandry can\u2019t reach the keyring that holds your sign-in. It will try again.";
    TokenUnreadable() : std::runtime_error(text) {}
};

class TokenStore {
  public:
    // The application's identifier followed by ".session": one name for every program of a build.
    static constexpr const char* serviceName = "app.tandry.zarvo.session";
    // The keyring schema of the item (its "xdg:schema" attribute).
    static constexpr const char* schemaName = "app.tandry.zarvo.Session";
    static constexpr const char* accountName = "default";

    explicit TokenStore(std::shared_ptr<keychain::SecretStore> store,
                        std::optional<std::string> accessGroup = std::nullopt);

    // The one store the programs use: the user's keyring.
    static TokenStore& shared();
    // A service client's options that report refusals to the shared store (its token provider
    // is `shared().token()`).
    static ZarvoAPIOptions clientOptions();

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // The token in hand; the keyring is read only while none is in hand. None when the keyring
    // holds none or holds bytes that are not UTF-8 text (callers take none as signed out).
    // Throws TokenUnreadable when the keyring can't be read and no token is in hand.
    std::optional<std::string> token() const;

    // The service refused `refused`: reads the keyring again, unless the token in hand already
    // changed. True when another token is now in hand (worth one more try). Throws
    // TokenUnreadable when the keyring can't be read; the token in hand stays.
    bool refused(const std::string& refused) const;

    // Replaces the stored token. The old one stays until the new one is stored: a failed save
    // leaves the user signed in as before. Throws TokenStoreError.
    void save(std::string_view token) const;

    // Removes the stored token and the one in hand; never fails.
    void clear() const;

  private:
    keychain::Attributes attributes() const;
    // One read of the keyring at a time; the others wait for its outcome. Throws TokenUnreadable.
    std::optional<std::string> readOnce(std::unique_lock<std::mutex>& held) const;

    std::shared_ptr<keychain::SecretStore> store_;
    std::string service_ = serviceName;
    std::string account_ = accountName;
    std::optional<std::string> accessGroup_;

    mutable std::mutex lock_;
    mutable std::condition_variable readDone_;
    mutable std::optional<std::string> inHand_;
    mutable bool reading_ = false;
    mutable bool lastReadFailed_ = false;
    mutable std::uint64_t reads_ = 0;    // finished reads, so a waiter knows one ended
    mutable std::uint64_t changes_ = 0;  // saves and clears, which a read begun before them must not undo
};

}  // namespace zarvo
