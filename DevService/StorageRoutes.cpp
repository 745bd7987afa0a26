// Storage behind signed URLs: ranged reads of contents, single PUTs and piece
// PUTs with their MD5 digests, and preview images. Bodies stream to disk and
// contents stream from disk; nothing large is held in memory.

#include "DevService/Crypto.hpp"
#include "DevService/Items.hpp"
#include "Platform/Log/Log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>

namespace zarvo::devservice {

namespace {

// Four handlers share one pattern: validate the key, check the signature over the exact path, then
// touch the database or the disk. A read turns the Range header into a first byte and a length,
// and a provider later pulls those bytes from an open file. An upload goes through receiveBody
// into a temporary file, which moves to its final path after its length and digest have passed.
// Blob and piece uploads look up their reservation twice, before the body and again inside a
// transaction, because its state can change while bytes arrive.
struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive
};

// unsatisfiable leads to a 416, while whole also covers a header that is ignored, so a malformed
// range still gets the full contents.
enum class RangeResult { whole, partial, unsatisfiable };

// Strict digits, with no sign or spaces. Eighteen digits stay below the 64-bit limit of about
// 9.2e18, so stoll cannot overflow and throw.
bool parseNumber(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::stoll(text);
    return true;
}

// A byte position of any length: one too large for 64 bits is past every size, so it stands as
// the largest number rather than making the header malformed.
bool parsePosition(const std::string& text, std::int64_t& out) {
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // The test comes before the multiplication because signed overflow is undefined. Once the
        // value is INT64_MAX it stays there, whatever digits follow.
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    out = value;
    return true;
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (several
// ranges, other units, nonsense) is ignored and the whole content is sent.
RangeResult parseRange(const std::string& header, std::int64_t size, ByteRange& range) {
    static const std::string unit = "bytes=";
    if (header.rfind(unit, 0) != 0) return RangeResult::whole;
    std::string ranges = header.substr(unit.size());
    if (ranges.find(',') != std::string::npos) return RangeResult::whole;
    auto dash = ranges.find('-');
    if (dash == std::string::npos) return RangeResult::whole;
    std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
    std::int64_t first = 0, last = 0;
    if (a.empty()) {
        std::int64_t suffix = 0;
        if (!parsePosition(b, suffix)) return RangeResult::whole;
        if (suffix == 0 || size == 0) return RangeResult::unsatisfiable;
        // A suffix longer than the contents means all of them: "bytes=-5000" of 1000 bytes gives 0
        // to 999, still as a partial answer.
        range = {std::max<std::int64_t>(0, size - suffix), size - 1};
        return RangeResult::partial;
    }
    if (!parsePosition(a, first)) return RangeResult::whole;
    if (b.empty()) {
        // For empty contents this is -1, which does no harm because the check of first against
        // size below refuses the range before last is used.
        last = size - 1;
    } else if (!parsePosition(b, last) || last < first) {
        return RangeResult::whole;
    }
    if (first >= size) return RangeResult::unsatisfiable;
    // An end past the contents is legal and gets clamped, including one that parsePosition
    // saturated.
    range = {first, std::min(last, size - 1)};
    return RangeResult::partial;
}

// Closes the descriptor when the last owner lets go. The read route shares it with the content
// provider, which outlives the handler.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Streams the request body into a new file while taking its MD5; stops at the
// limit, or where an injected fault cuts the connection.
struct Received {
    // The body's temporary file. It reaches its final path only when the caller calls place or
    // commit, after its own checks.
    std::unique_ptr<BlobStore::Writer> writer;
    // The raw digest bytes, not hex: checkDigest compares them with the decoded header, and the
    // routes convert them for the ETag.
    std::string md5;
    bool tooLong = false;
    bool failed = false;
};

// Returns only for a body that arrived whole and within the limit, and throws otherwise. A shorter
// body than expected is not an error here, so callers with an exact size compare the writer's size
// themselves.
Received receiveBody(ServiceState& s, RequestContext& ctx, std::int64_t limit) {
    Received r;
    r.writer = std::make_unique<BlobStore::Writer>(s.blobs.tmpDir());
    Md5 md5;
    const Fault* fault = activeFault();
    // -1 stands for no cut, and the callback acts only on a value above zero.
    std::int64_t cutAt = (fault != nullptr && fault->action == Fault::Action::drop) ? fault->afterBytes : -1;
    std::int64_t total = 0;
    bool cut = false;
    bool ok = true;
    // A PUT without Content-Length and without chunks has an empty body (an empty piece).
    bool hasBody = ctx.req.has_header("Content-Length") || ctx.req.has_header("Transfer-Encoding");
    if (ctx.reader != nullptr && hasBody) {
        ok = (*ctx.reader)([&](const char* data, std::size_t length) {
            if (cutAt > 0 && total + std::int64_t(length) >= cutAt) {
                // Keeps just the bytes up to the cut: with cutAt at 100, 60 bytes received and a
                // chunk of 64, 40 more are written. The total is still below cutAt here, since an
                // earlier chunk reaching it would have ended the reading.
                std::size_t keep = static_cast<std::size_t>(cutAt - total);
                r.writer->write(data, keep);
                cut = true;
                dropConnection(ctx.req.local_port, ctx.req.remote_port);
                return false;
            }
            // Tested before the write, so the file never grows past the limit. A body of exactly
            // the limit passes.
            if (total + std::int64_t(length) > limit) {
                r.tooLong = true;
                return false;
            }
            total += std::int64_t(length);
            md5.update(data, length);
            return r.writer->write(data, length);
        });
    } else if (!ctx.req.body.empty()) {
        if (std::int64_t(ctx.req.body.size()) > limit) {
            r.tooLong = true;
        } else {
            md5.update(ctx.req.body.data(), ctx.req.body.size());
            ok = r.writer->write(ctx.req.body.data(), ctx.req.body.size());
        }
    }
    // The callback also returns false for a cut and for a body that is too long, so these two are
    // told apart before the general failure below.
    if (cut) throw ApiError(500, "dropped", "The connection was cut.");
    if (r.tooLong) {
        // Part of the body may still be unread on the connection, where it would be taken for the
        // start of the next request, so the connection cannot be reused.
        ctx.res.set_header("Connection", "close");
        throw ApiError(400, "size_mismatch", "The body is longer than the upload.");
    }
    if (!ok) {
        ctx.res.set_header("Connection", "close");
        throw ApiError(400, "incomplete_body", "The body did not arrive whole.");
    }
    r.md5 = md5.finish();
    return r;
}

void checkDigest(RequestContext& ctx, const std::string& md5) {
    // The digest is optional. Once sent, a value that does not decode is refused just like one
    // that differs.
    if (!ctx.req.has_header("Content-MD5")) return;
    auto sent = base64Decode(ctx.req.get_header_value("Content-MD5"));
    if (!sent || !constantTimeEqual(*sent, md5)) {
        throw ApiError(400, "bad_digest", "The Content-MD5 Digest does not match the body.");
    }
}

// An early refusal before any byte is stored. A chunked body has no Content-Length and passes,
// which is why the routes compare the real size after receiving.
void checkLength(RequestContext& ctx, std::int64_t expected) {
    if (ctx.req.has_header("Content-Length") &&
        ctx.req.get_header_value<std::uint64_t>("Content-Length") != std::uint64_t(expected)) {
        ctx.res.set_header("Connection", "close");
        throw ApiError(400, "size_mismatch", fmt::format("The body must have {} bytes.", expected));
    }
}

}  // namespace

// The handlers keep a reference to the state, so it must outlive the router.
void registerStorageRoutes(Router& router, ServiceState& s) {
    router.add("GET", "storage/content/:key", Access::storage, [&s](RequestContext& ctx) {
        const auto& key = ctx.param("key");
        // The key becomes part of a file path below, so its form is checked first.
        if (!BlobStore::validKey(key)) throw notFound("There is nothing here.");
        s.checkSignature(ctx, "GET", "/storage/content/" + key);
        // The provider runs after this handler has returned, so the descriptor needs shared
        // ownership. An open file also stays readable if its name is removed during the download.
        auto fd = std::make_shared<Fd>();
        fd->fd = ::open(s.blobs.blobPath(key).c_str(), O_RDONLY | O_CLOEXEC);
        // The link was ours, so its contents were replaced or deleted since: the holder asks for a new link.
        if (fd->fd < 0) throw ApiError(403, "expired", "The contents changed; ask for a new link.");
        struct stat st {};
        ::fstat(fd->fd, &st);
        std::int64_t size = st.st_size;
        ctx.res.set_header("Accept-Ranges", "bytes");
        ctx.res.set_header("ETag", "\"" + key + "\"");
        std::int64_t first = 0, length = size;
        if (ctx.req.has_header("Range")) {
            ByteRange range;
            switch (parseRange(ctx.req.get_header_value("Range"), size, range)) {
                case RangeResult::whole:
                    break;
                case RangeResult::unsatisfiable:
                    ctx.res.set_header("Content-Range", fmt::format("bytes */{}", size));
                    sendError(ctx.res, 416, "range", "The range lies outside the contents.");
                    return;
                case RangeResult::partial:
                    first = range.first;
                    // Both ends are inclusive, so 900 to 999 is 100 bytes.
                    length = range.last - range.first + 1;
                    ctx.res.status = 206;
                    ctx.res.set_header("Content-Range",
                                       fmt::format("bytes {}-{}/{}", range.first, range.last, size));
                    break;
            }
        }
        if (ctx.res.status != 206) ctx.res.status = 200;
        // Only empty contents get here, since a partial range has at least one byte.
        if (length == 0) {
            ctx.res.set_content("", "application/octet-stream");
            return;
        }
        auto buffer = std::make_shared<std::vector<char>>(256 * 1024);
        ctx.res.set_content_provider(
            static_cast<std::size_t>(length), "application/octet-stream",
            [fd, first, buffer](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
                std::size_t chunk = std::min(wanted, buffer->size());
                // Adds the range's start to the provider's offset: for a range from 900, offset 0
                // reads at byte 900. A short read is fine, because just the bytes obtained are
                // passed on.
                ssize_t got = ::pread(fd->fd, buffer->data(), chunk, off_t(first + std::int64_t(offset)));
                // The status and length are already promised by now, so a read error or an early
                // end of file can only break off the response.
                if (got <= 0) return false;
                return sink.write(buffer->data(), static_cast<std::size_t>(got));
            });
    });

    router.add("PUT", "storage/blobs/:key", Access::storage, [&s](RequestContext& ctx) {
        const auto& key = ctx.param("key");
        if (!BlobStore::validKey(key)) throw notFound("There is nothing here.");
        s.checkSignature(ctx, "PUT", "/storage/blobs/" + key);
        auto row =
            s.db.one("SELECT size, state, expires_at, part_count FROM uploads WHERE blob_key = ?", {key});
        // A single PUT that storage refuses with 403 makes the client reserve again.
        if (!row || row->integer(2) < s.nowMs() || !row->isNull(3)) {
            throw ApiError(403, "expired", "The upload expired.");
        }
        std::int64_t size = row->integer(0);
        checkLength(ctx, size);
        auto body = receiveBody(s, ctx, size);
        if (std::int64_t(body.writer->size()) != size) {
            throw ApiError(400, "size_mismatch", fmt::format("The body must have {} bytes.", size));
        }
        checkDigest(ctx, body.md5);
        // Flushed before the transaction, so the database is not held during a slow disk write and
        // the row cannot say complete before the bytes are stored.
        body.writer->sync();
        {
            // The file goes into place only while the reservation is still open, under the database's lock,
            // so a late PUT can never touch a blob that an item already holds.
            Transaction tx(s.db);
            // A complete upload is accepted too, so a client that missed the answer can repeat its
            // PUT.
            if (!s.db.one("SELECT 1 FROM uploads WHERE blob_key = ? AND state IN ('open', 'complete')",
                          {key})) {
                throw ApiError(403, "expired", "The upload expired.");
            }
            // Placed before the row changes: if this throws, the upload is not marked complete.
            body.writer->place(s.blobs.blobPath(key));
            s.db.run("UPDATE uploads SET state = 'complete' WHERE blob_key = ?", {key});
            tx.commit();
        }
        // Durable before the answer: a client that never hears back sends the piece again.
        s.durable({s.blobs.blobPath(key).parent_path()});
        ctx.res.set_header("ETag", fmt::format("\"{}\"", hex(body.md5)));
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("PUT", "storage/parts/:key/:number", Access::storage, [&s](RequestContext& ctx) {
        const auto& key = ctx.param("key");
        const auto& numberText = ctx.param("number");
        std::int64_t number = 0;
        if (!BlobStore::validKey(key) || !parseNumber(numberText, number))
            throw notFound("There is nothing here.");
        // Signed over the number as written, so "07" and "7" name the same piece but need
        // different signatures.
        s.checkSignature(ctx, "PUT", "/storage/parts/" + key + "/" + numberText);
        auto row = s.db.one(
            "SELECT size, part_size, part_count, state, expires_at FROM uploads WHERE blob_key = ?", {key});
        if (!row || row->integer(4) < s.nowMs() || row->isNull(2) || row->text(3) != "open" || number < 1 ||
            number > row->integer(2)) {
            throw ApiError(404, "upload_expired", "The upload expired and will restart.");
        }
        std::int64_t partSize = row->integer(1);
        // The last piece carries the remainder: 25 bytes in pieces of 10 give 10, 10 and 5. The
        // number was checked against part_count above.
        std::int64_t expected = std::min(partSize, row->integer(0) - (number - 1) * partSize);
        checkLength(ctx, expected);
        auto body = receiveBody(s, ctx, expected);
        if (std::int64_t(body.writer->size()) != expected) {
            throw ApiError(400, "size_mismatch", fmt::format("The piece must have {} bytes.", expected));
        }
        checkDigest(ctx, body.md5);
        std::string etag = fmt::format("\"{}\"", hex(body.md5));
        body.writer->sync();
        {
            Transaction tx(s.db);
            // Stricter than the single PUT: once the upload has left the open state, no piece may
            // be replaced.
            if (!s.db.one("SELECT 1 FROM uploads WHERE blob_key = ? AND state = 'open'", {key})) {
                throw ApiError(404, "upload_expired", "The upload expired and will restart.");
            }
            body.writer->place(s.blobs.partPath(key, number));
            // A piece sent again replaces its row as well as its file, so the stored ETag matches
            // the latest bytes.
            s.db.run(
                "INSERT INTO upload_parts (blob_key, number, etag, size) VALUES (?, ?, ?, ?) ON CONFLICT "
                "(blob_key, number) DO UPDATE SET etag = excluded.etag, size = excluded.size",
                {key, number, etag, expected});
            tx.commit();
        }
        s.durable({s.blobs.partPath(key, number).parent_path()});
        ctx.res.set_header("ETag", etag);
        sendJson(ctx.res, 200, nlohmann::json::object());
    });

    router.add("PUT", "storage/thumbs/:id", Access::storage, [&s](RequestContext& ctx) {
        const auto& id = ctx.param("id");
        if (!BlobStore::validKey(id)) throw notFound("There is nothing here.");
        s.checkSignature(ctx, "PUT", "/storage/thumbs/" + id);
        if (!s.db.one("SELECT 1 FROM items WHERE id = ? AND deleted = 0", {id})) throw notFound();
        // A missing header reads as 0 and passes, so receiveBody enforces the same limit on the
        // bytes that really arrive.
        if (ctx.req.get_header_value<std::uint64_t>("Content-Length") > (10u << 20)) {
            ctx.res.set_header("Connection", "close");
            throw ApiError(413, "too_large", "A preview may have 10 MiB at most.");
        }
        auto body = receiveBody(s, ctx, 10 << 20);
        checkDigest(ctx, body.md5);
        // Previews have no reservation and no row to update here, so no transaction is needed.
        body.writer->commit(s.blobs.thumbPath(id));
        sendJson(ctx.res, 200, nlohmann::json::object());
    });
}

}  // namespace zarvo::devservice
