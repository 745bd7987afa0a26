// Reservations of storage for uploads (one at a time or in batches), the signed
// URLs of pieces, and the completion that joins the pieces into one blob.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"
#include "DevService/S3Contents.hpp"

#include <fmt/format.h>

#include <set>

namespace zarvo::devservice {

namespace {

// Checks the limits, then records an 'open' row and builds the JSON answer for the client. Both
// callers hold a Transaction around it, so the quota check and the insert belong together, and a
// throw means the caller never reaches its commit.
nlohmann::json reserve(ServiceState& s, const std::string& accountId, std::int64_t size,
                       const std::optional<std::string>& replaces, bool parts) {
    if (size < 0) throw badRequest("\"size\" must not be negative.");
    if (size > s.options.maxFileSize) throw ApiError(413, "file_too_large", "This file is too large.");
    // A replaced file gives its stored size back to the sum: putting 100 bytes in place of 80 asks
    // the quota for 20 more, and a smaller replacement asks for a negative amount.
    std::int64_t freed = 0;
    if (replaces) {
        auto item = liveItem(s, accountId, *replaces);
        if (item.text(3) != "file") throw ApiError(400, "not_a_file", "A folder has no contents.");
        if (auto r = s.db.one("SELECT stored_size FROM items WHERE id = ?", {*replaces}))
            freed = r->integer(0);
    }
    checkQuota(s, accountId, size - freed);

    std::string key = randomToken(24);
    std::int64_t now = s.nowMs();
    std::int64_t ttl = s.options.uploadTtlSeconds;
    nlohmann::json reservation = {{"blobKey", key}};
    std::optional<std::int64_t> partSize, partCount;
    // Small contents get one signed URL unless the client asked for pieces. That URL lives as long
    // as the row, and part_size and part_count stay NULL, which later marks the upload as a single
    // one.
    if (!parts && size <= s.options.partSize) {
        reservation["url"] = s.contents->blobPutUrl(key, size, ttl);
    } else {
        // At most 10000 pieces; larger contents get larger pieces.
        std::int64_t pieceSize = std::max(s.options.partSize, (size + 9999) / 10000);
        partSize = pieceSize;
        // Rounds up, so a short last piece still counts: 20 bytes in pieces of 8 make (20 + 7) / 8
        // = 3. Empty contents sent in pieces still get one piece, of length 0.
        partCount = std::max<std::int64_t>(1, (size + pieceSize - 1) / pieceSize);
        reservation["partSize"] = *partSize;
        reservation["partCount"] = *partCount;
    }
    // The lifetime is in seconds but the clock is in milliseconds, hence the factor of 1000.
    // sweep() deletes the row once expires_at has passed.
    s.db.run(
        "INSERT INTO uploads (blob_key, account_id, size, part_size, part_count, replaces, state, "
        "created_at, "
        "expires_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?, ?)",
        {key, accountId, size, partSize, partCount, replaces, now, now + ttl * 1000});
    return reservation;
}

// Reservations in pieces are recorded first, then the store makes ready for them, outside the transaction.
void beginPieces(ServiceState& s, const nlohmann::json& reservation) {
    // "partCount" is in the JSON only for reservations in pieces, so single uploads pass through
    // here untouched.
    if (reservation.contains("partCount")) s.contents->beginPieces(reservation["blobKey"].get<std::string>());
}

// Strips one pair of surrounding quotes, as ETag headers carry them, so that a client may send the
// fingerprint with or without them. A lone quote character or an unquoted text comes back
// unchanged.
std::string unquote(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

}  // namespace

// The handlers keep a reference to the service state, so it must outlive the router.
void registerUploadRoutes(Router& router, ServiceState& s) {
    router.add("POST", "uploads", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::int64_t size = requireInt(body, "size");
        auto replaces = optionalString(body, "replaces");
        bool parts = optionalBool(body, "parts");
        Transaction tx(s.db);
        auto reservation = reserve(s, ctx.accountId, size, replaces, parts);
        // The row has to be committed before the store prepares for pieces; if that preparation
        // throws, the reservation remains and ends by expiring.
        tx.commit();
        beginPieces(s, reservation);
        sendJson(ctx.res, 200, reservation);
    });

    router.add("POST", "uploads/batch", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        auto sizes = body.find("sizes");
        if (sizes == body.end() || !sizes->is_array()) throw badRequest("\"sizes\" must be a list.");
        if (sizes->size() > 100) throw badRequest("At most 100 sizes go in one batch.");
        std::vector<std::int64_t> values;
        std::int64_t total = 0;
        for (const auto& v : *sizes) {
            auto size = wholeNumber(v);
            if (!size || *size < 0) throw badRequest("Each size must be a whole number of bytes.");
            if (*size > s.options.maxFileSize)
                throw ApiError(413, "file_too_large", "This file is too large.");
            // At most 100 sizes each below the largest file: the sum cannot overflow.
            total += *size;
            // The sizes are all checked before the transaction opens, so a bad entry late in the
            // list costs no database work.
            values.push_back(*size);
        }
        Transaction tx(s.db);
        // The batch is refused whole when it does not fit; the client then reserves one by one.
        checkQuota(s, ctx.accountId, total);
        nlohmann::json uploads = nlohmann::json::array();
        // The answers keep the order of the sizes, which is how a client matches them. Batch
        // entries replace nothing and use pieces only above the configured part size; one refusal
        // abandons the whole batch before the commit.
        for (auto size : values) uploads.push_back(reserve(s, ctx.accountId, size, {}, false));
        tx.commit();
        for (const auto& reservation : uploads) beginPieces(s, reservation);
        sendJson(ctx.res, 200, {{"uploads", uploads}});
    });

    router.add("POST", "uploads/parts", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody();
        std::string key = requireString(body, "blobKey");
        checkId(key, "blob key");
        auto numbers = body.find("partNumbers");
        if (numbers == body.end() || !numbers->is_array() || numbers->size() > 1000) {
            throw badRequest("\"partNumbers\" must be a list of up to 1000 numbers.");
        }
        // The account is part of the lookup, so another account's key gets the same answer as an
        // unknown one.
        auto row = s.db.one(
            "SELECT part_count, state, expires_at, part_size, size FROM uploads WHERE blob_key = ? AND "
            "account_id = ?",
            {key, ctx.accountId});
        // A single upload has a NULL part_count and is refused here too, since it has no pieces to
        // sign.
        if (!row || row->integer(2) < s.nowMs() || row->isNull(0)) {
            throw ApiError(409, "upload_expired", "The upload expired and will restart.");
        }
        std::int64_t count = row->integer(0);
        std::int64_t partSize = row->integer(3), size = row->integer(4);
        // URLs last an hour at most and otherwise about as long as the reservation. The added
        // second keeps the result above zero: 500 ms left gives 0 + 1 = 1 second, two hours left
        // gives 3600.
        std::int64_t lifetime = std::min<std::int64_t>(3600, (row->integer(2) - s.nowMs()) / 1000 + 1);
        nlohmann::json urls = nlohmann::json::object();
        for (const auto& n : *numbers) {
            auto whole = wholeNumber(n);
            if (!whole) throw badRequest("Each piece number must be a whole number.");
            std::int64_t number = *whole;
            if (number < 1 || number > count) {
                throw ApiError(400, "invalid_part", fmt::format("The upload has no piece {}.", number));
            }
            // All pieces are full except perhaps the last: with 20 bytes in pieces of 8, piece 3
            // gets min(8, 20 - 16) = 4. The range check above keeps the remainder from going
            // negative.
            std::int64_t length = std::min(partSize, size - (number - 1) * partSize);
            // JSON keys are texts, so the number is turned into one; a number asked for twice
            // simply overwrites its own entry.
            urls[std::to_string(number)] = s.contents->piecePutUrl(key, number, length, lifetime);
        }
        sendJson(ctx.res, 200, {{"urls", urls}});
    });

    router.add("POST", "uploads/complete", Access::api, [&s](RequestContext& ctx) {
        auto body = ctx.jsonBody(4 << 20);
        std::string key = requireString(body, "blobKey");
        checkId(key, "blob key");
        auto parts = body.find("parts");
        if (parts == body.end() || !parts->is_array()) throw badRequest("\"parts\" must be a list.");
        std::map<std::int64_t, std::string> sent;
        for (const auto& p : *parts) {
            if (!p.is_object()) throw badRequest("Each piece must be an object.");
            std::int64_t number = requireInt(p, "partNumber");
            std::string etag = requireString(p, "etag");
            // emplace refuses a number already present, so two fingerprints for one piece are an
            // error rather than a silent choice between them.
            if (!sent.emplace(number, unquote(etag)).second) throw badRequest("A piece is listed twice.");
        }
        // The turn is held until the return, spanning the read of the state, the joining and the
        // update; settleUpload takes one for the same key as well.
        if (auto* s3 = s.contents->s3()) {
            // The pieces went to S3 directly: it holds their fingerprints, and joins them.
            S3Contents::KeyTurn turn(*s3, key);
            auto row = s.db.one(
                "SELECT part_count, state, expires_at FROM uploads WHERE blob_key = ? AND account_id = ?",
                {key, ctx.accountId});
            if (!row || row->integer(2) < s.nowMs() || row->isNull(0)) {
                throw ApiError(409, "upload_expired", "The upload expired and will restart.");
            }
            // A repeated completion skips the joining and gets the same success answer, so a
            // client that lost the first answer can simply ask again.
            if (row->text(1) != "complete") {
                std::int64_t count = row->integer(0);
                if (std::int64_t(sent.size()) != count) {
                    throw ApiError(400, "invalid_parts", fmt::format("The upload has {} pieces.", count));
                }
                s3->completePieces(key, count, sent);
                // The state changes only after the joining returned. If that throws, the row stays
                // 'open' and the completion can be tried again until the upload expires.
                s.db.run("UPDATE uploads SET state = 'complete' WHERE blob_key = ?", {key});
                s.durable();
            }
            sendJson(ctx.res, 200, {{"blobKey", key}});
            return;
        }
        std::int64_t count = 0;
        {
            // This first transaction only reads: it settles whether the listed pieces match the
            // stored ones, and the early returns and throws leave nothing to undo.
            Transaction tx(s.db);
            auto row = s.db.one(
                "SELECT part_count, state, expires_at FROM uploads WHERE blob_key = ? AND "
                "account_id = ?",
                {key, ctx.accountId});
            if (!row || row->integer(2) < s.nowMs() || row->isNull(0)) {
                throw ApiError(409, "upload_expired", "The upload expired and will restart.");
            }
            if (row->text(1) == "complete") {
                sendJson(ctx.res, 200, {{"blobKey", key}});
                return;
            }
            count = row->integer(0);
            if (std::int64_t(sent.size()) != count) {
                throw ApiError(400, "invalid_parts", fmt::format("The upload has {} pieces.", count));
            }
            std::map<std::int64_t, std::string> stored;
            for (auto& r : s.db.query("SELECT number, etag FROM upload_parts WHERE blob_key = ?", {key})) {
                stored[r.integer(0)] = unquote(r.text(1));
            }
            // The counts are equal and the numbers in the list are distinct, so finding each of 1
            // to count also proves that no stray number, such as 0, was sent.
            for (std::int64_t n = 1; n <= count; ++n) {
                auto it = sent.find(n);
                if (it == sent.end())
                    throw ApiError(400, "invalid_parts", fmt::format("Piece {} is not listed.", n));
                auto st = stored.find(n);
                if (st == stored.end())
                    throw ApiError(400, "invalid_parts", fmt::format("Piece {} never arrived.", n));
                if (st->second != it->second) {
                    throw ApiError(400, "invalid_parts", fmt::format("Piece {} has another fingerprint.", n));
                }
            }
            tx.commit();
        }
        // Joining the pieces can take a while; the database stays free meanwhile.
        std::unique_ptr<BlobStore::Writer> joined;
        // Joins into a writer that is not yet under the blob's final name; only place() below puts
        // it there.
        try {
            joined = s.blobs.assemble(key, count);
        } catch (const std::system_error&) {
            // Another completion of the same upload took the pieces first.
            auto row = s.db.one("SELECT state FROM uploads WHERE blob_key = ?", {key});
            if (!row) throw ApiError(409, "upload_expired", "The upload expired and will restart.");
            // With the row still not complete, no other completion explains the failure, so the
            // original error goes on to the caller.
            if (row->text(0) != "complete") throw;
            sendJson(ctx.res, 200, {{"blobKey", key}});
            return;
        }
        {
            Transaction tx(s.db);
            // The state is read again because the row may have changed during the joining: sweep()
            // may have deleted it, or another completion may have finished.
            auto row = s.db.one("SELECT state FROM uploads WHERE blob_key = ?", {key});
            if (!row) throw ApiError(409, "upload_expired", "The upload expired and will restart.");
            // Only the completion that still finds the row open places its blob; a later one
            // leaves the placed blob alone and answers with success. Placing comes before the
            // update, so a failure there does not mark the upload complete.
            if (row->text(0) == "open") {
                joined->place(s.blobs.blobPath(key));
                s.db.run("UPDATE uploads SET state = 'complete' WHERE blob_key = ?", {key});
                s.db.run("DELETE FROM upload_parts WHERE blob_key = ?", {key});
            }
            tx.commit();
        }
        // The pieces are deleted only after this, because until the blob and its row are on disk
        // they are the remaining copy of the contents.
        s.durable({s.blobs.blobPath(key).parent_path()});
        s.blobs.removeParts(key);
        sendJson(ctx.res, 200, {{"blobKey", key}});
    });
}

// Marks a single S3 upload complete once its contents have arrived. It reports nothing back: in
// every case that does not apply it returns quietly, and the row's state is the only trace of what
// happened.
void settleUpload(ServiceState& s, const std::string& accountId, const nlohmann::json& body) {
    auto* s3 = s.contents->s3();
    if (s3 == nullptr || !body.is_object()) return;
    auto it = body.find("blobKey");
    if (it == body.end() || !it->is_string() || !BlobStore::validKey(it->get<std::string>())) return;
    const std::string key = it->get<std::string>();
    S3Contents::KeyTurn turn(*s3, key);
    auto row = s.db.one(
        "SELECT size, state, expires_at, part_count FROM uploads WHERE blob_key = ? AND account_id = ?",
        {key, accountId});
    // Goes on only for an unexpired, still open row whose part_count is NULL; uploads in pieces
    // are finished by the "uploads/complete" route instead.
    if (!row || row->integer(2) < s.nowMs() || !row->isNull(3) || row->text(1) != "open") return;
    // The size promised at the reservation goes along; on a false result the row stays open.
    if (!s3->settleSingle(key, row->integer(0))) return;
    s.db.run("UPDATE uploads SET state = 'complete' WHERE blob_key = ? AND state = 'open'", {key});
}

}  // namespace zarvo::devservice
