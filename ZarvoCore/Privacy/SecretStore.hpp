#pragma once
// Named secret items of the account keys ("mk.", "check." and "pending." followed by the account
// id). Two keyring stores exist: one for this computer only and one meant to travel between the
// user's computers. Nothing on Linux carries keyring items between computers, so the second is
// simply a separate set of items in the same keyring; a new computer gets the keys only through
// the recovery key or another computer's approval.

#include "Platform/Keychain/Keychain.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The item's bytes; none when there is no such item. May throw.
    virtual std::optional<std::string> read(const std::string& name) = 0;
    // Creates the item or replaces its bytes. May throw.
    virtual void write(const std::string& name, std::string_view bytes) = 0;
    // Removes the item; never fails.
    virtual void remove(const std::string& name) noexcept = 0;
};

class KeychainSecretStore final : public SecretStore {
  public:
    // The failure of a keyring read or save: "Tandry couldn’t read your private key on this computer
    // (error N)." with the keyring's error number.
    class Failure : public std::runtime_error {
      public:
        Failure(const std::string& operation, int code);
        int code() const { return code_; }

      private:
        int code_;
    };

    // Items go to the user's keyring (libsecret), in the default collection.
    KeychainSecretStore(std::optional<std::string> accessGroup, bool synchronizable);
    // The same over another backing store (tests use the in-memory keyring).
    KeychainSecretStore(std::optional<std::string> accessGroup, bool synchronizable,
                        std::shared_ptr<keychain::SecretStore> backing);

    static KeychainSecretStore& local();
    static KeychainSecretStore& icloud();

    // The identifier followed by ".zarvo.keys".
    static std::string keysService();

    const std::optional<std::string>& accessGroup() const { return accessGroup_; }
    bool synchronizable() const { return synchronizable_; }
    const std::string& service() const { return service_; }

    std::optional<std::string> read(const std::string& name) override;
    void write(const std::string& name, std::string_view bytes) override;
    void remove(const std::string& name) noexcept override;

  private:
    keychain::Attributes attributes(const std::string& name) const;

    std::optional<std::string> accessGroup_;
    bool synchronizable_;
    std::string service_;
    std::shared_ptr<keychain::SecretStore> backing_;
};

class MemorySecretStore final : public SecretStore {
  public:
    std::optional<std::string> read(const std::string& name) override;
    void write(const std::string& name, std::string_view bytes) override;
    void remove(const std::string& name) noexcept override;

  private:
    std::mutex lock_;
    std::map<std::string, std::string> items_;
};

}  // namespace zarvo
