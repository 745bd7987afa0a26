/*
 * Creates, loads, proves and hands on the account's master key, using the service's record and two
 * keyrings, local and synced. Each way of getting an existing key ends alike: the candidate must
 * pass the key check, is then written to the keyrings, and only then is used. Set-up first saves a
 * pending pair of master and recovery key, uploads the sealed record, and removes the pair last,
 * so an interrupted attempt can be resumed with the same keys. keychainLock_ covers the keyring
 * steps and is not held during calls to the service.
 */
#include "ZarvoCore/Privacy/KeyManager.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <exception>

namespace zarvo {

namespace {

using Problem = KeyManager::Problem;

ZK::Bytes toBytes(const std::string& s) {
    return ZK::Bytes(s.begin(), s.end());
}
std::string toString(ZK::ByteView b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

const char* KeyManager::Problem::what() const noexcept {
    switch (case_) {
        case Case::noKeys:
            return "The account has no private-files keys.";
        case Case::notOnThisMac:
            return "This computer doesn\u2019t hold the account\u2019s private key.";
        case Case::wrongKey:
            return "That key doesn\u2019t open the account\u2019s private files.";
        case Case::badRecoveryText:
            return "That isn\u2019t a recovery key.";
        case Case::keysExist:
            return "The account already has private-files keys.";
        case Case::keychainUnavailable:
            return "The keyring couldn\u2019t be read.";
    }
    return "Private-files key problem.";
}

bool passesKeyCheck(ZK::ByteView masterKey, std::string_view keyCheck) {
    return ZK::verifyKeyCheck(ZK::deriveKeys(masterKey), keyCheck);
}

KeyManager::KeyManager(std::string userID, std::shared_ptr<KeysRemote> remote,
                       std::shared_ptr<SecretStore> local, std::shared_ptr<SecretStore> synced)
    : userID_(std::move(userID)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      synced_(std::move(synced)) {}

std::optional<ServerKeys> KeyManager::accountKeys(std::stop_token stop) {
    try {
        return remote_->accountKeys(stop);
    } catch (const KeyManagerProblem&) {
        throw Problem(Problem::Case::keysExist);
    }
}

// An unreadable keyring throws, while a missing item comes back as none. Callers depend on the
// difference: pendingKeys() makes a new master key when both items are missing, and must not do so
// because a read failed.
std::optional<std::string> KeyManager::readItem(SecretStore& store, const std::string& name) {
    try {
        return store.read(name);
    } catch (...) {
        throw Problem(Problem::Case::keychainUnavailable);
    }
}

bool KeyManager::hasKeysOnServer(std::stop_token stop) {
    return accountKeys(stop).has_value();
}

ZK::Bytes KeyManager::loadMasterKey(std::stop_token stop) {
    std::string keyCheck;
    try {
        auto keys = accountKeys(stop);
        if (!keys) throw Problem(Problem::Case::noKeys);
        keyCheck = keys->keyCheck;
    } catch (const Problem&) {
        // A definite answer, such as an account without keys, must not reach the last handler,
        // where a saved key check would stand in for the service.
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // The service cannot answer: the last key check seen proves the key meanwhile.
        auto failure = std::current_exception();
        std::optional<std::string> saved;
        {
            std::lock_guard g(keychainLock_);
            saved = readItem(*local_, checkItem());
        }
        // Without a readable saved check nothing here could prove a key, so the caller gets the
        // service's own failure instead of a misleading key problem.
        if (!saved || !text::isValidUtf8(*saved)) std::rethrow_exception(failure);
        keyCheck = *saved;
    }
    std::lock_guard g(keychainLock_);
    // The local keyring is tried first. A key that fails the check is passed over, so an outdated
    // local copy does not hide a good synced one; keepLocked() then writes the good key over it.
    for (SecretStore* store : {local_.get(), synced_.get()}) {
        auto mk = readItem(*store, masterKeyItem());
        if (mk && passesKeyCheck(crypto::view(*mk), keyCheck)) {
            const ZK::Bytes masterKey = toBytes(*mk);
            keepLocked(masterKey, keyCheck);
            return masterKey;
        }
    }
    throw Problem(Problem::Case::notOnThisMac);
}

void KeyManager::keep(const ZK::Bytes& masterKey, const std::string& keyCheck) {
    std::lock_guard g(keychainLock_);
    keepLocked(masterKey, keyCheck);
}

// The caller must hold keychainLock_. The mutex is not recursive, so code that already has it
// calls this and not keep(). Only the local master key has to be stored; failing to save the key
// check or the synced copy is tolerated.
void KeyManager::keepLocked(const ZK::Bytes& masterKey, const std::string& keyCheck) {
    const std::string mk = toString(masterKey);
    if (readItem(*local_, masterKeyItem()) != mk) local_->write(masterKeyItem(), mk);
    try {
        // Without this copy the key still works while the service answers; it is needed only to
        // prove the key when the service does not.
        local_->write(checkItem(), keyCheck);
    } catch (...) {
    }
    std::optional<std::string> syncedKey;
    try {
        syncedKey = synced_->read(masterKeyItem());
    } catch (...) {
    }
    // A synced item that is missing, different or unreadable leaves syncedKey unequal to mk, so
    // all three lead to a write attempt.
    if (syncedKey != mk) {
        try {
            synced_->write(masterKeyItem(), mk);
        } catch (...) {
        }
    }
}

KeyManager::PendingKeys KeyManager::pendingKeys() {
    std::lock_guard g(keychainLock_);
    auto pending = readItem(*local_, pendingItem());
    // The item is the two 32-byte keys end to end: bytes 0 to 31 are the master key and 32 to 63
    // the recovery key. Reusing it makes a repeated set-up upload the same keys. An item of
    // another length is ignored and overwritten below.
    if (pending && pending->size() == 64) {
        return PendingKeys{toBytes(pending->substr(0, 32)), toBytes(pending->substr(32))};
    }
    ZK::Bytes masterKey;
    // A master key already in either keyring is taken up again, so a random one is made only when
    // both have none.
    if (auto mk = readItem(*local_, masterKeyItem())) {
        masterKey = toBytes(*mk);
    } else if (auto smk = readItem(*synced_, masterKeyItem())) {
        masterKey = toBytes(*smk);
    } else {
        masterKey = ZK::random(32);
    }
    ZK::Bytes recoveryKey = ZK::random(ZK::recoveryKeyBytes);
    // Saved before anything is uploaded: if the upload gets through but its answer is lost, the
    // recovery key can still be shown to the user.
    local_->write(pendingItem(), toString(masterKey) + toString(recoveryKey));
    return PendingKeys{std::move(masterKey), std::move(recoveryKey)};
}

std::optional<std::string> KeyManager::resumePendingSetUp(const ServerKeys& keys) {
    std::lock_guard g(keychainLock_);
    return resumeLocked(keys);
}

// Finishes an earlier set-up if the service's record came from the pending pair; the caller must
// hold keychainLock_. The master key has to pass the key check and the recovery key has to open
// the recovery wrap to that same master key. On a mismatch the result is none and the pending item
// stays.
std::optional<std::string> KeyManager::resumeLocked(const ServerKeys& keys) {
    auto pending = readItem(*local_, pendingItem());
    if (!pending || pending->size() != 64) return std::nullopt;
    const ZK::Bytes masterKey = toBytes(pending->substr(0, 32));
    const ZK::Bytes recoveryKey = toBytes(pending->substr(32));
    if (!passesKeyCheck(masterKey, keys.keyCheck)) return std::nullopt;
    try {
        if (ZK::unwrapWithRecovery(recoveryKey, keys.recoveryWrap) != masterKey) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    // The master key is stored before the pending item goes. If the local write throws, the pair
    // is still there for the next attempt.
    keepLocked(masterKey, keys.keyCheck);
    local_->remove(pendingItem());
    return ZK::recoveryToText(recoveryKey);
}

std::string KeyManager::setUp(std::stop_token stop) {
    // Existing keys may come from an attempt of this computer that was cut short, so the pending
    // pair is tried before giving up.
    if (auto existing = accountKeys(stop)) {
        if (auto text = resumePendingSetUp(*existing)) return *text;
        throw Problem(Problem::Case::keysExist);
    }
    const PendingKeys pending = pendingKeys();
    const ZK::AccountKeys accountKeys = ZK::deriveKeys(pending.masterKey);
    // This key pair is made anew on each attempt and is not part of the pending pair. The service
    // receives its public half and its private half wrapped under the account keys.
    const auto dropKey = crypto::P256PrivateKey::generate();
    ServerKeys record;
    record.recoveryWrap = ZK::wrapForRecovery(pending.recoveryKey, pending.masterKey);
    record.keyCheck = ZK::makeKeyCheck(accountKeys);
    record.dropPublic = ZK::b64(dropKey.publicX963());
    record.dropPrivateWrap = ZK::wrapDropPrivate(accountKeys, dropKey);
    record.version = 1;
    try {
        // A failure other than KeyManagerProblem leaves the pending item in place, so calling
        // setUp() again sends the same master and recovery keys.
        remote_->setAccountKeys(record, ZK::ownerProof(pending.masterKey), stop);
    } catch (const KeyManagerProblem&) {
        // The service holds keys already: ours, when an earlier attempt got through.
        auto existing = this->accountKeys(stop);
        if (existing) {
            if (auto text = resumePendingSetUp(*existing)) return *text;
        }
        throw Problem(Problem::Case::keysExist);
    }
    std::lock_guard g(keychainLock_);
    keepLocked(pending.masterKey, record.keyCheck);
    local_->remove(pendingItem());
    return ZK::recoveryToText(pending.recoveryKey);
}

ZK::AccountKeys KeyManager::unlock(std::stop_token stop) {
    return ZK::deriveKeys(loadMasterKey(stop));
}

ZK::AccountKeys KeyManager::recover(std::string_view typed, std::stop_token stop) {
    auto recoveryKey = ZK::recoveryFromText(typed);
    // Mistyped text is reported before the service is asked.
    if (!recoveryKey) throw Problem(Problem::Case::badRecoveryText);
    auto keys = accountKeys(stop);
    if (!keys) throw Problem(Problem::Case::noKeys);
    ZK::Bytes masterKey;
    try {
        masterKey = ZK::unwrapWithRecovery(*recoveryKey, keys->recoveryWrap);
    } catch (...) {
        throw Problem(Problem::Case::wrongKey);
    }
    // Opening the wrap is not enough: the result must also match the account's key check before it
    // is stored.
    if (!passesKeyCheck(masterKey, keys->keyCheck)) throw Problem(Problem::Case::wrongKey);
    keep(masterKey, keys->keyCheck);
    return ZK::deriveKeys(masterKey);
}

ZK::AccountKeys KeyManager::receive(const crypto::P256PrivateKey& device, std::string_view macPublic,
                                    std::string_view wrap, std::stop_token stop) {
    auto keys = accountKeys(stop);
    if (!keys) throw Problem(Problem::Case::noKeys);
    ZK::Bytes masterKey;
    try {
        // Whatever goes wrong while opening the grant is reported as wrongKey. A key that does
        // open is still checked against the account, so a grant for other keys is not stored.
        masterKey = ZK::openGrant(device, macPublic, wrap);
    } catch (...) {
        throw Problem(Problem::Case::wrongKey);
    }
    if (!passesKeyCheck(masterKey, keys->keyCheck)) throw Problem(Problem::Case::wrongKey);
    keep(masterKey, keys->keyCheck);
    return ZK::deriveKeys(masterKey);
}

KeyManager::RecoveryDraft KeyManager::draftRecoveryKey() const {
    RecoveryDraft draft;
    draft.recoveryKey = ZK::random(ZK::recoveryKeyBytes);
    draft.text = ZK::recoveryToText(draft.recoveryKey);
    return draft;
}

void KeyManager::replaceRecovery(const RecoveryDraft& draft, std::stop_token stop) {
    const ZK::Bytes masterKey = loadMasterKey(stop);
    // Only the recovery wrap is replaced. The master key stays the same, so the key check and the
    // copies in keyrings remain valid.
    remote_->replaceRecovery(ZK::ownerProof(masterKey), ZK::wrapForRecovery(draft.recoveryKey, masterKey),
                             stop);
}

std::string KeyManager::newRecoveryKey(std::stop_token stop) {
    const ZK::Bytes masterKey = loadMasterKey(stop);
    const RecoveryDraft draft = draftRecoveryKey();
    remote_->replaceRecovery(ZK::ownerProof(masterKey), ZK::wrapForRecovery(draft.recoveryKey, masterKey),
                             stop);
    return draft.text;
}

KeyManager::Grant KeyManager::grant(std::string_view devicePublicKey, std::stop_token stop) {
    // The master key is loaded and proven first, so a computer without it fails before the
    // device's public key is decoded.
    const ZK::Bytes masterKey = loadMasterKey(stop);
    const ZK::Bytes devicePublic = ZK::unb64(devicePublicKey);
    const auto mac = crypto::P256PrivateKey::generate();
    return ZK::grantForDevice(masterKey, devicePublic, mac);
}

}  // namespace zarvo
