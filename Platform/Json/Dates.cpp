/*
 * Converts dates to and from two numeric forms and reads those forms out of JSON. The readers are
 * layered: the require and optional functions fetch a value and its key path from an Object, the
 * "as" functions check its kind and range, and the plain converters do the arithmetic. No state is
 * kept between calls.
 */
#include "Platform/Json/Dates.hpp"

#include <cmath>
#include <limits>

namespace zarvo::json {
namespace {

using Nanos = std::chrono::nanoseconds;
using Rep = Date::duration::rep;

constexpr std::int64_t nanosPerMilli = 1'000'000;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

std::int64_t nanosSinceEpoch(Date date) {
    return std::chrono::duration_cast<Nanos>(date.time_since_epoch()).count();
}

}  // namespace

std::int64_t millisFromDate(Date date) {
    const std::int64_t ns = nanosSinceEpoch(date);
    // Division truncates toward zero and the remainder takes the sign of ns, so each sign needs
    // its own half test: 1,500,000 ns gives 1 and 500,000, hence 2; -1,500,000 ns gives -1 and
    // -500,000, hence -2. Adding half before dividing could overflow near the ends of the range.
    std::int64_t q = ns / nanosPerMilli;
    const std::int64_t r = ns % nanosPerMilli;
    if (r >= nanosPerMilli / 2) ++q;
    if (r <= -nanosPerMilli / 2) --q;
    return q;
}

Date dateFromMillis(std::int64_t millis) {
    constexpr std::int64_t maxMillis = std::numeric_limits<Rep>::max() / nanosPerMilli;
    constexpr std::int64_t minMillis = std::numeric_limits<Rep>::min() / nanosPerMilli;
    if (millis > maxMillis) return Date::max();
    if (millis < minMillis) return Date::min();
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(millis)));
}

double referenceSecondsFromDate(Date date) {
    const std::int64_t ns = nanosSinceEpoch(date);
    // The offset is subtracted as an integer, before any rounding to double. Before 1970 both
    // parts are negative or zero, so they still add up: -1.5 s gives -978307201 and -0.5.
    const std::int64_t whole = ns / nanosPerSecond - referenceDateOffsetSeconds;
    const std::int64_t frac = ns % nanosPerSecond;
    return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

std::optional<Date> dateFromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double unixSeconds = seconds + static_cast<double>(referenceDateOffsetSeconds);
    // A Date holds about ±292 years of nanoseconds.
    if (std::fabs(unixSeconds) > 9.2e9) return std::nullopt;
    // Rounding down keeps the fraction non-negative: -1.25 becomes -2 and 0.75, then
    // -1,250,000,000 ns. The limit of 9.2e9 seconds above keeps the product within 64 bits.
    const double whole = std::floor(unixSeconds);
    const auto ns = static_cast<std::int64_t>(whole) * nanosPerSecond +
                    static_cast<std::int64_t>(std::llround((unixSeconds - whole) * 1e9));
    return Date(std::chrono::duration_cast<Date::duration>(Nanos(ns)));
}

Json millisJson(Date date) {
    return Json(millisFromDate(date));
}

Json referenceJson(Date date) {
    return Json(referenceSecondsFromDate(date));
}

Date asMillisDate(const Json& value, std::string_view path) {
    const std::int64_t millis = asInt64(value, path);
    constexpr std::int64_t maxMillis = std::numeric_limits<Rep>::max() / nanosPerMilli;
    constexpr std::int64_t minMillis = std::numeric_limits<Rep>::min() / nanosPerMilli;
    // Checked here because dateFromMillis would clamp silently, turning a bad stored number into a
    // plausible date.
    if (millis > maxMillis || millis < minMillis) detail::fail(path, "date out of range");
    return dateFromMillis(millis);
}

Date asReferenceDate(const Json& value, std::string_view path) {
    auto date = dateFromReferenceSeconds(asDouble(value, path));
    if (!date) detail::fail(path, "date out of range");
    return *date;
}

Date requireMillisDate(const Object& object, std::string_view key) {
    return asMillisDate(object.require(key), object.childPath(key));
}

std::optional<Date> optionalMillisDate(const Object& object, std::string_view key) {
    const Json* v = object.find(key);
    // Null counts as absent, but a present value that is malformed still throws.
    if (v == nullptr) return std::nullopt;
    return asMillisDate(*v, object.childPath(key));
}

Date requireReferenceDate(const Object& object, std::string_view key) {
    return asReferenceDate(object.require(key), object.childPath(key));
}

std::optional<Date> optionalReferenceDate(const Object& object, std::string_view key) {
    const Json* v = object.find(key);
    if (v == nullptr) return std::nullopt;
    return asReferenceDate(*v, object.childPath(key));
}

}  // namespace zarvo::json
