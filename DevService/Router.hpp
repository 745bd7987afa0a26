#pragma once
// Routing of the service's requests: raw paths are split into percent-decoded
// segments (so an encoded "/" can never add a level), matched against patterns
// such as "items/:id/share", and handed to one handler with the account already
// resolved. Every failure leaves as a JSON body {error, message}.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::devservice {

// A refusal with an HTTP status and the service's error code.
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, std::string code, std::string message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }

  private:
    int status_;
    std::string code_;
};

ApiError badRequest(const std::string& message);
ApiError notFound(const std::string& message = "The item no longer exists.");

// What a route needs before its handler runs.
enum class Access {
    api,      // client header and bearer token
    apiOpen,  // client header, no token (sign-in)
    open,     // nothing (health, web pages)
    storage,  // signed URL, checked by the handler
    test,     // only when started with --test-faults
};

struct RequestContext {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader = nullptr;
    std::vector<std::string> segments;
    std::map<std::string, std::string> params;
    std::string accountId;
    std::string sessionId;

    const std::string& param(const std::string& name) const { return params.at(name); }
    std::optional<std::string> query(const std::string& name) const;

    // The request body as a JSON object; an empty body reads as {}. Bodies over
    // the limit answer 413 and anything that is not a JSON object 400.
    nlohmann::json jsonBody(std::size_t limit = 1 << 20) const;
    // Raw body text up to the limit (form posts).
    std::string textBody(std::size_t limit = 1 << 16) const;
    bool hasBody() const;
};

void sendJson(httplib::Response& res, int status, const nlohmann::json& body);
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message);

using RouteHandler = std::function<void(RequestContext&)>;

class Router {
  public:
    void add(const std::string& method, const std::string& pattern, Access access, RouteHandler handler);

    struct Match {
        const RouteHandler* handler = nullptr;
        Access access = Access::open;
        std::map<std::string, std::string> params;
        bool pathKnown = false;  // some route has this path, maybe for another method
    };
    Match match(const std::string& method, const std::vector<std::string>& segments) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> pattern;
        Access access;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
};

// Splits the raw request target into percent-decoded path segments; none for a
// target that cannot be a path of ours (bad escapes, NUL, empty segments).
std::optional<std::vector<std::string>> splitPath(const std::string& target);

// Bodies nested deeper than this are refused: nothing the service takes needs more than a few levels.
constexpr int kMaxJsonDepth = 64;
bool nestedTooDeep(std::string_view text, int limit);
// Parses JSON text from outside; discarded for bad or too deeply nested text.
nlohmann::json parseJson(std::string_view text);

// A JSON number as a signed 64-bit whole number; none for fractions, text or numbers out of range.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

// JSON field readers that answer 400 naming the field.
std::string requireString(const nlohmann::json& body, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key);
std::int64_t requireInt(const nlohmann::json& body, const char* key);
std::optional<std::int64_t> optionalInt(const nlohmann::json& body, const char* key);
bool optionalBool(const nlohmann::json& body, const char* key, bool fallback = false);

}  // namespace zarvo::devservice
