/*
 * Feeds bytes into an OpenSSL digest context as they arrive and returns the hash on request, after
 * which the same object can hash the next message. A moved-from object holds no context, so its
 * update and finish throw.
 */
#include "Platform/Crypto/Digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace zarvo::crypto {
namespace {

const EVP_MD* md(Digest::Kind kind) {
    // Fetched once, on first use, and kept for the life of the process; a failed fetch is kept
    // too.
    static EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    const EVP_MD* m = kind == Digest::Kind::md5 ? md5 : sha;
    if (m == nullptr) throw CryptoError(CryptoError::Case::failure, "digest is not available");
    return m;
}

[[noreturn]] void fail() {
    ERR_clear_error();
    throw CryptoError(CryptoError::Case::failure, "digest failed");
}

}  // namespace

void Digest::Free::operator()(evp_md_ctx_st* c) const {
    EVP_MD_CTX_free(c);
}

Digest::Digest(Kind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md(kind_), nullptr) != 1) fail();
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(ByteView data) {
    if (!ctx_) fail();
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fail();
}

Bytes Digest::finish() {
    if (!ctx_) fail();
    // Room for the largest digest, 64 bytes, cut below to 32 for SHA-256 or 16 for MD5.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) fail();
    out.resize(len);
    if (EVP_DigestInit_ex2(ctx_.get(), md(kind_), nullptr) != 1) fail();
    return out;
}

}  // namespace zarvo::crypto
