#pragma once
// The account's master key on this computer: made once (the set-up), kept sealed on the service
// and raw in this computer's keyring, proven against the service's key check before every use,
// and obtained on another computer from the recovery key or from a grant of an approved one.
//
// Operations that wait on the service hold no lock meanwhile, so other operations of the same
// object run; the keyring steps (pendingKeys, resumePendingSetUp, keep) each run whole under
// one short lock.

#include "Platform/Crypto/P256PrivateKey.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/DeviceKeys.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zarvo {

class KeyManager {
  public:
    class Problem : public std::exception {
      public:
        enum class Case { noKeys, notOnThisMac, wrongKey, badRecoveryText, keysExist, keychainUnavailable };
        explicit Problem(Case c) : case_(c) {}
        Case which() const { return case_; }
        const char* what() const noexcept override;
        bool operator==(const Problem& o) const { return case_ == o.case_; }

      private:
        Case case_;
    };

    struct PendingKeys {
        ZK::Bytes masterKey;
        ZK::Bytes recoveryKey;
    };

    using Grant = ZK::DeviceGrant;

    // A new recovery key made but not yet sent to the service.
    struct RecoveryDraft {
        ZK::Bytes recoveryKey;
        std::string text;
    };

    KeyManager(std::string userID, std::shared_ptr<KeysRemote> remote, std::shared_ptr<SecretStore> local,
               std::shared_ptr<SecretStore> synced);

    const std::string& userID() const { return userID_; }

    bool hasKeysOnServer(std::stop_token stop = {});
    // Creates and uploads the account keys; the recovery text to show once.
    std::string setUp(std::stop_token stop = {});
    ZK::AccountKeys unlock(std::stop_token stop = {});
    ZK::AccountKeys recover(std::string_view typed, std::stop_token stop = {});
    ZK::AccountKeys receive(const crypto::P256PrivateKey& device, std::string_view macPublic,
                            std::string_view wrap, std::stop_token stop = {});
    // Replaces the recovery key on the service at once; the new recovery text.
    std::string newRecoveryKey(std::stop_token stop = {});
    // The two halves of newRecoveryKey, for callers that send the new key only once the user
    // has confirmed it: a draft (nothing sent, nothing stored), then its replacement.
    RecoveryDraft draftRecoveryKey() const;
    void replaceRecovery(const RecoveryDraft& draft, std::stop_token stop = {});
    Grant grant(std::string_view devicePublicKey, std::stop_token stop = {});
    ZK::Bytes loadMasterKey(std::stop_token stop = {});

    // The steps shared by set-up, recovery and loading.
    PendingKeys pendingKeys();
    std::optional<std::string> resumePendingSetUp(const ServerKeys& keys);
    void keep(const ZK::Bytes& masterKey, const std::string& keyCheck);

    std::string masterKeyItem() const { return "mk." + userID_; }
    std::string checkItem() const { return "check." + userID_; }
    std::string pendingItem() const { return "pending." + userID_; }

  private:
    std::optional<ServerKeys> accountKeys(std::stop_token stop);
    std::optional<std::string> readItem(SecretStore& store, const std::string& name);
    void keepLocked(const ZK::Bytes& masterKey, const std::string& keyCheck);
    std::optional<std::string> resumeLocked(const ServerKeys& keys);

    std::string userID_;
    std::shared_ptr<KeysRemote> remote_;
    std::shared_ptr<SecretStore> local_;
    std::shared_ptr<SecretStore> synced_;
    std::mutex keychainLock_;
};

// A master key passes when the key check opens with the account keys derived from it.
bool passesKeyCheck(ZK::ByteView masterKey, std::string_view keyCheck);

// The key manager as the steps of letting a computer in use it.
class KeyManagerDeviceKeys final : public DeviceKeys {
  public:
    explicit KeyManagerDeviceKeys(std::shared_ptr<KeyManager> keys) : keys_(std::move(keys)) {}

    ZK::DeviceGrant grant(std::string_view devicePublicKey, std::stop_token stop) override {
        return keys_->grant(devicePublicKey, stop);
    }
    void receive(const crypto::P256PrivateKey& device, std::string_view macPublic, std::string_view wrap,
                 std::stop_token stop) override {
        keys_->receive(device, macPublic, wrap, stop);
    }

  private:
    std::shared_ptr<KeyManager> keys_;
};

}  // namespace zarvo
