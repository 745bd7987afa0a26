#pragma once
// Signature Version 4 of S3 requests: query-signed (presigned) URLs handed to
// clients, and the Authorization header of the service's own requests.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::devservice {

struct S3Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string region;
    std::string service = "s3";
};

using S3Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as it is signed. Texts are plain (not yet percent-encoded).
struct S3Request {
    std::string method;
    std::string host;  // the Host header: "host" or "host:port"
    std::string path;  // starts with "/"
    S3Pairs query;
    S3Pairs headers;  // signed besides "host"; names in any case
};

// Percent-encoding as S3 signs it: unreserved characters stay, "/" stays when asked.
std::string s3Encode(std::string_view text, bool keepSlash);

// "20130524T000000Z"
std::string s3Timestamp(std::chrono::system_clock::time_point when);

// The canonical request (method, path, sorted query, sorted headers, signed names, payload hash).
std::string s3CanonicalRequest(const S3Request& request, std::string_view payloadHash);
std::string s3SigningKey(const S3Credentials& credentials, std::string_view day);
// The hex signature of a canonical request made at `timestamp`.
std::string s3Signature(const S3Credentials& credentials, std::string_view timestamp,
                        const std::string& canonicalRequest);

// The query string of a presigned URL: the request's own query plus the X-Amz-* members and the
// signature, encoded. Valid for expiresSeconds (1 to 604800) from `when`.
std::string s3PresignQuery(const S3Credentials& credentials, const S3Request& request,
                           std::chrono::system_clock::time_point when, std::int64_t expiresSeconds);

// Signs the request in its headers: adds x-amz-date and x-amz-content-sha256 to request.headers
// and gives the Authorization header's value.
std::string s3Authorization(const S3Credentials& credentials, S3Request& request,
                            std::chrono::system_clock::time_point when, std::string_view payloadHash);

// The payload hash of a request whose body is not hashed.
constexpr std::string_view kS3UnsignedPayload = "UNSIGNED-PAYLOAD";

}  // namespace zarvo::devservice
