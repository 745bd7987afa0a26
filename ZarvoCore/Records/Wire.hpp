#pragma once
// Strict reading of the service's JSON records, on the shared strict JSON helpers: a required
// key must be present, not null and of its type; an optional key may be missing or null;
// keys a record does not list are ignored. A failure names the key and where it sits.

#include "Platform/Clock/Date.hpp"
#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// A service answer that does not fit the record it should hold. The client throws it
// unchanged (it is neither an APIError nor a transport failure).
using DecodingError = json::JsonError;

namespace wire {

std::string childPath(std::string_view path, std::string_view key);

// The value must be a JSON object.
const nlohmann::json& object(const nlohmann::json& j, std::string_view path);

std::string requiredString(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::string> optionalString(const nlohmann::json& obj, const char* key, std::string_view path);
std::int64_t requiredInt(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::int64_t> optionalInt(const nlohmann::json& obj, const char* key, std::string_view path);
bool requiredBool(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<bool> optionalBool(const nlohmann::json& obj, const char* key, std::string_view path);
const nlohmann::json& requiredValue(const nlohmann::json& obj, const char* key, std::string_view path);
// Nullptr when missing or null.
const nlohmann::json* optionalValue(const nlohmann::json& obj, const char* key, std::string_view path);
// A string that must parse as an absolute URL (the service's links and storage addresses).
std::string requiredUrl(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::string> optionalUrl(const nlohmann::json& obj, const char* key, std::string_view path);
bool isValidUrl(std::string_view text);

// A required array whose every element decodes with `decode(element, path)`; one bad
// element fails the whole answer.
template <typename T, typename Decode>
std::vector<T> requiredArray(const nlohmann::json& obj, const char* key, std::string_view path,
                             Decode decode) {
    json::Object o(object(obj, path), std::string(path));
    return o.array(key, [&](const nlohmann::json& e, const std::string& p) -> T { return decode(e, p); });
}

// Parses a whole answer body; malformed JSON (or an empty body) is a DecodingError.
inline nlohmann::json parse(std::string_view body) {
    return json::parse(body);
}

}  // namespace wire
}  // namespace zarvo
