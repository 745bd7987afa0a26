/*
 * Turns the raw parts of an HTTP request into what a handler needs, and results or refusals into
 * JSON answers. splitPath() cuts the target into decoded segments, and Router::match() compares
 * these with the patterns that splitPattern() cut up when the route was added. The RequestContext
 * readers then fetch query values and the body, and the field readers pick typed values out of the
 * object that jsonBody() has checked. Refusals are thrown as ApiError, which carries the status
 * and code that sendError() writes out.
 */
#include "DevService/Router.hpp"

#include "Platform/Url/Url.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zarvo::devservice {

ApiError badRequest(const std::string& message) {
    return ApiError(400, "invalid_request", message);
}

ApiError notFound(const std::string& message) {
    return ApiError(404, "not_found", message);
}

// A parameter given without a value, as in "?q=", reads as an empty string; nullopt means it is
// absent.
std::optional<std::string> RequestContext::query(const std::string& name) const {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

bool RequestContext::hasBody() const {
    // A chunked body carries no Content-Length, so this header alone counts as a body, even if no
    // bytes follow.
    if (req.has_header("Transfer-Encoding")) return true;
    return req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

namespace {

// Bodies up to this size are read to their end even when refused, so that the
// client gets to read the answer instead of a broken connection.
constexpr std::uint64_t kDrainLimit = 64 << 20;

}  // namespace

// With a reader the body arrives in chunks, all of them counted but stored only while they fit;
// without one it is already in req.body. With a limit of 10 and two chunks of 6 bytes, seen ends
// at 12 while body holds 6, and the answer is 413.
std::string RequestContext::textBody(std::size_t limit) const {
    const auto tooLarge = [] { return ApiError(413, "too_large", "The request body is too large."); };
    std::uint64_t declared = req.get_header_value<std::uint64_t>("Content-Length");
    // Refused before anything is read, so the connection must close: the unread rest would
    // otherwise be taken for the next request. A chunked body declares nothing and gives 0 here,
    // which is why the loop below counts as well.
    if (declared > kDrainLimit) {
        res.set_header("Connection", "close");
        throw tooLarge();
    }
    std::string body;
    if (reader == nullptr) {
        body = req.body;
    } else {
        std::uint64_t seen = 0;
        bool ok = (*reader)([&](const char* data, std::size_t length) {
            seen += length;
            if (seen > kDrainLimit) return false;
            if (body.size() + length <= limit) body.append(data, length);
            return true;
        });
        // Tested before ok, so a body cut off at the drain limit answers 413 and not 400.
        if (seen > limit) {
            if (!ok) res.set_header("Connection", "close");
            throw tooLarge();
        }
        if (!ok) {
            res.set_header("Connection", "close");
            throw badRequest("The request body could not be read.");
        }
    }
    // This one is for req.body, which did not pass through the counting above.
    if (body.size() > limit) throw tooLarge();
    return body;
}

// Counts open brackets without parsing. Brackets inside strings do not count, and an escaped quote
// does not end a string. With a limit of 64, the 64th open level passes and the 65th returns true.
// Surplus closers can take the count below zero, but such text is not valid JSON and fails in the
// parser.
bool nestedTooDeep(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

nlohmann::json parseJson(std::string_view text) {
    // Writing a value out recurses once per level, so a deeply nested body could exhaust the stack.
    if (nestedTooDeep(text, kMaxJsonDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The last argument turns off exceptions: bad text comes back as a discarded value, which
    // callers have to test for.
    return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json RequestContext::jsonBody(std::size_t limit) const {
    std::string text = textBody(limit);
    if (text.empty()) return nlohmann::json::object();
    // Checked here and not through parseJson(), whose discarded value could not tell deep nesting
    // from bad syntax.
    if (nestedTooDeep(text, kMaxJsonDepth))
        throw ApiError(400, "invalid_json", "The request body is nested too deeply.");
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) throw ApiError(400, "invalid_json", "The request body is not valid JSON.");
    if (!value.is_object()) throw ApiError(400, "invalid_json", "The request body must be a JSON object.");
    return value;
}

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Invalid UTF-8 is written as the replacement character; with the default handler dump() would
    // throw while the answer is being made.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    sendJson(res, status, {{"error", code}, {"message", message}});
}

namespace {

// "items/:id/share" gives "items", ":id" and "share". Patterns are written without a leading
// slash: it would add an empty first piece, which no segment from splitPath() equals.
std::vector<std::string> splitPattern(const std::string& pattern) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        auto end = pattern.find('/', start);
        if (end == std::string::npos) end = pattern.size();
        out.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

void Router::add(const std::string& method, const std::string& pattern, Access access, RouteHandler handler) {
    routes_.push_back(Route{method, splitPattern(pattern), access, std::move(handler)});
}

// The first added route that fits wins, so a literal pattern has to be added before a ":name"
// pattern that also covers it. For "items/:id/share" and the segments items, 42, share, params
// becomes {id: 42}. The handler pointer refers into routes_, so a later add() may leave it
// dangling.
Router::Match Router::match(const std::string& method, const std::vector<std::string>& segments) const {
    Match result;
    for (const auto& route : routes_) {
        if (route.pattern.size() != segments.size()) continue;
        std::map<std::string, std::string> params;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const auto& p = route.pattern[i];
            if (!p.empty() && p[0] == ':') {
                params[p.substr(1)] = segments[i];
            } else if (p != segments[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        // Set before the method is compared and kept while the search goes on, so a caller can
        // tell a wrong method from an unknown path.
        result.pathKnown = true;
        if (route.method == method) {
            result.handler = &route.handler;
            result.access = route.access;
            result.params = std::move(params);
            return result;
        }
    }
    return result;
}

// "/" gives an empty list, while "/a//b" and "/a/" are refused because of their empty segment.
// Cutting comes before decoding, so "/a%2Fb" stays one segment, "a/b".
std::optional<std::vector<std::string>> splitPath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string> segments;
    if (path == "/") return segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string raw = path.substr(start, end - start);
        if (raw.empty()) return std::nullopt;
        auto decoded = url::percentDecode(raw);
        if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
        segments.push_back(std::move(*decoded));
        start = end + 1;
    }
    return segments;
}

std::string requireString(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) throw badRequest(fmt::format("\"{}\" is missing.", key));
    if (!it->is_string()) throw badRequest(fmt::format("\"{}\" must be a string.", key));
    return it->get<std::string>();
}

// A null field is treated like an absent one; the other field readers do the same.
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw badRequest(fmt::format("\"{}\" must be a string.", key));
    return it->get<std::string>();
}

std::int64_t requireInt(const nlohmann::json& body, const char* key) {
    // A wrong type has already thrown in optionalInt(), so an empty value here means absent or
    // null.
    auto value = optionalInt(body, key);
    if (!value) throw badRequest(fmt::format("\"{}\" is missing.", key));
    return *value;
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= std::uint64_t(INT64_MAX)) return std::int64_t(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The range comes first: converting a double outside it is undefined.
        if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> optionalInt(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (auto v = wholeNumber(*it)) return v;
    throw badRequest(fmt::format("\"{}\" must be a whole number.", key));
}

bool optionalBool(const nlohmann::json& body, const char* key, bool fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw badRequest(fmt::format("\"{}\" must be true or false.", key));
    return it->get<bool>();
}

}  // namespace zarvo::devservice
