/*
 * Checks the ways back to a master key and the ways to recognise it. A recovery key is written as
 * grouped text for people, read back leniently, and then used to open a wrapped master key. The
 * key check and the owner proof are both made from the master key: the first is a sealed known
 * text that differs each time, the second a stable value. Reading a bad text or checking a wrong
 * key gives an empty or false result, while unwrapping with a wrong key throws.
 */
#include "ZKTestSupport.hpp"

#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <set>

using namespace zktest;
namespace ZK = zarvo::ZK;
using Case = ZK::Failure::Case;

namespace {

std::string ungrouped(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c != '-') s.push_back(c);
    }
    return s;
}

// Puts a dash before every fourth symbol except the first, so the text never starts or ends with
// one. 52 symbols get 12 dashes and become 64 characters.
std::string grouped(const std::string& symbols) {
    std::string s;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) s.push_back('-');
        s.push_back(symbols[i]);
    }
    return s;
}

}  // namespace

TEST(ZKRecoveryTextTest, KnownKeys) {
    EXPECT_EQ(ZK::recoveryToText(Bytes(32, 0)),
              "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
    // 256 bits fill 51 symbols of 5 bits and leave one bit over. The last symbol carries that bit
    // on top of four zero bits, so all ones end in 10000, which is 16 or G.
    EXPECT_EQ(ZK::recoveryToText(Bytes(32, 0xFF)), grouped(std::string(51, 'Z') + "G"));
    EXPECT_EQ(ZK::recoveryFromText(grouped(std::string(51, 'Z') + "G")), Bytes(32, 0xFF));
    EXPECT_EQ(ZK::recoveryFromText(std::string(52, '0')), Bytes(32, 0));
}

TEST(ZKRecoveryTextTest, EveryKeyRoundTripsAndEndsInZeroOrSixteen) {
    for (int i = 0; i < 300; ++i) {
        const Bytes rk = ZK::random(32);
        const std::string text = ZK::recoveryToText(rk);
        // Stops the test on a wrong size, because back() below must not run on an empty string.
        ASSERT_EQ(text.size(), 64u);
        const char last = text.back();
        EXPECT_TRUE(last == '0' || last == 'G') << text;
        EXPECT_EQ(ZK::recoveryFromText(text), rk);
    }
}

TEST(ZKRecoveryTextTest, ReadsWhatPeopleType) {
    const Bytes rk = ZK::random(32);
    const std::string text = ZK::recoveryToText(rk);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string spaced = text;
    for (char& c : spaced) c = c == '-' ? ' ' : c;
    std::string lines = ungrouped(text);
    // Inserted from the back to the front, so each earlier position still refers to the original
    // symbols.
    lines.insert(26, "\r\n");
    lines.insert(13, "\t");
    lines.insert(0, "  ");
    // Swaps in the letters people confuse with digits: O and o for zero, and I, L, i and l for
    // one, taking turns.
    std::string zerosAndOnes = text;
    int n = 0;
    for (char& c : zerosAndOnes) {
        if (c == '0')
            c = "Oo"[n++ % 2];
        else if (c == '1')
            c = "ILil"[n++ % 4];
    }
    for (const std::string& typed : {lower, spaced, lines, zerosAndOnes, ungrouped(text),
                                     "\xC2\xA0" + spaced + "\xE3\x80\x80",  // no-break and ideographic spaces
                                     "--" + text + "--"}) {
        EXPECT_EQ(ZK::recoveryFromText(typed), rk) << typed;
    }
}

// Refusal is an empty optional and not an exception. The last symbol may only be 0 or G, so that
// each key has one symbol sequence and a slip in the padding bits is noticed.
TEST(ZKRecoveryTextTest, RefusesWhatIsNotARecoveryText) {
    const std::string text = ungrouped(ZK::recoveryToText(Bytes(32, 0)));  // 52 zeros
    std::string withU = text;
    withU[10] = 'U';
    std::string lastOne = text;
    lastOne.back() = '1';  // padding bits not zero
    std::string lastH = text;
    lastH.back() = 'H';  // value 17
    const std::string refused[] = {
        text.substr(1),           // 51 symbols
        text + "0",               // 53
        grouped(text.substr(1)),  // 51 with dashes
        grouped(text + "0"),      // 53 with dashes
        withU,
        lastOne,
        lastH,
        "",
        text.substr(0, 51) + "*",
        text.substr(0, 51) + "\xC3\x98",  // Ø
        text.substr(0, 51) + "\xFF",      // not UTF-8
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(ZK::recoveryFromText(r).has_value()) << r;
    }
}

TEST(ZKRecoveryWrapTest, OpensOnlyWithItsRecoveryKey) {
    const Bytes rk = ZK::random(32), mk = ZK::random(32);
    const std::string wrap = ZK::wrapForRecovery(rk, mk);
    EXPECT_EQ(wrap.size(), 80u);
    EXPECT_EQ(ZK::unwrapWithRecovery(rk, wrap), mk);
    // The optional can be dereferenced unchecked only because the text was just made from a valid
    // key.
    EXPECT_EQ(ZK::unwrapWithRecovery(*ZK::recoveryFromText(ZK::recoveryToText(rk)), wrap), mk);
    Bytes typo = rk;
    // Flips a single bit, the smallest mistake a key can hold.
    typo[17] ^= 0x20;
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unwrapWithRecovery(typo, wrap); }), Case::wrongKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unwrapWithRecovery(rk, wrap.substr(1)); }), Case::wrongKey));
    // The recovery nonce follows the same 12-byte rule as seal.
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::wrapForRecovery(rk, mk, Bytes(8)); }),
                          zarvo::crypto::CryptoError::Case::parameterSize));
}

TEST(ZKKeyCheckTest, ProvesTheMasterKey) {
    const Bytes mk = ZK::random(32);
    const ZK::AccountKeys keys = ZK::deriveKeys(mk);
    const std::string check = ZK::makeKeyCheck(keys);
    // The known text is 19 bytes, so 12 + 19 + 16 = 47 bytes give 63 symbols.
    EXPECT_EQ(check.size(), 63u);
    EXPECT_NE(check, ZK::makeKeyCheck(keys));
    EXPECT_TRUE(ZK::verifyKeyCheck(keys, check));
    EXPECT_TRUE(ZK::verifyKeyCheck(ZK::deriveKeys(mk), ZK::makeKeyCheck(keys)));
    EXPECT_EQ(ZK::open(keys.wrap, check, ZK::labels::sealKeyCheck), bytesOf(ZK::labels::keyCheckText));

    // Whatever the reason, a check that can't be opened gives false and no exception, so callers
    // can pass stored text straight in.
    EXPECT_FALSE(ZK::verifyKeyCheck(ZK::deriveKeys(ZK::random(32)), check));
    EXPECT_FALSE(ZK::verifyKeyCheck(keys, ""));
    EXPECT_FALSE(ZK::verifyKeyCheck(keys, "not base64 at all!"));
    EXPECT_FALSE(ZK::verifyKeyCheck(keys, check.substr(0, 40)));
    // Opens under the right key and label but holds another text.
    EXPECT_FALSE(ZK::verifyKeyCheck(keys, ZK::seal(keys.wrap, bytesOf("zarvo-key-check-v02"), "check")));
    // Default keys are also answered with false.
    EXPECT_FALSE(ZK::verifyKeyCheck(ZK::AccountKeys{}, check));
}

TEST(ZKOwnerProofTest, StableForOneMasterKeyAndDistinctAcrossKeys) {
    const Bytes mk = ZK::random(32);
    const std::string proof = ZK::ownerProof(mk);
    // 32 bytes in unpadded base64. With no nonce involved, equal master keys give equal proofs.
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_EQ(ZK::ownerProof(Bytes(mk)), proof);
    std::set<std::string> seen{proof};
    // insert reports false for a value already in the set, so a repeated proof fails here.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(seen.insert(ZK::ownerProof(ZK::random(32))).second);
    // Not any of the account keys.
    const ZK::AccountKeys keys = ZK::deriveKeys(mk);
    EXPECT_NE(ZK::unb64(proof), keys.wrap);
    EXPECT_NE(ZK::unb64(proof), keys.name);
}
