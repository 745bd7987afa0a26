#pragma once
// The client-side encryption scheme of private files: stateless operations on bytes and texts.
// Nothing here keeps, stores, logs or sends anything; callers hold every key.
//
// Errors: `ZK::Failure` for the scheme's own cases; `crypto::CryptoError` passes through
// unchanged where the library's own error is the answer (a nonce of the wrong size, a value
// that is not a P-256 point, a preview that fails its check).

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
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

// The name composed (NFC), lower-cased (locale-free), final sigma turned into sigma, then
// composed again: names that differ only in case, composition or final sigma fold alike, and a
// folded name folds to itself.
std::string foldName(std::string_view name);
// HMAC-SHA256 of the folded name (`foldName`): 64 lower-case hex characters. Names
// that differ only in case, composition or final sigma hash the same.
std::string nameHash(const AccountKeys& keys, std::string_view name);

// ---- File contents and previews ----
//
// Content is cut into pieces of `piece` plain bytes (an empty content is one empty piece),
// each sealed alone with the file key: nonce = file nonce (8 bytes) + index (4 bytes, big
// endian), associated data = index (4 bytes, big endian) + last flag. A sealed piece is its
// ciphertext and tag, nothing else; the locked content is the sealed pieces back to back.

inline constexpr std::int64_t piece = 1048576;
inline constexpr std::int64_t lockedPieceSize = piece + static_cast<std::int64_t>(tag);
inline constexpr std::int64_t maxPieceIndex = 0xFFFFFFFFll;
inline constexpr std::size_t fileKeyBytes = 32;
inline constexpr std::size_t fileNonceBytes = 8;

// 1 for a size of 0 or less, else ceil(size / piece).
std::int64_t pieceCount(std::int64_t plainSize);
// plainSize + 16 per piece.
std::int64_t lockedSize(std::int64_t plainSize);
// Where piece `index` starts in the locked content.
inline std::int64_t lockedOffset(std::int64_t index) {
    return index * lockedPieceSize;
}

std::array<std::uint8_t, 5> pieceAssociatedData(std::uint32_t index, bool last);

// The nonce is fixed by the position, so one file key and nonce must never seal two different
// contents: new contents get fresh FileSecrets. The caller says which piece is the last
// (index pieceCount - 1). A file nonce other than 8 bytes or an index outside 0...2^32-1
// throws CryptoError parameterSize.
Bytes lockPiece(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView plain);
// badLength for fewer than 16 bytes; wrongKey for every other failure.
Bytes unlockPiece(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView sealed);

// The same into a caller's buffer (plain.size() + 16 bytes when locking, sealed.size() - 16
// when unlocking), which may be the input itself. A failed unlock leaves `out` zeroed.
void lockPieceInto(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView plain,
                   std::span<std::uint8_t> out);
void unlockPieceInto(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView sealed,
                     std::span<std::uint8_t> out);

// The file key sealed with the account's `wrap` key.
std::string wrapFileKey(const AccountKeys& keys, ByteView fileKey, NonceArg nonce = std::nullopt);
Bytes unwrapFileKey(const AccountKeys& keys, std::string_view sealed);  // wrongKey

// A preview image sealed under a key derived from the file key: nonce, ciphertext, tag.
Bytes lockPreview(ByteView fileKey, ByteView jpeg, NonceArg nonce = std::nullopt);
// CryptoError parameterSize for fewer than 28 bytes, authenticationFailure when it fails its check.
Bytes unlockPreview(ByteView fileKey, ByteView locked);

// ---- Recovery key, key check, owner proof ----

inline constexpr std::size_t recoveryKeyBytes = 32;
// Crockford's base32 alphabet: digits and capitals without I, L, O and U.
inline constexpr std::string_view recoveryAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 52 symbols of 5 bits (the last padded with zero bits) in groups of 4 joined by "-".
std::string recoveryToText(ByteView recoveryKey);
// Forgiving of case, dashes, white space anywhere, "O" for zero and "I" or "L" for one. None for
// a wrong length, a symbol outside the alphabet or non-zero padding bits.
std::optional<Bytes> recoveryFromText(std::string_view typed);

// The master key sealed under a key derived from the recovery key.
std::string wrapForRecovery(ByteView recoveryKey, ByteView masterKey, NonceArg nonce = std::nullopt);
Bytes unwrapWithRecovery(ByteView recoveryKey, std::string_view wrap);  // wrongKey

// The fixed key-check text sealed with the account's `wrap` key.
std::string makeKeyCheck(const AccountKeys& keys, NonceArg nonce = std::nullopt);
// True only when the text opens with `wrap` to the key-check text. Never throws.
bool verifyKeyCheck(const AccountKeys& keys, std::string_view keyCheck) noexcept;

// A value derived from the master key proving its holder to the service (43 characters).
std::string ownerProof(ByteView masterKey);

// ---- Device grants ----
//
// P-256 key agreement; public keys travel as X9.63 bytes (65) or their b64 text (87 characters).
// Bytes that are not a valid uncompressed P-256 point throw CryptoError invalidKey.

struct DeviceGrant {
    std::string wrap;       // the master key sealed under the device key
    std::string macPublic;  // the grant key pair's public key, b64 of X9.63
};

// On the approving computer: seals the master key to the asking computer's public key with a fresh grant
// key pair `grantKey`.
DeviceGrant grantForDevice(ByteView masterKey, ByteView devicePublic, const crypto::P256PrivateKey& grantKey,
                           NonceArg nonce = std::nullopt);
// On the asking computer, with its ask key: badText for an undecodable `macPublic`, CryptoError
// invalidKey for a value that is not a point, wrongKey when the wrap does not open.
Bytes openGrant(const crypto::P256PrivateKey& askKey, std::string_view macPublic, std::string_view wrap);

// Six digits from SHA-256 of the asking computer's public key, shown as "123 456" on both computers.
std::string matchCode(ByteView publicKey);
// The same from an already computed SHA-256 digest.
std::string matchCodeFromDigest(ByteView digest);

// ---- Drop box ----

struct DropSeal {
    std::string sealPublic;  // the sender's public key, b64 of X9.63
    std::string fileKey;     // sealed file key
    std::string name;        // sealed NFC name
};

struct DroppedItem {
    Bytes fileKey;
    std::string name;
};

// Seals a file key and name so that only the account's Macs can open them. `sender` is a fresh
// key pair per item.
DropSeal sealForDrop(ByteView dropPublic, ByteView fileKey, std::string_view name,
                     const crypto::P256PrivateKey& sender, NonceArg fileKeyNonce = std::nullopt,
                     NonceArg nameNonce = std::nullopt);
// wrongKey for any sealed value that does not open, badText for an undecodable `sealPublic`,
// CryptoError invalidKey for keys that cannot be read, CryptoError authenticationFailure for a
// name that is not UTF-8.
DroppedItem openDrop(const AccountKeys& keys, std::string_view dropPrivateWrap, std::string_view sealPublic,
                     std::string_view fileKey, std::string_view name);
// As openDrop, but a name that is not UTF-8 comes back as its bytes: the drive shows such an
// item under a fallback name instead of losing it.
DroppedItem openDropAnyName(const AccountKeys& keys, std::string_view dropPrivateWrap,
                            std::string_view sealPublic, std::string_view fileKey, std::string_view name);

// The drop box's private key (PKCS#8 DER) sealed with the account's `wrap` key, as set-up stores it.
std::string wrapDropPrivate(const AccountKeys& keys, const crypto::P256PrivateKey& dropKey,
                            NonceArg nonce = std::nullopt);
// wrongKey when it does not open; CryptoError invalidKey when the DER inside cannot be read.
crypto::P256PrivateKey unwrapDropPrivate(const AccountKeys& keys, std::string_view dropPrivateWrap);

// ---- Share links ----

inline constexpr std::size_t shareKeyBytes = 16;

struct Share {
    std::string sk;       // the share key as b64 text: goes only into the link
    std::string keyWrap;  // the share key sealed with the account's `wrap` key
    std::string wrap;     // the share payload sealed under the share link key
};

struct SharedFile {
    Bytes fileKey;
    std::string name;
};

Share makeShare(const AccountKeys& keys, ByteView fileKey, std::string_view name, ByteView shareKey,
                NonceArg keyNonce = std::nullopt, NonceArg wrapNonce = std::nullopt);
Bytes shareKey(const AccountKeys& keys, std::string_view keyWrap);  // wrongKey
// A new `wrap` for the same share key (links already handed out keep working).
std::string rewrapShare(const AccountKeys& keys, std::string_view keyWrap, ByteView fileKey,
                        std::string_view name);
// badText for an undecodable `sk` or "fk", wrongKey when `wrap` does not open, json::JsonError
// for a payload that is not JSON, CryptoError authenticationFailure for one that is not an
// object of strings with "fk" and "name".
SharedFile openShare(std::string_view sk, std::string_view wrap);

// {"fk":"<b64 file key>","name":"<NFC name>"} without white space.
Bytes sharePayload(ByteView fileKey, std::string_view name);
// A JSON string literal: \b \t \n \f \r, \" and \\ escaped, other controls as \u00xx,
// everything else (the solidus and non-ASCII included) unchanged.
std::string jsonString(std::string_view text);

}  // namespace zarvo::ZK
