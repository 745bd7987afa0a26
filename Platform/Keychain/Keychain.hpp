#pragma once
// Secret items (session token, account keys) kept by the user's keyring over the freedesktop
// Secret Service (libsecret), found by a set of attributes. Secrets never go to a plain file
// or a log: with no Secret Service reachable, saving fails with a clear error instead.
// Items are matched as the Secret Service matches them: a query finds (and removes) every item
// holding at least the query's attributes. `MemorySecretStore` is the in-process store for
// tests and matches the same way.
// The process keeps one connection to the Secret Service; when the bus or the keyring daemon
// goes away the connection is dropped and made anew by the next call, so a keyring that comes
// back (also at the same bus address) is used again without a restart.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::keychain {

using Attributes = std::map<std::string, std::string>;

class KeychainError : public std::runtime_error {
  public:
    // `code` is the store's own error number (0 when it has none). `unreachable`: nothing
    // answered for the keyring (no bus, no Secret Service, the connection lost), so nothing is
    // known about the items; otherwise the keyring itself refused.
    KeychainError(int code, const std::string& what, bool unreachable = false)
        : std::runtime_error(what), code_(code), unreachable_(unreachable) {}
    int code() const { return code_; }
    bool unreachable() const { return unreachable_; }

  private:
    int code_;
    bool unreachable_;
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // Stores the secret under exactly these attributes. An item these attributes match is
    // replaced only once the new secret is stored: a failed save leaves the old one in place.
    virtual void save(const Attributes& attributes, std::string_view label, std::string_view secret) = 0;

    // The secret of an item holding these attributes (and maybe more); none when there is none
    // (or the keyring is locked). Throws KeychainError when the store cannot be reached.
    virtual std::optional<std::string> read(const Attributes& attributes) = 0;

    // Deletes every item holding these attributes; none is no failure. Throws KeychainError
    // when the store cannot be reached.
    virtual void remove(const Attributes& attributes) = 0;
};

// The user's keyring. `schema` names the kind of item (e.g. "app.tandry.Session"); items
// are stored in `collection` ("default": the login keyring, "session": in memory until logout).
class SecretServiceStore final : public SecretStore {
  public:
    explicit SecretServiceStore(std::string schema, std::string collection = "default");

    void save(const Attributes& attributes, std::string_view label, std::string_view secret) override;
    std::optional<std::string> read(const Attributes& attributes) override;
    void remove(const Attributes& attributes) override;

  private:
    std::string schema_;
    std::string collection_;
    std::mutex lock_;
};

class MemorySecretStore final : public SecretStore {
  public:
    void save(const Attributes& attributes, std::string_view label, std::string_view secret) override;
    std::optional<std::string> read(const Attributes& attributes) override;
    void remove(const Attributes& attributes) override;

    // Test hooks: the next saves fail with this error code (0: saves work again); reads and
    // removes fail as an unreachable store would.
    void failSaves(int code);
    void setUnreachable(bool unreachable);
    std::size_t count() const;

  private:
    mutable std::mutex lock_;
    std::map<Attributes, std::string> items_;
    int failSaves_ = 0;
    bool unreachable_ = false;
};

}  // namespace zarvo::keychain
