#pragma once
// The private-files account the privacy target works against, made the same way by the seed
// writer: a fixed master key and recovery key, and the service's key record for them.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

namespace zarvo::fuzz {

struct PrivacyAccount {
    ZK::Bytes masterKey = ZK::Bytes(32, 7);
    ZK::Bytes recoveryKey = ZK::Bytes(ZK::recoveryKeyBytes, 9);
    ZK::AccountKeys keys = ZK::deriveKeys(masterKey);
    ServerKeys server;

    // The size of the upload whose saved secrets the target reads.
    static constexpr std::int64_t uploadSize = 1234;

    PrivacyAccount() {
        server.recoveryWrap = ZK::wrapForRecovery(recoveryKey, masterKey);
        server.keyCheck = ZK::makeKeyCheck(keys);
        server.version = 1;
    }
};

inline const PrivacyAccount& privacyAccount() {
    static const PrivacyAccount a;
    return a;
}

}  // namespace zarvo::fuzz
