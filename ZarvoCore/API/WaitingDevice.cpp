/*
 * Turns a device's public key into its match code, or a row of dashes when the key can't be
 * decoded.
 */
#include "Platform/Crypto/Base64.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

namespace zarvo {

std::string WaitingDevice::matchCode() const {
    std::string text = publicKey;
    // Maps the URL-safe base64 alphabet to the standard one.
    for (auto& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    auto bytes = crypto::base64Decode(text);
    if (!bytes) return "\u2013\u2013\u2013 \u2013\u2013\u2013";
    return ZK::matchCode(*bytes);
}

}  // namespace zarvo
