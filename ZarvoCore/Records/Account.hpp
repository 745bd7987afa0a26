#pragma once
// The signed-in account, the private-files state, and the storage plans and billing records.

#include "Platform/Clock/Date.hpp"
#include "Platform/Url/Url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

enum class PrivateFiles { on, off };
const char* rawValue(PrivateFiles value);
// "on" or "off" exactly; anything else is none.
std::optional<PrivateFiles> privateFilesFromRaw(std::string_view raw);

struct Account {
    std::string id;
    std::string email;
    std::int64_t usedBytes = 0;
    std::int64_t quotaBytes = 0;
    std::int64_t seq = 0;
    std::optional<PrivateFiles> privateFiles;
    std::optional<bool> beta;

    bool operator==(const Account&) const = default;

    static Account fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

struct Plan {
    std::string id;
    std::string name;
    std::int64_t storageBytes = 0;
    std::int64_t priceCents = 0;
    std::string currency;
    bool isCurrent = false;
    bool isPrivate = false;

    bool operator==(const Plan&) const = default;

    // The price in the user's locale: no decimals for whole amounts, else two.
    std::string priceText() const;
    // The same for a given locale name ("en_US", "de_DE").
    std::string priceText(const std::string& locale) const;

    static Plan fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

struct Billing {
    struct Subscription {
        std::optional<std::string> planId;
        std::string status;
        std::optional<std::string> nextBillingDate;  // ISO 8601 date-time text
        bool cancelAtPeriodEnd = false;
        std::optional<std::int64_t> updatedAt;  // ms since 1970

        bool operator==(const Subscription&) const = default;

        // "active" or "past_due", exactly.
        bool isPaid() const { return status == "active" || status == "past_due"; }
        // The next charge date; none when absent or not a date-time text.
        std::optional<Date> renewalDate() const;

        static Subscription fromJson(const nlohmann::json& j, std::string_view path = {});
        nlohmann::ordered_json toJson() const;
    };

    std::vector<Plan> plans;
    std::optional<Subscription> subscription;
    std::int64_t usedBytes = 0;
    std::int64_t quotaBytes = 0;

    bool operator==(const Billing&) const = default;

    // The first plan marked current.
    std::optional<Plan> currentPlan() const;

    static Billing fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

// The outcome of choosing a plan.
struct PlanChoice {
    enum class Kind { checkout, switched, unchanged };
    Kind kind = Kind::unchanged;
    std::optional<Url> url;  // checkout only

    bool operator==(const PlanChoice&) const = default;
};

// ISO 8601 date and time with a zone ("2025-03-01T12:00:00Z", "...+01:00", fractional seconds).
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace zarvo
