/*
 * Turns a raw recovery key into grouped text and back, and seals or opens the master key under a
 * key derived from it. The text carries 5 bits per symbol, high bits first, and both directions
 * must agree on that order and on the zero padding for a key to survive the round trip. The keys
 * derived for wrapping are wiped on success and on failure. A separate sealed check text tells
 * whether a set of account keys is the right one.
 */
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

namespace zarvo::ZK {
namespace {

// 52 symbols of 5 bits make 260 bits: 32 whole bytes and 4 spare bits.
constexpr std::size_t recoverySymbols = 52;

// Unicode White_Space (a fixed list in the standard).
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Code points of well-formed UTF-8 (the upper-casing step has already replaced bad sequences).
std::u32string codePoints(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow: E2 80 83 has two, so c starts at 2 and ends
        // as 0x2003, which isWhiteSpace accepts.
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        ++i;
        for (; extra > 0 && i < s.size(); --extra, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(c);
    }
    return out;
}

int symbolValue(char32_t c) {
    for (std::size_t i = 0; i < recoveryAlphabet.size(); ++i) {
        if (static_cast<char32_t>(recoveryAlphabet[i]) == c) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::string recoveryToText(ByteView recoveryKey) {
    std::string symbols;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : recoveryKey) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols.push_back(recoveryAlphabet[(acc >> bits) & 31]);
        }
    }
    // 32 bytes leave 1 bit after 51 symbols; it becomes the top bit of the last symbol, above 4
    // zero bits.
    if (bits > 0) symbols.push_back(recoveryAlphabet[(acc << (5 - bits)) & 31]);

    std::string text;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) text.push_back('-');
        text.push_back(symbols[i]);
    }
    return text;
}

std::optional<Bytes> recoveryFromText(std::string_view typed) {
    std::u32string symbols;
    for (char32_t c : codePoints(text::upperCase(typed))) {
        if (c == U'-' || isWhiteSpace(c)) continue;
        if (c == U'O') c = U'0';
        if (c == U'I' || c == U'L') c = U'1';
        symbols.push_back(c);
    }
    if (symbols.size() != recoverySymbols) return std::nullopt;

    Bytes out;
    out.reserve(recoveryKeyBytes);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char32_t c : symbols) {
        const int v = symbolValue(c);
        if (v < 0) return std::nullopt;
        // Up to 7 carried bits plus 5 new ones make 12, which is what the mask keeps.
        acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The 4 spare bits must be zero, as recoveryToText writes them; otherwise 16 different last
    // symbols could stand for the same key.
    if (out.size() != recoveryKeyBytes || (acc & ((1u << bits) - 1)) != 0) {
        crypto::cleanse(out);
        return std::nullopt;
    }
    return out;
}

std::string wrapForRecovery(ByteView recoveryKey, ByteView masterKey, NonceArg nonce) {
    Bytes key = derive(recoveryKey, labels::deriveRecovery);
    try {
        std::string wrap = seal(key, masterKey, labels::sealRecovery, nonce);
        crypto::cleanse(key);
        return wrap;
    } catch (...) {
        crypto::cleanse(key);
        throw;
    }
}

Bytes unwrapWithRecovery(ByteView recoveryKey, std::string_view wrap) {
    Bytes key = derive(recoveryKey, labels::deriveRecovery);
    try {
        Bytes mk = open(key, wrap, labels::sealRecovery);
        crypto::cleanse(key);
        return mk;
    } catch (...) {
        crypto::cleanse(key);
        throw;
    }
}

std::string makeKeyCheck(const AccountKeys& keys, NonceArg nonce) {
    return seal(keys.wrap, crypto::view(labels::keyCheckText), labels::sealKeyCheck, nonce);
}

// An exception from open counts as a mismatch, so the caller cannot tell a wrong key from a
// damaged check.
bool verifyKeyCheck(const AccountKeys& keys, std::string_view keyCheck) noexcept {
    try {
        const Bytes text = open(keys.wrap, keyCheck, labels::sealKeyCheck);
        return crypto::constantTimeEqual(text, crypto::view(labels::keyCheckText));
    } catch (...) {
        return false;
    }
}

std::string ownerProof(ByteView masterKey) {
    Bytes proof = derive(masterKey, labels::deriveOwnerProof);
    std::string text = b64(proof);
    crypto::cleanse(proof);
    return text;
}

}  // namespace zarvo::ZK
