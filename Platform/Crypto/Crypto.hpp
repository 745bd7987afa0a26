#pragma once
// The cryptographic primitives the drive uses, backed by OpenSSL 3 (EVP interfaces only).
// Everything here is stateless and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An error of the cryptography layer itself. Key material never appears in its text.
class CryptoError : public std::runtime_error {
  public:
    enum class Case {
        parameterSize,          // a key, nonce or input of a size the operation does not take
        authenticationFailure,  // a sealed value failed its check
        invalidKey,             // bytes that are not a valid key of the expected kind
        failure,                // the library failed for another reason
    };

    CryptoError(Case c, const std::string& what);

    Case which() const { return case_; }

  private:
    Case case_;
};

inline constexpr std::size_t aesKeyBytes = 32;
inline constexpr std::size_t gcmNonceBytes = 12;
inline constexpr std::size_t gcmTagBytes = 16;
inline constexpr std::size_t sha256Bytes = 32;
inline constexpr std::size_t md5Bytes = 16;

// Bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);
void randomFill(std::span<std::uint8_t> out);

Bytes sha256(ByteView data);
Bytes md5(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// HKDF (RFC 5869) with SHA-256. An empty salt is the zero-length salt of the RFC.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// AES-256-GCM with a 12-byte nonce. Sealing returns ciphertext followed by the 16-byte tag.
// Wrong key or nonce sizes throw parameterSize; a failed check throws authenticationFailure.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad);
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// The same without allocating: `out` must hold plain.size() + 16 bytes when sealing and
// sealed.size() - 16 when opening. `out` may be the same memory as the input.
void aesGcmSealInto(ByteView key, ByteView nonce, ByteView plain, ByteView aad, std::span<std::uint8_t> out);
void aesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad, std::span<std::uint8_t> out);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(ByteView a, ByteView b);

// Overwrites secret bytes in a way the compiler cannot drop.
void cleanse(std::span<std::uint8_t> bytes);

std::string hex(ByteView bytes);

}  // namespace zarvo::crypto
