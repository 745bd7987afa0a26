#pragma once
// A small absolute URL value: scheme://host[:port][/path][?query][#fragment].
// Parsing is strict (no spaces or control characters, well-formed percent escapes, no user
// information); the path and query are kept percent-encoded exactly as given.

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

class UrlError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct Url {
    std::string scheme;                 // lower case: "https"
    std::string host;                   // as given; IPv6 literals without brackets: "::1"
    std::optional<std::uint16_t> port;  // none when the URL names none
    std::string path;                   // percent-encoded, "" or starting with "/"
    std::optional<std::string> query;   // percent-encoded, without "?"
    std::optional<std::string> fragment;

    // None when the text is not an absolute URL of the form above.
    static std::optional<Url> parse(std::string_view text);

    std::string toString() const;

    // The port, or the scheme's default (80 for http, 443 for https, else none).
    std::optional<std::uint16_t> effectivePort() const;

    // A copy with one path segment appended, percent-encoded so that it stays ONE segment
    // ("/" inside it becomes %2F). Throws UrlError for "", "." and "..", which would not.
    Url appendingSegment(std::string_view segment) const;

    // A copy with the "/"-separated components of `path` appended, each percent-encoded; empty
    // components are skipped and a trailing "/" is kept (it marks a folder). Throws UrlError for
    // "." and ".." components.
    Url appendingPath(std::string_view path) const;

    // A copy whose query is made of the given (name, value) pairs, each percent-encoded.
    Url withQuery(const std::vector<std::pair<std::string, std::string>>& items) const;

    // The host is "localhost", an address in 127.0.0.0/8, or "::1".
    bool isLoopback() const;

    // "https" to any host, or "http" to a loopback host only.
    bool isSecureOrLoopback() const;

    bool operator==(const Url&) const = default;
};

namespace url {

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percentEncode(std::string_view text);

// Decodes %XX escapes; none when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace url
}  // namespace zarvo
