/*
 * Adapts the platform's cryptography layer, which works on byte containers, to the strings used in
 * the rest of the service. Arguments go in through crypto::view and results come back through
 * asString, so digests and random bytes are raw strings that may hold zero bytes; hex and the
 * base64 functions turn such bytes into text. Only scrypt calls OpenSSL directly.
 */
#include "DevService/Crypto.hpp"

#include "Platform/Crypto/Base64.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace zarvo::devservice {

namespace {

std::string asString(const crypto::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string randomBytes(std::size_t count) {
    return asString(crypto::randomBytes(count));
}

std::string randomToken(std::size_t bytes) {
    return base64Url(randomBytes(bytes));
}

std::string base64(std::string_view bytes) {
    return crypto::base64Encode(crypto::view(bytes), crypto::Base64Form::standard);
}

std::string base64Url(std::string_view bytes) {
    return crypto::base64Encode(crypto::view(bytes), crypto::Base64Form::url);
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto bytes = crypto::base64Decode(text);
    if (!bytes) return std::nullopt;
    return asString(*bytes);
}

std::string hex(std::string_view bytes) {
    return crypto::hex(crypto::view(bytes));
}

std::string sha256(std::string_view bytes) {
    return asString(crypto::sha256(crypto::view(bytes)));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    return asString(crypto::hmacSha256(crypto::view(key), crypto::view(data)));
}

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t cost, std::size_t length) {
    std::string out(length, '\0');
    // OpenSSL refuses to work above the 256 MiB limit passed here. With r = 8 the table takes 1024
    // bytes per unit of cost, so a cost of 131072 needs 128 MiB and fits, while 262144 goes just
    // past the limit and ends in the exception.
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), cost, 8, 1, std::uint64_t(256) << 20,
                       reinterpret_cast<unsigned char*>(out.data()), length) != 1) {
        throw std::runtime_error("scrypt failed");
    }
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    return crypto::constantTimeEqual(crypto::view(a), crypto::view(b));
}

Md5::Md5() = default;

void Md5::update(const char* data, std::size_t length) {
    digest_.update(crypto::view({data, length}));
}

std::string Md5::finish() {
    return asString(digest_.finish());
}

}  // namespace zarvo::devservice
