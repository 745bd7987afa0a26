#pragma once
// A P-256 (secp256r1) key-agreement key pair. Public keys travel in the uncompressed X9.63
// form (65 bytes: 0x04, x, y); private keys are stored as PKCS#8 DER.

#include "Platform/Crypto/Crypto.hpp"

#include <memory>

struct evp_pkey_st;

namespace zarvo::crypto {

class P256PrivateKey {
  public:
    static constexpr std::size_t publicKeyBytes = 65;
    static constexpr std::size_t sharedSecretBytes = 32;

    // A fresh key pair from the secure random source.
    static P256PrivateKey generate();
    // Reads PKCS#8 DER, or the SEC1 ECPrivateKey form. Anything else, or a key on another
    // curve, throws invalidKey.
    static P256PrivateKey fromDer(ByteView der);

    P256PrivateKey(const P256PrivateKey& other);
    P256PrivateKey& operator=(const P256PrivateKey& other);
    P256PrivateKey(P256PrivateKey&&) noexcept = default;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept = default;
    ~P256PrivateKey();

    Bytes pkcs8Der() const;
    Bytes publicX963() const;

    // The x coordinate of the shared point with a peer's X9.63 public key. Bytes that are
    // not an uncompressed point on the curve throw invalidKey.
    Bytes sharedSecret(ByteView peerPublicX963) const;

    // Throws invalidKey unless the bytes are an uncompressed X9.63 point on P-256.
    static void checkPublic(ByteView publicX963);

  private:
    struct Free {
        void operator()(evp_pkey_st* k) const;
    };
    explicit P256PrivateKey(evp_pkey_st* key);
    std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace zarvo::crypto
