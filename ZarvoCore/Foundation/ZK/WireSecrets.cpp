/*
 * Turns a file's key and nonce into request fields and back: the key travels sealed, the nonce
 * only encoded.
 */
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"

namespace zarvo {

WireSecrets::WireSecrets(const FileSecrets& secrets, const ZK::AccountKeys& keys, std::int64_t plainSize)
    : fileKey_(ZK::wrapFileKey(keys, secrets.key)),
      fileNonce_(ZK::b64(secrets.nonce)),
      plainSize_(plainSize) {}

WireSecrets WireSecrets::fromFields(std::string fileKey, std::string fileNonce, std::int64_t plainSize) {
    WireSecrets w;
    w.fileKey_ = std::move(fileKey);
    w.fileNonce_ = std::move(fileNonce);
    w.plainSize_ = plainSize;
    return w;
}

FileSecrets WireSecrets::open(const ZK::AccountKeys& keys) const {
    // Braces evaluate left to right, so a key that does not open throws wrongKey before a bad
    // nonce text can throw badText.
    return FileSecrets{ZK::unwrapFileKey(keys, fileKey_), ZK::unb64(fileNonce_)};
}

void WireSecrets::addTo(json::Json& body) const {
    body["fileKey"] = fileKey_;
    body["fileNonce"] = fileNonce_;
    body["plainSize"] = plainSize_;
}

}  // namespace zarvo
