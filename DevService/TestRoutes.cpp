// Control endpoints for tests, served only with --test-faults:
//   POST   /__test/faults   {"path": "/storage/*", "method": "PUT", "action":
//   "status"|"stall"|"drop"|"expire",
//                            "status": 503, "error": "code", "message": "text", "stallMs": 2000,
//                            "afterBytes": 0, "count": 1}
//   GET    /__test/faults   the faults still armed
//   GET    /__test/held     {"held": N}: requests waiting for changes
//   DELETE /__test/faults   disarms every fault
//   POST   /__test/clock    {"advanceMs": N}: moves the service's clock forward
//   POST   /__test/sweep    runs the upkeep (expired uploads, trash) at once
//   POST   /__test/web-uploads {"email": ..., "device": "iPad", "files": 2, "doneFiles": 0, "loaded": 0,
//                               "total": 100, "secondsLeft": 30, "state": "adding"}: lists a web upload
// See README.md for the meaning of each action.

#include "DevService/Crypto.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Text/Text.hpp"

namespace zarvo::devservice {

void registerTestRoutes(Router& router, ServiceState& s) {
    router.add("POST", "__test/faults", Access::test, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        try {
            s.faults.add(Fault::fromJson(body));
        } catch (const std::invalid_argument& e) {
            throw badRequest(e.what());
        }
        sendJson(ctx.res, 200, nlohmann::json::object());
    });
    router.add("GET", "__test/faults", Access::test, [&s](RequestContext& ctx) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : s.faults.list()) list.push_back(f.toJson());
        sendJson(ctx.res, 200, {{"faults", list}});
    });
    router.add("GET", "__test/held", Access::test, [&s](RequestContext& ctx) {
        sendJson(ctx.res, 200, {{"held", s.heldRequests ? s.heldRequests() : 0}});
    });
    router.add("DELETE", "__test/faults", Access::test, [&s](RequestContext& ctx) {
        s.faults.clear();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });
    router.add("POST", "__test/clock", Access::test, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto advance = requireInt(body, "advanceMs");
        if (advance < 0) throw badRequest("The clock only moves forward.");
        s.clockOffsetMs += advance;
        sendJson(ctx.res, 200, {{"now", s.nowMs()}});
    });
    router.add("POST", "__test/web-uploads", Access::test, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto account = s.db.one("SELECT id FROM accounts WHERE email_key = ?",
                                {text::caseFold(text::nfc(requireString(body, "email")))});
        if (!account) throw notFound("There is no such account.");
        std::string state = requireString(body, "state");
        if (state != "adding" && state != "paused" && state != "done")
            throw badRequest("\"state\" is not valid.");
        std::string id = optionalString(body, "id").value_or(randomToken(12));
        s.db.run(
            "INSERT INTO web_uploads (id, account_id, device, files, done_files, loaded, total, "
            "seconds_left, state, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO "
            "UPDATE "
            "SET account_id = excluded.account_id, device = excluded.device, files = excluded.files, "
            "done_files "
            "= excluded.done_files, loaded = excluded.loaded, total = excluded.total, seconds_left = "
            "excluded.seconds_left, state = excluded.state, created_at = excluded.created_at",
            {id, account->text(0), requireString(body, "device"), requireInt(body, "files"),
             requireInt(body, "doneFiles"), requireInt(body, "loaded"), requireInt(body, "total"),
             optionalInt(body, "secondsLeft"), state, s.nowMs()});
        sendJson(ctx.res, 200, {{"id", id}});
    });
    router.add("POST", "__test/sweep", Access::test, [&s](RequestContext& ctx) {
        sweep(s);
        sendJson(ctx.res, 200, nlohmann::json::object());
    });
}

}  // namespace zarvo::devservice
