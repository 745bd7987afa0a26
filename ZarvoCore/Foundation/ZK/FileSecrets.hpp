#pragma once
// The secrets of one locked content as this machine keeps them (upload state, the locked blob
// source): the file key and the file nonce.

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <string_view>

namespace zarvo {

struct FileSecrets {
    ZK::Bytes key;    // 32 bytes
    ZK::Bytes nonce;  // 8 bytes

    // A fresh random key and nonce.
    static FileSecrets fresh();

    // {"key": "<base64>", "nonce": "<base64>"}, standard base64 with padding.
    json::Json toJson() const;
    // Both members required, standard padded base64; else json::JsonError.
    static FileSecrets fromJson(const json::Json& value, std::string_view path = {});

    bool operator==(const FileSecrets&) const = default;
};

// Standard base64 with "=" padding (the form stored files use for bytes), and its strict reader
// (std::nullopt for anything else).
std::string base64Standard(ZK::ByteView bytes);
std::optional<ZK::Bytes> fromBase64Standard(std::string_view text);

}  // namespace zarvo
