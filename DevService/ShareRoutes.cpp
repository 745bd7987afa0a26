// Share links (plain and locked, with the upkeep of locked links' wraps) and
// file requests, with the public drop that fills a request's folder.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"

#include <fmt/format.h>

namespace zarvo::devservice {

namespace {

// shareJson() reads these columns by position, 0 for item_id up to 12 for file_key, so a change of
// order here must be made there too. A query using them must name the tables s and i.
const char* const kShareColumns =
    "s.item_id, s.token, s.created_at, s.downloads, s.locked, s.key_wrap, s.wrap_for, i.name, i.size, "
    "i.kind, "
    "i.file_nonce, i.name_hash, i.file_key";

// The answer says locked when the share row is flagged, or when the item itself has a name hash or
// a file key. A link made without a key wrap is therefore still reported as locked if its item is
// sealed.
nlohmann::json shareJson(ServiceState& s, const DbRow& r) {
    nlohmann::json j = {{"url", s.baseUrl + "/s/" + r.text(1)},
                        {"itemId", r.text(0)},
                        {"createdAt", r.integer(2)},
                        {"downloads", r.integer(3)},
                        {"name", r.text(7)},
                        {"size", r.integer(8)},
                        {"kind", r.text(9)},
                        {"locked", r.integer(4) != 0 || !r.isNull(11) || !r.isNull(12)}};
    // Absent values are left out of the answer rather than sent as null.
    if (!r.isNull(5)) j["keyWrap"] = r.text(5);
    if (!r.isNull(6)) j["wrapFor"] = r.text(6);
    if (!r.isNull(10)) j["fileNonce"] = r.text(10);
    return j;
}

// Gives nothing both for an item without a link and for one whose item is deleted. The account is
// part of the condition, so another account's link is not found by its item id.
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

// Keeps NULL apart from an empty text. The nonce comparisons below depend on it: two NULLs compare
// equal as empty optionals, whereas SQL would not call them equal.
std::optional<std::string> nullableText(const DbRow& r, std::size_t i) {
    if (r.isNull(i)) return std::nullopt;
    return r.text(i);
}

// For values the service only keeps and hands back. They are not decoded; just the length is
// checked, from 1 to 16384 bytes.
std::string opaque(const nlohmann::json& body, const char* key) {
    std::string value = requireString(body, key);
    if (value.empty() || value.size() > 16384) throw badRequest(std::string("\"") + key + "\" is not valid.");
    return value;
}

// Reads the columns of kRequestSelect by position, so the two must change together.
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

// Selects only open requests whose folder is not deleted. It ends inside the WHERE clause with a
// trailing space, so that callers can append "AND ..." to narrow it.
const char* const kRequestSelect =
    "SELECT r.token, r.folder_id, r.title, r.created_at, r.files, r.bytes, i.name FROM file_requests r "
    "JOIN items i ON i.id = r.folder_id WHERE r.closed = 0 AND i.deleted = 0 ";

// Live items below a folder, breadth first, up to a limit.
std::vector<DbRow> below(ServiceState& s, const std::string& accountId, const std::string& folderId,
                         std::size_t limit) {
    // Callers read the rows by position: 0 id, 1 kind, 2 name, 3 name hash, 4 file key, 5 file
    // nonce, 6 metadata version. The starting folder itself is not among them.
    std::vector<DbRow> out;
    std::vector<std::string> queue = {folderId};
    // The limit is tested between folders, not between rows, so the result can exceed it: with a
    // limit of 500, 499 rows found and a next folder of 300 children, 799 rows come back.
    while (!queue.empty() && out.size() < limit) {
        std::string current = queue.front();
        queue.erase(queue.begin());
        for (auto& r :
             s.db.query("SELECT id, kind, name, name_hash, file_key, file_nonce, metadata_version FROM items "
                        "WHERE account_id = ? AND parent_id = ? AND deleted = 0 ORDER BY id",
                        {accountId, current})) {
            // The id must be queued before the row is moved into the result on the next line.
            if (r.text(1) == "folder") queue.push_back(r.text(0));
            out.push_back(std::move(r));
        }
    }
    return out;
}

// The link a visitor holds, by its token; 404 for anything else (a deleted item included).
struct PublicLink {
    // The owner of the link. Visitors have no account, so later queries use this one to stay
    // within the owner's items.
    std::string accountId;
    std::string itemId;
    std::string kind;
    std::string token;
};

// A malformed token, an unknown one and one whose item is deleted get the same answer, so a
// visitor can't tell these cases apart.
PublicLink publicLink(ServiceState& s, const std::string& token) {
    if (!BlobStore::validKey(token)) throw notFound("The link no longer exists.");
    auto r = s.db.one(
        "SELECT s.account_id, s.item_id, i.kind FROM shares s JOIN items i ON i.id = s.item_id WHERE "
        "s.token = ? AND i.deleted = 0",
        {token});
    if (!r) throw notFound("The link no longer exists.");
    return {r->text(0), r->text(1), r->text(2), token};
}

// What a visitor may see of an item: never its sealed name or its account-sealed file key.
nlohmann::json visitorItem(const DbRow& r, std::size_t name, std::size_t nameHash, std::size_t size,
                           std::size_t kind) {
    // The column positions are parameters because the link's own row and the rows inside a folder
    // come from different queries. A name hash marks a sealed name: the name is then left out, and
    // the visitor gets it from the wrap.
    nlohmann::json j = {{"kind", r.text(kind)}, {"size", r.integer(size)}};
    if (r.isNull(nameHash)) j["name"] = r.text(name);
    return j;
}

// A storage link to the item's stored bytes (sealed for a locked file), counted as a download.
void answerDownload(ServiceState& s, RequestContext& ctx, const PublicLink& link, const std::string& itemId) {
    // The look-up and the count share one transaction, and a missing file throws before the count
    // is raised.
    Transaction tx(s.db);
    auto r = s.db.one(
        "SELECT blob_key, stored_size, size FROM items WHERE id = ? AND account_id = ? AND deleted = 0 AND "
        "kind = 'file'",
        {itemId, link.accountId});
    if (!r || r->isNull(0)) throw notFound("The file no longer exists.");
    // This counts storage links handed out. Whether the visitor then fetches the bytes is not
    // known here.
    s.db.run("UPDATE shares SET downloads = downloads + 1 WHERE token = ?", {link.token});
    tx.commit();
    sendJson(ctx.res, 200,
             {{"url", s.contents->contentUrl(r->text(0), s.options.linkLifetimeSeconds)},
              {"storedSize", r->integer(1)},
              {"size", r->integer(2)}});
}

// The visitor's page: it reads the share key from the fragment, which never reaches us, and
// opens the wraps and contents in the browser.
const char* const kSharePage = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>Shared with Tandry</title></head>
<body><h1 id="title">Shared with Tandry</h1><p id="status">Opening…</p><ul id="files"></ul>
<script>
const enc = new TextEncoder();
const unb64 = t => Uint8Array.from(atob(t.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((t.length + 3) % 4)), c => c.charCodeAt(0));
const base = location.pathname.replace(/\/$/, "");
async function shareKey() {
  const sk = location.hash.slice(1);
  const raw = await crypto.subtle.importKey("raw", unb64(sk), "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey({name: "HKDF", hash: "SHA-256", salt: new Uint8Array(), info: enc.encode("zarvo-share-v01")},
                                 raw, {name: "AES-GCM", length: 256}, false, ["decrypt"]);
}
async function openSealed(key, text, ad) {
  const b = unb64(text);
  return new Uint8Array(await crypto.subtle.decrypt({name: "AES-GCM", iv: b.slice(0, 12), additionalData: enc.encode(ad)}, key, b.slice(12)));
}
async function openContents(fk, nonce, sealed) {
  const key = await crypto.subtle.importKey("raw", fk, "AES-GCM", false, ["decrypt"]);
  const piece = 1048576 + 16, count = Math.max(1, Math.ceil(sealed.length / piece)), parts = [];
  for (let i = 0; i < count; i++) {
    const iv = new Uint8Array(12); iv.set(nonce); new DataView(iv.buffer).setUint32(8, i);
    const ad = new Uint8Array(5); new DataView(ad.buffer).setUint32(0, i); ad[4] = i === count - 1 ? 1 : 0;
    parts.push(await crypto.subtle.decrypt({name: "AES-GCM", iv, additionalData: ad}, key, sealed.slice(i * piece, (i + 1) * piece)));
  }
  return new Blob(parts);
}
async function entry(key, item, path) {
  let name = item.name, fk = null;
  if (item.wrap) {
    const payload = JSON.parse(new TextDecoder().decode(await openSealed(key, item.wrap, "share")));
    name = payload.name; if (payload.fk) fk = unb64(payload.fk);
  }
  const li = document.createElement("li");
  if (item.kind !== "file" || name === undefined) { li.textContent = name ?? "(not ready yet)"; return li; }
  const a = document.createElement("a"); a.textContent = name; a.href = "#";
  a.onclick = async e => {
    e.preventDefault();
    const link = await (await fetch(path, {cache: "no-store"})).json();
    const bytes = new Uint8Array(await (await fetch(link.url)).arrayBuffer());
    const blob = fk ? await openContents(fk, unb64(item.fileNonce), bytes) : new Blob([bytes]);
    const save = document.createElement("a"); save.href = URL.createObjectURL(blob); save.download = name; save.click();
  };
  li.appendChild(a); return li;
}
(async () => {
  try {
    const info = await (await fetch(base + "/info", {cache: "no-store"})).json();
    const key = location.hash.length > 1 ? await shareKey() : null;
    const list = document.getElementById("files"), share = info.share;
    if (share.kind === "file") list.appendChild(await entry(key, share, base + "/download"));
    else {
      if (share.wrap) document.getElementById("title").textContent = JSON.parse(new TextDecoder().decode(await openSealed(key, share.wrap, "share"))).name;
      else if (share.name) document.getElementById("title").textContent = share.name;
      for (const item of info.items) list.appendChild(await entry(key, item, base + "/items/" + item.id + "/download"));
    }
    document.getElementById("status").textContent = "";
  } catch (e) {
    document.getElementById("status").textContent = "This link cannot be opened. Check that you have the whole link, including the part after #.";
  }
})();
</script></body></html>
)PAGE";

}  // namespace

// Adds the owner's routes for links and requests and the open routes for their visitors. For a
// locked link the owner's client first posts the wraps, then asks for stale or missing ones and
// uploads replacements; visitors receive them through the info route. The handlers keep a
// reference to the state, so it must outlive the router.
void registerShareRoutes(Router& router, ServiceState& s) {
    // Creates the item's link, or answers with the one it has, so repeating the call does not
    // change the URL. Sending "keyWrap" asks for a locked link.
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
            // A folder's wrap is tied to the metadata version the client saw: if it sealed version
            // 3 and the folder is now at 4, it gets 409 and must start again from the new state. A
            // file's wrap is tied to its contents through wrapFor instead.
            if (item.text(3) == "folder") {
                metadataVersion = requireInt(body, "metadataVersion");
                if (*metadataVersion != item.integer(6)) {
                    throw ApiError(409, "metadata_conflict", "The folder changed on another device.");
                }
            } else {
                wrapFor = opaque(body, "wrapFor");
            }
        }
        // There are three cases. A link with a key wrap is left alone, a missing link is created,
        // and a plain link is locked if wraps were sent. A plain request for an existing plain
        // link changes nothing.
        auto existing = s.db.one("SELECT key_wrap FROM shares WHERE item_id = ?", {id});
        if (existing && !existing->isNull(0)) {
            // The link was handed out with its share key: it stays as it is, and the
            // answer carries its own key wrap (the owner re-wraps it when it is stale).
        } else if (!existing) {
            // For a plain link the wraps, wrapFor and the version are empty optionals and are
            // stored as NULL; a NULL key_wrap is what later marks the link as one that can still
            // be locked.
            s.db.run(
                "INSERT INTO shares (item_id, account_id, token, created_at, locked, key_wrap, wrap, "
                "wrap_for, "
                "metadata_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, ctx.accountId, randomToken(16), s.nowMs(), locked, keyWrap, wrap, wrapFor,
                 metadataVersion});
        } else if (locked) {
            // The token is kept, so the URL already handed out goes on working. The four values
            // are replaced together because the version or nonce describes the wrap beside it.
            s.db.run(
                "UPDATE shares SET locked = 1, key_wrap = ?, wrap = ?, wrap_for = ?, metadata_version = ? "
                "WHERE "
                "item_id = ?",
                {keyWrap, wrap, wrapFor, metadataVersion, id});
        }
        // Read back inside the transaction, so the answer shows the row as just written, or the
        // older link that was kept.
        auto share = loadShare(s, ctx.accountId, id);
        tx.commit();
        sendJson(ctx.res, 200, {{"share", *share}});
    });

    router.add("GET", "items/:id/share", Access::api, [&s](RequestContext& ctx) {
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        auto share = loadShare(s, ctx.accountId, item.text(0));
        // An item without a link is a normal answer here, with "share" set to null, and not a 404.
        sendJson(ctx.res, 200, {{"share", share ? *share : nlohmann::json()}});
    });

    router.add("DELETE", "items/:id/share", Access::api, [&s](RequestContext& ctx) {
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        // The number of deleted rows is not looked at, so removing a link that does not exist also
        // answers 200.
        s.db.run("DELETE FROM shares WHERE item_id = ? AND account_id = ?", {item.text(0), ctx.accountId});
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    // Renews the wrap of an existing link, for instance after shares/stale listed it. The key wrap
    // and the token stay, so the share key that visitors hold remains the same.
    router.add("PUT", "items/:id/share/wrap", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string wrap = opaque(body, "wrap");
        std::string wrapFor = opaque(body, "wrapFor");
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        // Zero changed rows means that the item has no link; the exception then leaves before the
        // commit.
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

    // A light form of the list above, under the same conditions, for a client that needs only to
    // know which items have a link.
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
        // NULL needs its own test because comparing it with != is never true in SQL. A link with
        // wrap_for "A" is listed once the file's nonce is "B"; the client can then make a new wrap
        // and put it with wrapFor "B".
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

    // Lists, for each locked folder link, the items below the folder that still need a wrap. The
    // client seals them and puts them to shares/:token/wraps, then asks again while "more" is
    // true; items wrapped meanwhile no longer appear.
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
                // A saved wrap is current when its metadata version is at least the item's and the
                // nonces match. An item at version 4 with a wrap for version 3 is listed again,
                // for example after a change of name.
                auto saved = s.db.one(
                    "SELECT metadata_version, file_nonce FROM share_wraps WHERE token = ? AND item_id = ?",
                    {link.text(0), r.text(0)});
                // A wrap made for other contents holds a file key that opens nothing.
                if (saved && saved->integer(0) >= r.integer(6) &&
                    nullableText(*saved, 1) == nullableText(r, 5))
                    continue;
                // The limit covers the links together and is tested only when a further item is
                // found missing. With exactly 500 missing, "more" stays false; the 501st sets it.
                if (total == kItemsPerAnswer) {
                    more = true;
                    break;
                }
                nlohmann::json item = {{"id", r.text(0)},
                                       {"kind", r.text(1)},
                                       {"name", r.text(2)},
                                       {"metadataVersion", r.integer(6)}};
                // These fields are still sealed for the account. They go to the owner, who needs
                // them to make the wraps, and are not part of what visitors get.
                if (!r.isNull(3)) item["nameHash"] = r.text(3);
                if (!r.isNull(4)) item["fileKey"] = r.text(4);
                if (!r.isNull(5)) item["fileNonce"] = r.text(5);
                items.push_back(item);
                ++total;
            }
            // Links with nothing missing are left out. This must come before the break below, or
            // the items collected for the link that reached the limit would be lost.
            if (!items.empty())
                links.push_back({{"token", link.text(0)}, {"keyWrap", link.text(1)}, {"items", items}});
            if (more) break;
        }
        tx.commit();
        sendJson(ctx.res, 200, {{"links", links}, {"more", more}});
    });

    // Saves a batch of wraps for the items of a locked folder link, as asked for by
    // shares/missing. The batch is one transaction, so an invalid entry means that none of it is
    // committed.
    router.add("PUT", "shares/:token/wraps", Access::api, [&s](RequestContext& ctx) {
        const auto& token = ctx.param("token");
        checkId(token, "link token");
        auto body = ctx.jsonBody(8 << 20);
        auto wraps = body.find("wraps");
        if (wraps == body.end() || !wraps->is_array()) throw badRequest("\"wraps\" must be a list.");
        Transaction tx(s.db);
        // A link without a key wrap gets the same 404 as an unknown one, since there is no share
        // key its wraps could belong to.
        auto link =
            s.db.one("SELECT item_id FROM shares WHERE token = ? AND account_id = ? AND key_wrap IS NOT NULL",
                     {token, ctx.accountId});
        if (!link) throw notFound("The link no longer exists.");
        // The tree is walked once and its ids are kept in a set, so that each entry of the batch
        // needs only a look-up and not a walk of its own.
        std::set<std::string> inside;
        for (auto& r : below(s, ctx.accountId, link->text(0), 1000000)) inside.insert(r.text(0));
        for (const auto& w : *wraps) {
            // Entries are checked before the test for membership, so a malformed one fails the
            // request even if its item has left the folder.
            if (!w.is_object()) throw badRequest("Each wrap must be an object.");
            std::string itemId = requireString(w, "itemId");
            std::string wrap = opaque(w, "wrap");
            auto nonce = optionalString(w, "fileNonce");
            std::int64_t metadataVersion = requireInt(w, "metadataVersion");
            // An item that left the folder meanwhile needs no wrap of this link.
            if (!inside.count(itemId)) continue;
            // There is one wrap for each pair of token and item; a newer one replaces it along
            // with the nonce and version it was made for, which decide later whether it is
            // current. A missing nonce is stored as NULL.
            s.db.run(
                "INSERT INTO share_wraps (token, item_id, wrap, file_nonce, metadata_version) VALUES "
                "(?, ?, ?, ?, ?) ON CONFLICT (token, item_id) DO UPDATE SET wrap = excluded.wrap, file_nonce "
                "= "
                "excluded.file_nonce, metadata_version = excluded.metadata_version",
                {token, itemId, wrap, nonce, metadataVersion});
        }
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    // The public side of a share link: no account, only the link's token. A locked item's
    // wraps are opened by the visitor with the share key from the link's fragment.
    router.add("GET", "s/:token", Access::open, [&s](RequestContext& ctx) {
        // The link is only checked here, its details are not used. The error is caught because a
        // person in a browser should see a short page in place of the API's error answer.
        try {
            publicLink(s, ctx.param("token"));
        } catch (const ApiError&) {
            ctx.res.status = 404;
            ctx.res.set_content("<!doctype html><p>This link no longer exists.</p>",
                                "text/html; charset=utf-8");
            return;
        }
        // The page's own address contains the token, so it must not be sent on as a referrer.
        // Without no-store, a browser could go on showing the page after the link was removed.
        ctx.res.set_header("Referrer-Policy", "no-referrer");
        ctx.res.set_header("Cache-Control", "no-store");
        ctx.res.set_content(kSharePage, "text/html; charset=utf-8");
    });

    router.add("GET", "s/:token/info", Access::open, [&s](RequestContext& ctx) {
        Transaction tx(s.db);
        auto link = publicLink(s, ctx.param("token"));
        // The row is used below without a test because publicLink() has just found the same link
        // in this transaction. Positions 1 to 4 are name, name hash, size and kind, as passed to
        // visitorItem().
        auto r = s.db.one(
            "SELECT i.id, i.name, i.name_hash, i.size, i.kind, i.file_nonce, s.wrap, s.wrap_for, "
            "s.created_at "
            "FROM shares s JOIN items i ON i.id = s.item_id WHERE s.token = ?",
            {link.token});
        nlohmann::json share = visitorItem(*r, 1, 2, 3, 4);
        share["id"] = r->text(0);
        share["createdAt"] = r->integer(8);
        // The link's own wrap is sent even when it is stale; wrapFor beside fileNonce lets a
        // client see whether it belongs to the current contents.
        if (!r->isNull(6)) share["wrap"] = r->text(6);
        if (!r->isNull(7)) share["wrapFor"] = r->text(7);
        if (!r->isNull(5)) share["fileNonce"] = r->text(5);
        nlohmann::json answer = {{"share", share}};
        if (link.kind == "folder") {
            nlohmann::json items = nlohmann::json::array();
            for (auto& inside : below(s, link.accountId, link.itemId, 10000)) {
                // The token is matched in the join condition and not in WHERE, so that an item
                // without a wrap for this link still gives a row. The page shows such an item as
                // not ready yet if its name is sealed.
                auto row = s.db.one(
                    "SELECT i.id, i.parent_id, i.name, i.name_hash, i.size, i.kind, i.file_nonce, w.wrap, "
                    "w.file_nonce FROM items i LEFT JOIN share_wraps w ON w.item_id = i.id AND w.token = ? "
                    "WHERE i.id = ?",
                    {link.token, inside.text(0)});
                nlohmann::json j = visitorItem(*row, 2, 3, 4, 5);
                j["id"] = row->text(0);
                // The list is flat, with subfolders and their contents in it; the parent id lets a
                // client rebuild the tree.
                j["parentId"] = row->text(1);
                if (!row->isNull(6)) j["fileNonce"] = row->text(6);
                // Only a wrap made for the current contents opens them.
                if (!row->isNull(7) && nullableText(*row, 8) == nullableText(*row, 6))
                    j["wrap"] = row->text(7);
                items.push_back(j);
            }
            // Set for a folder even when the list is empty, because the page loops over it for
            // anything that is not a file.
            answer["items"] = items;
        }
        tx.commit();
        ctx.res.set_header("Cache-Control", "no-store");
        sendJson(ctx.res, 200, answer);
    });

    router.add("GET", "s/:token/download", Access::open, [&s](RequestContext& ctx) {
        auto link = publicLink(s, ctx.param("token"));
        // For a folder link this ends in a 404, since answerDownload() accepts only files.
        answerDownload(s, ctx, link, link.itemId);
    });

    router.add("GET", "s/:token/items/:id/download", Access::open, [&s](RequestContext& ctx) {
        auto link = publicLink(s, ctx.param("token"));
        const auto& id = ctx.param("id");
        if (link.kind != "folder") throw notFound("The file no longer exists.");
        bool inside = false;
        // The token opens only what lies below the shared folder. answerDownload() checks just the
        // account, so without this walk the id of another file of the same owner would be served
        // too.
        for (auto& r : below(s, link.accountId, link.itemId, 1000000)) inside = inside || r.text(0) == id;
        if (!inside) throw notFound("The file no longer exists.");
        answerDownload(s, ctx, link, id);
    });

    router.add("POST", "items/:id/request", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto title = optionalString(body, "title");
        // The length is counted in bytes, so a title with accented or other multi-byte letters may
        // hold fewer than 500 characters.
        if (title && title->size() > 500) throw badRequest("\"title\" is too long.");
        Transaction tx(s.db);
        auto item = liveItem(s, ctx.accountId, ctx.param("id"));
        if (item.text(3) != "folder")
            throw ApiError(400, "not_a_folder", "Files can only be requested into a folder.");
        std::string token = randomToken(16);
        // Without a title, a value from the folder's own row is stored. The closed flag and the
        // two counters are left to their column defaults; the select below finds the row only if
        // closed starts at 0.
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

    // The request is marked closed and its row is kept. Closing it a second time changes no row
    // and so answers 404. A single statement needs no explicit transaction.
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
        // The limit is on the JSON body. Base64 takes 4 characters for 3 bytes, so 16 MiB of body
        // carry a little under 12 MiB of contents.
        auto body = ctx.jsonBody(16 << 20);
        std::string name = requireString(body, "name");
        auto content = base64Decode(requireString(body, "content"));
        if (!content) throw badRequest("\"content\" must be base64 text.");
        bool sealed = optionalBool(body, "sealed");
        auto fileKey = optionalString(body, "fileKey");
        auto fileNonce = optionalString(body, "fileNonce");
        auto sealPublic = optionalString(body, "sealPublic");
        auto plainSize = optionalInt(body, "plainSize");
        // Without both values the stored file could not be opened by its owner, so an incomplete
        // sealed drop is refused before anything is written.
        if (sealed && (!fileKey || !sealPublic))
            throw badRequest("A sealed file needs \"fileKey\" and \"sealPublic\".");
        checkName(name, std::nullopt);

        auto request = s.db.one(std::string(kRequestSelect) + "AND r.token = ?", {token});
        if (!request) throw notFound("The request no longer exists.");
        // A second query is needed because kRequestSelect does not return the account. Files,
        // quota and change number belong to the owner of the request, not to the sender.
        std::string accountId =
            s.db.one("SELECT account_id FROM file_requests WHERE token = ?", {token})->text(0);
        if (s.privateFilesOn(accountId) && !sealed) {
            throw ApiError(409, "private_files_update", "This folder takes sealed files only.");
        }
        std::string blobKey = randomToken(24);
        // The bytes go first: a crash between leaves contents without a record, which the upkeep removes.
        s.contents->putBlob(blobKey, *content);
        // Removes the stored contents when a later step throws, for example on a full quota or a
        // name conflict. It is declared before the transaction, so it is destroyed after it and
        // the contents go last. The key is held by reference and must stay in scope.
        struct Unclaimed {
            ServiceState& s;
            const std::string& key;
            bool claimed = false;
            ~Unclaimed() {
                if (!claimed) s.contents->removeUpload(key);
            }
        } unclaimed{s, blobKey};
        Transaction tx(s.db);
        // The quota is charged with the decoded bytes that are stored, not with the size the
        // sender claims in plainSize.
        checkQuota(s, accountId, std::int64_t(content->size()));
        std::string folderId = request->text(1);
        std::string finalName = name;
        // Finds a free name by counting up from 2, always from the name as sent, so numbers don't
        // pile up. If "report.pdf" is taken it tries "report 2.pdf", then "report 3.pdf".
        for (int n = 2; nameTaken(s, accountId, folderId, nameKey(finalName, std::nullopt)); ++n) {
            // The number goes before the last dot, so "a.tar.gz" becomes "a.tar 2.gz". A leading
            // dot starts no extension: ".env" becomes ".env 2", like a name without a dot.
            auto dot = name.rfind('.');
            if (dot == 0 || dot == std::string::npos) dot = name.size();
            finalName = fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
            // Ends the search when the numbered name passes 255 bytes or the number passes 1000,
            // so many files of one name can't keep the loop running.
            if (finalName.size() > 255 || n > 1000)
                throw ApiError(409, "name_conflict", "Too many files of that name.");
        }
        std::string id = newItemId();
        std::int64_t now = s.nowMs();
        std::int64_t size = std::int64_t(content->size());
        // The size shown is plainSize if the sender gave it, while stored_size is the real byte
        // count. NULLIF turns a 0 for an unsealed file into NULL. The new change number puts the
        // file into the owner's change feed.
        s.db.run(
            "INSERT INTO items (id, account_id, parent_id, name, name_key, kind, size, stored_size, "
            "content_version, metadata_version, created_at, modified_at, blob_key, file_key, file_nonce, "
            "sealed, "
            "seal_public, seq) VALUES (?, ?, ?, ?, ?, 'file', ?, ?, 1, 1, ?, ?, ?, ?, ?, NULLIF(?, 0), ?, ?)",
            {id, accountId, folderId, finalName, nameKey(finalName, std::nullopt), plainSize.value_or(size),
             size, now, now, blobKey, fileKey, fileNonce, std::int64_t(sealed ? 1 : 0), sealPublic,
             s.nextSeq(accountId)});
        // The counters change in the same transaction as the new item, so the totals shown for a
        // request include just the drops that were committed.
        s.db.run("UPDATE file_requests SET files = files + 1, bytes = bytes + ? WHERE token = ?",
                 {size, token});
        // The drop is also recorded as a browser upload that is already complete: one file of one
        // done, with the loaded bytes equal to the total.
        s.db.run(
            "INSERT INTO web_uploads (id, account_id, device, files, done_files, loaded, total, state, "
            "created_at) VALUES (?, ?, 'browser', 1, 1, ?, ?, 'done', ?)",
            {randomToken(12), accountId, size, size, now});
        tx.commit();
        // This must follow the commit. Set earlier, a failing commit would leave the contents
        // behind with no item pointing to them.
        unclaimed.claimed = true;
        // The sender gets an empty object, so neither the new item's id nor a changed name is
        // revealed.
        sendJson(ctx.res, 201, nlohmann::json::object());
    });
}

}  // namespace zarvo::devservice
