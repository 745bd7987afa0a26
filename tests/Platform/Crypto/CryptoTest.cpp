/*
 * Checks the cryptographic functions against fixed answers, which catch a mistake that sealing and
 * opening would share, and with random data for round trips, damage and threads. Failures are
 * expected as a CryptoError, whose case failureOf hands to the assertions. The key constants
 * further down describe one key pair and its peer, shared by the P-256 tests.
 */
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace zarvo::crypto;

namespace {

// Reads two digits at a time, so "cafe" gives ca and fe. A lone last digit is ignored, and empty
// text gives no bytes.
Bytes unhex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Runs f and returns the case of the CryptoError it throws. An exception of another type passes
// through to the test framework.
template <typename F>
CryptoError::Case failureOf(F&& f) {
    try {
        f();
    } catch (const CryptoError& e) {
        return e.which();
    }
    ADD_FAILURE() << "no CryptoError thrown";
    // ADD_FAILURE does not leave the function, so a value is still needed; the test has failed
    // whatever it is.
    return CryptoError::Case::failure;
}

}  // namespace

TEST(CryptoDigestTest, KnownAnswers) {
    EXPECT_EQ(hex(sha256(view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(md5(view(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5(view("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoDigestTest, RunningDigestMatchesOneShotAndRestartsAfterFinish) {
    Bytes data = randomBytes(100000);
    for (auto kind : {Digest::Kind::sha256, Digest::Kind::md5}) {
        Digest d(kind);
        // Steps of 7919 bytes do not line up with the 64-byte blocks of either digest, so data has
        // to be carried from one update to the next. The last of the 13 pieces is 4972 bytes,
        // hence the min.
        for (std::size_t at = 0; at < data.size(); at += 7919) {
            d.update(ByteView(data).subspan(at, std::min<std::size_t>(7919, data.size() - at)));
        }
        const Bytes whole = kind == Digest::Kind::md5 ? md5(data) : sha256(data);
        EXPECT_EQ(d.finish(), whole);
        // finish must leave a fresh digest: if the old state remained, this would hash the random
        // data followed by "abc".
        d.update(view("abc"));
        EXPECT_EQ(d.finish(), kind == Digest::Kind::md5 ? md5(view("abc")) : sha256(view("abc")));
    }
}

TEST(CryptoMacTest, HmacSha256KnownAnswers) {
    EXPECT_EQ(hex(hmacSha256(view("Jefe"), view("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key is valid for HMAC and must not be refused.
    EXPECT_EQ(hex(hmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoHkdfTest, Rfc5869CasesIncludingEmptySalt) {
    const Bytes ikm(22, 0x0b);
    // 42 bytes are more than one 32-byte SHA-256 output, so a second round runs and gives its
    // first 10 bytes.
    EXPECT_EQ(hex(hkdfSha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Empty salt and empty info: the case that fails silently when the salt is passed as (NULL, 0).
    EXPECT_EQ(hex(hkdfSha256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CryptoGcmTest, KnownAnswersAndRoundTrip) {
    const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = unhex("cafebabefacedbaddecaf888");
    const Bytes plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5"
        "aa0de657ba637b39");
    const Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // The result is the ciphertext followed by the 16-byte tag: 60 bytes of plaintext give 76. The
    // nonce is not included, so the caller must keep it for opening.
    const Bytes sealed = aesGcmSeal(key, nonce, plain, aad);
    EXPECT_EQ(
        hex(sealed),
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f6"
        "1e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(aesGcmOpen(key, nonce, sealed, aad), plain);

    // With nothing to encrypt only the tag remains, and opening still checks it.
    EXPECT_EQ(hex(aesGcmSeal(Bytes(32), Bytes(12), {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_TRUE(aesGcmOpen(Bytes(32), Bytes(12), unhex("530f8afbc74536b9a963b4f1c4cb738b"), {}).empty());
}

TEST(CryptoGcmTest, SealsAndOpensInPlace) {
    const Bytes key = randomBytes(32), nonce = randomBytes(12);
    const Bytes plain = randomBytes(5000);
    // Sealing in place needs room for the tag behind the plaintext.
    Bytes buffer(plain.size() + gcmTagBytes);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    // Input and output begin at the same byte, and the result must equal that of the copying form.
    aesGcmSealInto(key, nonce, ByteView(buffer).first(plain.size()), view("ad"), buffer);
    EXPECT_EQ(buffer, aesGcmSeal(key, nonce, plain, view("ad")));
    // Opening reads the whole buffer but writes only the plaintext's length, leaving the tag's
    // bytes out of the output.
    aesGcmOpenInto(key, nonce, buffer, view("ad"), std::span(buffer).first(plain.size()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

TEST(CryptoGcmTest, EveryDamageFailsAuthentication) {
    const Bytes key = randomBytes(32), nonce = randomBytes(12), plain = randomBytes(100);
    const Bytes sealed = aesGcmSeal(key, nonce, plain, view("label"));
    struct Case {
        const char* name;
        Bytes key, nonce, sealed;
        std::string aad;
    };
    // Of the 116 sealed bytes the first 100 are ciphertext, so index 40 damages the data and the
    // last byte the tag.
    Bytes flipped = sealed;
    flipped[40] ^= 0x01;
    Bytes tagFlipped = sealed;
    tagFlipped.back() ^= 0x80;
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 1;
    // The changed label ends in the digit 1. The truncated text is 115 bytes, still longer than a
    // tag, so it fails authentication and not the size check.
    const std::vector<Case> cases = {
        {"ciphertext bit", key, nonce, flipped, "label"},
        {"tag bit", key, nonce, tagFlipped, "label"},
        {"key", otherKey, nonce, sealed, "label"},
        {"nonce", key, otherNonce, sealed, "label"},
        {"associated data", key, nonce, sealed, "labe1"},
        {"truncated", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), "label"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { aesGcmOpen(c.key, c.nonce, c.sealed, view(c.aad)); }),
                  CryptoError::Case::authenticationFailure)
            << c.name;
    }
}

TEST(CryptoGcmTest, WrongSizesAreParameterErrors) {
    const Bytes k = randomBytes(32), n = randomBytes(12);
    // 16 bytes would be a valid AES-128 key, but these functions take 32-byte keys.
    EXPECT_EQ(failureOf([&] { aesGcmSeal(Bytes(16), n, {}, {}); }), CryptoError::Case::parameterSize);
    EXPECT_EQ(failureOf([&] { aesGcmSeal(k, Bytes(8), {}, {}); }), CryptoError::Case::parameterSize);
    EXPECT_EQ(failureOf([&] { aesGcmOpen(k, n, Bytes(15), {}); }), CryptoError::Case::parameterSize);
    EXPECT_EQ(failureOf([&] { aesGcmOpen(k, Bytes(13), Bytes(16), {}); }), CryptoError::Case::parameterSize);
}

TEST(CryptoGcmTest, ThreadsSealIndependently) {
    const Bytes key = randomBytes(32);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const Bytes nonce = randomBytes(12), plain = randomBytes(1000 + i);
                if (aesGcmOpen(key, nonce, aesGcmSeal(key, nonce, plain, {}), {}) == plain) ++ok[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 200);
}

TEST(CryptoCompareTest, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(view("abc"), view("abc")));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("abd")));
    // Different lengths compare as unequal, even when one text begins with the other.
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("abcd")));
}

TEST(CryptoRandomTest, DrawsDistinctBytes) {
    EXPECT_EQ(randomBytes(0).size(), 0u);
    EXPECT_EQ(randomBytes(32).size(), 32u);
    // Two draws of 32 bytes agree by chance about once in 2^256, so equality means a broken
    // source.
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

// RFC 5903 section 8.1.
constexpr std::string_view rfcSec1 =
    "30770201010420c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433a00a06082a8648ce3d030107a1"
    "44"
    "03420004dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59a"
    "b1"
    "f45b33accf5f58389e0577b8990bb3";
// The same private key as above in the PKCS #8 wrapping, which is also the form that pkcs8Der
// writes.
constexpr std::string_view rfcPkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c88f01f510d9ac3f70a292daa2316de5"
    "44"
    "e9aab8afe84049c62a9c57862d1433a14403420004dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811"
    "80"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
// An uncompressed point: the byte 04, then x and y of 32 bytes each, 65 in all.
constexpr std::string_view rfcPublic =
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b"
    "33"
    "accf5f58389e0577b8990bb3";
constexpr std::string_view rfcPeerPublic =
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f0"
    "46"
    "ada30f8353e74f33039872ab";
// The shared secret is the x coordinate of the agreed point, 32 bytes, before any key derivation.
constexpr std::string_view rfcShared = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(CryptoP256Test, KnownAgreementFromPkcs8AndSec1) {
    for (auto der : {rfcPkcs8, rfcSec1}) {
        const auto key = P256PrivateKey::fromDer(unhex(der));
        EXPECT_EQ(hex(key.publicX963()), rfcPublic);
        EXPECT_EQ(hex(key.sharedSecret(unhex(rfcPeerPublic))), rfcShared);
        // The export is the same for both inputs, so a key read as SEC1 comes out as PKCS #8.
        EXPECT_EQ(hex(key.pkcs8Der()), rfcPkcs8);
    }
}

TEST(CryptoP256Test, BothSidesAgreeAndKeysSurviveDer) {
    const auto a = P256PrivateKey::generate();
    const auto b = P256PrivateKey::generate();
    EXPECT_EQ(a.publicX963().size(), 65u);
    // Each side joins its own private key with the other's public one, and both must reach the
    // same secret.
    EXPECT_EQ(a.sharedSecret(b.publicX963()), b.sharedSecret(a.publicX963()));
    const auto again = P256PrivateKey::fromDer(a.pkcs8Der());
    EXPECT_EQ(again.publicX963(), a.publicX963());
    EXPECT_EQ(again.sharedSecret(b.publicX963()), a.sharedSecret(b.publicX963()));
    const P256PrivateKey copy = a;
    EXPECT_EQ(copy.publicX963(), a.publicX963());
}

TEST(CryptoP256Test, RefusesBytesThatAreNotPublicKeys) {
    const auto a = P256PrivateKey::generate();
    // Flipping the lowest bit of y keeps length and prefix right, so only a check against the
    // curve's equation can refuse it.
    Bytes offCurve = unhex(rfcPeerPublic);
    offCurve[64] ^= 0x01;
    // A well-formed compressed version of the peer's point: x behind a prefix that carries the
    // parity of y. Here y ends in ab, which is odd, so the prefix is 03. It is refused because the
    // 65-byte form is required.
    Bytes compressed = unhex(rfcPeerPublic);
    compressed.resize(33);
    compressed[0] = 0x02 | (unhex(rfcPeerPublic)[64] & 1);
    const std::vector<Bytes> bad = {Bytes(64, 7), Bytes(65, 0), offCurve, compressed, {}};
    for (const auto& b : bad) {
        EXPECT_EQ(failureOf([&] { a.sharedSecret(b); }), CryptoError::Case::invalidKey) << hex(b);
        EXPECT_EQ(failureOf([&] { P256PrivateKey::checkPublic(b); }), CryptoError::Case::invalidKey);
    }
    // The good key must pass, or a check that refused everything would satisfy the loop.
    EXPECT_NO_THROW(P256PrivateKey::checkPublic(unhex(rfcPeerPublic)));
}

TEST(CryptoP256Test, RefusesDerThatIsNotAP256PrivateKey) {
    // A complete key with one byte behind it must be refused, so the reader has to use up its
    // whole input.
    Bytes trailing = unhex(rfcPkcs8);
    trailing.push_back(0);
    Bytes truncated = unhex(rfcPkcs8);
    // The outer length still promises the three bytes that are cut off.
    truncated.resize(truncated.size() - 3);
    const std::vector<Bytes> bad = {{}, Bytes(40, 1), trailing, truncated, unhex(rfcPublic)};
    for (const auto& b : bad) {
        EXPECT_EQ(failureOf([&] { P256PrivateKey::fromDer(b); }), CryptoError::Case::invalidKey) << hex(b);
    }
}
