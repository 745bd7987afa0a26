/*
 * Turns JSON answers into C++ values and reports the place of the first thing that does not fit.
 * The readers share one pattern: requiredValue or optionalValue finds the key, then asString,
 * asInt or asBool checks the type, and childPath names the spot for a DecodingError. The URL
 * readers add isValidUrl on top of the string readers. Instants are converted separately, between
 * clock time and whole milliseconds.
 */
#include "ZarvoCore/API/Wire.hpp"

#include <curl/curl.h>

#include <cmath>
#include <limits>
#include <memory>

namespace zarvo {

// The base class is initialised first, so the message is built from path and problem before they
// are moved into the members. An empty path is shown as "answer", while path() still returns the
// empty text.
DecodingError::DecodingError(std::string path, std::string problem)
    : std::runtime_error("The server's answer could not be read (" + (path.empty() ? std::string("answer") : path) +
                         ": " + problem + ")."),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

std::int64_t milliseconds(Date date) {
    using namespace std::chrono;
    // Seconds with fraction, as the wire rule defines it, then round half away from zero.
    const double seconds = duration<double>(date.time_since_epoch()).count();
    const double t = seconds * 1000.0;
    if (!std::isfinite(t)) return 0;
    // The largest double below 0.5. Adding a plain 0.5 to 0.49999999999999994 would round up to
    // 1.0 in the addition itself, yet 0.5 plus this value still gives 1.0, so 2.5 becomes 3 and
    // -2.5 becomes -3.
    const double half = 0.49999999999999994;
    double rounded = std::trunc(t + (t < 0 ? -half : half));
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    constexpr double hi = 9223372036854774784.0;  // largest double below 2^63
    // Casting a double outside the range of int64 is undefined, so the value is clamped first. The
    // upper bound is spelled out because the int64 maximum, converted to double, rounds up to
    // 2^63, which no longer fits.
    if (rounded < lo) rounded = lo;
    if (rounded > hi) rounded = hi;
    return static_cast<std::int64_t>(rounded);
}

Date dateFromMilliseconds(std::int64_t ms) {
    using namespace std::chrono;
    const double seconds = static_cast<double>(ms) / 1000.0;
    // The cast cuts toward zero to the clock's tick, so a fraction that a double cannot hold
    // exactly may land a tick short.
    return Date(duration_cast<system_clock::duration>(duration<double>(seconds)));
}

namespace wire {

std::string childPath(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

std::string indexPath(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

const nlohmann::json& object(const nlohmann::json& j, std::string_view path) {
    if (!j.is_object()) throw DecodingError(std::string(path), "expected an object");
    return j;
}

const nlohmann::json* optionalValue(const nlohmann::json& obj, const char* key, std::string_view path) {
    // find() on a JSON value that is no object just reports the key as absent, so without this
    // check a wrong type would pass as a missing key.
    object(obj, path);
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// The reference points into obj and is valid only while obj lives unchanged. Missing and null both
// fail, but with different texts.
const nlohmann::json& requiredValue(const nlohmann::json& obj, const char* key, std::string_view path) {
    object(obj, path);
    auto it = obj.find(key);
    if (it == obj.end()) throw DecodingError(childPath(path, key), "missing");
    if (it->is_null()) throw DecodingError(childPath(path, key), "null");
    return *it;
}

namespace {

std::string asString(const nlohmann::json& v, const std::string& here) {
    if (!v.is_string()) throw DecodingError(here, "expected a string");
    return v.get<std::string>();
}

std::int64_t asInt(const nlohmann::json& v, const std::string& here) {
    if (v.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. They are compared before the cast,
        // because a value such as 9223372036854775808 would otherwise turn negative.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw DecodingError(here, "number out of range");
            return static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // A float that holds a whole number in range (e.g. 1e3) is accepted; 12.5 is not.
        const double d = v.get<double>();
        // The lower bound is included because -2^63 fits in int64; the upper one is excluded
        // because 2^63 does not.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw DecodingError(here, "expected a whole number");
    }
    throw DecodingError(here, "expected a number");
}

bool asBool(const nlohmann::json& v, const std::string& here) {
    if (!v.is_boolean()) throw DecodingError(here, "expected true or false");
    return v.get<bool>();
}

}  // namespace

std::string requiredString(const nlohmann::json& obj, const char* key, std::string_view path) {
    return asString(requiredValue(obj, key, path), childPath(path, key));
}

std::optional<std::string> optionalString(const nlohmann::json& obj, const char* key, std::string_view path) {
    if (auto* v = optionalValue(obj, key, path)) return asString(*v, childPath(path, key));
    return std::nullopt;
}

std::int64_t requiredInt(const nlohmann::json& obj, const char* key, std::string_view path) {
    return asInt(requiredValue(obj, key, path), childPath(path, key));
}

std::optional<std::int64_t> optionalInt(const nlohmann::json& obj, const char* key, std::string_view path) {
    if (auto* v = optionalValue(obj, key, path)) return asInt(*v, childPath(path, key));
    return std::nullopt;
}

bool requiredBool(const nlohmann::json& obj, const char* key, std::string_view path) {
    return asBool(requiredValue(obj, key, path), childPath(path, key));
}

std::optional<bool> optionalBool(const nlohmann::json& obj, const char* key, std::string_view path) {
    if (auto* v = optionalValue(obj, key, path)) return asBool(*v, childPath(path, key));
    return std::nullopt;
}

bool isValidUrl(std::string_view text) {
    if (text.empty()) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return false;
    const std::string s(text);
    // With no flags curl does not guess a scheme, so text such as "files/a" is refused.
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
    // Only the presence of a host matters; the string belongs to the caller and must go back
    // through curl_free.
    curl_free(host);
    return true;
}

std::string requiredUrl(const nlohmann::json& obj, const char* key, std::string_view path) {
    auto s = requiredString(obj, key, path);
    if (!isValidUrl(s)) throw DecodingError(childPath(path, key), "not a URL");
    return s;
}

std::optional<std::string> optionalUrl(const nlohmann::json& obj, const char* key, std::string_view path) {
    auto s = optionalString(obj, key, path);
    // A missing or null key passes as no value, but a key that holds a bad URL fails the record.
    if (s && !isValidUrl(*s)) throw DecodingError(childPath(path, key), "not a URL");
    return s;
}

nlohmann::json parse(std::string_view body) {
    // With exceptions off, malformed input yields a discarded value, which becomes a DecodingError
    // here, so callers need not handle the library's own exception.
    auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw DecodingError("", "not JSON");
    return j;
}

}  // namespace wire
}  // namespace zarvo
