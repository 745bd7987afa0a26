/*
 * Pins down how URLs are parsed, written back, extended and judged for plain HTTP, and what shape
 * random UUIDs have. Parsing gives an empty optional for malformed text, while extending a parsed
 * URL with an unacceptable segment or path throws UrlError. The cases run from tables, with the
 * text as trace so that a failure names its input.
 */
#include "Platform/Url/Url.hpp"
#include "Platform/Uuid/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarvo {
namespace {

TEST(UrlTest, ParsesAndWritesBackTheSameText) {
    for (const char* text :
         {"https://api.example.com", "http://127.0.0.1:8787", "https://h.example/a/b%20c?x=1&y=%2F#top",
          "http://[::1]:8080/v1/", "file:///tmp/x"}) {
        SCOPED_TRACE(text);
        auto u = Url::parse(text);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->toString(), text);
    }
    // The scheme is lowered but the host keeps its case, and the separators "?" and "#" are not
    // part of query and fragment.
    auto u = *Url::parse("HTTPS://Example.com:8443/p?q#f");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.host, "Example.com");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/p");
    EXPECT_EQ(u.query, "q");
    EXPECT_EQ(u.fragment, "f");
}

TEST(UrlTest, RefusesMalformedText) {
    // Among these are user information before the host, a port above 65535, an unclosed IPv6
    // bracket, a scheme that starts with a digit, and control or non-ASCII bytes that were not
    // percent-encoded.
    for (const char* text :
         {"", "example.com", "localhost:8787", "://x", "https://", "https://a b.com", "https://h/a b",
          "https://h/%zz", "https://h/%4", "https://user:pw@h/", "https://h:", "https://h:99999",
          "https://h:8a", "https://[::1", "1http://h", "https://h/\x01", "https://h/\xc3\xa9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Url::parse(text).has_value());
    }
}

TEST(UrlTest, AppendedSegmentStaysOneSegment) {
    const Url base = *Url::parse("https://h.example/v1");
    EXPECT_EQ(base.appendingSegment("items").toString(), "https://h.example/v1/items");
    EXPECT_EQ(base.appendingSegment("a/b c").toString(), "https://h.example/v1/a%2Fb%20c");
    // The input is taken as raw text, so its percent sign is encoded too: "%2F" becomes "%252F",
    // and decoding once gives the input back.
    EXPECT_EQ(base.appendingSegment("..%2F").toString(), "https://h.example/v1/..%252F");
    // With or without a root slash in the base, exactly one slash precedes the segment.
    EXPECT_EQ(Url::parse("https://h.example/")->appendingSegment("x").path, "/x");
    EXPECT_EQ(Url::parse("https://h.example")->appendingSegment("x").path, "/x");
    // These would add no name of their own or would move within the path, so they are refused
    // instead of encoded.
    for (const char* bad : {"", ".", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(base.appendingSegment(bad), UrlError);
    }
}

TEST(UrlTest, AppendedPathKeepsComponentsAndTrailingSlash) {
    const Url web = *Url::parse("https://web.example/base");
    EXPECT_EQ(web.appendingPath("app/settings").toString(), "https://web.example/base/app/settings");
    EXPECT_EQ(web.appendingPath("app/").toString(), "https://web.example/base/app/");
    // Slashes separate components here, and a ".." among them is refused, not resolved.
    EXPECT_THROW(web.appendingPath("app/../x"), UrlError);
    // An empty value keeps its equals sign: "e" with "" is written as "e=".
    EXPECT_EQ(web.withQuery({{"a b", "c&d"}, {"e", ""}}).query, "a%20b=c%26d&e=");
}

TEST(UrlTest, LoopbackHostsAndPlainHttp) {
    struct Case {
        const char* url;
        bool loopback;
        bool allowed;
    };
    // Any 127.x.x.x address counts as loopback, but a longer name that merely begins like one does
    // not. The last two rows separate the flags: https is allowed to any host, and ftp is refused
    // even on loopback.
    const Case cases[] = {
        {"http://localhost:8787", true, true},
        {"http://LOCALHOST", true, true},
        {"http://127.0.0.1:8787", true, true},
        {"http://127.8.9.10", true, true},
        {"http://[::1]:1", true, true},
        {"http://128.0.0.1", false, false},
        {"http://127.0.0.1.example.com", false, false},
        {"http://localhost.example.com", false, false},
        {"https://api.example.com", false, true},
        {"ftp://localhost", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = Url::parse(c.url);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->isLoopback(), c.loopback);
        EXPECT_EQ(u->isSecureOrLoopback(), c.allowed);
    }
}

TEST(UrlTest, PercentDecoding) {
    EXPECT_EQ(url::percentDecode("a%2Fb%20"), "a/b ");
    EXPECT_FALSE(url::percentDecode("%2").has_value());
    EXPECT_FALSE(url::percentDecode("%g0").has_value());
}

TEST(UuidTest, RandomUuidsAreUpperCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string u = uuid::random();
        ASSERT_TRUE(uuid::isValid(u)) << u;
        // In the 8-4-4-4-12 layout the version digit is at 8+1+4+1 = 14 and the variant digit at
        // 14+4+1 = 19. The variant's top bits are 10, which leaves 8, 9, A or B.
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos);
        for (char c : u) EXPECT_FALSE(c >= 'a' && c <= 'f');
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
    // One digit short in the last group; the next one has the right length but a letter in place
    // of a hyphen.
    EXPECT_FALSE(uuid::isValid("E621E1F8-C36C-495A-93FC-0C247A3E6E5"));
    EXPECT_FALSE(uuid::isValid("E621E1F8XC36C-495A-93FC-0C247A3E6E5F"));
}

}  // namespace
}  // namespace zarvo
