// Billing from the fixed plan table, feedback, diagnostic reports and the list of
// uploads that run from the web.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zarvo::devservice {

namespace {

// Formats milliseconds since the epoch as UTC and drops the fraction of a second: 86,400,000 gives
// "1970-01-02T00:00:00Z". gmtime_r writes to the local tm, so concurrent requests share no buffer.
std::string isoDate(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Reads by position from the query in GET web-uploads; state is column 7, after the nullable
// seconds_left at 6.
nlohmann::json webUploadJson(const DbRow& r) {
    nlohmann::json j = {{"id", r.text(0)},           {"device", r.text(1)},    {"files", r.integer(2)},
                        {"doneFiles", r.integer(3)}, {"loaded", r.integer(4)}, {"total", r.integer(5)},
                        {"state", r.text(7)}};
    // An unknown remaining time is left out rather than sent as 0, which would read as nearly
    // done.
    if (!r.isNull(6)) j["secondsLeft"] = r.integer(6);
    return j;
}

}  // namespace

void registerMiscRoutes(Router& router, ServiceState& s) {
    router.add("GET", "billing", Access::api, [&s](RequestContext& ctx) {
        auto account =
            s.db.one("SELECT plan_id, subscription, quota_bytes FROM accounts WHERE id = ?", {ctx.accountId});
        nlohmann::json plans = nlohmann::json::array();
        for (std::size_t i = 0; i < kPlanCount; ++i) {
            const Plan& p = kPlans[i];
            plans.push_back({{"id", p.id},
                             {"name", p.name},
                             {"storageBytes", p.storageBytes},
                             {"priceCents", p.priceCents},
                             {"currency", "EUR"},
                             {"isCurrent", account->text(0) == p.id},
                             {"isPrivate", p.isPrivate}});
        }
        nlohmann::json billing = {
            {"plans", plans}, {"usedBytes", s.usedBytes(ctx.accountId)}, {"quotaBytes", account->integer(2)}};
        if (!account->isNull(1)) {
            // Parsing without exceptions turns a damaged text into a discarded value, which is not
            // an object. The billing answer then goes out without a subscription instead of
            // failing.
            auto sub = nlohmann::json::parse(account->text(1), nullptr, false);
            if (sub.is_object()) {
                std::int64_t since = sub.value("updatedAt", std::int64_t(0));
                // The date is always 30 days after updatedAt, not a calendar month. The product is
                // 2,592,000,000 ms, more than a 32-bit int can hold, hence the 64-bit first
                // factor. It is computed for each answer and not stored.
                sub["nextBillingDate"] = isoDate(since + std::int64_t(30) * 24 * 3600 * 1000);
                billing["subscription"] = sub;
            }
        }
        sendJson(ctx.res, 200, billing);
    });

    router.add("POST", "billing/checkout", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string planId = requireString(body, "planId");
        const Plan* plan = findPlan(planId);
        if (plan == nullptr) throw ApiError(400, "unknown_plan", "There is no such plan.");
        Transaction tx(s.db);
        auto account = s.db.one("SELECT plan_id FROM accounts WHERE id = ?", {ctx.accountId});
        // Choosing the current plan writes nothing, so leaving without a commit loses nothing.
        if (account->text(0) == planId) {
            sendJson(ctx.res, 200, {{"changed", false}});
            return;
        }
        // Using exactly what the plan holds is accepted. The test comes before both branches, so
        // it applies to free and paid plans alike.
        if (s.usedBytes(ctx.accountId) > plan->storageBytes) {
            throw ApiError(409, "plan_too_small", "You’re using more than this plan holds.");
        }
        // A free plan needs no payment and takes effect here: plan, quota and subscription change
        // in one update, so the quota cannot disagree with the plan.
        if (plan->priceCents == 0) {
            s.db.run("UPDATE accounts SET plan_id = ?, quota_bytes = ?, subscription = NULL WHERE id = ?",
                     {plan->id, plan->storageBytes, ctx.accountId});
            tx.commit();
            sendJson(ctx.res, 200, {{"changed", true}});
            return;
        }
        std::string token = randomToken(24);
        // For a paid plan only a checkout is recorded, valid for one hour; the account keeps its
        // plan and quota in this route. The token ties the returned address to this account and
        // plan.
        s.db.run("INSERT INTO checkouts (token, account_id, plan_id, expires_at) VALUES (?, ?, ?, ?)",
                 {token, ctx.accountId, plan->id, s.nowMs() + 3600 * 1000});
        tx.commit();
        sendJson(ctx.res, 200, {{"url", s.baseUrl + "/app/checkout?session=" + token}});
    });

    router.add("POST", "billing/portal", Access::api, [&s](RequestContext& ctx) {
        sendJson(ctx.res, 200, {{"url", s.baseUrl + "/app/billing"}});
    });

    router.add("POST", "feedback", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string message = requireString(body, "message");
        // The size is in bytes, so a text with many non-ASCII characters reaches the limit before
        // 20000 characters.
        if (message.empty() || message.size() > 20000)
            throw badRequest("\"message\" must have 1 to 20000 bytes.");
        std::optional<std::string> details;
        // Missing and null details mean the same and leave the column without a text. An empty
        // object is kept as "{}".
        if (auto it = body.find("details"); it != body.end() && !it->is_null()) {
            if (!it->is_object() || it->size() > 100)
                throw badRequest("\"details\" must be an object of texts.");
            for (const auto& [k, v] : it->items()) {
                // Values must be plain texts, so nested objects, lists and numbers are refused
                // before anything is stored.
                if (!v.is_string()) throw badRequest("\"details\" must be an object of texts.");
            }
            details = it->dump();
        }
        s.db.run("INSERT INTO feedback (account_id, message, details, created_at) VALUES (?, ?, ?, ?)",
                 {ctx.accountId, message, details, s.nowMs()});
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("POST", "reports", Access::api, [&s](RequestContext& ctx) {
        // Reports get their own body limit of 8 MiB (8 << 20 is 8,388,608 bytes), which all
        // entries of the request share.
        auto body = ctx.jsonBody(8 << 20);
        auto reports = body.find("reports");
        if (reports == body.end() || !reports->is_array()) throw badRequest("\"reports\" must be a list.");
        if (reports->size() > 100) throw badRequest("At most 100 reports go in one request.");
        // The whole list is checked before the first insert, so one bad entry refuses the request
        // with nothing written. An empty list passes and stores nothing.
        for (const auto& r : *reports) {
            if (!r.is_object()) throw badRequest("Each report must be an object.");
        }
        // One transaction for all reports: if an insert fails, none of them is kept, and a client
        // that sends the list again creates no duplicates of a stored part.
        Transaction tx(s.db);
        for (const auto& r : *reports) {
            s.db.run("INSERT INTO reports (account_id, body, created_at) VALUES (?, ?, ?)",
                     {ctx.accountId, r.dump(), s.nowMs()});
        }
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("GET", "web-uploads", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json uploads = nlohmann::json::array();
        for (auto& r :
             s.db.query("SELECT id, device, files, done_files, loaded, total, seconds_left, state FROM "
                        "web_uploads WHERE account_id = ? ORDER BY created_at",
                        {ctx.accountId})) {
            uploads.push_back(webUploadJson(r));
        }
        sendJson(ctx.res, 200, {{"uploads", uploads}});
    });

    router.add("DELETE", "web-uploads/:id", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        checkId(id, "upload id");
        // The number of deleted rows decides the answer, so no separate lookup is needed. An
        // unknown id, an upload of another account and a repeated delete all give 404.
        if (s.db.run("DELETE FROM web_uploads WHERE id = ? AND account_id = ?", {id, ctx.accountId}) == 0) {
            throw notFound("The upload is no longer listed.");
        }
        sendJson(ctx.res, 200, nlohmann::json::object());
    });
}

}  // namespace zarvo::devservice
