// Stored and exchanged values must open on every client forever: these known answers (from the
// independent implementation in zk_check.py) catch any change to a label, the key-check text or
// the layout of a sealed value.

#include "ZKTestSupport.hpp"

#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

using namespace zktest;
namespace ZK = zarvo::ZK;
namespace labels = zarvo::ZK::labels;

// Every input is fixed, so each call must give the same bytes on every run. Passing the nonce is
// what makes the sealing calls repeatable, because without it they draw a fresh one.
TEST(ZKFormatTest, KnownAnswersStayFixed) {
    // Both mk and fk hold bytes 0 to 31, while n12 holds 100 to 111.
    const Bytes mk = counting(32), n12 = counting(12, 100), fk = counting(32), fileNonce = counting(8);
    const ZK::AccountKeys keys = ZK::deriveKeys(mk);
    EXPECT_EQ(zarvo::crypto::hex(keys.wrap),
              "b63c1cebb6001cd6f2728dc89ab7749ad09978182f79a6aeb5c192f4a7136d98");
    EXPECT_EQ(zarvo::crypto::hex(keys.name),
              "e918a05b576a2bd80eda85ae05d1202f88a7dd0bd2512582cbccdf357a3c890b");
    EXPECT_EQ(zarvo::crypto::hex(keys.nameIndex),
              "062bcd7a1f1df1893c95c73c91c5d9c8e24e22d9ba498aae75d2d32ee114654a");

    // The sealed text starts with the 12 nonce bytes, which fill exactly 16 base64 symbols, so
    // every text sealed with n12 shares its first 16 characters.
    EXPECT_EQ(ZK::lockName(keys, "Report.pdf", n12), "ZGVmZ2hpamtsbW5vhJNu3FAbX24JtA7vsSW3jOp_mVkB5MgjIUQ");
    EXPECT_EQ(ZK::nameHash(keys, "Report.pdf"),
              "002e1abf11380cfef195f1d41f345d5f18cb4edc4a3152ff2d27120628b70ab2");
    // The proof needs no nonce. It is 32 bytes written as 43 unpadded symbols.
    EXPECT_EQ(ZK::ownerProof(mk), "30yCsyrvOE0AeDHeyBPE-srlQpBkW00lkV33s7BPFdk");
    EXPECT_EQ(ZK::makeKeyCheck(keys, n12), "ZGVmZ2hpamtsbW5v0KvM1AJ3O3T9xg5zH1EWDkt91MuMgycHbr8GQ7t2e31yFLg");
    EXPECT_EQ(ZK::wrapFileKey(keys, Bytes(32), n12),
              "ZGVmZ2hpamtsbW5vqsq-om1aUBGE620bejJ9Iz1N5b7HDfJJrQwEqys3QPjT-sb0VVmQ3nqoPYUQzckd");
    EXPECT_EQ(ZK::wrapForRecovery(Bytes(32), mk, n12),
              "ZGVmZ2hpamtsbW5vcAN4OZTQIrSWP6JBZrNv91wpTvpGpOgYB0MLXS4nkkw8wXK7Now2GTr5dzNDKin9");
    // A piece carries no nonce of its own: 3 content bytes and a 16-byte tag make 19 bytes, or 38
    // hex digits.
    EXPECT_EQ(zarvo::crypto::hex(ZK::lockPiece(fk, fileNonce, 1, true, bytesOf("abc"))),
              "8188c9662ca6520104a6595cc79ce2481c6ddb");
    // A preview does store its nonce in front, as raw bytes: 12 + 4 + 16 = 32.
    EXPECT_EQ(zarvo::crypto::hex(ZK::lockPreview(fk, bytesOf("jpeg"), n12)),
              "6465666768696a6b6c6d6e6f74b190d8b4b196b03d899d4d697875c5f692bc0f");

    // The quote in the name also fixes how special characters are written inside the wrap. The two
    // nonces serve the two sealed values of a share, keyWrap and wrap.
    const ZK::Share share = ZK::makeShare(keys, fk, "a\"b", counting(16), n12, n12);
    EXPECT_EQ(share.keyWrap, "ZGVmZ2hpamtsbW5vqsu8oWlfVhaM4mcQdj9zLHjLyOGO26xNTYLHVMItwcA");
    EXPECT_EQ(share.wrap,
              "ZGVmZ2hpamtsbW5vvvbRkK-WBF1bRFjkX0K4MkUstHYzK6lqsU1F3zLuwqJlSf3VUVW-"
              "rjzWLncgIUY3COo62Op6SaqQfsZl3A0LBP_"
              "2LCxTuFk-7RXAebnyTpb5sQ");

    // Device and drop keys come from a shared secret; the labels are what is fixed here.
    const Bytes deviceKey = ZK::derive(Bytes(32), labels::deriveDevice);
    const Bytes dropKey = ZK::derive(Bytes(32), labels::deriveDrop);
    EXPECT_EQ(zarvo::crypto::hex(deviceKey),
              "b9a42c946557de39493d10e95d7a4de86aed5cec3503fe44617ac4c2adbe82cd");
    EXPECT_EQ(zarvo::crypto::hex(dropKey),
              "faaeae6bc84c3ef4a9b078f7abea064e6f30c8d7de672ee70ee53042298a9e96");
    EXPECT_EQ(ZK::seal(deviceKey, mk, labels::sealDevice, n12),
              "ZGVmZ2hpamtsbW5vBG0lWYYR35EyNOHzT9xSxdpKUHNNhNUhpx6x6wiXNOa-PSWP6C1W9jse0lMdTnrf");
    EXPECT_EQ(ZK::seal(dropKey, fk, labels::sealDropFileKey, n12),
              "ZGVmZ2hpamtsbW5v5uhiFdPgZUKCYonpou5UW95N-6psGWGFqQw7pv7Rk5RtLgwIkt3EAP96JgW47xJm");
    EXPECT_EQ(ZK::seal(dropKey, bytesOf("x"), labels::sealDropName, n12),
              "ZGVmZ2hpamtsbW5vnu2wvXkk0D-WnfLQ-o_7tbg");
    // This value is sealed under the account's wrap key and not under dropKey, so only the label
    // separates it from other values sealed with that key.
    EXPECT_EQ(ZK::seal(keys.wrap, bytesOf("der"), labels::sealDropBox, n12),
              "ZGVmZ2hpamtsbW5vzq_Ms9gwp4foyQ2oAfOww_4xvQ");
}
