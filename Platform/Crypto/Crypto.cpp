/*
 * Wraps OpenSSL for random bytes, digests, HMAC, HKDF and AES-256-GCM, and reports a failing
 * library call as a CryptoError thrown through one helper. The allocating seal and open calls size
 * a buffer and hand it to their Into counterparts, which do the cipher work. Fetched algorithm
 * objects sit in function-local statics shared by the threads, while the cipher context belongs to
 * one thread and is initialised again with cipher, key and nonce at the start of each operation.
 */
#include "Platform/Crypto/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zarvo::crypto {

CryptoError::CryptoError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}

namespace {

// Empties this thread's OpenSSL error queue before throwing, so that later code on the thread does
// not take a stale entry for its own. The library's detailed reason is lost with it; callers get
// the case and the fixed text.
[[noreturn]] void fail(CryptoError::Case c, const char* what) {
    ERR_clear_error();
    throw CryptoError(c, what);
}

// Fetched once: implicit fetching on every call costs a lock and a lookup in OpenSSL 3.
const EVP_CIPHER* aes256Gcm() {
    // Kept for the life of the process and not freed. A failed fetch is kept as well: the null
    // stays, and later calls throw without trying again.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) fail(CryptoError::Case::failure, "AES-256-GCM is not available");
    return cipher;
}

const EVP_MD* digestNamed(const char* name) {
    // Both digests are fetched on the first call, but only the chosen one is checked, so a
    // provider without MD5 still leaves SHA-256 usable. A name other than "MD5" selects SHA-256.
    static EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    const EVP_MD* md = std::string_view(name) == "MD5" ? md5 : sha;
    if (md == nullptr) fail(CryptoError::Case::failure, "digest is not available");
    return md;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One cipher context per thread, reset for each use.
EVP_CIPHER_CTX* threadCipherCtx() {
    // Freed when the thread ends. The returned pointer is borrowed and must stay on this thread,
    // since another operation here reuses the same context.
    thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail(CryptoError::Case::failure, "cannot make a cipher context");
    return ctx.get();
}

// EVP update calls take int lengths: feed large inputs in slices.
constexpr std::size_t maxSlice = 1u << 30;

// The init calls get bare pointers for key and nonce, without lengths, and read 32 and 12 bytes
// from them. A shorter view would be read past its end, so this has to run before them.
void checkGcmSizes(ByteView key, ByteView nonce) {
    if (key.size() != aesKeyBytes) fail(CryptoError::Case::parameterSize, "AES-256 key must be 32 bytes");
    if (nonce.size() != gcmNonceBytes) fail(CryptoError::Case::parameterSize, "GCM nonce must be 12 bytes");
}

}  // namespace

void randomFill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int count, so larger requests are filled in pieces of at most
        // INT_MAX bytes. An empty span skips the loop.
        const std::size_t n = std::min(out.size() - done, std::size_t{INT_MAX});
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
            fail(CryptoError::Case::failure, "secure random source failed");
        }
        done += n;
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomFill(out);
    return out;
}

namespace {
Bytes digest(const char* name, ByteView data) {
    // Room for the largest digest OpenSSL has; the resize below cuts it to the length reported, 32
    // for SHA-256 and 16 for MD5.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, digestNamed(name), nullptr) != 1) {
        fail(CryptoError::Case::failure, "digest failed");
    }
    out.resize(len);
    return out;
}
}  // namespace

Bytes sha256(ByteView data) {
    return digest("SHA256", data);
}
Bytes md5(ByteView data) {
    return digest("MD5", data);
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(sha256Bytes);
    std::size_t len = 0;
    // EVP_Q_mac refuses a null key pointer even for an empty key.
    static const std::uint8_t none = 0;
    const std::uint8_t* k = key.empty() ? &none : key.data();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), data.data(), data.size(),
                  out.data(), out.size(), &len) == nullptr ||
        len != sha256Bytes) {
        fail(CryptoError::Case::failure, "HMAC failed");
    }
    return out;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    struct KdfFree {
        void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
        void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    };
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail(CryptoError::Case::failure, "HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) fail(CryptoError::Case::failure, "cannot make an HKDF context");

    static const std::uint8_t none = 0;
    // The parameters hold pointers, not copies, so this array and the caller's views must stay
    // valid until the derive call returns. It is a writable array because the construct function
    // takes a char*.
    char digestName[] = "SHA256";
    // Five slots are the most that can be used: digest, key, salt, info and the end marker. A
    // further parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.empty() ? &none : inputKey.data()),
        inputKey.size());
    // An empty salt passed as (NULL, 0) makes the derivation fail; left out, HKDF uses the
    // RFC's default (a hash-length string of zeros), which gives the same key as an empty salt.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();

    Bytes out(length);
    // A zero length gives an empty result without asking the library to derive anything.
    if (length == 0) return out;
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // HKDF can give at most 255 hash blocks, here 255 * 32 = 8160 bytes. A failure above that
        // is put down to the requested length, any other to the library.
        fail(length > 255 * sha256Bytes ? CryptoError::Case::parameterSize : CryptoError::Case::failure,
             "HKDF failed");
    }
    return out;
}

void aesGcmSealInto(ByteView key, ByteView nonce, ByteView plain, ByteView aad, std::span<std::uint8_t> out) {
    checkGcmSizes(key, nonce);
    // The size must match exactly, as the tag is written straight after the ciphertext: 100 plain
    // bytes need an output of 116.
    if (out.size() != plain.size() + gcmTagBytes) fail(CryptoError::Case::parameterSize, "output size");
    EVP_CIPHER_CTX* ctx = threadCipherCtx();
    if (EVP_EncryptInit_ex2(ctx, aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
        fail(CryptoError::Case::failure, "cipher set-up failed");
    }
    int len = 0;
    // A null output pointer tells OpenSSL that the bytes are associated data: authenticated but
    // not encrypted. They must all go in before the first plaintext byte.
    for (std::size_t at = 0; at < aad.size(); at += maxSlice) {
        const auto n = static_cast<int>(std::min(maxSlice, aad.size() - at));
        if (EVP_EncryptUpdate(ctx, nullptr, &len, aad.data() + at, n) != 1) {
            fail(CryptoError::Case::failure, "cipher failed");
        }
    }
    // GCM gives out as many bytes as it takes in, so input and output share the offset, which is
    // what lets both be the same memory. A len other than n therefore counts as a failure. The
    // slice of 2^30 bytes fits in an int.
    for (std::size_t at = 0; at < plain.size(); at += maxSlice) {
        const auto n = static_cast<int>(std::min(maxSlice, plain.size() - at));
        if (EVP_EncryptUpdate(ctx, out.data() + at, &len, plain.data() + at, n) != 1 || len != n) {
            fail(CryptoError::Case::failure, "cipher failed");
        }
    }
    // Produces no more ciphertext but completes the tag, which can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) != 1 || len != 0) {
        fail(CryptoError::Case::failure, "cipher failed");
    }
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plain.size(), gcmTagBytes),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(ctx, params) != 1) fail(CryptoError::Case::failure, "cipher tag failed");
}

void aesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                    std::span<std::uint8_t> out) {
    checkGcmSizes(key, nonce);
    // Must come before the subtraction, which would wrap around to a huge size. Exactly 16 bytes
    // are accepted: an empty plaintext whose tag is still checked.
    if (sealed.size() < gcmTagBytes)
        fail(CryptoError::Case::parameterSize, "sealed bytes shorter than the tag");
    const std::size_t plainSize = sealed.size() - gcmTagBytes;
    if (out.size() != plainSize) fail(CryptoError::Case::parameterSize, "output size");
    // Keep the tag aside: `out` may overlap the sealed bytes.
    std::uint8_t tag[gcmTagBytes];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(plainSize), sealed.end(), tag);

    EVP_CIPHER_CTX* ctx = threadCipherCtx();
    if (EVP_DecryptInit_ex2(ctx, aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
        fail(CryptoError::Case::failure, "cipher set-up failed");
    }
    int len = 0;
    for (std::size_t at = 0; at < aad.size(); at += maxSlice) {
        const auto n = static_cast<int>(std::min(maxSlice, aad.size() - at));
        if (EVP_DecryptUpdate(ctx, nullptr, &len, aad.data() + at, n) != 1) {
            fail(CryptoError::Case::failure, "cipher failed");
        }
    }
    // From here until the final call succeeds, out holds plaintext that has not been
    // authenticated, so nothing may use it before this function returns.
    for (std::size_t at = 0; at < plainSize; at += maxSlice) {
        const auto n = static_cast<int>(std::min(maxSlice, plainSize - at));
        if (EVP_DecryptUpdate(ctx, out.data() + at, &len, sealed.data() + at, n) != 1 || len != n) {
            fail(CryptoError::Case::failure, "cipher failed");
        }
    }
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, gcmTagBytes),
                            OSSL_PARAM_construct_end()};
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) fail(CryptoError::Case::failure, "cipher tag failed");
    std::uint8_t end[gcmTagBytes];
    // GCM writes no bytes at this point; end only gives the call somewhere to point. When opening
    // in place, the wipe on failure also destroys the ciphertext, so the caller cannot try again
    // from that buffer.
    if (EVP_DecryptFinal_ex(ctx, end, &len) != 1) {
        // Never hand back bytes that failed their check.
        cleanse(out);
        fail(CryptoError::Case::authenticationFailure, "authentication failed");
    }
}

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
    // Checked here as well as in the Into call, so that a wrong size throws before the buffer is
    // allocated.
    checkGcmSizes(key, nonce);
    Bytes out(plain.size() + gcmTagBytes);
    aesGcmSealInto(key, nonce, plain, aad, out);
    return out;
}

Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    checkGcmSizes(key, nonce);
    // Needed here too, because the buffer size below subtracts the tag before the Into call makes
    // its own check.
    if (sealed.size() < gcmTagBytes)
        fail(CryptoError::Case::parameterSize, "sealed bytes shorter than the tag");
    Bytes out(sealed.size() - gcmTagBytes);
    aesGcmOpenInto(key, nonce, sealed, aad, out);
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    // Different lengths return at once, so the timing can reveal that the lengths differ, though
    // not where the contents do.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, so 0x0a becomes "0a" and each byte takes exactly two lower-case digits.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace zarvo::crypto
