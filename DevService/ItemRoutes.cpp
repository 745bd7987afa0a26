// Items: the change feed, folder creation and new files, the PATCH forms (rename,
// move, new contents, relock, privacy swap, unseal), delete with trash and
// restore, children pages, content links and preview targets.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"

#include <fmt/format.h>

#include <set>

namespace zarvo::devservice {

namespace {

// Reads a whole number from the query. An absent value gives the fallback, one below the minimum
// is refused, and one above the maximum is lowered to it: with a range of 1 to 1000, 0 answers an
// error while 5000 becomes 1000.
std::int64_t queryInt(const RequestContext& ctx, const std::string& name, std::int64_t fallback,
                      std::int64_t min, std::int64_t max) {
    auto text = ctx.query(name);
    if (!text) return fallback;
    std::size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(*text, &used);
    } catch (...) {
        used = 0;
    }
    // stoll stops at the first character it cannot use, so "12abc" yields 12 with 2 of 5
    // characters used and is refused here. Text without digits and numbers out of range arrive
    // with used at 0.
    if (used == 0 || used != text->size())
        throw badRequest(fmt::format("\"{}\" must be a whole number.", name));
    if (v < min) throw badRequest(fmt::format("\"{}\" must be at least {}.", name, min));
    return std::min<std::int64_t>(v, max);
}

// The folder is taken by value because it serves as the cursor of the walk. The starting folder is
// compared too, so moving a folder directly into itself is caught, and the depth limit ends the
// walk even if parent links form a loop.
bool isInside(ServiceState& s, const std::string& accountId, std::string folder, const std::string& itemId) {
    // Walks up from folder; true when itemId is on the way (a move into itself).
    for (int depth = 0; folder != "root" && depth < 10000; ++depth) {
        if (folder == itemId) return true;
        auto row =
            s.db.one("SELECT parent_id FROM items WHERE account_id = ? AND id = ?", {accountId, folder});
        if (!row) return false;
        folder = row->text(0);
    }
    return false;
}

// Every live item below a folder.
std::vector<std::string> descendants(ServiceState& s, const std::string& accountId,
                                     const std::string& folderId) {
    // Found items go to the result as their parent is processed, so a folder precedes everything
    // inside it. The starting folder is not in the result, and only folders are queued, since
    // files have nothing below them.
    std::vector<std::string> out;
    std::vector<std::string> queue = {folderId};
    while (!queue.empty()) {
        std::string current = queue.back();
        queue.pop_back();
        for (auto& r :
             s.db.query("SELECT id, kind FROM items WHERE account_id = ? AND parent_id = ? AND deleted = 0",
                        {accountId, current})) {
            out.push_back(r.text(0));
            if (r.text(1) == "folder") queue.push_back(r.text(0));
        }
    }
    return out;
}

// Puts the suffix before the extension: "report.pdf" is tried as "report (restored).pdf", then
// "report (restored 2).pdf", until a name is free in the parent. Folder names are not split at a
// dot, so "v1.2" becomes "v1.2 (restored)".
std::string freeRestoredName(ServiceState& s, const std::string& accountId, const std::string& parentId,
                             const std::string& name, const std::string& itemId, bool isFolder) {
    auto dot = isFolder ? std::string::npos : name.rfind('.');
    // A name whose only dot comes first, such as ".profile", has no extension and gets the suffix
    // at its end.
    if (dot == 0) dot = std::string::npos;
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 1; n < 1000; ++n) {
        std::string candidate = base + (n == 1 ? " (restored)" : fmt::format(" (restored {})", n)) + ext;
        // Later candidates are never shorter, so once one exceeds 255 bytes the search ends in the
        // conflict error.
        if (candidate.size() > 255) break;
        if (!nameTaken(s, accountId, parentId, nameKey(candidate, std::nullopt), itemId)) return candidate;
    }
    throw ApiError(409, "name_conflict", "An item with that name already exists.");
}

// Loads the row into locals, lets each part of the body change them, and writes them back together
// under a new sequence number. The caller must hold a transaction, because the blob columns and
// shares are written before later checks that can still throw. The key of a replaced blob is
// handed back so that the caller can delete the file after the commit.
nlohmann::json patchItem(ServiceState& s, const std::string& accountId, const std::string& id,
                         const nlohmann::json& body, std::optional<std::string>& replacedBlob) {
    if (id == "root") throw badRequest("The top folder cannot be changed.");
    DbRow item = liveItem(s, accountId, id);
    const bool isFolder = item.text(3) == "folder";
    std::string parentId = item.text(1);
    std::string name = item.text(2);
    std::optional<std::string> nameHash = item.optText(10);
    std::optional<std::string> fileKey = item.optText(11);
    std::optional<std::string> fileNonce = item.optText(12);
    // Kept as a stored value (null or a number) rather than an optional number, which the optimiser
    // misjudges as maybe uninitialised where it becomes a parameter.
    std::optional<std::int64_t> sealed = item.optInteger(13);
    const bool wasSealed = !item.isNull(13) && item.integer(13) != 0;
    std::optional<std::string> sealPublic = item.optText(14);
    std::int64_t size = item.integer(4);
    std::int64_t contentVersion = item.integer(5);
    std::int64_t metadataVersion = item.integer(6);
    std::int64_t modifiedAt = item.integer(8);
    bool metadataChanged = false;
    bool contentChanged = false;

    auto baseMetadata = optionalInt(body, "baseMetadataVersion");
    auto baseContent = optionalInt(body, "baseContentVersion");
    bool privacySwap = optionalBool(body, "privacySwap");
    // Base versions are optional, and without one the change applies to whatever is stored. With
    // one it must match exactly: base 4 against a stored 5 is a conflict.
    if (baseMetadata && *baseMetadata != metadataVersion) {
        throw ApiError(409, "metadata_conflict", "The item changed on another device.");
    }
    auto newBlob = optionalString(body, "blobKey");
    if (baseContent && *baseContent != contentVersion) {
        // The same commit again, sent by a client that never heard its answer: while its
        // contents are still the item's, one version past the base it named, it is answered as
        // the first one was. A blob key is made for one upload and taken once.
        if (newBlob && !privacySwap && contentVersion == *baseContent + 1) {
            auto current = s.db.one("SELECT blob_key FROM items WHERE id = ?", {id});
            // This returns before anything is written, so the retry draws no new sequence number,
            // raises no version and names no blob for removal. For example, base 3 with the item
            // at version 4 and the same blob key gets the current item.
            if (current && !current->isNull(0) && current->text(0) == *newBlob) return itemJson(item);
        }
        throw ApiError(409, "version_conflict", "The file changed on another device.");
    }
    const bool privateOn = s.privateFilesOn(accountId);

    // Replaces the seal with an ordinary file key. The sender offers several names in order of
    // preference, since it may not know which are taken in the folder, and the first free one
    // wins.
    if (auto unseal = body.find("unseal"); unseal != body.end()) {
        if (!unseal->is_object()) throw badRequest("\"unseal\" must be an object.");
        if (!wasSealed) throw ApiError(409, "not_sealed", "The item is not sealed.");
        std::string newKey = requireString(*unseal, "fileKey");
        auto candidates = unseal->find("candidates");
        if (candidates == unseal->end() || !candidates->is_array() || candidates->empty() ||
            candidates->size() > 100) {
            throw badRequest("\"candidates\" must be a list of names.");
        }
        std::optional<std::pair<std::string, std::optional<std::string>>> chosen;
        for (const auto& c : *candidates) {
            if (!c.is_object()) throw badRequest("A candidate must be an object.");
            std::string cname = requireString(c, "name");
            std::string chash = requireString(c, "nameHash");
            std::optional<std::string> hash = chash.empty() ? std::nullopt : std::optional(chash);
            checkName(cname, hash);
            // The loop goes on after a name is chosen, so a malformed later candidate still fails
            // the request whatever came before it.
            if (!chosen && !nameTaken(s, accountId, parentId, nameKey(cname, hash), id))
                chosen.emplace(cname, hash);
        }
        if (!chosen) throw ApiError(409, "name_conflict", "An item with that name already exists.");
        name = chosen->first;
        nameHash = chosen->second;
        fileKey = newKey;
        // An empty optional is stored as NULL, so both seal columns are cleared in the same update
        // that stores the new key.
        sealed.reset();
        sealPublic.reset();
        metadataChanged = true;
    }

    if (newBlob) {
        if (isFolder) throw badRequest("A folder has no contents.");
        if (privateOn && !privacySwap && !body.contains("fileKey")) {
            throw ApiError(409, "private_files_update",
                           "Your files are encrypted now. Tandry will try again.");
        }
        std::int64_t oldStored = 0;
        // The old stored size has to be read before the update below overwrites it. Quota is
        // checked on the difference only: replacing 10 MB with 12 MB asks for 2 MB more.
        if (auto r = s.db.one("SELECT stored_size FROM items WHERE id = ?", {id})) oldStored = r->integer(0);
        std::int64_t stored = claimBlob(s, accountId, *newBlob, id);
        checkQuota(s, accountId, stored - oldStored);
        // The previous blob key is saved before the row takes the new one; afterwards nothing in
        // the row would lead to the old file.
        if (auto r = s.db.one("SELECT blob_key FROM items WHERE id = ?", {id}); r && !r->isNull(0)) {
            replacedBlob = r->text(0);
        }
        // Key and nonce belong to the contents, so they are replaced along with them. When the
        // body leaves them out they become empty, which is how a swap to plain contents drops the
        // old key.
        fileKey = optionalString(body, "fileKey");
        fileNonce = optionalString(body, "fileNonce");
        auto plainSize = optionalInt(body, "plainSize");
        if (plainSize && *plainSize < 0) throw badRequest("\"plainSize\" must not be negative.");
        // The item's size is the plain size when one is sent, otherwise the stored size. The
        // stored size is kept in its own column, which the quota check uses.
        size = plainSize.value_or(stored);
        s.db.run("UPDATE items SET blob_key = ?, stored_size = ? WHERE id = ?", {*newBlob, stored, id});
        // A shared file swapped to plain contents: its link's wraps held a file key that is gone,
        // so the link serves the plain file. Swapped to sealed contents, the link keeps its old
        // wraps until the owner sends new ones for the new key.
        if (privacySwap && !fileKey) {
            s.db.run(
                "UPDATE shares SET locked = 0, key_wrap = NULL, wrap = NULL, wrap_for = NULL, "
                "metadata_version = NULL WHERE item_id = ?",
                {id});
        }
        contentChanged = true;
        if (privacySwap) metadataChanged = true;
    }

    // With an unseal, the name has already been picked from the candidates, so a separate "name"
    // is ignored.
    if (body.contains("name") && !body.contains("unseal")) {
        std::string newName = requireString(body, "name");
        auto newHash = optionalString(body, "nameHash");
        checkName(newName, newHash);
        if (privateOn && !privacySwap && !newHash) {
            throw ApiError(409, "private_files_update",
                           "Your files are encrypted now. Tandry will try again.");
        }
        // A changed hash counts as a metadata change even when the name itself stays the same.
        // Sending the current pair again changes nothing and raises no version.
        if (newName != name || newHash != nameHash) {
            name = newName;
            nameHash = newHash;
            metadataChanged = true;
        }
    }
    // The target must pass the folder check before the walk up from it. Files skip the walk
    // because nothing can be inside them, and naming the current parent is no move.
    if (auto newParent = optionalString(body, "parentId"); newParent && *newParent != parentId) {
        requireFolder(s, accountId, *newParent);
        if (isFolder && isInside(s, accountId, *newParent, id)) {
            throw ApiError(400, "invalid_move", "A folder cannot move into itself.");
        }
        parentId = *newParent;
        metadataChanged = true;
    }
    // A new date alone raises neither version, but the item still gets a new sequence number, so
    // the change feed delivers it.
    if (auto date = optionalInt(body, "modifiedAt")) modifiedAt = *date;

    std::string key = nameKey(name, nameHash);
    // Checked once, after unseal, rename and move have settled, so a request that renames and
    // moves is judged by its final folder and name. The item's own id is passed so that it does
    // not conflict with itself.
    if (metadataChanged && nameTaken(s, accountId, parentId, key, id)) {
        throw ApiError(409, "name_conflict", "An item with that name already exists.");
    }
    // Each version rises by at most one per request, however many fields changed. A privacy swap
    // raises both.
    if (contentChanged) ++contentVersion;
    if (metadataChanged) ++metadataVersion;
    std::int64_t seq = s.nextSeq(accountId);
    s.db.run(
        "UPDATE items SET parent_id = ?, name = ?, name_key = ?, size = ?, content_version = ?, "
        "metadata_version = ?, "
        "modified_at = ?, name_hash = ?, file_key = ?, file_nonce = ?, sealed = ?, seal_public = ?, seq = ? "
        "WHERE id = ?",
        {parentId, name, key, size, contentVersion, metadataVersion, modifiedAt, nameHash, fileKey, fileNonce,
         sealed, sealPublic, seq, id});
    // The row is read again so that the answer carries what was stored, including the new
    // versions.
    return itemJson(*findItem(s, accountId, id));
}

}  // namespace

// The handlers capture the state by reference, so it must outlive the router. Routes that take a
// blob key settle the upload before opening their transaction, and every writing route commits
// before it answers, so a success is not reported for a change that then fails to commit.
void registerItemRoutes(Router& router, ServiceState& s) {
    router.add("GET", "changes", Access::api, [&s](RequestContext& ctx) {
        std::int64_t since = queryInt(ctx, "since", 0, 0, INT64_MAX);
        std::int64_t limit = queryInt(ctx, "limit", 500, 1, 1000);
        // The rows and the account's sequence number must come from one view of the data. If a
        // write fell between the two reads, the returned number could pass a row that is not in
        // the answer, and the client would miss it.
        Transaction tx(s.db, Transaction::readOnly);
        // Deleted items are not filtered out, which is how clients learn of deletions. One row
        // more than the limit is requested: with a limit of 500, a 501st row proves there is more
        // and is then cut off.
        auto rows =
            s.db.query(fmt::format("SELECT {}, seq, client_id FROM items WHERE account_id = ? AND seq > ? "
                                   "ORDER BY seq LIMIT ?",
                                   kItemColumns),
                       {ctx.accountId, since, limit + 1});
        bool hasMore = std::int64_t(rows.size()) > limit;
        if (hasMore) rows.resize(static_cast<std::size_t>(limit));
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : rows) {
            auto item = itemJson(r);
            // Lets the computer that made the item know it as its own, even when the creation's
            // answer never reached it.
            if (!r.isNull(17)) item["clientId"] = r.text(17);
            items.push_back(std::move(item));
        }
        std::int64_t seq = 0;
        // A cut page resumes from its last row. A final page moves on to the account's own number,
        // but never behind what the client sent: since 40 with the account at 57 gives 57.
        if (hasMore) {
            seq = rows.back().integer(16);
        } else {
            auto acct = s.db.one("SELECT seq FROM accounts WHERE id = ?", {ctx.accountId});
            seq = std::max(since, acct ? acct->integer(0) : 0);
        }
        tx.commit();
        sendJson(ctx.res, 200, {{"items", items}, {"seq", seq}, {"hasMore", hasMore}});
    });

    router.add("POST", "items", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        settleUpload(s, ctx.accountId, body);
        Transaction tx(s.db);
        auto result = createItem(s, ctx.accountId, body);
        tx.commit();
        // When createItem reports that nothing new was made, the answer is 200 instead of 201,
        // with the item in both cases.
        sendJson(ctx.res, result.created ? 201 : 200, {{"item", result.item}});
    });

    router.add("POST", "items/batch", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody(8 << 20);
        auto items = body.find("items");
        if (items == body.end() || !items->is_array()) throw badRequest("\"items\" must be a list.");
        if (items->size() > 100) throw badRequest("At most 100 items go in one batch.");
        nlohmann::json results = nlohmann::json::array();
        // Each entry has its own transaction, so an ApiError in one undoes that entry alone while
        // the others stay committed. The error takes the entry's place in the results, which
        // therefore line up with the request: entry 3 is answered by result 3.
        for (const auto& entry : *items) {
            try {
                if (!entry.is_object()) throw badRequest("Each item must be an object.");
                settleUpload(s, ctx.accountId, entry);
                Transaction tx(s.db);
                auto result = createItem(s, ctx.accountId, entry);
                tx.commit();
                results.push_back({{"item", result.item}});
            } catch (const ApiError& e) {
                results.push_back({{"status", e.status()}, {"error", e.code()}, {"message", e.what()}});
            }
        }
        sendJson(ctx.res, 200, {{"results", results}});
    });

    router.add("GET", "items/sealed", Access::api, [&s](RequestContext& ctx) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : s.db.query(
                 itemSelect("account_id = ? AND deleted = 0 AND sealed = 1 ORDER BY seq"), {ctx.accountId})) {
            items.push_back(itemJson(r));
        }
        sendJson(ctx.res, 200, {{"items", items}});
    });

    router.add("POST", "items/content-urls", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto ids = body.find("ids");
        if (ids == body.end() || !ids->is_array()) throw badRequest("\"ids\" must be a list.");
        if (ids->size() > 200) throw badRequest("At most 200 ids go in one request.");
        nlohmann::json urls = nlohmann::json::array();
        std::set<std::string> seen;
        for (const auto& id : *ids) {
            if (!id.is_string()) throw badRequest("Each id must be a string.");
            std::string text = id.get<std::string>();
            // Malformed and repeated ids are skipped, as are ids of folders, deleted items and
            // files without a blob further down. The answer can be shorter than the request, so it
            // has to be matched by item id and not by position.
            if (!BlobStore::validKey(text) || !seen.insert(text).second) continue;
            auto row =
                s.db.one(fmt::format("SELECT {}, blob_key FROM items WHERE account_id = ? AND id = ? AND "
                                     "deleted = 0 AND kind = 'file'",
                                     kItemColumns),
                         {ctx.accountId, text});
            if (!row || row->isNull(16)) continue;
            urls.push_back({{"item", itemJson(*row)},
                            {"url", s.contents->contentUrl(row->text(16), s.options.linkLifetimeSeconds)}});
        }
        sendJson(ctx.res, 200, {{"urls", urls}});
    });

    router.add("GET", "items/:id", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        // The top folder is built from the account's creation time, not read as an item.
        if (id == "root") {
            auto account = s.db.one("SELECT created_at FROM accounts WHERE id = ?", {ctx.accountId});
            if (!account) throw notFound("The account no longer exists.");
            sendJson(ctx.res, 200, {{"item", rootJson(account->integer(0))}});
            return;
        }
        sendJson(ctx.res, 200, {{"item", itemJson(liveItem(s, ctx.accountId, id))}});
    });

    router.add("PATCH", "items/:id", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::optional<std::string> replaced;
        settleUpload(s, ctx.accountId, body);
        Transaction tx(s.db);
        auto item = patchItem(s, ctx.accountId, ctx.param("id"), body, replaced);
        tx.commit();
        // The old file goes only after the commit. Were it removed earlier and the transaction
        // rolled back, the row would still point to contents that no longer exist.
        if (replaced) s.contents->removeBlob(*replaced);
        sendJson(ctx.res, 200, {{"item", item}});
    });

    router.add("DELETE", "items/:id", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        if (id == "root") throw badRequest("The top folder cannot be deleted.");
        bool recursive = ctx.query("recursive").value_or("0") == "1";
        auto base = ctx.query("baseContentVersion");
        Transaction tx(s.db);
        DbRow item = liveItem(s, ctx.accountId, id);
        // Without a base version the delete applies to whatever contents are stored. With one, a
        // file that has since received new contents is kept and the client gets a conflict.
        if (base) {
            std::size_t used = 0;
            long long v = -1;
            try {
                v = std::stoll(*base, &used);
            } catch (...) {
                used = 0;
            }
            if (used == 0 || used != base->size())
                throw badRequest("\"baseContentVersion\" must be a whole number.");
            if (v != item.integer(5))
                throw ApiError(409, "version_conflict", "The file changed on another device.");
        }
        std::vector<std::string> below;
        if (item.text(3) == "folder") {
            // The list must be gathered before anything is marked, because the search follows only
            // items that are not deleted. A folder with contents needs recursive=1.
            below = descendants(s, ctx.accountId, id);
            if (!below.empty() && !recursive)
                throw ApiError(409, "directory_not_empty", "The folder is not empty.");
        }
        // One token marks everything trashed by this request, and restore uses it to bring back
        // exactly that set. Items that were already in the trash are not in the list and keep
        // their own token.
        std::string op = randomToken(12);
        std::int64_t now = s.nowMs();
        // Only the item named in the request is marked as a trash root, so the trash shows a
        // deleted folder as one entry and not each file in it.
        s.db.run(
            "UPDATE items SET deleted = 1, trashed_at = ?, trash_root = 1, trash_op = ?, seq = ? WHERE id = "
            "?",
            {now, op, s.nextSeq(ctx.accountId), id});
        // Every child draws its own sequence number, after the root's, so the change feed reports
        // each one and parents come before their contents.
        for (const auto& child : below) {
            s.db.run(
                "UPDATE items SET deleted = 1, trashed_at = ?, trash_root = 0, trash_op = ?, seq = ? WHERE "
                "id = ?",
                {now, op, s.nextSeq(ctx.accountId), child});
        }
        // The item itself joins the list only now, so that the clean-up covers it too without the
        // loop above marking it as a child.
        below.push_back(id);
        for (const auto& gone : below) {
            // Links to things in the trash stop working.
            s.db.run("DELETE FROM shares WHERE item_id = ?", {gone});
            s.db.run("UPDATE file_requests SET closed = 1 WHERE folder_id = ? AND account_id = ?",
                     {gone, ctx.accountId});
        }
        tx.commit();
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("GET", "items/:id/children", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        std::int64_t limit = queryInt(ctx, "limit", 200, 1, 1000);
        std::string afterKey, afterId;
        if (auto cursor = ctx.query("cursor")) {
            // The cursor holds the sort key and id of the last row of the previous page, as a JSON
            // array of two strings. Any other shape is refused.
            auto raw = base64Decode(*cursor);
            auto parsed = raw ? parseJson(*raw) : nlohmann::json();
            if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() ||
                !parsed[1].is_string()) {
                throw ApiError(400, "invalid_cursor", "The cursor is not valid.");
            }
            afterKey = parsed[0];
            afterId = parsed[1];
        }
        Transaction tx(s.db, Transaction::readOnly);
        requireFolder(s, ctx.accountId, id);
        // Pages continue after a position in the order, not after a row count, so items added or
        // removed earlier in the list do not shift the next page. The id breaks ties: after ("b",
        // "7") come ("b", "8") and then ("c", "1").
        auto rows = s.db.query(
            fmt::format(
                "SELECT {}, name_key FROM items WHERE account_id = ? AND parent_id = ? AND deleted = 0 AND "
                "(name_key > ? OR (name_key = ? AND id > ?)) ORDER BY name_key, id LIMIT ?",
                kItemColumns),
            {ctx.accountId, id, afterKey, afterKey, afterId, limit + 1});
        tx.commit();
        bool more = std::int64_t(rows.size()) > limit;
        if (more) rows.resize(static_cast<std::size_t>(limit));
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : rows) items.push_back(itemJson(r));
        nlohmann::json page = {{"items", items}};
        if (more) {
            // Column 16 is the name key selected after the item columns. The extra row has been
            // cut by now, so the cursor names the last row actually sent.
            page["nextCursor"] =
                base64Url(nlohmann::json::array({rows.back().text(16), rows.back().text(0)}).dump());
        }
        sendJson(ctx.res, 200, page);
    });

    router.add("GET", "items/:id/download", Access::api, [&s](RequestContext& ctx) {
        auto row = liveItem(s, ctx.accountId, ctx.param("id"));
        if (row.text(3) != "file") throw ApiError(400, "not_a_file", "A folder has no contents.");
        // The blob key is not among the item columns and needs its own query. A file without one
        // is answered as not found.
        auto blob = s.db.one("SELECT blob_key FROM items WHERE id = ?", {row.text(0)});
        if (!blob || blob->isNull(0)) throw notFound();
        sendJson(ctx.res, 200,
                 {{"item", itemJson(row)},
                  {"url", s.contents->contentUrl(blob->text(0), s.options.linkLifetimeSeconds)}});
    });

    router.add("POST", "items/:id/thumb", Access::api, [&s](RequestContext& ctx) {
        auto row = liveItem(s, ctx.accountId, ctx.param("id"));
        // The upload link lasts 900 seconds, or 15 minutes, and is bound to the item id, so a new
        // preview goes to the same place as the last.
        sendJson(ctx.res, 200, {{"url", s.contents->thumbPutUrl(row.text(0), 900)}});
    });

    router.add("GET", "trash", Access::api, [&s](RequestContext& ctx) {
        // Trash times are in milliseconds, so the days are converted to match: one day is
        // 86400000.
        std::int64_t keep = s.options.trashDays * 24 * 3600 * 1000;
        nlohmann::json items = nlohmann::json::array();
        // The size adds up all files that share the entry's trash token, so a deleted folder shows
        // the total of what went with it.
        for (const auto& r : s.db.query("SELECT i.id, i.name, i.kind, i.trashed_at, "
                                        "(SELECT COALESCE(SUM(size), 0) FROM items j WHERE j.trash_op = "
                                        "i.trash_op AND j.kind = 'file') "
                                        "FROM items i WHERE i.account_id = ? AND i.deleted = 1 AND "
                                        "i.trash_root = 1 AND i.purged = 0 "
                                        "ORDER BY i.trashed_at DESC",
                                        {ctx.accountId})) {
            items.push_back({{"id", r.text(0)},
                             {"name", r.text(1)},
                             {"kind", r.text(2)},
                             {"size", r.integer(4)},
                             {"deletedAt", r.integer(3)},
                             {"expiresAt", r.integer(3) + keep}});
        }
        sendJson(ctx.res, 200, {{"items", items}});
    });

    router.add("POST", "trash/:id/restore", Access::api, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        checkId(id);
        Transaction tx(s.db);
        // Only the root of a delete can be restored, so a file trashed along with its folder comes
        // back with that folder and not by its own id.
        auto row = s.db.one(
            "SELECT trash_op, parent_id, name, name_hash, kind FROM items WHERE account_id = ? AND "
            "id = ? AND deleted = 1 AND trash_root = 1 AND purged = 0",
            {ctx.accountId, id});
        if (!row) throw notFound();
        std::string op = row->text(0);
        std::string parentId = row->text(1);
        if (parentId != "root" &&
            !s.db.one(
                "SELECT 1 FROM items WHERE account_id = ? AND id = ? AND deleted = 0 AND kind = 'folder'",
                {ctx.accountId, parentId})) {
            parentId = "root";  // its folder is gone: back at the top
        }
        std::string name = row->text(2);
        auto nameHash = row->optText(3);
        // Only a name without a hash can be given a suffix. A hash belongs to the exact name, so a
        // taken name that has one ends in a conflict.
        if (nameTaken(s, ctx.accountId, parentId, nameKey(name, nameHash), id)) {
            if (nameHash) throw ApiError(409, "name_conflict", "An item with that name already exists.");
            name = freeRestoredName(s, ctx.accountId, parentId, name, id, row->text(4) == "folder");
        }
        // The whole set returns at once, so its summed stored size has to fit the quota before any
        // row changes.
        auto restored = s.db.one("SELECT COALESCE(SUM(stored_size), 0) FROM items WHERE trash_op = ?", {op});
        checkQuota(s, ctx.accountId, restored ? restored->integer(0) : 0);
        // Only the root can change its folder or name. Items below it refer to their parents by
        // id, so they need no such update.
        s.db.run(
            "UPDATE items SET parent_id = ?, name = ?, name_key = ?, metadata_version = metadata_version + 1 "
            "WHERE id = ?",
            {parentId, name, nameKey(name, nameHash), id});
        // Going by the old sequence numbers keeps the order of the delete, root first and folders
        // before their contents, so the feed announces a folder before what lies in it. Shares
        // removed and file requests closed by the delete are not brought back.
        for (const auto& r : s.db.query("SELECT id FROM items WHERE trash_op = ? ORDER BY seq", {op})) {
            s.db.run(
                "UPDATE items SET deleted = 0, trashed_at = NULL, trash_root = 0, trash_op = NULL, seq = ? "
                "WHERE id = ?",
                {s.nextSeq(ctx.accountId), r.text(0)});
        }
        auto item = itemJson(*findItem(s, ctx.accountId, id));
        tx.commit();
        sendJson(ctx.res, 200, {{"item", item}});
    });
}

}  // namespace zarvo::devservice
