/*
 * Builds AWS Signature Version 4 texts for S3 requests. Both entry points, s3PresignQuery and
 * s3Authorization, add their signing members to the request, reduce it to a canonical request and
 * sign that through s3Signature. They differ in where the result goes: a query string for a URL,
 * or an Authorization header value. The server rebuilds the same text from what it receives, so a
 * change in order, case, spacing or encoding makes the signatures differ.
 */
#include "DevService/S3Signer.hpp"

#include "DevService/Crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace zarvo::devservice {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Header values are signed trimmed, with inner runs of spaces folded to one.
std::string trimmed(std::string_view value) {
    // A space is written just before the next visible character, and not before the first one, so
    // leading and trailing runs vanish: "  a  b " becomes "a b".
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

std::string canonicalQuery(const S3Pairs& query) {
    S3Pairs encoded;
    for (const auto& [name, value] : query)
        encoded.emplace_back(s3Encode(name, false), s3Encode(value, false));
    // Sorting must follow encoding, as it can change the order: plain "a-" comes before "a:", but
    // encoded "a%3A" comes before "a-". Equal names are ordered by value.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

struct SignedHeaders {
    std::string canonical;  // "name:value\n" lines
    std::string names;      // "a;b;c"
};

// Adds host itself, so request.headers should not carry it as well. Names are lowered before the
// sort, which keeps both output texts in the same order whatever case the caller used.
SignedHeaders signedHeaders(const S3Request& request) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("host", trimmed(request.host));
    for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), trimmed(value));
    std::sort(headers.begin(), headers.end());
    SignedHeaders out;
    for (const auto& [name, value] : headers) {
        out.canonical += name + ":" + value + "\n";
        if (!out.names.empty()) out.names += ';';
        out.names += name;
    }
    return out;
}

// The day must be the one the signing key is made from; for example
// "20130524/us-east-1/s3/aws4_request".
std::string scope(const S3Credentials& c, std::string_view day) {
    return fmt::format("{}/{}/{}/aws4_request", day, c.region, c.service);
}

}  // namespace

// Works byte by byte and expects plain text: "a b/c" gives "a%20b/c" with keepSlash and
// "a%20b%2Fc" without, while an already encoded "%20" would become "%2520".
std::string s3Encode(std::string_view text, bool keepSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string s3Timestamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// headers.canonical already ends in a newline, so the one after it in the format yields the blank
// line the standard requires before the signed names.
std::string s3CanonicalRequest(const S3Request& request, std::string_view payloadHash) {
    auto headers = signedHeaders(request);
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, s3Encode(request.path, true),
                       canonicalQuery(request.query), headers.canonical, headers.names, payloadHash);
}

// Each HMAC result keys the next, so the final key holds for one day, region and service. The
// steps pass on raw bytes, not hex.
std::string s3SigningKey(const S3Credentials& c, std::string_view day) {
    std::string key = hmacSha256("AWS4" + c.secretKey, day);
    key = hmacSha256(key, c.region);
    key = hmacSha256(key, c.service);
    return hmacSha256(key, "aws4_request");
}

// Takes the day from the first eight characters, so the timestamp must have the form s3Timestamp
// makes.
std::string s3Signature(const S3Credentials& c, std::string_view timestamp, const std::string& canonical) {
    std::string_view day = timestamp.substr(0, 8);
    std::string toSign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope(c, day), hex(sha256(canonical)));
    return hex(hmacSha256(s3SigningKey(c, day), toSign));
}

std::string s3PresignQuery(const S3Credentials& c, const S3Request& request,
                           std::chrono::system_clock::time_point when, std::int64_t expiresSeconds) {
    if (expiresSeconds < 1 || expiresSeconds > 604800)
        throw std::invalid_argument("presigned URLs live 1 s to 7 days");
    std::string timestamp = s3Timestamp(when);
    // Works on a copy; the caller's request keeps its own query.
    S3Request signedRequest = request;
    signedRequest.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    signedRequest.query.emplace_back("X-Amz-Credential",
                                     c.accessKey + "/" + scope(c, timestamp.substr(0, 8)));
    signedRequest.query.emplace_back("X-Amz-Date", timestamp);
    signedRequest.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
    // Whoever uses the URL must send these headers with the signed values, or the signature fails.
    // The query members added here do not change the list.
    signedRequest.query.emplace_back("X-Amz-SignedHeaders", signedHeaders(request).names);
    std::string sig = s3Signature(c, timestamp, s3CanonicalRequest(signedRequest, kS3UnsignedPayload));
    // The signature cannot cover itself, so it is appended after signing. It is hex and needs no
    // encoding.
    return canonicalQuery(signedRequest.query) + "&X-Amz-Signature=" + sig;
}

// Changes the request: the two added headers are signed, so the caller must send them exactly as
// they stand afterwards. A second call on the same request would add them again.
std::string s3Authorization(const S3Credentials& c, S3Request& request,
                            std::chrono::system_clock::time_point when, std::string_view payloadHash) {
    std::string timestamp = s3Timestamp(when);
    request.headers.emplace_back("x-amz-date", timestamp);
    request.headers.emplace_back("x-amz-content-sha256", std::string(payloadHash));
    std::string sig = s3Signature(c, timestamp, s3CanonicalRequest(request, payloadHash));
    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", c.accessKey,
                       scope(c, timestamp.substr(0, 8)), signedHeaders(request).names, sig);
}

}  // namespace zarvo::devservice
