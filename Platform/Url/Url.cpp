/*
 * Splits absolute URL text into its parts, checking each part as it is cut out, and joins the
 * parts again. The parser takes scheme and authority from the front, then strips the fragment and
 * the query off the rest, so what is left over is the path. Parts stay percent-encoded as given,
 * which lets them be joined by plain concatenation, while the functions that append segments or
 * build a query encode their raw input first. The loopback and default-port answers compare the
 * stored scheme and host as text and look nothing up.
 */
#include "Platform/Url/Url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zarvo {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check with isHex first, because any character that is not a digit or a to f is treated
// as an upper-case letter.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 0x7F.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Printable ASCII other than space, with well-formed escapes; `refused` lists characters refused too.
bool validEncoded(std::string_view s, std::string_view refused) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        if (refused.find(static_cast<char>(c)) != std::string_view::npos) return false;
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%41" passes.
            if (i + 2 >= s.size()) return false;
            if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        }
    }
    return true;
}

// A '%' passes here whatever follows it, so parse also runs validEncoded on the host to check the
// escapes. A colon is refused, which keeps out IPv6 literals written without brackets.
bool validHost(std::string_view host) {
    if (host.empty()) return false;
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(isAlpha(ch) || isDigit(ch) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'))
            return false;
    }
    return true;
}

bool validIpv6(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

bool isLoopbackIpv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    // The comparison includes size() so that a trailing dot yields one more, empty part and is
    // refused.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The limit of three digits also keeps std::stoi below from throwing.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        int value = std::stoi(std::string(part));
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

}  // namespace

namespace url {

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. '%' is escaped as well:
// passing text that is already encoded turns "%20" into "%2520".
std::string percentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// Only escapes are translated; a '+' stays a '+'. For "%2F" the result is 2 * 16 + 15 = 47, the
// slash.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

}  // namespace url

std::optional<Url> Url::parse(std::string_view text) {
    Url u;
    const std::size_t colon = text.find("://");
    // Refusing an empty scheme here is what makes scheme[0] valid below.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    // Later comparisons with "http", "https" and "file" are exact, so the scheme has to be stored
    // in lower case.
    u.scheme = lower(scheme);
    std::string_view rest = text.substr(colon + 3);

    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs

    std::string_view portText;
    bool hasPort = false;
    // Brackets are handled first because the colons inside an IPv6 literal would otherwise be read
    // as the start of a port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view host = authority.substr(1, close - 1);
        if (!validIpv6(host)) return std::nullopt;
        u.host = std::string(host);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const std::size_t portColon = authority.rfind(':');
        std::string_view host = authority;
        if (portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (host.empty()) {
            if (u.scheme != "file" || hasPort) return std::nullopt;
        } else if (!validHost(host) || !validEncoded(host, "")) {
            return std::nullopt;
        }
        u.host = std::string(host);
    }
    if (hasPort) {
        // A colon with nothing after it is refused. Five digits at most keep std::stoi in range,
        // and the 65535 check must come before the narrowing cast, which would turn 65536 into 0.
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), isDigit))
            return std::nullopt;
        const int port = std::stoi(std::string(portText));
        if (port > 65535) return std::nullopt;
        u.port = static_cast<std::uint16_t>(port);
    }

    // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to
    // the fragment: "/a#b?c" has no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!validEncoded(fragment, "#")) return std::nullopt;
        u.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!validEncoded(query, "")) return std::nullopt;
        // An empty query is stored as an empty string, not as none, so toString writes its "?"
        // again.
        u.query = std::string(query);
        rest = rest.substr(0, question);
    }
    // What remains is empty or starts with "/", since the authority stopped at "/", "?" or "#" and
    // the last two have been cut away.
    if (!validEncoded(rest, "")) return std::nullopt;
    u.path = std::string(rest);
    return u;
}

std::string Url::toString() const {
    std::string out = scheme + "://";
    // The host is stored without brackets, so a colon in it is the sign that they must be put
    // back; without them the port could not be told apart.
    if (host.find(':') != std::string::npos) {
        out += "[" + host + "]";
    } else {
        out += host;
    }
    if (port) out += fmt::format(":{}", *port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<std::uint16_t> Url::effectivePort() const {
    if (port) return port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

Url Url::appendingSegment(std::string_view segment) const {
    // Dots are unreserved, so encoding would leave "." and ".." as they are, and they would be
    // read as steps within the path.
    if (segment.empty() || segment == "." || segment == "..")
        throw UrlError("a path segment may not be empty, \".\" or \"..\"");
    Url out = *this;
    // Keeps a single slash at the joint: "/a" and "/a/" both give "/a/b" for the segment "b".
    // Query and fragment come along unchanged with the copy.
    if (out.path.empty() || out.path.back() != '/') out.path += '/';
    out.path += url::percentEncode(segment);
    return out;
}

Url Url::appendingPath(std::string_view components) const {
    Url out = *this;
    std::size_t start = 0;
    while (start < components.size()) {
        const std::size_t slash = components.find('/', start);
        const std::string_view part = components.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Doubled slashes give empty parts, which are skipped: "a//b/" appended to "/x" gives
        // "/x/a/b/".
        if (!part.empty()) out = out.appendingSegment(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!components.empty() && components.back() == '/' && (out.path.empty() || out.path.back() != '/'))
        out.path += '/';
    return out;
}

Url Url::withQuery(const std::vector<std::pair<std::string, std::string>>& items) const {
    Url out = *this;
    std::string q;
    for (const auto& [name, value] : items) {
        if (!q.empty()) q += '&';
        q += url::percentEncode(name) + "=" + url::percentEncode(value);
    }
    // No items removes the query instead of leaving a bare "?".
    out.query = items.empty() ? std::nullopt : std::optional<std::string>(q);
    return out;
}

bool Url::isLoopback() const {
    // The host keeps the letter case it was given, so it is lowered before comparing.
    const std::string h = lower(host);
    return h == "localhost" || h == "::1" || isLoopbackIpv4(h);
}

bool Url::isSecureOrLoopback() const {
    // The fields are public and can be set without parse, so an empty host is ruled out here too.
    if (scheme == "https") return !host.empty();
    return scheme == "http" && isLoopback();
}

}  // namespace zarvo
