/*
 * Makes, reads, writes and uses P-256 keys through OpenSSL, turning its failures into CryptoError.
 * A key comes from generate or fromDer and is held as a reference-counted EVP_PKEY that copies
 * share. A peer's public bytes pass through publicFromX963, which checks them before sharedSecret
 * derives from them; checkPublic runs the same check and drops the result. A moved-from object
 * holds no key, and its pkcs8Der, publicX963 and sharedSecret throw invalidKey.
 */
#include "Platform/Crypto/P256PrivateKey.hpp"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>

namespace zarvo::crypto {
namespace {

// Empties OpenSSL's per-thread error queue first, so that an old entry is not taken for the error
// of a later call on this thread.
[[noreturn]] void fail(CryptoError::Case c, const char* what) {
    ERR_clear_error();
    throw CryptoError(c, what);
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr char groupName[] = "prime256v1";

bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
        return false;
    }
    // Three names for one curve: which one comes back depends on how the key names its group, so
    // all are accepted.
    return std::strcmp(name, groupName) == 0 || std::strcmp(name, "P-256") == 0 ||
           std::strcmp(name, "secp256r1") == 0;
}

Pkey publicFromX963(ByteView x963) {
    if (x963.size() != P256PrivateKey::publicKeyBytes || x963[0] != 0x04) {
        fail(CryptoError::Case::invalidKey, "not an uncompressed P-256 public key");
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        fail(CryptoError::Case::failure, "EC is not available");
    char group[] = "prime256v1";
    // The parameters point at group and x963 without copying them, so both must outlive the
    // fromdata call. Length 0 makes OpenSSL measure the group name with strlen.
    OSSL_PARAM params[3] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                            OSSL_PARAM_construct_octet_string(
                                OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(x963.data()), x963.size()),
                            OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) {
        fail(CryptoError::Case::invalidKey, "not a point on P-256");
    }
    Pkey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        fail(CryptoError::Case::invalidKey, "not a point on P-256");
    }
    return key;
}

}  // namespace

void P256PrivateKey::Free::operator()(evp_pkey_st* k) const {
    EVP_PKEY_free(k);
}

P256PrivateKey::P256PrivateKey(evp_pkey_st* key) : key_(key) {}

P256PrivateKey::P256PrivateKey(const P256PrivateKey& other) {
    // Both objects then point at one EVP_PKEY. The count goes up before key_ takes the pointer,
    // because each owner's Free gives one count back. An empty source gives an empty copy.
    if (other.key_ && EVP_PKEY_up_ref(other.key_.get()) == 1) key_.reset(other.key_.get());
}

P256PrivateKey& P256PrivateKey::operator=(const P256PrivateKey& other) {
    if (this != &other) {
        // The move assignment takes over the copy's reference and releases the key held before.
        P256PrivateKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

P256PrivateKey::~P256PrivateKey() = default;

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) fail(CryptoError::Case::failure, "P-256 key generation failed");
    return P256PrivateKey(key);
}

P256PrivateKey P256PrivateKey::fromDer(ByteView der) {
    if (der.empty()) fail(CryptoError::Case::invalidKey, "not a P-256 private key");
    const unsigned char* p = der.data();
    // Reads PKCS#8 PrivateKeyInfo and the type-specific (SEC1) form alike.
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it parsed, so p must land exactly on the end: a 138-byte key followed
    // by one stray byte stops at 138 of 139 and is refused.
    if (!key || p != der.data() + der.size() || !isP256(key.get())) {
        fail(CryptoError::Case::invalidKey, "not a P-256 private key");
    }
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_private_check(check.get()) != 1) {
        fail(CryptoError::Case::invalidKey, "not a P-256 private key");
    }
    return P256PrivateKey(key.release());
}

Bytes P256PrivateKey::pkcs8Der() const {
    if (!key_) fail(CryptoError::Case::invalidKey, "empty key");
    struct EncoderFree {
        void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
    };
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> enc(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
    if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) {
        fail(CryptoError::Case::failure, "no PKCS#8 encoder");
    }
    // A null pointer asks the encoder to allocate the buffer itself, which makes this method its
    // owner.
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1 || data == nullptr) {
        fail(CryptoError::Case::failure, "PKCS#8 encoding failed");
    }
    Bytes out(data, data + len);
    // The buffer holds the private key, so it is wiped as well as freed.
    OPENSSL_clear_free(data, len);
    return out;
}

Bytes P256PrivateKey::publicX963() const {
    if (!key_) fail(CryptoError::Case::invalidKey, "empty key");
    // 65 + 8 = 73 bytes, so an encoding slightly longer than expected still fits and is refused by
    // the length test. A compressed point, 33 bytes, fails the same test.
    Bytes out(publicKeyBytes + 8);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                        out.size(), &len) != 1 ||
        len != publicKeyBytes || out[0] != 0x04) {
        fail(CryptoError::Case::failure, "public key encoding failed");
    }
    out.resize(len);
    return out;
}

Bytes P256PrivateKey::sharedSecret(ByteView peerPublicX963) const {
    if (!key_) fail(CryptoError::Case::invalidKey, "empty key");
    Pkey peer = publicFromX963(peerPublicX963);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1)
        fail(CryptoError::Case::failure, "key agreement failed");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        fail(CryptoError::Case::invalidKey, "not a point on P-256");
    }
    Bytes out(sharedSecretBytes);
    // Goes in as the room available, 32 bytes, and comes back as the number written.
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != sharedSecretBytes) {
        // A failed derive may have left part of the secret in the buffer, so it is wiped before
        // the throw.
        cleanse(out);
        fail(CryptoError::Case::failure, "key agreement failed");
    }
    return out;
}

void P256PrivateKey::checkPublic(ByteView publicX963) {
    publicFromX963(publicX963);
}

}  // namespace zarvo::crypto
