#pragma once
// A locked content's secrets as the service stores them: the file key sealed with the
// account's wrap key, the file nonce as text, and the plain size.

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <cstdint>
#include <string>

namespace zarvo {

class WireSecrets {
  public:
    // Seals the file key with a fresh nonce: two calls give different `fileKey` texts.
    WireSecrets(const FileSecrets& secrets, const ZK::AccountKeys& keys, std::int64_t plainSize);

    // As the service sends them back.
    static WireSecrets fromFields(std::string fileKey, std::string fileNonce, std::int64_t plainSize);

    const std::string& fileKey() const { return fileKey_; }      // sealed text, 80 characters
    const std::string& fileNonce() const { return fileNonce_; }  // b64, 11 characters
    std::int64_t plainSize() const { return plainSize_; }

    // The way back: the file key opened with the account keys (ZK::Failure wrongKey) and the
    // nonce decoded (ZK::Failure badText).
    FileSecrets open(const ZK::AccountKeys& keys) const;

    // Adds "fileKey", "fileNonce" and "plainSize" to a request body.
    void addTo(json::Json& body) const;

    bool operator==(const WireSecrets&) const = default;

  private:
    WireSecrets() = default;
    std::string fileKey_;
    std::string fileNonce_;
    std::int64_t plainSize_ = 0;
};

}  // namespace zarvo
