/*
 * Checks how account, billing, plan and shared link records are decoded from JSON, and what their
 * helpers make of the decoded values. Small builders supply a valid object, and the tests change
 * one field at a time to see whether the record changes, turns a value absent or throws
 * DecodingError. The tests share no state, so they can run in any order.
 */
#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/Wire.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zarvo;
using Json = nlohmann::json;

namespace {
Json account() {
    return Json{{"id", "u1"}, {"email", "a@b.c"}, {"usedBytes", 5}, {"quotaBytes", 10}, {"seq", 7}};
}
// The id doubles as the name, so a test only varies what matters to it: the id, the current mark
// and the price.
Json plan(const char* id, bool current, std::int64_t cents) {
    return Json{{"id", id},          {"name", id},           {"storageBytes", 1}, {"priceCents", cents},
                {"currency", "USD"}, {"isCurrent", current}, {"isPrivate", false}};
}
}  // namespace

TEST(AccountTest, OptionalFieldsAndPrivateFilesWords) {
    auto a = Account::fromJson(account());
    EXPECT_FALSE(a.privateFiles);
    EXPECT_FALSE(a.beta);
    // Absent optionals are not written out, not even as null, so just the five keys of account()
    // come back.
    EXPECT_EQ(a.toJson().size(), 5u);

    auto j = account();
    // Null counts as absent, but an unknown word is an error: "on" matches exactly, and "ON"
    // throws instead of reading as absent.
    j["privateFiles"] = nullptr;
    EXPECT_FALSE(Account::fromJson(j).privateFiles);
    j["privateFiles"] = "on";
    EXPECT_EQ(Account::fromJson(j).privateFiles, PrivateFiles::on);
    j["privateFiles"] = "ON";
    EXPECT_THROW(Account::fromJson(j), DecodingError);

    // Absent and false are different values of beta, so equality must tell them apart.
    auto b = a;
    b.beta = false;
    EXPECT_NE(a, b);
}

TEST(BillingTest, CurrentPlanSubscriptionAndRenewal) {
    // Both "b" and "c" are marked current; the first in list order wins, so currentPlan() gives
    // "b".
    Json billing = {{"plans", Json::array({plan("a", false, 500), plan("b", true, 499), plan("c", true, 0)})},
                    {"usedBytes", 1},
                    {"quotaBytes", 2}};
    auto b = Billing::fromJson(billing);
    EXPECT_FALSE(b.subscription);
    EXPECT_EQ(b.currentPlan()->id, "b");
    EXPECT_FALSE(Billing{}.currentPlan());

    // The subscription as a whole may be missing, but once it is there its own required fields
    // must be too.
    billing["subscription"] = {{"status", "active"}, {"nextBillingDate", "2025-03-01T12:00:00Z"}};
    EXPECT_THROW(Billing::fromJson(billing), DecodingError);  // no cancelAtPeriodEnd
    billing["subscription"]["cancelAtPeriodEnd"] = false;
    auto s = *Billing::fromJson(billing).subscription;
    EXPECT_TRUE(s.isPaid());
    EXPECT_EQ(json::millisFromDate(*s.renewalDate()), 1740830400000);
    s.status = "ACTIVE";
    EXPECT_FALSE(s.isPaid());
    s.nextBillingDate = "next tuesday";
    EXPECT_FALSE(s.renewalDate());
    // 13:00:00.5 at +01:00 is 12:00:00.5 UTC, so the result is the renewal date above plus 500 ms.
    EXPECT_EQ(json::millisFromDate(*parseISO8601("2025-03-01T13:00:00.5+01:00")), 1740830400500);
}

// Dates are counted in 64-bit nanoseconds since 1970, so text can be well formed and still name a
// moment that doesn't fit. Such a date has to come back absent, not wrapped round to a wrong one.
TEST(BillingTest, RenewalDatesADateCannotHoldAreAbsent) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> nanos;  // since 1970
    };
    // The first two rows sit on either side of the upper limit, one nanosecond apart. In the third
    // the offset matters: 00:47:16 at +01:00 is 23:47:16 UTC the day before, which is 9223372036
    // whole seconds and still fits.
    const Case cases[] = {
        {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-12T00:47:16+01:00", 9'223'372'036'000'000'000},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"2262-04-11T23:47:16.854775807-99:59", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Billing::Subscription s;
        s.nextBillingDate = c.text;
        const auto date = s.renewalDate();
        // ASSERT leaves the test on a mismatch, so c.nanos is never read below while empty.
        ASSERT_EQ(date.has_value(), c.nanos.has_value());
        if (date) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count(),
                      *c.nanos);
        }
    }
}

// Decimals depend on the cents: 500 is a whole amount and shows as "$5", while 499 needs them and
// shows as "$4.99".
TEST(BillingTest, PriceTextDecimalsFollowWholeAmounts) {
    auto p = Plan::fromJson(plan("a", false, 500));
    EXPECT_EQ(p.priceText("en_US"), "$5");
    p.priceCents = 499;
    EXPECT_EQ(p.priceText("en_US"), "$4.99");
    p.priceCents = 0;
    EXPECT_EQ(p.priceText("en_US"), "$0");
    p.priceCents = 1999;
    EXPECT_NE(p.priceText("de_DE").find("19,99"), std::string::npos);
}

TEST(SharedLinkTest, DecodesMinimalLinksAndRejectsBadUrls) {
    Json link = {
        {"url", "https://tandry.example/s/abc"}, {"itemId", "i1"}, {"createdAt", 1}, {"downloads", 0}};
    auto s = SharedLink::fromJson(link);
    EXPECT_EQ(s.id(), "i1");
    EXPECT_FALSE(s.name || s.size || s.locked || s.keyWrap || s.wrapFor || s.fileNonce || s.kind);
    link["url"] = "";
    EXPECT_THROW(SharedLink::fromJson(link), DecodingError);

    Json missing = {{"token", "t"}, {"keyWrap", "k"}, {"items", Json::array()}};
    EXPECT_TRUE(FolderLinkMissing::fromJson(missing).items.empty());
    // The kind of a missing item is kept as plain text, so an unknown word passes here, whereas
    // RemoteItem refuses it.
    missing["items"] =
        Json::array({{{"id", "x"}, {"kind", "Whatever"}, {"name", "n"}, {"metadataVersion", 2}}});
    EXPECT_EQ(FolderLinkMissing::fromJson(missing).items[0].kind, "Whatever");

    Json request = {{"url", "https://tandry.example/r/t"},
                    {"token", "t"},
                    {"folderId", "f"},
                    {"title", "Photos"},
                    {"createdAt", 1},
                    {"files", 2},
                    {"bytes", 3}};
    auto r1 = FileRequest::fromJson(request);
    // Only the file count changes, from 2 to 3: the id stays the same but the records no longer
    // compare equal.
    request["files"] = 3;
    auto r2 = FileRequest::fromJson(request);
    EXPECT_EQ(r1.id(), r2.id());
    EXPECT_NE(r1, r2);
}
