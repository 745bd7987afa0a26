/*
 * Checks the records that carry file secrets and names in JSON bodies. FileSecrets holds the raw
 * key and nonce, WireSecrets carries them with the key sealed under the account keys, and WireName
 * carries a name either as given or locked. Sealing differs on each call, so the tests compare
 * what opens again rather than the sealed text, and pin exact text only for unsealed forms.
 */
#include "ZKTestSupport.hpp"

#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireName.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"

using namespace zktest;
namespace ZK = zarvo::ZK;
namespace json = zarvo::json;
using zarvo::FileSecrets;
using zarvo::WireName;
using zarvo::WireSecrets;

TEST(FileSecretsTest, FreshSecretsAndTheirJson) {
    const FileSecrets s = FileSecrets::fresh();
    EXPECT_EQ(s.key.size(), 32u);
    EXPECT_EQ(s.nonce.size(), 8u);
    EXPECT_NE(FileSecrets::fresh(), s);

    const json::Json j = s.toJson();
    // Padded base64 turns 32 bytes into 44 characters and 8 bytes into 12.
    EXPECT_EQ(j["key"].get<std::string>().size(), 44u);
    EXPECT_EQ(j["nonce"].get<std::string>().size(), 12u);
    EXPECT_EQ(FileSecrets::fromJson(json::parse(json::write(j))), s);

    // Bytes of 0xFB encode to "+/v7", which uses both characters that the url alphabet replaces,
    // so a switch of alphabet would show. The text also pins the order of the members.
    const FileSecrets known{Bytes(32, 0xFB), unhex("fbff000102030405")};
    EXPECT_EQ(json::write(known.toJson()),
              "{\"key\":\"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=\",\"nonce\":\"+/8AAQIDBAU=\"}");
}

TEST(FileSecretsTest, DecodingRequiresBothMembersInStandardBase64) {
    // "AAAA" is valid base64, so in the object rows only the other member, or its absence, can
    // cause the refusal.
    const std::string refused[] = {
        R"({"key":"AAAA"})",
        R"({"nonce":"AAAA"})",
        R"({"key":null,"nonce":"AAAA"})",
        R"({"key":"AAAA","nonce":5})",
        R"({"key":"AA!A","nonce":"AAAA"})",
        R"({"key":"-_8=","nonce":"AAAA"})",  // url alphabet
        R"({"key":"AAA","nonce":"AAAA"})",   // unpadded
        R"(["AAAA","AAAA"])",
    };
    for (const auto& text : refused) {
        EXPECT_THROW(FileSecrets::fromJson(json::parse(text)), json::JsonError) << text;
    }
    // Member order and extra members don't matter, and lengths aren't checked here: a two-byte key
    // and a one-byte nonce are accepted.
    const FileSecrets s = FileSecrets::fromJson(json::parse(R"({"nonce":"AQ==","key":"+/8=","extra":1})"));
    EXPECT_EQ(s.key, unhex("fbff"));
    EXPECT_EQ(s.nonce, unhex("01"));
}

TEST(WireSecretsTest, FreshSealEachTimeSameNonceText) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const FileSecrets s = FileSecrets::fresh();
    const WireSecrets a(s, keys, 1234), b(s, keys, 1234);
    EXPECT_NE(a, b);
    // The key is sealed anew for each record, while the nonce is only encoded and stays equal. The
    // 80 characters hold 60 bytes, 28 more than the key, and 11 are 8 bytes without padding.
    EXPECT_NE(a.fileKey(), b.fileKey());
    EXPECT_EQ(a.fileNonce(), b.fileNonce());
    EXPECT_EQ(a.fileKey().size(), 80u);
    EXPECT_EQ(a.fileNonce().size(), 11u);
    EXPECT_EQ(a.plainSize(), 1234);
    EXPECT_EQ(a.open(keys), s);
    EXPECT_EQ(b.open(keys), s);
    EXPECT_EQ(ZK::unwrapFileKey(keys, a.fileKey()), s.key);

    const WireSecrets back = WireSecrets::fromFields(a.fileKey(), a.fileNonce(), a.plainSize());
    EXPECT_EQ(back, a);
    EXPECT_THROW(back.open(ZK::deriveKeys(ZK::random(32))), ZK::Failure);
    EXPECT_THROW(WireSecrets::fromFields(a.fileKey(), "*", 0).open(keys), ZK::Failure);

    json::Json body = json::Json::object();
    a.addTo(body);
    EXPECT_EQ(body["fileKey"], a.fileKey());
    EXPECT_EQ(body["fileNonce"], a.fileNonce());
    EXPECT_TRUE(body["plainSize"].is_number_integer());
    EXPECT_EQ(body["plainSize"].get<std::int64_t>(), 1234);
}

TEST(WireNameTest, PlainAndLockedForms) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    // An "e" followed by a combining accent. The plain form keeps these bytes, while the locked
    // form opens to the single composed character.
    const std::string decomposed = "Cafe\xCC\x81";
    const WireName plain = WireName::plain(decomposed);
    EXPECT_EQ(plain.text(), decomposed);  // sent as given
    EXPECT_FALSE(plain.hash().has_value());

    const WireName a = WireName::locked(decomposed, keys), b = WireName::locked(decomposed, keys);
    EXPECT_NE(plain, a);
    EXPECT_NE(a, b);
    // The locked texts differ, but the hash depends only on the keys and the name, so equal names
    // can be matched without unlocking them.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(*a.hash(), ZK::nameHash(keys, decomposed));
    EXPECT_EQ(ZK::unlockName(keys, a.text()), "Caf\xC3\xA9");
    EXPECT_EQ(WireName::plain("x"), WireName::plain("x"));

    json::Json plainBody = json::Json::object();
    plain.addTo(plainBody);
    EXPECT_EQ(json::write(plainBody), "{\"name\":\"Cafe\xCC\x81\"}");
    json::Json lockedBody = json::Json::object();
    a.addTo(lockedBody);
    EXPECT_EQ(lockedBody["name"], a.text());
    EXPECT_EQ(lockedBody["nameHash"], *a.hash());
}
