#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

namespace zarvo::text {
namespace {

// "é" composed (U+00E9) and decomposed (e + U+0301).
const std::string composed = "\xC3\xA9";
const std::string decomposed = "e\xCC\x81";

TEST(TextTest, NormalisationForms) {
    EXPECT_EQ(nfc(decomposed), composed);
    EXPECT_EQ(nfd(composed), decomposed);
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_EQ(nfc(""), "");
}

TEST(TextTest, CaseFoldingAndComparison) {
    EXPECT_EQ(caseFold("Straße"), "strasse");
    EXPECT_EQ(lowerCase("ÀB"), "àb");
    EXPECT_EQ(upperCase("straße"), "STRASSE");
    EXPECT_EQ(lowerCase("ΟΔΟΣ"), "οδος");  // final sigma
    EXPECT_EQ(lowerCase("I"), "i");        // root locale: no Turkish dotless i
    EXPECT_TRUE(equalIgnoringCase("R" + decomposed + "sum" + composed, "r" + composed + "SUM" + decomposed));
    EXPECT_FALSE(equalIgnoringCase("a", "b"));
}

TEST(TextTest, Utf8ValidityAndGraphemes) {
    EXPECT_TRUE(isValidUtf8("ok " + composed));
    EXPECT_FALSE(isValidUtf8("\xFF"));
    EXPECT_FALSE(isValidUtf8("\xC3"));          // cut short
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_EQ(graphemeCount(decomposed), 1u);
    EXPECT_EQ(graphemeCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up with a skin tone
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount(""), 0u);
    // Bad bytes never throw.
    EXPECT_NO_THROW(nfc("\xFF\xFE"));
    EXPECT_NO_THROW(caseFold("\xFF"));
}

}  // namespace
}  // namespace zarvo::text
