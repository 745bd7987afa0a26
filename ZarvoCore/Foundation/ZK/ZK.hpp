#pragma once
// The client-side encryption scheme of private files: stateless operations on bytes and texts.
// Nothing here keeps, stores, logs or sends anything; callers hold every key.
//
// Errors: `ZK::Failure` for the scheme's own cases; `crypto::CryptoError` passes through
// unchanged where the library's own error is the answer (a nonce of the wrong size, a value
// that is not a P-256 point, a preview that fails its check).

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::ZK {

using Bytes = crypto::Bytes;
using ByteView = crypto::ByteView;
using NonceArg = std::optional<ByteView>;

// GCM tag bytes.
inline constexpr std::size_t tag = 16;

class Failure : public std::exception {
public:
    enum class Case { badText, badLength, wrongKey };

    explicit Failure(Case c) : case_(c) {}
    static Failure badText() { return Failure(Case::badText); }
    static Failure badLength() { return Failure(Case::badLength); }
    static Failure wrongKey() { return Failure(Case::wrongKey); }

    Case which() const { return case_; }
    const char* what() const noexcept override;
    bool operator==(const Failure& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The three keys derived from the account's master key. Never stored: every program derives
// them again from the master key.
struct AccountKeys {
    Bytes wrap;       // seals file keys, share keys, the drop box's private key, the key check
    Bytes name;       // seals names
    Bytes nameIndex;  // HMAC key of the name hash

    bool operator==(const AccountKeys&) const = default;
};

// ---- Keys, sealed texts, names ----

AccountKeys deriveKeys(ByteView masterKey);

// HKDF-SHA256 with an empty salt and the label as info: 32 bytes.
Bytes derive(ByteView inputKey, std::string_view label);

// AES-256-GCM under `key` with `label` as associated data; nonce, ciphertext and tag as
// base64url text without padding. A fresh random nonce unless one is given (12 bytes, else
// CryptoError parameterSize).
std::string seal(ByteView key, ByteView plain, std::string_view label, NonceArg nonce = std::nullopt);

// Every failure, whatever its cause, is Failure::wrongKey.
Bytes open(ByteView key, std::string_view text, std::string_view label);

// Base64url without padding; the reader also takes padded and standard-alphabet text.
std::string b64(ByteView bytes);
Bytes unb64(std::string_view text);  // Failure::badText

Bytes random(std::size_t count);

// Seals the NFC form of the name with the account's `name` key.
std::string lockName(const AccountKeys& keys, std::string_view name, NonceArg nonce = std::nullopt);
// wrongKey when it does not open, badText when the bytes are not UTF-8.
std::string unlockName(const AccountKeys& keys, std::string_view sealed);

// HMAC-SHA256 of the NFC, lower-cased, sigma-folded name: 64 lower-case hex characters. Names
// that differ only in case, composition or final sigma hash the same.
std::string nameHash(const AccountKeys& keys, std::string_view name);

}  // namespace zarvo::ZK
