#pragma once
// Strict reading of the service's JSON records: a required key must be present,
// not null and of its type; an optional key may be missing or null; keys a record
// does not list are ignored. A failure names the key and where it sits in the answer.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// A service answer that does not fit the record it should hold. Thrown unchanged
// by the client (it is not an APIError and not a transport failure).
class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string path, std::string problem);
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
};

// Instants on the wire: signed milliseconds since 1970. The rounding is to the
// nearest millisecond with halves away from zero.
using Date = std::chrono::system_clock::time_point;
std::int64_t milliseconds(Date date);
Date dateFromMilliseconds(std::int64_t ms);

namespace wire {

// A position in an answer, for error texts: "items[3].kind".
std::string childPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, std::size_t index);

// The object itself must be a JSON object.
const nlohmann::json& object(const nlohmann::json& j, std::string_view path);

std::string requiredString(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::string> optionalString(const nlohmann::json& obj, const char* key, std::string_view path);
std::int64_t requiredInt(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::int64_t> optionalInt(const nlohmann::json& obj, const char* key, std::string_view path);
bool requiredBool(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<bool> optionalBool(const nlohmann::json& obj, const char* key, std::string_view path);
// The value of a required key that is present and not null (any JSON type).
const nlohmann::json& requiredValue(const nlohmann::json& obj, const char* key, std::string_view path);
// The value of an optional key, or nullptr when missing or null.
const nlohmann::json* optionalValue(const nlohmann::json& obj, const char* key, std::string_view path);
// A required string that must be an absolute http(s) URL.
std::string requiredUrl(const nlohmann::json& obj, const char* key, std::string_view path);
std::optional<std::string> optionalUrl(const nlohmann::json& obj, const char* key, std::string_view path);
// True when the text parses as an absolute URL with a scheme and a host.
bool isValidUrl(std::string_view text);

// A required array whose every element decodes with `decode(element, path)`.
template <typename T, typename Decode>
std::vector<T> requiredArray(const nlohmann::json& obj, const char* key, std::string_view path, Decode decode) {
    const auto& value = requiredValue(obj, key, path);
    const std::string here = childPath(path, key);
    if (!value.is_array()) throw DecodingError(here, "expected an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) out.push_back(decode(value[i], indexPath(here, i)));
    return out;
}

// Parses a whole answer body; malformed JSON is a DecodingError at the root.
nlohmann::json parse(std::string_view body);

}  // namespace wire
}  // namespace zarvo
