#pragma once
// The few primitives the service needs (tokens, password hashing, URL signing,
// piece digests) on bytes held in strings, over the platform's cryptography layer.

#include "Platform/Crypto/Digest.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::devservice {

// Bytes from the system's secure generator.
std::string randomBytes(std::size_t count);

// A random identifier or secret as base64url text without padding.
std::string randomToken(std::size_t bytes);

std::string base64(std::string_view bytes);
std::string base64Url(std::string_view bytes);
// Accepts padded or unpadded text in either alphabet; none for bad text.
std::optional<std::string> base64Decode(std::string_view text);

std::string hex(std::string_view bytes);

std::string sha256(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view data);
// scrypt with r = 8, p = 1 and the given cost N (a power of two).
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t cost, std::size_t length);

bool constantTimeEqual(std::string_view a, std::string_view b);

// Incremental MD5, for the digests that storage checks.
class Md5 {
  public:
    Md5();

    void update(const char* data, std::size_t length);
    // The raw 16-byte digest.
    std::string finish();

  private:
    crypto::Digest digest_{crypto::Digest::Kind::md5};
};

}  // namespace zarvo::devservice
