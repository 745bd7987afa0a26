#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <array>

namespace zarvo::ZK {

const char* Failure::what() const noexcept {
    switch (case_) {
        case Case::badText:
            return "badText";
        case Case::badLength:
            return "badLength";
        case Case::wrongKey:
            return "wrongKey";
    }
    return "ZK failure";
}

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto decoding = decodeTable();

// Strict standard base64 of a text whose length is a multiple of 4; "=" only as the final
// one or two characters.
std::optional<Bytes> decodeStandard(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t at = 0; at < s.size(); at += 4) {
        const bool lastGroup = at + 4 == s.size();
        int values[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = s[at + static_cast<std::size_t>(j)];
            if (c == '=') {
                if (!lastGroup || j < 2) return std::nullopt;
                ++pads;
                values[j] = 0;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after padding
            const int v = decoding[static_cast<unsigned char>(c)];
            if (v < 0) return std::nullopt;
            values[j] = v;
        }
        const std::uint32_t group =
            (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
            (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::optional<Bytes> decodeUrl(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4 != 0) s.push_back('=');
    return decodeStandard(s);
}

}  // namespace

std::string b64(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(url[(g >> 18) & 63]);
        out.push_back(url[(g >> 12) & 63]);
        out.push_back(url[(g >> 6) & 63]);
        out.push_back(url[g & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(url[(g >> 18) & 63]);
        out.push_back(url[(g >> 12) & 63]);
        if (rest == 2) out.push_back(url[(g >> 6) & 63]);
    }
    return out;
}

Bytes unb64(std::string_view text) {
    auto bytes = decodeUrl(text);
    if (!bytes) throw Failure::badText();
    return std::move(*bytes);
}

Bytes random(std::size_t count) {
    return crypto::randomBytes(count);
}

Bytes derive(ByteView inputKey, std::string_view label) {
    return crypto::hkdfSha256(inputKey, {}, crypto::view(label), 32);
}

AccountKeys deriveKeys(ByteView masterKey) {
    return AccountKeys{derive(masterKey, labels::deriveWrap), derive(masterKey, labels::deriveName),
                       derive(masterKey, labels::deriveNameIndex)};
}

std::string seal(ByteView key, ByteView plain, std::string_view label, NonceArg nonce) {
    Bytes out(crypto::gcmNonceBytes + plain.size() + tag);
    if (nonce) {
        if (nonce->size() != crypto::gcmNonceBytes) {
            throw crypto::CryptoError(crypto::CryptoError::Case::parameterSize, "GCM nonce must be 12 bytes");
        }
        std::copy(nonce->begin(), nonce->end(), out.begin());
    } else {
        crypto::randomFill(std::span(out).first(crypto::gcmNonceBytes));
    }
    crypto::aesGcmSealInto(key, ByteView(out).first(crypto::gcmNonceBytes), plain, crypto::view(label),
                           std::span(out).subspan(crypto::gcmNonceBytes));
    return b64(out);
}

Bytes open(ByteView key, std::string_view text, std::string_view label) {
    try {
        auto bytes = decodeUrl(text);
        if (!bytes || bytes->size() < crypto::gcmNonceBytes + tag) throw Failure::wrongKey();
        const ByteView all(*bytes);
        return crypto::aesGcmOpen(key, all.first(crypto::gcmNonceBytes), all.subspan(crypto::gcmNonceBytes),
                                  crypto::view(label));
    } catch (const crypto::CryptoError&) {
        throw Failure::wrongKey();
    }
}

std::string lockName(const AccountKeys& keys, std::string_view name, NonceArg nonce) {
    const std::string normal = text::nfc(name);
    return seal(keys.name, crypto::view(normal), labels::sealName, nonce);
}

std::string unlockName(const AccountKeys& keys, std::string_view sealed) {
    Bytes bytes = open(keys.name, sealed, labels::sealName);
    std::string name(bytes.begin(), bytes.end());
    if (!text::isValidUtf8(name)) throw Failure::badText();
    return name;
}

std::string nameHash(const AccountKeys& keys, std::string_view name) {
    std::string folded = text::lowerCase(text::nfc(name));
    // Final sigma (U+03C2, CF 82) becomes sigma (U+03C3, CF 83), wherever it stands.
    for (std::size_t at = folded.find("\xCF\x82"); at != std::string::npos;
         at = folded.find("\xCF\x82", at + 2)) {
        folded[at + 1] = '\x83';
    }
    return crypto::hex(crypto::hmacSha256(keys.nameIndex, crypto::view(folded)));
}

}  // namespace zarvo::ZK
