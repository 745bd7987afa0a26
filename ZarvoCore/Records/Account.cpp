/*
 * Converts account, plan and billing records between JSON and structs, formats plan prices and
 * parses ISO 8601 date-times. Each fromJson checks that it was given an object, then reads the
 * keys through the wire helpers with a path that lets an error point at the nested field; the
 * first bad key throws, so no half-filled record gets out. The toJson methods write the same keys
 * and leave unset optionals out, which the optional readers accept. A billing date stays text in
 * the record and is parsed only when renewalDate is called, so a malformed one does not fail
 * decoding.
 */
#include "ZarvoCore/Records/Account.hpp"

#include "ZarvoCore/Records/Wire.hpp"

#include <unicode/currunit.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <cctype>
#include <ctime>

namespace zarvo {

// The words must match those privateFilesFromRaw accepts, since toJson writes with this and
// fromJson reads with that.
const char* rawValue(PrivateFiles value) {
    return value == PrivateFiles::on ? "on" : "off";
}

std::optional<PrivateFiles> privateFilesFromRaw(std::string_view raw) {
    if (raw == "on") return PrivateFiles::on;
    if (raw == "off") return PrivateFiles::off;
    return std::nullopt;
}

namespace {

// An unset optional leaves its key out instead of writing null. A set one is written even when it
// holds false, so beta = false stays distinct from no beta at all.
template <typename J, typename T>
void putOptional(J& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace

Account Account::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    Account a;
    a.id = wire::requiredString(j, "id", path);
    a.email = wire::requiredString(j, "email", path);
    a.usedBytes = wire::requiredInt(j, "usedBytes", path);
    a.quotaBytes = wire::requiredInt(j, "quotaBytes", path);
    a.seq = wire::requiredInt(j, "seq", path);
    // Missing or null leaves the field unset, but a string other than the two known words throws;
    // an unknown state is not passed off as an absent one.
    if (auto raw = wire::optionalString(j, "privateFiles", path)) {
        a.privateFiles = privateFilesFromRaw(*raw);
        if (!a.privateFiles)
            throw DecodingError(wire::childPath(path, "privateFiles"), "expected \"on\" or \"off\"");
    }
    a.beta = wire::optionalBool(j, "beta", path);
    return a;
}

nlohmann::ordered_json Account::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["email"] = email;
    j["usedBytes"] = usedBytes;
    j["quotaBytes"] = quotaBytes;
    j["seq"] = seq;
    // An enum needs its word from rawValue, so this key can't go through putOptional.
    if (privateFiles) j["privateFiles"] = rawValue(*privateFiles);
    putOptional(j, "beta", beta);
    return j;
}

std::string Plan::priceText() const {
    return priceText(icu::Locale::getDefault().getName());
}

std::string Plan::priceText(const std::string& locale) const {
    using namespace icu::number;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString code = icu::UnicodeString::fromUTF8(currency);
    // ICU reads the code up to a terminating NUL, which getTerminatedBuffer guarantees.
    icu::CurrencyUnit unit(code.getTerminatedBuffer(), status);
    const double amount = static_cast<double>(priceCents) / 100.0;
    // 1000 cents gives 10 with no decimals, 999 gives 9.99 with two. The precision is set
    // explicitly below because ICU would otherwise use the currency's own number of decimals.
    const int digits = priceCents % 100 == 0 ? 0 : 2;
    // A currency code ICU refuses still gives a readable price, such as 9.99 followed by the code
    // as received. The locale plays no part in this form, and snprintf cuts the text to fit the
    // buffer.
    if (U_FAILURE(status)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, digits ? "%.2f %s" : "%.0f %s", amount, currency.c_str());
        return buf;
    }
    status = U_ZERO_ERROR;
    auto formatted = NumberFormatter::withLocale(icu::Locale(locale.c_str()))
                         .unit(unit)
                         .precision(Precision::fixedFraction(digits))
                         .formatDouble(amount, status);
    std::string out;
    // If formatting fails, the result is an empty string, not an error.
    if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(out);
    return out;
}

Plan Plan::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    Plan p;
    p.id = wire::requiredString(j, "id", path);
    p.name = wire::requiredString(j, "name", path);
    p.storageBytes = wire::requiredInt(j, "storageBytes", path);
    p.priceCents = wire::requiredInt(j, "priceCents", path);
    p.currency = wire::requiredString(j, "currency", path);
    p.isCurrent = wire::requiredBool(j, "isCurrent", path);
    p.isPrivate = wire::requiredBool(j, "isPrivate", path);
    return p;
}

nlohmann::ordered_json Plan::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["name"] = name;
    j["storageBytes"] = storageBytes;
    j["priceCents"] = priceCents;
    j["currency"] = currency;
    j["isCurrent"] = isCurrent;
    j["isPrivate"] = isPrivate;
    return j;
}

// None covers both a missing date and text that parseISO8601 rejects; callers who must tell them
// apart have to look at nextBillingDate.
std::optional<Date> Billing::Subscription::renewalDate() const {
    if (!nextBillingDate) return std::nullopt;
    return parseISO8601(*nextBillingDate);
}

Billing::Subscription Billing::Subscription::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    Subscription s;
    s.planId = wire::optionalString(j, "planId", path);
    s.status = wire::requiredString(j, "status", path);
    s.nextBillingDate = wire::optionalString(j, "nextBillingDate", path);
    s.cancelAtPeriodEnd = wire::requiredBool(j, "cancelAtPeriodEnd", path);
    s.updatedAt = wire::optionalInt(j, "updatedAt", path);
    return s;
}

nlohmann::ordered_json Billing::Subscription::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    putOptional(j, "planId", planId);
    j["status"] = status;
    putOptional(j, "nextBillingDate", nextBillingDate);
    j["cancelAtPeriodEnd"] = cancelAtPeriodEnd;
    putOptional(j, "updatedAt", updatedAt);
    return j;
}

// Returns a copy, so it stays valid when plans changes. None when the list is empty or no plan is
// marked.
std::optional<Plan> Billing::currentPlan() const {
    for (const auto& p : plans)
        if (p.isCurrent) return p;
    return std::nullopt;
}

Billing Billing::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    Billing b;
    b.plans = wire::requiredArray<Plan>(
        j, "plans", path, [](const nlohmann::json& e, const std::string& p) { return Plan::fromJson(e, p); });
    // The pointer is null for a missing or null subscription. A present one must decode in full,
    // and childPath makes its errors read like subscription.status.
    if (auto* s = wire::optionalValue(j, "subscription", path))
        b.subscription = Subscription::fromJson(*s, wire::childPath(path, "subscription"));
    b.usedBytes = wire::requiredInt(j, "usedBytes", path);
    b.quotaBytes = wire::requiredInt(j, "quotaBytes", path);
    return b;
}

nlohmann::ordered_json Billing::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Set to an array before the loop so that no plans gives [], which requiredArray can read
    // back; without it the key would be missing.
    j["plans"] = nlohmann::ordered_json::array();
    for (const auto& p : plans) j["plans"].push_back(p.toJson());
    if (subscription) j["subscription"] = subscription->toJson();
    j["usedBytes"] = usedBytes;
    j["quotaBytes"] = quotaBytes;
    return j;
}

std::optional<Date> parseISO8601(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM|+HHMM)
    auto digits = [&](std::size_t at, std::size_t n, int& out) {
        if (at + n > s.size()) return false;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int year, month, day, hour, minute, second;
    // The length test has to come before the first s[...]: after it, positions 0 to 18 exist and
    // the separators can be read directly.
    if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
        !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
        !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that: .25
        // gives 200,000,000 + 50,000,000. After nine digits scale is 0, so further digits are
        // accepted but add nothing.
        std::int64_t scale = 100000000;
        std::size_t start = at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            nanos += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot needs at least one digit after it.
        if (at == start) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;  // a zone is required
    int offsetMinutes = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        const int sign = s[at] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(at + 1, 2, oh)) return std::nullopt;
        // Steps over the sign and two hour digits; the colon is optional, so +01:30 and +0130 both
        // give 90 minutes. Hours alone, as in +01, are refused.
        std::size_t m = at + 3;
        if (m < s.size() && s[m] == ':') ++m;
        if (!digits(m, 2, om)) return std::nullopt;
        at = m + 2;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole string invalid.
    if (at != s.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whatever the computer's time zone. The offset is subtracted
    // afterwards: 12:00+01:00 becomes 11:00 UTC.
    const time_t t = timegm(&tm);
    // A Date counts nanoseconds in 64 bits (about 1677 to 2262); years beyond give no date.
    std::int64_t wholeSeconds = static_cast<std::int64_t>(t) - offsetMinutes * 60;
    // Moves one second into the fraction without changing the instant: -2 s + 750,000,000 ns
    // becomes -1 s - 250,000,000 ns. Near the lower limit, -9,223,372,037 s would overflow when
    // multiplied, while -9,223,372,036 s with a negative remainder can still fit.
    if (wholeSeconds < 0 && nanos > 0) {  // so the earliest instants do not overflow on the way
        wholeSeconds += 1;
        nanos -= 1'000'000'000;
    }
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(wholeSeconds, std::int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, nanos, &ns))
        return std::nullopt;
    using namespace std::chrono;
    return Date(duration_cast<system_clock::duration>(nanoseconds(ns)));
}

}  // namespace zarvo
