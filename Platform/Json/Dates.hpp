#pragma once
// The two stored forms of a date, one codec each, shared by every writer and reader:
// - wire form: signed 64-bit milliseconds since 1970, halves rounded away from zero;
// - reference form: seconds since 2001-01-01 00:00:00 UTC as a JSON number (some container files).

#include "Platform/Clock/Date.hpp"
#include "Platform/Json/Json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::json {

// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr std::int64_t referenceDateOffsetSeconds = 978307200;

// Milliseconds since 1970, halves rounded away from zero.
std::int64_t millisFromDate(Date date);
// The date of a millisecond count; counts past what a Date holds are clamped to its range.
Date dateFromMillis(std::int64_t millis);

// Seconds since 2001-01-01 (with fraction).
double referenceSecondsFromDate(Date date);
// The date of a reference-seconds value; values not finite or past a Date's range give none.
std::optional<Date> dateFromReferenceSeconds(double seconds);

// JSON values of the two forms.
Json millisJson(Date date);
Json referenceJson(Date date);

// Reading them strictly (JsonError on a wrong kind, a fraction in milliseconds, or out of range).
Date asMillisDate(const Json& value, std::string_view path);
Date asReferenceDate(const Json& value, std::string_view path);

Date requireMillisDate(const Object& object, std::string_view key);
std::optional<Date> optionalMillisDate(const Object& object, std::string_view key);
Date requireReferenceDate(const Object& object, std::string_view key);
std::optional<Date> optionalReferenceDate(const Object& object, std::string_view key);

}  // namespace zarvo::json
