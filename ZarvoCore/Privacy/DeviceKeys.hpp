#pragma once
// The key operations that letting a computer in needs: on an approved computer, sealing the master
// key for an asking one; on the asking one, opening that grant, proving the key against the
// account's key check and storing it. The account's key manager provides both.

#include "Platform/Crypto/P256PrivateKey.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <stop_token>
#include <string_view>

namespace zarvo {

class DeviceKeys {
  public:
    virtual ~DeviceKeys() = default;
    // Seals this computer's master key for the device's public key (b64 text of its X9.63 form)
    // with a fresh one-time key. Throws when there is no master key here, the device key is
    // undecodable or invalid, or sealing fails.
    virtual ZK::DeviceGrant grant(std::string_view devicePublicKey, std::stop_token stop) = 0;
    // Opens a grant with the ask key, checks the key against the account and stores it. Throws on
    // any failure.
    virtual void receive(const crypto::P256PrivateKey& device, std::string_view macPublic,
                         std::string_view wrap, std::stop_token stop) = 0;
};

}  // namespace zarvo
