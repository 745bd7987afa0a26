/*
 * Checks the path from a master key to sealed values and back. One master key is derived into
 * separate keys for wrapping, names and name hashes, and sealing then binds each value to both a
 * key and a label. Opening must be given the same pair, and reports a wrong key for whatever fails
 * before the plain text is recovered. Names add a text layer on top: they are composed before
 * sealing and case-folded before hashing, so equal names hash alike although their sealed texts
 * differ. Most inputs are random, so the tests compare properties and sizes instead of stored
 * answers.
 */
#include "ZKTestSupport.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

using namespace zktest;
namespace ZK = zarvo::ZK;
namespace labels = zarvo::ZK::labels;
using Case = ZK::Failure::Case;

// Derivation depends on the bytes of the master key alone, so a second client that holds the same
// key needs nothing else to read what the first one sealed.
TEST(ZKKeysTest, TwoMacsWithOneMasterKeyDeriveTheSameDistinctKeys) {
    const Bytes mk = ZK::random(32);
    const ZK::AccountKeys a = ZK::deriveKeys(mk);
    const ZK::AccountKeys b = ZK::deriveKeys(Bytes(mk));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.wrap.size(), 32u);
    EXPECT_NE(a.wrap, a.name);
    EXPECT_NE(a.name, a.nameIndex);
    EXPECT_NE(a.wrap, a.nameIndex);
    EXPECT_NE(ZK::deriveKeys(ZK::random(32)), a);

    // Sealed under one set of keys and opened under the other, which shows that the equality above
    // is enough in use.
    const std::string sealed = ZK::lockName(a, "Report.pdf");
    EXPECT_EQ(ZK::unlockName(b, sealed), "Report.pdf");
}

// The label goes in as the HKDF info, so one input gives unrelated keys for different purposes.
// Changing the salt or moving the label would change every derived key.
TEST(ZKKeysTest, DerivationIsHkdfWithEmptySaltAndLabelAsInfo) {
    const Bytes input = counting(32);
    EXPECT_EQ(ZK::derive(input, labels::deriveWrap),
              zarvo::crypto::hkdfSha256(input, {}, zarvo::crypto::view(labels::deriveWrap), 32));
    EXPECT_NE(ZK::derive(input, labels::deriveWrap), ZK::derive(input, labels::deriveName));
    // Share keys are 16 bytes; the input is taken whole.
    EXPECT_EQ(ZK::derive(counting(16), labels::deriveShare).size(), 32u);
}

TEST(ZKSealTest, SizesFollowTheEnvelope) {
    const Bytes key = ZK::random(32);
    // Sizes 0, 1 and 2 make 28 + n leave 1, 2 and 0 over 3, which covers each way a base64 text
    // can end.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 32u, 100u}) {
        const std::string text = ZK::seal(key, ZK::random(n), "x");
        // The envelope adds a 12-byte nonce and a 16-byte tag, and unpadded base64 rounds 4/3 of
        // the total up. For n = 0 that is (4 * 28 + 2) / 3 = 38, and for n = 1 it is 39.
        EXPECT_EQ(text.size(), (4 * (28 + n) + 2) / 3) << n;
        EXPECT_EQ(text.find('='), std::string::npos);
    }
    const std::string empty = ZK::seal(key, {}, "x");
    EXPECT_EQ(empty.size(), 38u);
    // An empty result is a valid plain text. Failure is reported by throwing, so callers must not
    // take emptiness for an error.
    EXPECT_TRUE(ZK::open(key, empty, "x").empty());
}

TEST(ZKSealTest, FreshNonceEachTimeAndAGivenNonceReproduces) {
    const Bytes key = ZK::random(32), plain = bytesOf("secret"), nonce = counting(12);
    const std::string a = ZK::seal(key, plain, "x"), b = ZK::seal(key, plain, "x");
    // The random nonce makes equal plain texts seal to different texts, so sealed values can't be
    // compared to find duplicates.
    EXPECT_NE(a, b);
    EXPECT_EQ(ZK::open(key, a, "x"), plain);
    EXPECT_EQ(ZK::open(key, b, "x"), plain);
    EXPECT_EQ(ZK::seal(key, plain, "x", nonce), ZK::seal(key, plain, "x", nonce));
    // Decoded, the six bytes of "secret" become 12 + 6 + 16 = 34.
    EXPECT_EQ(ZK::unb64(ZK::seal(key, plain, "x", nonce)).size(), 12 + plain.size() + 16);

    // A given nonce must be exactly 12 bytes. Passing an empty one is an error and not a request
    // for a random nonce, and it surfaces as a crypto-layer error because the caller's argument is
    // at fault.
    for (std::size_t bad : {0u, 11u, 13u, 16u}) {
        EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::seal(key, plain, "x", Bytes(bad)); }),
                              zarvo::crypto::CryptoError::Case::parameterSize))
            << bad;
    }
}

TEST(ZKSealTest, PaddedAndStandardAlphabetTextsOpenTheSame) {
    const Bytes key = ZK::random(32);
    // Find a text that uses both url-only characters and needs padding.
    for (int i = 0; i < 200; ++i) {
        // Plain sizes 30, 31 and 32 seal to 58, 59 and 60 bytes, which need two, one and no
        // padding characters.
        const Bytes plain = ZK::random(static_cast<std::size_t>(i % 3 + 30));
        const std::string text = ZK::seal(key, plain, "x");
        std::string standard = text;
        // Only the two symbols that differ between the alphabets are swapped, so the text still
        // stands for the same bytes.
        for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
        std::string padded = standard;
        while (padded.size() % 4 != 0) padded.push_back('=');
        // Padding is optional in the standard alphabet too, so alphabet and padding are accepted
        // independently.
        EXPECT_EQ(ZK::open(key, standard, "x"), plain);
        EXPECT_EQ(ZK::open(key, padded, "x"), plain);
        EXPECT_EQ(ZK::unb64(padded), ZK::unb64(text));
    }
}

// Bad base64, a short text, a key of the wrong length and a failed tag all end in the same case.
// Callers can therefore handle one failure, but can't learn from it what went wrong.
TEST(ZKSealTest, EveryFailureToOpenIsWrongKey) {
    const Bytes key = ZK::random(32);
    const std::string good = ZK::seal(key, bytesOf("payload"), "label");
    std::string flipped = good;
    // Index 20 lies past the 16 nonce symbols, so the change hits the encrypted payload. The
    // choice between A and B guarantees that the symbol really changes.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // The cases stop at different stages. The 27-byte value is valid base64 but one byte short of
    // nonce plus tag, while the truncated text still decodes and has to be caught by the tag.
    const struct {
        const char* name;
        Bytes key;
        std::string text;
        std::string label;
    } cases[] = {
        {"another label", key, good, "labe1"},
        {"another key", ZK::random(32), good, "label"},
        {"short key", Bytes(16), good, "label"},
        {"damaged", key, flipped, "label"},
        {"truncated", key, good.substr(0, good.size() - 4), "label"},
        {"outside both alphabets", key, good.substr(0, 10) + "!*" + good.substr(12), "label"},
        {"white space inside", key, good.substr(0, 10) + " " + good.substr(11), "label"},
        {"length leaves 1 over 4", key, good + "A", "label"},
        {"decodes to 27 bytes", key, ZK::b64(Bytes(27)), "label"},
        {"empty", key, "", "label"},
        {"padding inside", key, "QQ==" + good, "label"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::open(c.key, c.text, c.label); }), Case::wrongKey))
            << c.name;
    }
}

TEST(ZKTextTest, Base64UrlCodec) {
    EXPECT_EQ(ZK::b64({}), "");
    EXPECT_EQ(ZK::b64(bytesOf("f")), "Zg");
    EXPECT_EQ(ZK::b64(bytesOf("fo")), "Zm8");
    EXPECT_EQ(ZK::b64(bytesOf("foo")), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, which are the symbols - _ 8, so these two bytes
    // exercise both characters that differ from the standard alphabet.
    EXPECT_EQ(ZK::b64(unhex("fbff")), "-_8");
    EXPECT_EQ(ZK::unb64("-_8"), unhex("fbff"));
    EXPECT_EQ(ZK::unb64("+/8="), unhex("fbff"));
    EXPECT_EQ(ZK::unb64(""), Bytes{});
    // 64 bits need 11 symbols of 6 bits each.
    EXPECT_EQ(ZK::b64(ZK::random(8)).size(), 11u);
    for (int n = 0; n < 70; ++n) {
        const Bytes b = ZK::random(static_cast<std::size_t>(n));
        EXPECT_EQ(ZK::unb64(ZK::b64(b)), b);
    }
    // A single leftover symbol holds 6 bits, too few for a byte. Padding may only end the text, so
    // data after it is refused, as is white space. The codec reports badText here, which open
    // turns into wrongKey.
    for (std::string_view bad : {"A", "AAAAA", "Zg=a", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zm9v\n"}) {
        EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unb64(bad); }), Case::badText)) << bad;
    }
}

// Composition happens when the name is sealed, so a name typed as e plus an accent comes back as
// the single composed letter and may differ in bytes from what was passed in.
TEST(ZKNameTest, SealedNamesOpenToTheirComposedForm) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const std::string composed = "Caf\xC3\xA9.txt";     // U+00E9
    const std::string decomposed = "Cafe\xCC\x81.txt";  // e + U+0301
    const std::string a = ZK::lockName(keys, composed), b = ZK::lockName(keys, composed);
    EXPECT_NE(a, b);
    EXPECT_EQ(ZK::unlockName(keys, a), composed);
    EXPECT_EQ(ZK::unlockName(keys, b), composed);
    EXPECT_EQ(ZK::unlockName(keys, ZK::lockName(keys, decomposed)), composed);
    EXPECT_EQ(ZK::unlockName(keys, ZK::lockName(keys, "")), "");

    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::unlockName(ZK::deriveKeys(ZK::random(32)), a); }), Case::wrongKey));
    // A name sealed with another purpose's label does not open as a name.
    const std::string notAName = ZK::seal(keys.name, bytesOf("x"), labels::sealFileKey);
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockName(keys, notAName); }), Case::wrongKey));
    // Key and label are right, so the value opens and only the text check can fail. That is why
    // the case is badText here and wrongKey above.
    const std::string notUtf8 = ZK::seal(keys.name, unhex("66ff80"), labels::sealName);
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockName(keys, notUtf8); }), Case::badText));
}

// Each pair must count as one name even though the bytes differ. The hash is what makes equal
// names recognisable, since their sealed texts never match.
TEST(ZKNameTest, HashIgnoresCaseCompositionAndFinalSigma) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const struct {
        std::string a, b;
    } same[] = {
        {"REPORT.PDF", "report.pdf"},
        {"Caf\xC3\xA9", "Cafe\xCC\x81"},
        {"CAF\xC3\x89", "cafe\xCC\x81"},
        {"\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82", "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x83"},  // οδός / οδόσ
        {"\xCE\x9F\xCE\x94\xCE\x8C\xCE\xA3", "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82"},  // ΟΔΌΣ / οδός
        {"\xCF\x82\xCE\xB1", "\xCF\x83\xCE\xB1"},                                  // ςα / σα
    };
    for (const auto& s : same) {
        EXPECT_EQ(ZK::nameHash(keys, s.a), ZK::nameHash(keys, s.b)) << s.a << " / " << s.b;
    }
    // Folding doesn't trim, so a trailing space makes another name.
    EXPECT_NE(ZK::nameHash(keys, "report.pdf"), ZK::nameHash(keys, "report.pdf "));
    // The hash is keyed by nameIndex, so the same name hashes differently under another master
    // key.
    EXPECT_NE(ZK::nameHash(keys, "a"), ZK::nameHash(ZK::deriveKeys(ZK::random(32)), "a"));

    // An empty name is hashed like any other: HMAC over no bytes, written as 64 lower-case hex
    // digits.
    const std::string h = ZK::nameHash(keys, "");
    EXPECT_EQ(h, zarvo::crypto::hex(zarvo::crypto::hmacSha256(keys.nameIndex, {})));
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Locking a name twice leaves its hash alone.
    EXPECT_EQ(ZK::nameHash(keys, ZK::unlockName(keys, ZK::lockName(keys, "x"))), ZK::nameHash(keys, "x"));
}

TEST(ZKNameTest, FoldingAFoldedNameLeavesItAsItIs) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    // Capitals followed by a mark that composes only with the lower-case letter, and others.
    const std::string names[] = {
        "J\xCC\x8C.txt",                     // J + caron: only j has a composed form (U+01F0)
        "\xC4\xB0stanbul",                   // U+0130 lower-cases to i + dot above
        "CAFE\xCC\x81",                      // E + acute
        "\xE1\xBA\x9E",                      // capital sharp s
        "\xCE\x9F\xCE\x94\xCE\x8C\xCE\xA3",  // ΟΔΌΣ
        "\xE2\x84\xAB",                      // Angstrom sign, composes to U+00E5 once lower-cased
        "report.pdf",
    };
    // Lower-casing can create a pair that composes, such as j plus caron, so composition has to
    // follow it. Otherwise a second fold would change the text and a name already folded would get
    // another hash.
    for (const auto& name : names) {
        const std::string once = ZK::foldName(name);
        EXPECT_EQ(ZK::foldName(once), once) << name;
        EXPECT_EQ(ZK::nameHash(keys, once), ZK::nameHash(keys, name)) << name;
    }
    // The capital with its mark clashes with the composed lower-case letter.
    EXPECT_EQ(ZK::nameHash(keys, "J\xCC\x8C.txt"), ZK::nameHash(keys, "\xC7\xB0.txt"));
}

TEST(ZKNameTest, HashUsesFullLocaleFreeLowerCasing) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    // Hashes the expected folded text directly, which pins the exact bytes that go into the HMAC.
    // Comparing two nameHash calls would miss a change that affects both alike.
    auto hmacOf = [&](std::string_view s) {
        return zarvo::crypto::hex(zarvo::crypto::hmacSha256(keys.nameIndex, zarvo::crypto::view(s)));
    };
    // U+0130 lower-cases to "i" + U+0307 in the full mapping (not "i" as in a Turkish locale).
    EXPECT_EQ(ZK::nameHash(keys, "\xC4\xB0"), hmacOf("i\xCC\x87"));
    EXPECT_EQ(ZK::nameHash(keys, "ABC"), hmacOf("abc"));
    // Final sigma stays folded to sigma even where lower-casing produced it.
    EXPECT_EQ(ZK::nameHash(keys, "\xCE\x91\xCE\xA3"), hmacOf("\xCE\xB1\xCF\x83"));
}
