// The SigV4 signer against the examples that AWS publishes with its documentation.

#include "DevService/Crypto.hpp"
#include "DevService/S3Signer.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace zarvo::devservice;

namespace {

std::chrono::system_clock::time_point at(std::int64_t unixSeconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

const S3Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
constexpr std::int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(S3SignerTest, DerivesTheDocumentedSigningKey) {
    S3Credentials iam{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam"};
    EXPECT_EQ(hex(s3SigningKey(iam, "20120215")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(S3SignerTest, SignsTheSuitesVanillaGet) {
    S3Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
    S3Request r{"GET", "example.amazonaws.com", "/", {}, {{"X-Amz-Date", "20150830T123600Z"}}};
    std::string canonical = s3CanonicalRequest(r, kEmptyHash);
    EXPECT_EQ(canonical,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                  kEmptyHash);
    EXPECT_EQ(s3Signature(c, "20150830T123600Z", canonical),
              "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(S3SignerTest, SignsTheDocumentedRangedGetInItsHeaders) {
    S3Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}};
    std::string authorization = s3Authorization(kExample, r, at(k20130524), kEmptyHash);
    EXPECT_EQ(authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3SignerTest, PresignsTheDocumentedGet) {
    S3Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}};
    EXPECT_EQ(s3PresignQuery(kExample, r, at(k20130524), 86400),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%"
              "2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
              "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3SignerTest, EncodesPathsAndQueriesAsS3SignsThem) {
    struct Case {
        const char* text;
        bool keepSlash;
        const char* want;
    };
    for (const auto& c : {Case{"a b/c~d.e_f-g", true, "a%20b/c~d.e_f-g"}, Case{"a/b", false, "a%2Fb"},
                          Case{"2~abc+=", false, "2~abc%2B%3D"}, Case{"\xc3\xa9", true, "%C3%A9"}}) {
        EXPECT_EQ(s3Encode(c.text, c.keepSlash), c.want) << c.text;
    }
    // The query is signed sorted by name, whatever order it was given in.
    S3Request r{"PUT", "h", "/b/k", {{"uploadId", "2~x"}, {"partNumber", "3"}}, {{"Content-Length", "5"}}};
    EXPECT_EQ(
        s3CanonicalRequest(r, "UNSIGNED-PAYLOAD"),
        "PUT\n/b/"
        "k\npartNumber=3&uploadId=2~x\ncontent-length:5\nhost:h\n\ncontent-length;host\nUNSIGNED-PAYLOAD");
    EXPECT_THROW(s3PresignQuery(kExample, r, at(k20130524), 0), std::invalid_argument);
    EXPECT_THROW(s3PresignQuery(kExample, r, at(k20130524), 604801), std::invalid_argument);
}
