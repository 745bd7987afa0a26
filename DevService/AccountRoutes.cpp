// Account and sign-in: me, login, the browser code exchange, logout, password,
// account deletion and the private-files switch.

#include "DevService/Crypto.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"

namespace zarvo::devservice {

namespace {

// Thrown whenever checkLogin returns no account, so the reply itself doesn't say whether the email
// or the password was wrong.
const ApiError kInvalidCredentials(401, "invalid_credentials", "Email or password is incorrect.");

// Returns the plain token, which exists only in the reply to the client; the row keeps its SHA-256
// in hex. Both callers have a transaction open, so the session is stored only when the rest of the
// sign-in succeeds too.
std::string newSession(ServiceState& s, const std::string& accountId, const std::string& deviceName) {
    std::string token = randomToken(32);
    s.db.run("INSERT INTO sessions (token_hash, account_id, device_name, created_at) VALUES (?, ?, ?, ?)",
             {hex(sha256(token)), accountId, deviceName, s.nowMs()});
    return token;
}

// The PKCE form of a verifier: 43 to 128 characters from letters, digits and - . _ ~. 32 random
// bytes in base64url without padding give exactly 43 characters, the shortest accepted.
bool validVerifier(const std::string& v) {
    if (v.size() < 43 || v.size() > 128) return false;
    for (char c : v) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

// The limit counts bytes, not letters: with max 254, 127 two-byte UTF-8 letters still pass and 128
// don't. A value of exactly max bytes is accepted.
std::string limitedText(const nlohmann::json& body, const char* key, std::size_t max) {
    std::string value = requireString(body, key);
    if (value.size() > max) throw badRequest(std::string("\"") + key + "\" is too long.");
    return value;
}

}  // namespace

void registerAccountRoutes(Router& router, ServiceState& s) {
    // For a load balancer or a monitor: 200 while the records answer, 503 otherwise. "service"
    // tells the app, checking an address the user typed, that a Tandry service answers there.
    router.add("GET", "health", Access::open, [&s](RequestContext& ctx) {
        try {
            // The result is ignored; what counts is that the query runs without a DatabaseError.
            // Another kind of exception is not turned into a 503 here.
            s.db.one("SELECT 1");
            sendJson(ctx.res, 200, {{"status", "ok"}, {"ok", true}, {"service", "tandry"}});
        } catch (const DatabaseError&) {
            sendJson(ctx.res, 503, {{"status", "unavailable"}, {"ok", false}, {"service", "tandry"}});
        }
    });

    router.add("GET", "me", Access::api, [&s](RequestContext& ctx) {
        sendJson(ctx.res, 200, {{"user", s.accountJson(ctx.accountId)}});
    });

    router.add("POST", "auth/login", Access::apiOpen, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string email = limitedText(body, "email", 254);
        std::string password = limitedText(body, "password", 1024);
        // Checked before the transaction opens, so the time a password check takes is not spent
        // inside it.
        auto accountId = checkLogin(s, email, password);
        if (!accountId) throw kInvalidCredentials;
        Transaction tx(s.db);
        std::string token = newSession(s, *accountId, "");
        // Built before the commit: if reading the account throws, no session is left behind that
        // the client never heard of.
        auto user = s.accountJson(*accountId);
        tx.commit();
        sendJson(ctx.res, 200, {{"token", token}, {"user", user}});
    });

    router.add("POST", "auth/native/token", Access::apiOpen, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string code = limitedText(body, "code", 256);
        std::string verifier = limitedText(body, "codeVerifier", 256);
        std::string deviceName = limitedText(body, "deviceName", 256);
        Transaction tx(s.db);
        // Codes are stored as hashes, like session tokens, so the lookup hashes what the client
        // sent.
        std::string codeHash = hex(sha256(code));
        auto row = s.db.one("SELECT account_id, challenge, expires_at FROM auth_codes WHERE code_hash = ?",
                            {codeHash});
        // A code is good for one attempt, right or wrong.
        s.db.run("DELETE FROM auth_codes WHERE code_hash = ?", {codeHash});
        // An unknown code and an expired one get the same answer. A code whose expires_at equals
        // the current millisecond still passes.
        if (!row || row->integer(2) < s.nowMs()) {
            // Commits before throwing, because leaving without a commit would undo the delete and
            // let the same code be tried again.
            tx.commit();
            throw ApiError(400, "invalid_grant", "The sign-in code is not valid. Please sign in again.");
        }
        // Ties the code to the client that began the sign-in: base64url(sha256(verifier)) must
        // equal the stored challenge. The cheap form check comes first, and a failure here uses up
        // the code as well.
        if (!validVerifier(verifier) || !constantTimeEqual(base64Url(sha256(verifier)), row->text(1))) {
            tx.commit();
            throw ApiError(400, "invalid_grant", "The sign-in code does not match this sign-in.");
        }
        std::string token = newSession(s, row->text(0), deviceName);
        auto user = s.accountJson(row->text(0));
        tx.commit();
        sendJson(ctx.res, 200, {{"token", token}, {"user", user}});
    });

    router.add("POST", "auth/logout", Access::api, [&s](RequestContext& ctx) {
        // ctx.sessionId holds the token's hash, not the token, so it compares directly with
        // token_hash. Other sessions of the account stay, and a row that is already gone still
        // gives 200.
        s.db.run("DELETE FROM sessions WHERE token_hash = ?", {ctx.sessionId});
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("POST", "auth/password", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string current = limitedText(body, "currentPassword", 1024);
        std::string fresh = limitedText(body, "newPassword", 1024);
        // A valid session isn't enough to change the password; the current one is asked for again.
        if (!checkAccountPassword(s, ctx.accountId, current)) {
            throw ApiError(403, "wrong_password", "Your password is incorrect.");
        }
        // Counts bytes, as limitedText does, so four two-byte letters reach the minimum of 8.
        if (fresh.size() < 8)
            throw ApiError(400, "weak_password", "The new password needs 8 characters or more.");
        // Hashed before the transaction opens, to keep slow work out of it. Salt and cost are
        // saved beside the hash, as a later check needs the same values.
        auto hash = hashPassword(fresh);
        Transaction tx(s.db);
        s.db.run("UPDATE accounts SET pw_salt = ?, pw_hash = ?, pw_cost = ? WHERE id = ?",
                 {hash.salt, hash.hash, hash.cost, ctx.accountId});
        // Other sessions end with the old password; this one stays.
        s.db.run("DELETE FROM sessions WHERE account_id = ? AND token_hash != ?",
                 {ctx.accountId, ctx.sessionId});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("POST", "account/delete", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string password = limitedText(body, "password", 1024);
        if (!checkAccountPassword(s, ctx.accountId, password)) {
            throw ApiError(403, "wrong_password", "Your password is incorrect.");
        }
        // Gathered before the account row goes, since the rows that name these files can't be
        // counted on afterwards.
        std::vector<std::string> blobs, uploads, items;
        {
            // The block ends the transaction before any file is touched. A crash in between leaves
            // files that no row names, rather than rows that point at missing contents.
            Transaction tx(s.db);
            for (auto& r :
                 s.db.query("SELECT blob_key FROM items WHERE account_id = ? AND blob_key IS NOT NULL",
                            {ctx.accountId})) {
                blobs.push_back(r.text(0));
            }
            for (auto& r : s.db.query("SELECT blob_key FROM uploads WHERE account_id = ?", {ctx.accountId})) {
                uploads.push_back(r.text(0));
            }
            // Takes the ids of all items, also those with no blob_key, because previews are
            // removed by item id and not by blob key.
            for (auto& r : s.db.query("SELECT id FROM items WHERE account_id = ?", {ctx.accountId})) {
                items.push_back(r.text(0));
            }
            s.db.run("DELETE FROM accounts WHERE id = ?", {ctx.accountId});
            tx.commit();
        }
        for (auto& b : blobs) s.contents->removeBlob(b);
        for (auto& u : uploads) s.contents->removeUpload(u);
        for (auto& i : items) s.contents->removeThumb(i);
        log::logger("DevService").info("deleted account {}", log::priv(ctx.accountId));
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("PUT", "account/private-files", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string state = requireString(body, "state");
        // The text goes into the column as it came, so this check is what keeps other values out.
        if (state != "on" && state != "off") throw badRequest("\"state\" must be \"on\" or \"off\".");
        Transaction tx(s.db);
        // Only "on" needs keys; for "off" the query is not even run. The check shares the
        // transaction with the update that relies on it.
        if (state == "on" && !s.db.one("SELECT 1 FROM account_keys WHERE account_id = ?", {ctx.accountId})) {
            throw ApiError(409, "no_keys", "Set up the keys of private files first.");
        }
        s.db.run("UPDATE accounts SET private_files = ? WHERE id = ?", {state, ctx.accountId});
        auto user = s.accountJson(ctx.accountId);
        tx.commit();
        sendJson(ctx.res, 200, {{"user", user}});
    });
}

}  // namespace zarvo::devservice
