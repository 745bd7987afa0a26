// The account's key record for private files and the letting-in of new devices.
// The service never sees a key: it keeps the sealed texts it is sent, and only a
// digest of the owner proof to check later changes against.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"

namespace zarvo::devservice {

namespace {

// Fifteen minutes, or 900,000 ms, from the ask to its expiry.
constexpr std::int64_t kDeviceAskMs = 15 * 60 * 1000;
// The fifth open ask of an account is still accepted and the sixth is refused. Expired asks do not
// count.
constexpr int kWaitingAsksAtMost = 5;

// Reads by position, so it depends on the column order in loadKeys. Column 5, the digest of the
// owner proof, is left out on purpose: it must not reach a client.
nlohmann::json keysJson(const DbRow& r) {
    return {{"recoveryWrap", r.text(0)},
            {"keyCheck", r.text(1)},
            {"dropPublic", r.text(2)},
            {"dropPrivateWrap", r.text(3)},
            {"version", r.integer(4)}};
}

// The column order is a contract: keysJson reads 0 to 4, and the routes that check the owner proof
// read the digest at 5. New columns belong at the end.
std::optional<DbRow> loadKeys(ServiceState& s, const std::string& accountId) {
    return s.db.one(
        "SELECT recovery_wrap, key_check, drop_public, drop_private_wrap, version, proof_hash FROM "
        "account_keys WHERE account_id = ?",
        {accountId});
}

// Takes 1 to 16384 bytes and looks no further into the text, since the service cannot open it. The
// owner proof and device public keys pass through here as well.
std::string sealedText(const nlohmann::json& body, const char* key) {
    std::string value = requireString(body, key);
    if (value.empty() || value.size() > 16384) throw badRequest(std::string("\"") + key + "\" is not valid.");
    return value;
}

// Locked items are those whose names or contents are sealed with the account keys.
std::int64_t lockedItems(ServiceState& s, const std::string& accountId) {
    // The condition must stay the same as in the query of start-fresh that picks the items to
    // trash; otherwise the count that was checked and the items that are moved would differ.
    auto row = s.db.one(
        "SELECT COUNT(*) FROM items WHERE account_id = ? AND deleted = 0 AND (name_hash IS NOT NULL "
        "OR file_key IS NOT NULL)",
        {accountId});
    return row ? row->integer(0) : 0;
}

// Expiry is worked out on reading; the stored status stays "waiting". An ask that expires at
// 900,000 is still waiting at that millisecond and expired at 900,001. The column positions are
// parameters because the two callers select different columns.
std::string deviceStatus(const DbRow& r, std::int64_t now, std::size_t statusColumn,
                         std::size_t expiresColumn) {
    std::string status = r.text(statusColumn);
    if (status == "waiting" && r.integer(expiresColumn) < now) return "expired";
    return status;
}

}  // namespace

void registerKeyRoutes(Router& router, ServiceState& s) {
    // The handlers hold a reference to the service state, so it must outlive the router.
    router.add("GET", "account/keys", Access::api, [&s](RequestContext& ctx) {
        auto keys = loadKeys(s, ctx.accountId);
        // An account without keys is a normal answer here: 200 with a null "keys", not a 404.
        sendJson(ctx.res, 200, {{"keys", keys ? keysJson(*keys) : nlohmann::json()}});
    });

    router.add("PUT", "account/keys", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        // All texts are checked before the transaction opens, so a malformed body is refused
        // without touching the database.
        std::string recoveryWrap = sealedText(body, "recoveryWrap");
        std::string keyCheck = sealedText(body, "keyCheck");
        std::string dropPublic = sealedText(body, "dropPublic");
        std::string dropPrivateWrap = sealedText(body, "dropPrivateWrap");
        std::string proofHash = hex(sha256(sealedText(body, "ownerProof")));
        Transaction tx(s.db);
        // Loaded after the transaction opens, so that the proof check and the write that rests on
        // it belong together.
        auto existing = loadKeys(s, ctx.accountId);
        // Only the holder of the same master key may set the record again.
        if (existing && !constantTimeEqual(existing->text(5), proofHash)) {
            throw ApiError(409, "keys_exist", "The account has keys already.");
        }
        // The first record gets version 1, and each accepted replacement adds one, so a record at
        // 4 becomes 5.
        std::int64_t version = existing ? existing->integer(4) + 1 : 1;
        // One statement serves both the first record and its replacement; the conflict on
        // account_id selects the update.
        s.db.run(
            "INSERT INTO account_keys (account_id, recovery_wrap, key_check, drop_public, "
            "drop_private_wrap, version, proof_hash) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id) "
            "DO "
            "UPDATE SET recovery_wrap = excluded.recovery_wrap, key_check = excluded.key_check, drop_public "
            "= "
            "excluded.drop_public, drop_private_wrap = excluded.drop_private_wrap, version = "
            "excluded.version, "
            "proof_hash = excluded.proof_hash",
            {ctx.accountId, recoveryWrap, keyCheck, dropPublic, dropPrivateWrap, version, proofHash});
        // Read back before the commit, so the answer shows the row just written rather than a
        // later change. The write above guarantees that there is a row.
        auto keys = keysJson(*loadKeys(s, ctx.accountId));
        tx.commit();
        sendJson(ctx.res, 200, {{"keys", keys}});
    });

    router.add("POST", "account/keys/holding", Access::api, [&s](RequestContext& ctx) {
        Transaction tx(s.db);
        if (!loadKeys(s, ctx.accountId)) throw ApiError(404, "no_keys", "The account has no keys.");
        // Marks just the session that made the request. The mark is refused while the account has
        // no keys, and start-fresh clears it for all sessions of the account.
        s.db.run("UPDATE sessions SET holds_key = 1 WHERE token_hash = ?", {ctx.sessionId});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("PUT", "account/keys/recovery", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string proofHash = hex(sha256(sealedText(body, "ownerProof")));
        std::string recoveryWrap = sealedText(body, "recoveryWrap");
        Transaction tx(s.db);
        auto existing = loadKeys(s, ctx.accountId);
        // Unlike PUT account/keys, this route never creates a record. A missing record gives 404
        // and a proof that does not match 403.
        if (!existing) throw ApiError(404, "no_keys", "The account has no keys.");
        if (!constantTimeEqual(existing->text(5), proofHash)) {
            throw ApiError(403, "wrong_owner_proof", "Only a Mac that holds the key can do this.");
        }
        // Only the recovery wrap is replaced; the key check, drop keys and proof digest stay. The
        // version still rises, so the change can be noticed.
        s.db.run("UPDATE account_keys SET recovery_wrap = ?, version = version + 1 WHERE account_id = ?",
                 {recoveryWrap, ctx.accountId});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("GET", "account/keys/start-fresh", Access::api, [&s](RequestContext& ctx) {
        // A preview of the POST below that changes nothing. It starts from a refusal, and only the
        // last branch allows the fresh start.
        nlohmann::json answer = {{"allowed", false}};
        // The large count is tested before the plain one because it also satisfies locked > 0. The
        // difference matters: "locked_files" can be overridden in the POST with "anyway",
        // "too_many_files" cannot.
        if (!loadKeys(s, ctx.accountId)) {
            answer["reason"] = "no_keys";
        } else if (auto locked = lockedItems(s, ctx.accountId); locked > kTooManyLockedFiles) {
            answer["reason"] = "too_many_files";
        } else if (locked > 0) {
            answer["reason"] = "locked_files";
        } else {
            answer["allowed"] = true;
        }
        sendJson(ctx.res, 200, answer);
    });

    router.add("POST", "account/keys/start-fresh", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        bool anyway = optionalBool(body, "anyway");
        Transaction tx(s.db);
        if (!loadKeys(s, ctx.accountId)) throw ApiError(404, "no_keys", "The account has no keys.");
        // Counted again inside the transaction, since items may have changed after the client
        // asked the GET route.
        std::int64_t locked = lockedItems(s, ctx.accountId);
        if (locked > kTooManyLockedFiles)
            throw ApiError(409, "too_many_files", "There are too many locked files.");
        if (locked > 0 && !anyway) throw ApiError(409, "locked_files", "Locked files would go to the trash.");
        if (locked > 0) {
            // Locked files cannot be read without the old keys: they go to the trash, top-most first.
            std::string op = randomToken(12);
            // One time and one operation id serve all items moved in this run, which marks them as
            // a single trash action.
            std::int64_t now = s.nowMs();
            auto rows = s.db.query(
                "SELECT id FROM items WHERE account_id = ? AND deleted = 0 AND (name_hash IS NOT "
                "NULL OR file_key IS NOT NULL) ORDER BY seq",
                {ctx.accountId});
            // Each sealed item starts its own walk down the tree. Unsealed children go along with
            // a sealed folder, because leaving them would give them a parent in the trash.
            for (const auto& r : rows) {
                std::vector<std::string> queue = {r.text(0)};
                bool root = true;
                // The vector is used as a stack, so the walk goes depth first without recursion,
                // however deep the folders are nested.
                while (!queue.empty()) {
                    std::string id = queue.back();
                    queue.pop_back();
                    // Only the item that starts the walk is marked as a trash root. A sealed
                    // folder holding a plain file gives trash_root 1 for the folder and 0 for the
                    // file. Each update also takes a new sequence number.
                    auto changed = s.db.run(
                        "UPDATE items SET deleted = 1, trashed_at = ?, trash_root = ?, trash_op = "
                        "?, seq = ? WHERE id = ? AND deleted = 0",
                        {now, root ? 1 : 0, op, s.nextSeq(ctx.accountId), id});
                    root = false;
                    // No row changed means that an earlier walk in this run already moved the item
                    // and went on to its children, so they are not visited again.
                    if (changed == 0) continue;
                    for (auto& c :
                         s.db.query("SELECT id FROM items WHERE account_id = ? AND parent_id = ? AND "
                                    "deleted = 0",
                                    {ctx.accountId, id})) {
                        queue.push_back(c.text(0));
                    }
                }
            }
        }
        // The record, the marks on the sessions and the private files setting go in the same
        // transaction as the trashing, so no session is left marked as holding a key that the
        // account no longer has.
        s.db.run("DELETE FROM account_keys WHERE account_id = ?", {ctx.accountId});
        s.db.run("UPDATE sessions SET holds_key = 0 WHERE account_id = ?", {ctx.accountId});
        s.db.run("UPDATE accounts SET private_files = 'off' WHERE id = ?", {ctx.accountId});
        // Read after the updates, so that the answer carries the new state of the account.
        auto user = s.accountJson(ctx.accountId);
        tx.commit();
        sendJson(ctx.res, 200, {{"user", user}});
    });

    router.add("POST", "devices", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string publicKey = sealedText(body, "publicKey");
        std::string label = requireString(body, "label");
        // Sixty user-perceived characters may take far more than sixty bytes (emoji sequences).
        if (label.size() > 4096) throw badRequest("\"label\" is too long.");
        Transaction tx(s.db);
        std::int64_t now = s.nowMs();
        // Counted in the same transaction as the insert. The expiry test matters because expired
        // rows keep the status "waiting" and would otherwise use up the limit for good.
        auto waiting = s.db.one(
            "SELECT COUNT(*) FROM devices WHERE account_id = ? AND status = 'waiting' AND "
            "expires_at >= ?",
            {ctx.accountId, now});
        if (waiting && waiting->integer(0) >= kWaitingAsksAtMost) {
            throw ApiError(429, "too_many_requests", "Too many Macs are waiting. Try again later.");
        }
        std::string id = randomToken(15);
        // Built from the same clock reading as created_at, so the two differ by exactly
        // kDeviceAskMs.
        std::int64_t expires = now + kDeviceAskMs;
        s.db.run(
            "INSERT INTO devices (id, account_id, public_key, label, status, created_at, expires_at) VALUES "
            "(?, ?, "
            "?, ?, 'waiting', ?, ?)",
            {id, ctx.accountId, publicKey, label, now, expires});
        tx.commit();
        sendJson(ctx.res, 200, {{"device", {{"id", id}, {"expiresAt", expires}}}});
    });

    router.add("GET", "devices/waiting", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json devices = nlohmann::json::array();
        // Filters by expiry as well as status, with the same boundary as deviceStatus, so that an
        // ask listed here can still be answered at that moment.
        for (auto& r :
             s.db.query("SELECT id, public_key, label, expires_at FROM devices WHERE account_id = ? AND "
                        "status = 'waiting' AND expires_at >= ? ORDER BY created_at",
                        {ctx.accountId, s.nowMs()})) {
            devices.push_back({{"id", r.text(0)},
                               {"publicKey", r.text(1)},
                               {"label", r.text(2)},
                               {"expiresAt", r.integer(3)}});
        }
        sendJson(ctx.res, 200, {{"devices", devices}});
    });

    router.add("GET", "devices/:id", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        checkId(id, "device id");
        // The account is part of the lookup, so the id of another account's ask gets the same 404
        // as an unknown one.
        auto r = s.db.one(
            "SELECT status, wrap, mac_public, expires_at FROM devices WHERE account_id = ? AND id = ?",
            {ctx.accountId, id});
        if (!r) throw notFound("The request no longer exists.");
        nlohmann::json device = {{"status", deviceStatus(*r, s.nowMs(), 0, 3)}};
        // Both fields are present only once they are stored, which happens when the ask is
        // allowed. A waiting, denied or expired ask shows its status alone.
        if (!r->isNull(1)) device["wrap"] = r->text(1);
        if (!r->isNull(2)) device["macPublic"] = r->text(2);
        sendJson(ctx.res, 200, {{"device", device}});
    });

    // Shared by allow and deny. The two routes below capture it by value, because this local is
    // gone once registerKeyRoutes returns.
    auto answerAsk = [&s](RequestContext& ctx, bool allow) {
        const auto& id = ctx.param("id");
        checkId(id, "device id");
        auto body = ctx.jsonBody();
        std::optional<std::string> wrap, macPublic;
        // Only allowing needs the wrapped key and the public key of the answering Mac. A denial
        // leaves both empty, so no key material is stored with it.
        if (allow) {
            wrap = sealedText(body, "wrap");
            macPublic = sealedText(body, "macPublic");
        }
        Transaction tx(s.db);
        auto r = s.db.one("SELECT status, expires_at FROM devices WHERE account_id = ? AND id = ?",
                          {ctx.accountId, id});
        if (!r) throw notFound("The request no longer exists.");
        // An ask takes one answer, and only before it expires: a second allow or deny gets 409.
        // This keeps a later request from replacing a wrap that was already stored.
        if (deviceStatus(*r, s.nowMs(), 0, 1) != "waiting") {
            throw ApiError(409, "not_waiting", "The Mac no longer waits.");
        }
        s.db.run("UPDATE devices SET status = ?, wrap = ?, mac_public = ? WHERE id = ?",
                 {allow ? "allowed" : "denied", wrap, macPublic, id});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    };
    router.add("POST", "devices/:id/allow", Access::api,
               [answerAsk](RequestContext& ctx) { answerAsk(ctx, true); });
    router.add("POST", "devices/:id/deny", Access::api,
               [answerAsk](RequestContext& ctx) { answerAsk(ctx, false); });
}

}  // namespace zarvo::devservice
