/*
 * Checks Base64 in both directions: a padded standard form, an unpadded URL form, and one decoder
 * that takes either and refuses malformed text.
 */
#include "Platform/Crypto/Base64.hpp"

#include <gtest/gtest.h>

using namespace zarvo::crypto;

TEST(Base64Test, EncodesBothFormsAsRfc4648) {
    // The last case reaches the two characters in which the alphabets differ: fb ff splits into
    // 62, 63 and 60.
    const struct {
        std::string_view bytes;
        std::string_view standard;
        std::string_view url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(view(c.bytes), Base64Form::standard), c.standard) << c.standard;
        EXPECT_EQ(base64Encode(view(c.bytes), Base64Form::url), c.url) << c.url;
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64Decode(c.standard), bytes) << c.standard;
        EXPECT_EQ(base64Decode(c.url), bytes) << c.url;
    }
}

TEST(Base64Test, RefusesTextNoBytesEncodeTo) {
    // A single leftover character carries 6 bits, too few for a byte.
    for (std::string_view bad :
         {"A", "AAAAA", "Zg=a", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zm9v\n", "Zg==="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}
