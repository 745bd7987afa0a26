#pragma once
// Strict JSON reading over nlohmann-json, as every service record and container file is read:
// required keys must be present and not null, optional keys read as none when absent or null,
// unknown keys are ignored, numbers must fit the field exactly, and one bad element fails the
// whole answer. Failures throw `JsonError`, naming the key path and the problem, never the value
// (values may be private).

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarvo::json {

using Json = nlohmann::json;

class JsonError : public std::runtime_error {
  public:
    // `path` is where in the document the problem is ("items[3].size"); empty for the whole text.
    JsonError(std::string path, std::string problem);

    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

  private:
    std::string path_;
    std::string problem_;
};

// Arrays and objects may nest this deep in a parsed text, no deeper.
inline constexpr std::size_t maxDepth = 256;

// Parses a whole text. Throws JsonError when it is not valid JSON (including bad UTF-8), nests
// deeper than `maxDepth`, or holds a number past the range of a double.
Json parse(std::string_view text);

// Compact text of a value (no spaces), as files and request bodies are written.
// Throws JsonError when a string in it is not valid UTF-8.
std::string write(const Json& value);

std::string write(const nlohmann::ordered_json& value);

// Pretty text (two-space indent), for files people may read.
std::string writePretty(const Json& value);

// ---- Scalars (the `path` argument only names the value in errors) ----

std::string asString(const Json& value, std::string_view path);
bool asBool(const Json& value, std::string_view path);
double asDouble(const Json& value, std::string_view path);  // any JSON number

// An integer of type T: JSON integers in range, or numbers with no fraction (12.0) in range.
// 12.5, values out of range, NaN-like and non-numbers are refused.
template <typename T>
T asInteger(const Json& value, std::string_view path);

std::int64_t asInt64(const Json& value, std::string_view path);

// ---- Objects ----

// A reader over one JSON object. Keys it is not asked about are ignored.
class Object {
  public:
    // Throws JsonError when `value` is not an object. `path` prefixes key names in errors.
    // The reader keeps a pointer: `value` must outlive it.
    explicit Object(const Json& value, std::string path = {});
    explicit Object(Json&&, std::string = {}) = delete;

    const Json& json() const { return *value_; }
    const std::string& path() const { return path_; }

    bool has(std::string_view key) const;  // present and not null

    // Required: present and not null, else JsonError.
    const Json& require(std::string_view key) const;
    std::string string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    int int32(std::string_view key) const;
    Object object(std::string_view key) const;

    // Optional: none when absent or null; a present value of the wrong kind still throws.
    const Json* find(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<int> optionalInt32(std::string_view key) const;
    std::optional<Object> optionalObject(std::string_view key) const;

    // A required array, each element decoded by `decode(element, elementPath)`; the first bad
    // element fails the whole array.
    template <typename F>
    auto array(std::string_view key, F&& decode) const
        -> std::vector<std::invoke_result_t<F&, const Json&, const std::string&>>;

    // An optional array: none when absent or null.
    template <typename F>
    auto optionalArray(std::string_view key, F&& decode) const
        -> std::optional<std::vector<std::invoke_result_t<F&, const Json&, const std::string&>>>;

    std::vector<std::string> stringArray(std::string_view key) const;

    std::string childPath(std::string_view key) const;

  private:
    const Json* value_;
    std::string path_;
};

// Decodes every element of a JSON array value; the first bad element fails it all.
template <typename F>
auto asArray(const Json& value, std::string_view path, F&& decode)
    -> std::vector<std::invoke_result_t<F&, const Json&, const std::string&>>;

// ---- Writing ----

// Sets `key` only when the value is present (optional fields are left out when absent).
template <typename T>
void setOptional(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// ---- Template definitions ----

namespace detail {
[[noreturn]] void fail(std::string_view path, std::string problem);
std::string kindName(const Json& value);
std::string elementPath(std::string_view path, std::size_t index);
}  // namespace detail

template <typename T>
T asInteger(const Json& value, std::string_view path) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(Limits::max())) detail::fail(path, "integer out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max()))
                detail::fail(path, "integer out of range");
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
                detail::fail(path, "integer out of range");
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d)
            detail::fail(path, "expected an integer, not a fraction");
        // Both bounds are exact as doubles (0 or -2^digits, and 2^digits). The lowest value itself is
        // refused too: an integer literal below the range also parses to exactly that double.
        const double low = static_cast<double>(Limits::min());
        const double highExclusive = std::ldexp(1.0, Limits::digits);
        const bool belowRange = std::is_signed_v<T> ? d <= low : d < low;
        if (belowRange || d >= highExclusive) detail::fail(path, "integer out of range");
        return static_cast<T>(d);
    }
    detail::fail(path, "expected an integer, found " + detail::kindName(value));
}

template <typename F>
auto asArray(const Json& value, std::string_view path, F&& decode)
    -> std::vector<std::invoke_result_t<F&, const Json&, const std::string&>> {
    if (!value.is_array()) detail::fail(path, "expected an array, found " + detail::kindName(value));
    std::vector<std::invoke_result_t<F&, const Json&, const std::string&>> out;
    out.reserve(value.size());
    std::size_t i = 0;
    for (const auto& element : value) {
        const std::string p = detail::elementPath(path, i++);
        out.push_back(decode(element, p));
    }
    return out;
}

template <typename F>
auto Object::array(std::string_view key, F&& decode) const
    -> std::vector<std::invoke_result_t<F&, const Json&, const std::string&>> {
    return asArray(require(key), childPath(key), std::forward<F>(decode));
}

template <typename F>
auto Object::optionalArray(std::string_view key, F&& decode) const
    -> std::optional<std::vector<std::invoke_result_t<F&, const Json&, const std::string&>>> {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asArray(*v, childPath(key), std::forward<F>(decode));
}

}  // namespace zarvo::json
