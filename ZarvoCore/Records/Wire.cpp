/*
 * Reads typed values out of JSON objects and reports failures with a dotted path. Each getter
 * first passes its input through object, then builds a short-lived json::Object that does the key
 * lookup and type check. The URL getters add a check on top of the string getters.
 */
#include "ZarvoCore/Records/Wire.hpp"

#include "Platform/Url/Url.hpp"

namespace zarvo::wire {

// With no parent the key stands alone; otherwise subscription and status give subscription.status.
std::string childPath(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

// Hands back its argument so the getters can check and use it in one expression. The json::Object
// is built only for its constructor's check.
const nlohmann::json& object(const nlohmann::json& j, std::string_view path) {
    json::Object o(j, std::string(path));  // throws when not an object
    return j;
}

// The json::Object is gone on return, so callers use the pointer only while obj itself is alive.
const nlohmann::json* optionalValue(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).find(key);
}

const nlohmann::json& requiredValue(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).require(key);
}

std::string requiredString(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).string(key);
}

std::optional<std::string> optionalString(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).optionalString(key);
}

std::int64_t requiredInt(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).int64(key);
}

std::optional<std::int64_t> optionalInt(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).optionalInt64(key);
}

bool requiredBool(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).boolean(key);
}

std::optional<bool> optionalBool(const nlohmann::json& obj, const char* key, std::string_view path) {
    return json::Object(object(obj, path), std::string(path)).optionalBoolean(key);
}

// Parsing is not enough: a URL without a host is refused too.
bool isValidUrl(std::string_view text) {
    auto u = Url::parse(text);
    return u && !u->host.empty();
}

std::string requiredUrl(const nlohmann::json& obj, const char* key, std::string_view path) {
    auto s = requiredString(obj, key, path);
    if (!isValidUrl(s)) throw DecodingError(childPath(path, key), "not a URL");
    return s;
}

// Missing or null passes as none, but a present string must be a valid URL; it is not quietly
// dropped.
std::optional<std::string> optionalUrl(const nlohmann::json& obj, const char* key, std::string_view path) {
    auto s = optionalString(obj, key, path);
    if (s && !isValidUrl(*s)) throw DecodingError(childPath(path, key), "not a URL");
    return s;
}

}  // namespace zarvo::wire
