// Share links (plain and locked, with the upkeep of locked links' wraps) and
// file requests, with the public drop that fills a request's folder.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"

#include <fmt/format.h>

namespace zarvo::devservice {

namespace {

const char* const kShareColumns =
    "s.item_id, s.token, s.created_at, s.downloads, s.locked, s.key_wrap, s.wrap_for, i.name, i.size, "
    "i.kind, "
    "i.file_nonce, i.name_hash, i.file_key";

nlohmann::json shareJson(ServiceState& s, const DbRow& r) {
    nlohmann::json j = {{"url", s.baseUrl + "/s/" + r.text(1)},
                        {"itemId", r.text(0)},
                        {"createdAt", r.integer(2)},
                        {"downloads", r.integer(3)},
                        {"name", r.text(7)},
                        {"size", r.integer(8)},
                        {"kind", r.text(9)},
                        {"locked", r.integer(4) != 0 || !r.isNull(11) || !r.isNull(12)}};
    if (!r.isNull(5)) j["keyWrap"] = r.text(5);
    if (!r.isNull(6)) j["wrapFor"] = r.text(6);
    if (!r.isNull(10)) j["fileNonce"] = r.text(10);
    return j;
}

std::optional<nlohmann::json> loadShare(ServiceState& s, const std::string& accountId,
                                        const std::string& itemId) {
    auto r = s.db.one(
        fmt::format("SELECT {} FROM shares s JOIN items i ON i.id = s.item_id WHERE s.account_id = ? AND "
                    "s.item_id = ? AND i.deleted = 0",
                    kShareColumns),
        {accountId, itemId});
    if (!r) return std::nullopt;
    return shareJson(s, *r);
}

std::string opaque(const nlohmann::json& body, const char* key) {
    std::string value = requireString(body, key);
    if (value.empty() || value.size() > 16384) throw badRequest(std::string("\"") + key + "\" is not valid.");
    return value;
}

nlohmann::json requestJson(ServiceState& s, const DbRow& r) {
    nlohmann::json j = {{"url", s.baseUrl + "/r/" + r.text(0)},
                        {"token", r.text(0)},
                        {"folderId", r.text(1)},
                        {"title", r.text(2)},
                        {"createdAt", r.integer(3)},
                        {"files", r.integer(4)},
                        {"bytes", r.integer(5)}};
    if (!r.isNull(6)) j["folderName"] = r.text(6);
    return j;
}

const char* const kRequestSelect =
    "SELECT r.token, r.folder_id, r.title, r.created_at, r.files, r.bytes, i.name FROM file_requests r "
    "JOIN items i ON i.id = r.folder_id WHERE r.closed = 0 AND i.deleted = 0 ";

// Live items below a folder, breadth first, up to a limit.
std::vector<DbRow> below(ServiceState& s, const std::string& accountId, const std::string& folderId,
                         std::size_t limit) {
    std::vector<DbRow> out;
    std::vector<std::string> queue = {folderId};
    while (!queue.empty() && out.size() < limit) {
        std::string current = queue.front();
        queue.erase(queue.begin());
        for (auto& r :
             s.db.query("SELECT id, kind, name, name_hash, file_key, file_nonce, metadata_version FROM items "
                        "WHERE account_id = ? AND parent_id = ? AND deleted = 0 ORDER BY id",
                        {accountId, current})) {
            if (r.text(1) == "folder") queue.push_back(r.text(0));
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace

void registerShareRoutes(Router& router, ServiceState& s) {
    router.add("POST", "items/:id/share", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        std::string id = item.text(0);
        bool locked = body.contains("keyWrap");
        std::optional<std::string> keyWrap, wrap, wrapFor;
        std::optional<std::int64_t> metadataVersion;
        if (locked) {
            keyWrap = opaque(body, "keyWrap");
            wrap = opaque(body, "wrap");
            if (item.text(3) == "folder") {
                metadataVersion = requireInt(body, "metadataVersion");
                if (*metadataVersion != item.integer(6)) {
                    throw ApiError(409, "metadata_conflict", "The folder changed on another device.");
                }
            } else {
                wrapFor = opaque(body, "wrapFor");
            }
        }
        if (!s.db.one("SELECT 1 FROM shares WHERE item_id = ?", {id})) {
            s.db.run(
                "INSERT INTO shares (item_id, account_id, token, created_at, locked, key_wrap, wrap, "
                "wrap_for, "
                "metadata_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, ctx.accountId, randomToken(16), s.nowMs(), locked, keyWrap, wrap, wrapFor,
                 metadataVersion});
        } else if (locked) {
            s.db.run(
                "UPDATE shares SET locked = 1, key_wrap = ?, wrap = ?, wrap_for = ?, metadata_version = ? "
                "WHERE "
                "item_id = ?",
                {keyWrap, wrap, wrapFor, metadataVersion, id});
        }
        auto share = loadShare(s, ctx.accountId, id);
        tx.commit();
        sendJson(ctx.res, 200, {{"share", *share}});
    });

    router.add("GET", "items/:id/share", Access::api, [&s](RequestContext& ctx) {
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        auto share = loadShare(s, ctx.accountId, item.text(0));
        sendJson(ctx.res, 200, {{"share", share ? *share : nlohmann::json()}});
    });

    router.add("DELETE", "items/:id/share", Access::api, [&s](RequestContext& ctx) {
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        s.db.run("DELETE FROM shares WHERE item_id = ? AND account_id = ?", {item.text(0), ctx.accountId});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("PUT", "items/:id/share/wrap", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string wrap = opaque(body, "wrap");
        std::string wrapFor = opaque(body, "wrapFor");
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        if (s.db.run("UPDATE shares SET wrap = ?, wrap_for = ? WHERE item_id = ? AND account_id = ?",
                     {wrap, wrapFor, item.text(0), ctx.accountId}) == 0) {
            throw notFound("The item has no share link.");
        }
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("GET", "shares", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json shares = nlohmann::json::array();
        for (auto& r :
             s.db.query(fmt::format("SELECT {} FROM shares s JOIN items i ON i.id = s.item_id WHERE "
                                    "s.account_id = ? AND i.deleted = 0 ORDER BY s.created_at",
                                    kShareColumns),
                        {ctx.accountId})) {
            shares.push_back(shareJson(s, r));
        }
        sendJson(ctx.res, 200, {{"shares", shares}});
    });

    router.add("GET", "shares/ids", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json ids = nlohmann::json::array();
        for (auto& r : s.db.query("SELECT s.item_id FROM shares s JOIN items i ON i.id = s.item_id WHERE "
                                  "s.account_id = ? AND i.deleted = 0",
                                  {ctx.accountId})) {
            ids.push_back(r.text(0));
        }
        sendJson(ctx.res, 200, {{"ids", ids}});
    });

    router.add("GET", "shares/stale", Access::api, [&s](RequestContext& ctx) {
        // Locked file links whose wrap was made for older contents.
        nlohmann::json items = nlohmann::json::array();
        for (auto& r :
             s.db.query("SELECT s.item_id, s.key_wrap, i.file_nonce, s.wrap_for FROM shares s JOIN items i "
                        "ON i.id = s.item_id WHERE s.account_id = ? AND i.deleted = 0 AND i.kind = 'file' "
                        "AND s.key_wrap IS NOT NULL AND i.file_nonce IS NOT NULL AND "
                        "(s.wrap_for IS NULL OR s.wrap_for != i.file_nonce)",
                        {ctx.accountId})) {
            nlohmann::json entry = {{"itemId", r.text(0)}, {"keyWrap", r.text(1)}, {"fileNonce", r.text(2)}};
            if (!r.isNull(3)) entry["wrapFor"] = r.text(3);
            items.push_back(entry);
        }
        sendJson(ctx.res, 200, {{"items", items}});
    });

    router.add("GET", "shares/missing", Access::api, [&s](RequestContext& ctx) {
        constexpr std::size_t kItemsPerAnswer = 500;
        nlohmann::json links = nlohmann::json::array();
        bool more = false;
        std::size_t total = 0;
        Transaction tx(s.db);
        for (auto& link :
             s.db.query("SELECT s.token, s.key_wrap, s.item_id FROM shares s JOIN items i ON i.id = "
                        "s.item_id WHERE s.account_id = ? AND i.deleted = 0 AND i.kind = 'folder' AND "
                        "s.key_wrap IS NOT NULL ORDER BY s.created_at",
                        {ctx.accountId})) {
            nlohmann::json items = nlohmann::json::array();
            for (auto& r : below(s, ctx.accountId, link.text(2), 100000)) {
                auto saved =
                    s.db.one("SELECT metadata_version FROM share_wraps WHERE token = ? AND item_id = ?",
                             {link.text(0), r.text(0)});
                if (saved && saved->integer(0) >= r.integer(6)) continue;
                if (total == kItemsPerAnswer) {
                    more = true;
                    break;
                }
                nlohmann::json item = {{"id", r.text(0)},
                                       {"kind", r.text(1)},
                                       {"name", r.text(2)},
                                       {"metadataVersion", r.integer(6)}};
                if (!r.isNull(3)) item["nameHash"] = r.text(3);
                if (!r.isNull(4)) item["fileKey"] = r.text(4);
                if (!r.isNull(5)) item["fileNonce"] = r.text(5);
                items.push_back(item);
                ++total;
            }
            if (!items.empty())
                links.push_back({{"token", link.text(0)}, {"keyWrap", link.text(1)}, {"items", items}});
            if (more) break;
        }
        tx.commit();
        sendJson(ctx.res, 200, {{"links", links}, {"more", more}});
    });

    router.add("PUT", "shares/:token/wraps", Access::api, [&s](RequestContext& ctx) {
        const auto& token = ctx.param("token");
        checkId(token, "link token");
        auto body = ctx.jsonBody(8 << 20);
        auto wraps = body.find("wraps");
        if (wraps == body.end() || !wraps->is_array()) throw badRequest("\"wraps\" must be a list.");
        Transaction tx(s.db);
        auto link =
            s.db.one("SELECT item_id FROM shares WHERE token = ? AND account_id = ? AND key_wrap IS NOT NULL",
                     {token, ctx.accountId});
        if (!link) throw notFound("The link no longer exists.");
        std::set<std::string> inside;
        for (auto& r : below(s, ctx.accountId, link->text(0), 1000000)) inside.insert(r.text(0));
        for (const auto& w : *wraps) {
            if (!w.is_object()) throw badRequest("Each wrap must be an object.");
            std::string itemId = requireString(w, "itemId");
            std::string wrap = opaque(w, "wrap");
            auto nonce = optionalString(w, "fileNonce");
            std::int64_t metadataVersion = requireInt(w, "metadataVersion");
            // An item that left the folder meanwhile needs no wrap of this link.
            if (!inside.count(itemId)) continue;
            s.db.run(
                "INSERT OR REPLACE INTO share_wraps (token, item_id, wrap, file_nonce, metadata_version) "
                "VALUES "
                "(?, ?, ?, ?, ?)",
                {token, itemId, wrap, nonce, metadataVersion});
        }
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("POST", "items/:id/request", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto title = optionalString(body, "title");
        if (title && title->size() > 500) throw badRequest("\"title\" is too long.");
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        if (item.text(3) != "folder")
            throw ApiError(400, "not_a_folder", "Files can only be requested into a folder.");
        std::string token = randomToken(16);
        s.db.run(
            "INSERT INTO file_requests (token, account_id, folder_id, title, created_at) VALUES (?, ?, ?, ?, "
            "?)",
            {token, ctx.accountId, item.text(0), title.value_or(item.text(2)), s.nowMs()});
        auto row = s.db.one(std::string(kRequestSelect) + "AND r.token = ?", {token});
        tx.commit();
        sendJson(ctx.res, 200, {{"request", requestJson(s, *row)}});
    });

    router.add("GET", "requests", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json requests = nlohmann::json::array();
        for (auto& r : s.db.query(std::string(kRequestSelect) + "AND r.account_id = ? ORDER BY r.created_at",
                                  {ctx.accountId})) {
            requests.push_back(requestJson(s, r));
        }
        sendJson(ctx.res, 200, {{"requests", requests}});
    });

    router.add("DELETE", "requests/:token", Access::api, [&s](RequestContext& ctx) {
        const auto& token = ctx.param("token");
        checkId(token, "request token");
        if (s.db.run("UPDATE file_requests SET closed = 1 WHERE token = ? AND account_id = ? AND closed = 0",
                     {token, ctx.accountId}) == 0) {
            throw notFound("The request no longer exists.");
        }
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    // The public side of a file request: someone without an account drops one file
    // (small, as JSON with base64 contents). For an account with private files the
    // sender sends the name and file key sealed for the account's drop key.
    router.add("POST", "r/:token/files", Access::open, [&s](RequestContext& ctx) {
        const auto& token = ctx.param("token");
        if (!BlobStore::validKey(token)) throw notFound("The request no longer exists.");
        auto body = ctx.jsonBody(16 << 20);
        std::string name = requireString(body, "name");
        auto content = base64Decode(requireString(body, "content"));
        if (!content) throw badRequest("\"content\" must be base64 text.");
        bool sealed = optionalBool(body, "sealed");
        auto fileKey = optionalString(body, "fileKey");
        auto fileNonce = optionalString(body, "fileNonce");
        auto sealPublic = optionalString(body, "sealPublic");
        auto plainSize = optionalInt(body, "plainSize");
        if (sealed && (!fileKey || !sealPublic))
            throw badRequest("A sealed file needs \"fileKey\" and \"sealPublic\".");
        checkName(name, std::nullopt);

        auto request = s.db.one(std::string(kRequestSelect) + "AND r.token = ?", {token});
        if (!request) throw notFound("The request no longer exists.");
        std::string accountId =
            s.db.one("SELECT account_id FROM file_requests WHERE token = ?", {token})->text(0);
        if (s.privateFilesOn(accountId) && !sealed) {
            throw ApiError(409, "private_files_update", "This folder takes sealed files only.");
        }
        std::string blobKey = randomToken(24);
        BlobStore::Writer writer(s.blobs.tmpDir());
        if (!writer.write(content->data(), content->size()))
            throw std::runtime_error("cannot write the drop");
        writer.sync();
        Transaction tx(s.db);
        checkQuota(s, accountId, std::int64_t(content->size()));
        std::string folderId = request->text(1);
        std::string finalName = name;
        for (int n = 2; nameTaken(s, accountId, folderId, nameKey(finalName, std::nullopt)); ++n) {
            auto dot = name.rfind('.');
            if (dot == 0 || dot == std::string::npos) dot = name.size();
            finalName = fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
            if (finalName.size() > 255 || n > 1000)
                throw ApiError(409, "name_conflict", "Too many files of that name.");
        }
        std::string id = newItemId();
        std::int64_t now = s.nowMs();
        std::int64_t size = std::int64_t(content->size());
        s.db.run(
            "INSERT INTO items (id, account_id, parent_id, name, name_key, kind, size, stored_size, "
            "content_version, metadata_version, created_at, modified_at, blob_key, file_key, file_nonce, "
            "sealed, "
            "seal_public, seq) VALUES (?, ?, ?, ?, ?, 'file', ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, accountId, folderId, finalName, nameKey(finalName, std::nullopt), plainSize.value_or(size),
             size, now, now, blobKey, fileKey, fileNonce,
             sealed ? DbParam(std::int64_t(1)) : DbParam(nullptr), sealPublic, s.nextSeq(accountId)});
        s.db.run("UPDATE file_requests SET files = files + 1, bytes = bytes + ? WHERE token = ?",
                 {size, token});
        s.db.run(
            "INSERT INTO web_uploads (id, account_id, device, files, done_files, loaded, total, state, "
            "created_at) VALUES (?, ?, 'browser', 1, 1, ?, ?, 'done', ?)",
            {randomToken(12), accountId, size, size, now});
        writer.commit(s.blobs.blobPath(blobKey));
        tx.commit();
        sendJson(ctx.res, 201, nlohmann::json::object());
    });
}

}  // namespace zarvo::devservice
