/*
 * Tests three ways to hand a secret to someone else: a device grant, a drop box and a share link.
 * For grants and drops the sender uses its own key pair with the receiver's public key and passes
 * its public key along, so the receiver can reach the same secret. A share needs only the short
 * key text from the link. Sealed values are tied to a label, and the refusal tests tell apart
 * wrongKey for a failed opening, badText for undecodable text, and CryptoError or JsonError for
 * bad keys and payloads.
 */
#include "ZKTestSupport.hpp"

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

using namespace zktest;
namespace ZK = zarvo::ZK;
namespace labels = zarvo::ZK::labels;
using zarvo::crypto::P256PrivateKey;
using Case = ZK::Failure::Case;
using CryptoCase = zarvo::crypto::CryptoError::Case;

TEST(ZKGrantTest, TheAskingMacOpensWhatTheApprovingMacSealed) {
    const Bytes mk = ZK::random(32);
    const P256PrivateKey ask = P256PrivateKey::generate();
    const P256PrivateKey grantKey = P256PrivateKey::generate();
    // The grant carries the public half of grantKey, because the asking side needs it together
    // with its own private key to open the wrap.
    const ZK::DeviceGrant grant = ZK::grantForDevice(mk, ask.publicX963(), grantKey);
    EXPECT_EQ(grant.wrap.size(), 80u);
    // A 65-byte public key takes 87 characters in base64 without padding.
    EXPECT_EQ(grant.macPublic.size(), 87u);
    EXPECT_EQ(ZK::unb64(grant.macPublic), grantKey.publicX963());
    EXPECT_EQ(ZK::openGrant(ask, grant.macPublic, grant.wrap), mk);
    // Passing a fixed nonce makes the wrap repeatable for the same keys.
    EXPECT_EQ(ZK::grantForDevice(mk, ask.publicX963(), grantKey, counting(12)).wrap,
              ZK::grantForDevice(mk, ask.publicX963(), grantKey, counting(12)).wrap);
}

TEST(ZKGrantTest, RefusesOtherKeysAndBadPublicKeys) {
    const Bytes mk = ZK::random(32);
    const P256PrivateKey ask = P256PrivateKey::generate();
    const ZK::DeviceGrant grant = ZK::grantForDevice(mk, ask.publicX963(), P256PrivateKey::generate());

    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::openGrant(P256PrivateKey::generate(), grant.macPublic, grant.wrap); }),
                  Case::wrongKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openGrant(ask, "not*base64", grant.wrap); }), Case::badText));
    // This is valid base64, but 64 bytes aren't a public key in the 65-byte form, so it fails one
    // step later than the row above.
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openGrant(ask, ZK::b64(ZK::random(64)), grant.wrap); }),
                          CryptoCase::invalidKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openGrant(ask, grant.macPublic, grant.wrap.substr(2)); }),
                          Case::wrongKey));
    // These 65 bytes have the length and the leading 4 of an uncompressed point and are still
    // refused, so the check covers more than the shape.
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::grantForDevice(mk, Bytes(65, 4), P256PrivateKey::generate()); }),
                  CryptoCase::invalidKey));
}

TEST(ZKGrantTest, MatchCode) {
    // The code is the first four digest bytes, highest first, modulo 1,000,000 and padded to six
    // digits. 0x12345678 is 305,419,896, which gives "419 896", and 7 gives "000 007".
    const struct {
        std::string digest, code;
    } cases[] = {
        {"12345678", "419 896"},
        {"00000007", "000 007"},
        {"ffffffff", "967 295"},
        {"000f4240", "000 000"},  // exactly 1,000,000
    };
    for (const auto& c : cases) {
        Bytes digest = unhex(c.digest);
        // Filling up with 0xAB shows that the bytes after the fourth don't change the code.
        digest.resize(32, 0xAB);
        EXPECT_EQ(ZK::matchCodeFromDigest(digest), c.code) << c.digest;
    }
    const Bytes pub = P256PrivateKey::generate().publicX963();
    EXPECT_EQ(ZK::matchCode(pub), ZK::matchCodeFromDigest(zarvo::crypto::sha256(pub)));
    EXPECT_EQ(ZK::matchCode(ZK::unb64(ZK::b64(pub))),
              ZK::matchCode(pub));  // as the other computer decodes it
    EXPECT_NE(ZK::matchCode(pub), ZK::matchCode(P256PrivateKey::generate().publicX963()));
}

namespace {

// An account with its drop box: the public key is handed to senders, and the private key is kept
// wrapped under the account keys. The last two members are computed from the first two, so the
// order of declaration must stay.
struct DropBox {
    ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    P256PrivateKey key = P256PrivateKey::generate();
    std::string dropPublic = ZK::b64(key.publicX963());
    std::string dropPrivateWrap = ZK::wrapDropPrivate(keys, key);
};

}  // namespace

TEST(ZKDropTest, OnlyTheAccountOpensDroppedItems) {
    const DropBox box;
    const Bytes fk = ZK::random(32);
    const std::string name = "Invoice Caf\x65\xCC\x81.pdf";  // decomposed é
    // Each item gets its own sender key, so the same file key and name sealed twice have nothing
    // in common on the outside.
    const ZK::DropSeal a = ZK::sealForDrop(ZK::unb64(box.dropPublic), fk, name, P256PrivateKey::generate());
    const ZK::DropSeal b = ZK::sealForDrop(ZK::unb64(box.dropPublic), fk, name, P256PrivateKey::generate());
    EXPECT_NE(a.sealPublic, b.sealPublic);
    EXPECT_NE(a.fileKey, b.fileKey);
    EXPECT_NE(a.name, b.name);
    for (const auto& s : {a, b}) {
        const ZK::DroppedItem item =
            ZK::openDrop(box.keys, box.dropPrivateWrap, s.sealPublic, s.fileKey, s.name);
        EXPECT_EQ(item.fileKey, fk);
        // The name was sealed with a separate accent and comes back composed.
        EXPECT_EQ(item.name, "Invoice Caf\xC3\xA9.pdf");
    }

    const DropBox other;
    // Here the other account can't even unwrap the box's private key. In the next check it unwraps
    // its own, but that leads to a different drop key.
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::openDrop(other.keys, box.dropPrivateWrap, a.sealPublic, a.fileKey, a.name); }),
        Case::wrongKey));
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::openDrop(other.keys, other.dropPrivateWrap, a.sealPublic, a.fileKey, a.name); }),
        Case::wrongKey));
    // The other item's sender key: the drop key differs.
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::openDrop(box.keys, box.dropPrivateWrap, b.sealPublic, a.fileKey, a.name); }),
        Case::wrongKey));
    // Name and file key each under their own label.
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::openDrop(box.keys, box.dropPrivateWrap, a.sealPublic, a.name, a.fileKey); }),
        Case::wrongKey));
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::openDrop(box.keys, box.dropPrivateWrap, "%%%", a.fileKey, a.name); }),
                  Case::badText));
    // 65 zero bytes decode well but are not a public key, so the failure is invalidKey and not
    // badText.
    EXPECT_TRUE(failsWith(outcomeOf([&] {
                              ZK::openDrop(box.keys, box.dropPrivateWrap, ZK::b64(Bytes(65)), a.fileKey,
                                           a.name);
                          }),
                          CryptoCase::invalidKey));
}

TEST(ZKDropTest, NamesAsOtherSendersSealThem) {
    const DropBox box;
    const P256PrivateKey sender = P256PrivateKey::generate();
    // Repeats the sender's steps by hand: the shared secret is turned into the drop key, and the
    // file key and name are then sealed under separate labels. This allows names that sealForDrop
    // would have changed.
    const Bytes dropKey = ZK::derive(sender.sharedSecret(box.key.publicX963()), labels::deriveDrop);
    const std::string fk = ZK::seal(dropKey, Bytes(32, 9), labels::sealDropFileKey);
    const std::string sealPublic = ZK::b64(sender.publicX963());

    const std::string decomposed = ZK::seal(dropKey, bytesOf("Cafe\xCC\x81"), labels::sealDropName);
    // Opening returns the name byte for byte, so composing accents is done when sealing and can't
    // be relied on for names from other senders.
    EXPECT_EQ(ZK::openDrop(box.keys, box.dropPrivateWrap, sealPublic, fk, decomposed).name, "Cafe\xCC\x81");

    // 0xC3 starts a two-byte character that never ends. The seal itself opens, yet the name is
    // refused because it is not valid UTF-8.
    const std::string notUtf8 = ZK::seal(dropKey, unhex("c3"), labels::sealDropName);
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::openDrop(box.keys, box.dropPrivateWrap, sealPublic, fk, notUtf8); }),
                  CryptoCase::authenticationFailure));
}

TEST(ZKDropTest, DropBoxPrivateKeyWrap) {
    const DropBox box;
    EXPECT_EQ(ZK::unwrapDropPrivate(box.keys, box.dropPrivateWrap).publicX963(), box.key.publicX963());
    // The wrapped content is the private key in PKCS#8 DER form, so changing that encoding would
    // lock out existing boxes.
    EXPECT_EQ(ZK::open(box.keys.wrap, box.dropPrivateWrap, labels::sealDropBox), box.key.pkcs8Der());
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::unwrapDropPrivate(ZK::deriveKeys(ZK::random(32)), box.dropPrivateWrap); }),
        Case::wrongKey));
    // Sealed with the right key and label, so the opening succeeds and only reading the bytes as a
    // private key fails.
    const std::string garbage = ZK::seal(box.keys.wrap, ZK::random(50), labels::sealDropBox);
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::unwrapDropPrivate(box.keys, garbage); }), CryptoCase::invalidKey));
}

TEST(ZKShareTest, TheLinkOpensTheFileKeyAndName) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const Bytes fk = ZK::random(32), sk = ZK::random(ZK::shareKeyBytes);
    const ZK::Share share = ZK::makeShare(keys, fk, "Plan.key", sk);
    // 22 characters are 16 bytes in unpadded base64, and 59 are 44 bytes, which is the 16 plus 28
    // for the seal.
    EXPECT_EQ(share.sk.size(), 22u);
    EXPECT_EQ(share.keyWrap.size(), 59u);
    EXPECT_EQ(ZK::unb64(share.sk), sk);
    // The account can get the link's key back from keyWrap, which is what allows a later rewrap
    // without the link at hand.
    EXPECT_EQ(ZK::shareKey(keys, share.keyWrap), sk);
    const ZK::SharedFile file = ZK::openShare(share.sk, share.wrap);
    EXPECT_EQ(file.fileKey, fk);
    EXPECT_EQ(file.name, "Plan.key");

    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::shareKey(ZK::deriveKeys(ZK::random(32)), share.keyWrap); }),
                          Case::wrongKey));
    const ZK::Share other = ZK::makeShare(keys, fk, "Plan.key", ZK::random(16));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openShare(other.sk, share.wrap); }), Case::wrongKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openShare("***", share.wrap); }), Case::badText));
}

TEST(ZKShareTest, RewrapKeepsTheLinkAndCarriesTheNewKey) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const ZK::Share share = ZK::makeShare(keys, ZK::random(32), "old.txt", ZK::random(16));
    const Bytes newFk = ZK::random(32);
    // Takes the key out of keyWrap and seals the new file key and name with it. The link's text
    // stays the same, so links already given out open the new content.
    const std::string wrap = ZK::rewrapShare(keys, share.keyWrap, newFk, "new.txt");
    EXPECT_NE(wrap, share.wrap);
    const ZK::SharedFile file = ZK::openShare(share.sk, wrap);
    EXPECT_EQ(file.fileKey, newFk);
    EXPECT_EQ(file.name, "new.txt");
    EXPECT_TRUE(failsWith(
        outcomeOf([&] { ZK::rewrapShare(ZK::deriveKeys(ZK::random(32)), share.keyWrap, newFk, "x"); }),
        Case::wrongKey));
}

TEST(ZKShareTest, NamesSurviveThePayload) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    // These names need escaping in JSON or test that nothing is escaped or lost wrongly: quotes,
    // backslashes, control characters, a slash, multi-byte characters and the empty name.
    const std::string names[] = {
        "say \"hi\".txt",
        "back\\slash",
        "two\nlines\r\n",
        "tab\there",
        "bell\x07\x01\x1f",
        "a/b",
        "\xE2\x82\xAC \xF0\x9F\x98\x80",
        "\x08\x0c",
        "",
    };
    for (const auto& name : names) {
        const ZK::Share share = ZK::makeShare(keys, ZK::random(32), name, ZK::random(16));
        EXPECT_EQ(ZK::openShare(share.sk, share.wrap).name, name) << name;
    }
    // The key text and the wrap come from two separate shares. They fit together because both were
    // made with the same fixed 16 bytes.
    EXPECT_EQ(ZK::openShare(ZK::makeShare(keys, Bytes(32), "Cafe\xCC\x81", Bytes(16)).sk,
                            ZK::makeShare(keys, Bytes(32), "Cafe\xCC\x81", Bytes(16)).wrap)
                  .name,
              "Caf\xC3\xA9");
}

TEST(ZKShareTest, PayloadText) {
    EXPECT_EQ(ZK::jsonString("a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f\xC3\xA9"),
              "\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
    // The key is written in the url alphabet without padding. 256 one-bits fill 42 characters "_",
    // and the last four bits padded with two zeros give 60, which is "8".
    const Bytes payload = ZK::sharePayload(Bytes(32, 0xFF), "n\"");
    EXPECT_EQ(std::string(payload.begin(), payload.end()),
              "{\"fk\":\"__________________________________________8\",\"name\":\"n\\\"\"}");
}

TEST(ZKShareTest, RefusesPayloadsThatAreNotAShare) {
    const Bytes sk = ZK::random(16);
    const Bytes linkKey = ZK::derive(sk, labels::deriveShare);
    // Seals any payload with the right key and label, so the refusals below come from reading the
    // payload and not from opening it.
    auto wrapOf = [&](std::string_view payload) {
        return ZK::seal(linkKey, bytesOf(payload), labels::sealShare);
    };
    // Text that is not complete JSON gives a JsonError, while well-formed JSON of the wrong shape
    // gives authenticationFailure.
    EXPECT_THROW(ZK::openShare(ZK::b64(sk), wrapOf("{\"fk\":")), zarvo::json::JsonError);
    // A member that is not text is refused even if it is an extra one, such as the number in
    // "size".
    const std::string notShares[] = {
        "[\"fk\",\"name\"]",
        "{\"fk\":\"AAAA\"}",
        "{\"name\":\"x\"}",
        "{\"fk\":\"AAAA\",\"name\":\"x\",\"size\":3}",
        "{\"fk\":\"AAAA\",\"name\":null}",
        "\"text\"",
    };
    for (const auto& p : notShares) {
        EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::openShare(ZK::b64(sk), wrapOf(p)); }),
                              CryptoCase::authenticationFailure))
            << p;
    }
    // The shape is right here, but a single character can't be decoded as base64, so the error is
    // badText.
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::openShare(ZK::b64(sk), wrapOf("{\"fk\":\"A\",\"name\":\"x\"}")); }),
                  Case::badText));
    // Members in another order and extra text members are read the same.
    const ZK::SharedFile f =
        ZK::openShare(ZK::b64(sk), wrapOf("{\"name\":\"x\",\"v\":\"1\",\"fk\":\"AAAA\"}"));
    EXPECT_EQ(f.name, "x");
    // "AAAA" decodes to three zero bytes and is accepted, so openShare doesn't enforce a key
    // length of 32.
    EXPECT_EQ(f.fileKey, Bytes(3, 0));
}
