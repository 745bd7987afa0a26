/*
 * Makes the key and nonce of a locked content and converts them to and from JSON, with the bytes
 * as base64 text. Both directions go through the two base64 functions, so what toJson writes
 * fromJson can read.
 */
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"

#include "Platform/Crypto/Base64.hpp"

namespace zarvo {

std::string base64Standard(ZK::ByteView bytes) {
    return crypto::base64Encode(bytes, crypto::Base64Form::standard);
}

std::optional<ZK::Bytes> fromBase64Standard(std::string_view text) {
    // Refuses text without full padding and the "-" and "_" of the URL-safe alphabet before
    // decoding.
    if (text.size() % 4 != 0 || text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
    return crypto::base64Decode(text);
}

FileSecrets FileSecrets::fresh() {
    return FileSecrets{ZK::random(ZK::fileKeyBytes), ZK::random(ZK::fileNonceBytes)};
}

json::Json FileSecrets::toJson() const {
    json::Json j = json::Json::object();
    j["key"] = base64Standard(key);
    j["nonce"] = base64Standard(nonce);
    return j;
}

FileSecrets FileSecrets::fromJson(const json::Json& value, std::string_view path) {
    const json::Object object(value, std::string(path));
    auto bytes = [&](std::string_view member) {
        auto decoded = fromBase64Standard(object.string(member));
        // The error carries the member's path, so a bad nonce is told apart from a bad key.
        if (!decoded) throw json::JsonError(object.childPath(member), "not valid base64");
        return std::move(*decoded);
    };
    FileSecrets secrets;
    secrets.key = bytes("key");
    secrets.nonce = bytes("nonce");
    return secrets;
}

}  // namespace zarvo
