/*
 * Turns a create request into a row of the items table, and supplies the lookups, name rules and
 * quota sums this rests on. createItem drives the path: it validates the body, looks for an
 * earlier answer to the same client id, checks folder and name, claims the upload, checks the
 * quota and inserts. State lives in the database behind ServiceState, and refusals leave as
 * ApiError. claimBlob has to run before checkQuota, because an upload still on record counts as
 * reserved space.
 */
#include "DevService/Items.hpp"

#include "DevService/Crypto.hpp"
#include "Platform/Text/Text.hpp"

#include <fmt/format.h>

namespace zarvo::devservice {

void checkId(const std::string& id, const char* what) {
    if (!BlobStore::validKey(id))
        throw ApiError(400, "invalid_id", fmt::format("The {} is not valid.", what));
}

void checkName(const std::string& name, const std::optional<std::string>& nameHash) {
    // The limit of 255 counts bytes, not characters, so a name in a multi-byte script reaches it
    // sooner. The null byte is looked for explicitly because a std::string can carry one in its
    // middle.
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !text::isValidUtf8(name)) {
        throw ApiError(400, "invalid_name", "The name is not valid.");
    }
    if (nameHash) {
        // Only lowercase hex passes. The hash becomes part of the conflict key as it is, so two
        // spellings of one hash would otherwise count as different names.
        bool ok = nameHash->size() == 64;
        for (char c : *nameHash) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) throw ApiError(400, "invalid_name", "The name hash is not valid.");
    }
}

std::string nameKey(const std::string& name, const std::optional<std::string>& nameHash) {
    // The prefixes keep the two kinds of key apart: a plain name that happens to be 64 hex digits
    // gets "n:" and cannot clash with the same digits as a hash. For plain names "Readme" and
    // "README" both give "n:readme".
    if (nameHash) return "h:" + *nameHash;
    return "n:" + text::caseFold(text::nfc(name));
}

std::string itemSelect(const std::string& where) {
    return fmt::format("SELECT {} FROM items WHERE {}", kItemColumns, where);
}

// Finds trashed items too, since only purged ones are left out. Callers that need an item outside
// the trash go through liveItem.
std::optional<DbRow> findItem(ServiceState& s, const std::string& accountId, const std::string& id) {
    return s.db.one(itemSelect("account_id = ? AND id = ? AND purged = 0"), {accountId, id});
}

DbRow liveItem(ServiceState& s, const std::string& accountId, const std::string& id) {
    checkId(id);
    auto row = findItem(s, accountId, id);
    // Column 9 is the deleted flag, so the order of kItemColumns matters here. A missing and a
    // trashed item get the same answer.
    if (!row || row->integer(9) != 0) throw notFound();
    return std::move(*row);
}

void requireFolder(ServiceState& s, const std::string& accountId, const std::string& id) {
    // The root folder is accepted by its fixed name before any query, so it needs no row of its
    // own.
    if (id == "root") return;
    checkId(id, "folder id");
    auto row =
        s.db.one("SELECT kind FROM items WHERE account_id = ? AND id = ? AND deleted = 0", {accountId, id});
    if (!row) throw ApiError(404, "not_found", "The folder no longer exists.");
    if (row->text(0) != "folder") throw ApiError(400, "not_a_folder", "The parent is not a folder.");
}

// Trashed items do not block a name, because only rows with deleted = 0 are compared. exceptId
// leaves one item out, so that an item can be checked against its siblings without meeting itself.
std::optional<DbRow> nameTaken(ServiceState& s, const std::string& accountId, const std::string& parentId,
                               const std::string& key, const std::string& exceptId) {
    return s.db.one(
        itemSelect("account_id = ? AND parent_id = ? AND deleted = 0 AND name_key = ? AND id != ?"),
        {accountId, parentId, key, exceptId});
}

std::int64_t claimBlob(ServiceState& s, const std::string& accountId, const std::string& blobKey,
                       const std::optional<std::string>& replaces) {
    checkId(blobKey, "blob key");
    auto row = s.db.one(
        "SELECT size, state, expires_at, replaces FROM uploads WHERE blob_key = ? AND account_id = ?",
        {blobKey, accountId});
    // An upload whose expiry equals the current time still counts, which agrees with the >= in
    // kReservedBytes. Unknown, foreign and expired keys all get the same 409.
    if (!row || row->integer(2) < s.nowMs()) {
        throw ApiError(409, "upload_expired", "The upload expired and will restart.");
    }
    if (row->text(1) != "complete") throw ApiError(400, "upload_incomplete", "The upload has not finished.");
    // The two ids are compared only when both the reservation and the caller name an item.
    if (!row->isNull(3) && replaces && row->text(3) != *replaces) {
        throw ApiError(400, "invalid_request", "The upload was reserved for another item.");
    }
    // Dropping the record ends the reservation and makes the claim a one-time step: a second claim
    // of the same key finds no row and gets upload_expired.
    s.db.run("DELETE FROM uploads WHERE blob_key = ?", {blobKey});
    return row->integer(0);
}

namespace {

// An upload holds its bytes from its reservation until it is committed (its record goes) or expires;
// one that replaces a file holds only what it adds to that file.
constexpr const char* kReservedBytes =
    "SELECT COALESCE(SUM(CASE WHEN u.size > COALESCE(i.stored_size, 0) THEN u.size - COALESCE(i.stored_size, "
    "0) ELSE 0 END), 0) FROM uploads u LEFT JOIN items i ON i.id = u.replaces AND i.account_id = "
    "u.account_id AND i.deleted = 0 WHERE u.account_id = ? AND u.expires_at >= ?";

}  // namespace

std::int64_t reservedBytes(ServiceState& s, const std::string& accountId) {
    auto row = s.db.one(kReservedBytes, {accountId, s.nowMs()});
    return row ? row->integer(0) : 0;
}

void checkQuota(ServiceState& s, const std::string& accountId, std::int64_t delta) {
    // Changes that free space or keep it equal pass without a query, so an account over its quota
    // can still shrink.
    if (delta <= 0) return;
    // Used, allowed and reserved bytes in one statement: a reservation or commit asks this inside
    // the writers' turn, where every round trip to the records holds the others back.
    auto row = s.db.one(
        fmt::format("SELECT COALESCE((SELECT used_bytes FROM account_usage WHERE account_id = ?), 0), "
                    "COALESCE((SELECT quota_bytes FROM accounts WHERE id = ?), 0), ({})",
                    kReservedBytes),
        {accountId, accountId, accountId, s.nowMs()});
    // A missing usage or quota row reads as 0, so an account without a quota row is refused every
    // positive delta.
    std::int64_t used = row ? row->integer(0) : 0, quota = row ? row->integer(1) : 0,
                 reserved = row ? row->integer(2) : 0;
    // Filling the quota exactly is allowed. With quota 100, used 70 and reserved 20, a delta of 10
    // passes and 11 is refused.
    if (delta > quota - (used + reserved)) {
        throw ApiError(403, "quota_exceeded", "Your Tandry storage is full.");
    }
}

// These ids come back in requests and pass through checkId, so the token must keep to the
// characters and length accepted there.
std::string newItemId() {
    return randomToken(15);
}

Created createItem(ServiceState& s, const std::string& accountId, const nlohmann::json& body) {
    std::string parentId = requireString(body, "parentId");
    std::string kind = requireString(body, "kind");
    if (kind != "file" && kind != "folder") throw badRequest("\"kind\" must be \"file\" or \"folder\".");
    std::string name = requireString(body, "name");
    auto nameHash = optionalString(body, "nameHash");
    auto clientId = optionalString(body, "clientId");
    auto onConflict = optionalString(body, "onConflict");
    if (onConflict && *onConflict != "returnExisting")
        throw badRequest("\"onConflict\" must be \"returnExisting\".");
    if (clientId && (clientId->empty() || clientId->size() > 200))
        throw badRequest("\"clientId\" is not valid.");
    checkName(name, nameHash);
    std::optional<std::string> blobKey, fileKey, fileNonce;
    std::optional<std::int64_t> plainSize;
    bool link = false;
    if (kind == "file") {
        blobKey = requireString(body, "blobKey");
        checkId(*blobKey, "blob key");
        fileKey = optionalString(body, "fileKey");
        fileNonce = optionalString(body, "fileNonce");
        plainSize = optionalInt(body, "plainSize");
        link = optionalBool(body, "link");
        if (plainSize && *plainSize < 0) throw badRequest("\"plainSize\" must not be negative.");
    }
    auto createdAt = optionalInt(body, "createdAt");
    auto modifiedAt = optionalInt(body, "modifiedAt");

    // A repeated request with the same client id answers what the first one made.
    if (clientId) {
        // Looked up before the folder and name checks, so a repeat still gets its answer when the
        // parent is gone, and does not clash with the name its first try took. Trashed items match
        // as well.
        if (auto row = s.db.one(itemSelect("account_id = ? AND client_id = ? AND purged = 0"),
                                {accountId, *clientId})) {
            return {itemJson(*row), false};
        }
    }
    requireFolder(s, accountId, parentId);
    // With private files on, every item needs a name hash and a file also needs its sealed key. A
    // folder has no contents to seal, so the hash is enough.
    if (s.privateFilesOn(accountId) && (!nameHash || (kind == "file" && !fileKey))) {
        throw ApiError(409, "private_files_update", "Your files are encrypted now. Tandry will try again.");
    }
    std::string key = nameKey(name, nameHash);
    if (auto existing = nameTaken(s, accountId, parentId, key)) {
        // The existing item is returned only if it is of the same kind; a folder never answers for
        // a file. This path leaves before claimBlob, so the upload record stays.
        if (onConflict && existing->text(3) == kind) return {itemJson(*existing), false};
        throw ApiError(409, "name_conflict", "An item with that name already exists.");
    }
    std::int64_t stored = 0;
    if (blobKey) {
        // Claimed first so that the bytes are not counted twice. With quota 100, used 60 and an
        // upload of 30, the check sees 30 against 40 free; with the reservation still on record it
        // would see only 10. If the quota check throws, the caller's transaction has to undo the
        // claim.
        stored = claimBlob(s, accountId, *blobKey);
        checkQuota(s, accountId, stored);
    }
    std::int64_t now = s.nowMs();
    std::string id = newItemId();
    std::int64_t seq = s.nextSeq(accountId);
    auto made = s.db.one(
        fmt::format(
            "INSERT INTO items (id, account_id, parent_id, name, name_key, kind, size, stored_size, "
            "content_version, metadata_version, created_at, modified_at, blob_key, name_hash, file_key, "
            "file_nonce, link, client_id, seq) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING {}",
            kItemColumns),
        {id, accountId, parentId, name, key, kind, plainSize.value_or(stored), stored,
         createdAt.value_or(now), modifiedAt.value_or(createdAt.value_or(now)), blobKey, nameHash, fileKey,
         fileNonce, link ? DbParam(std::int64_t(1)) : DbParam(nullptr), clientId, seq});
    if (!made) throw DatabaseError("the new item was not recorded");
    return {itemJson(*made), true};
}

}  // namespace zarvo::devservice
