/*
 * Keeps the service's contents as objects in an S3 bucket, grouped by kind under a common prefix.
 * Clients move the bytes themselves over presigned links, while call() signs and sends the
 * service's own requests. A single upload lands in uploads/ and settleSingle() copies it to
 * blobs/; a large one goes from beginPieces() over piecePutUrl() to completePieces(). removeBlob()
 * only leaves a dated marker, which sweepRetired() acts on later, and removeOrphans() clears what
 * nothing refers to. mutex_ guards the remembered upload ids and the busy keys, and is not held
 * during a request to the store.
 */
#include "DevService/S3Contents.hpp"

#include "DevService/Crypto.hpp"
#include "DevService/Router.hpp"
#include "Platform/Log/Log.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace zarvo::devservice {

namespace {

// 5 MiB, or 5242880 bytes: the least S3 takes for a part that is not the last.
constexpr std::int64_t kMinimumPart = std::int64_t(5) << 20;
// Contents no record refers to are taken for orphans only once older than this (a drop's bytes go up
// just before its record), except at start, when nothing is on its way.
constexpr std::int64_t kOrphanAgeSeconds = 3600;
// Clocks of the service and the store may differ a little.
constexpr std::int64_t kClockSlackSeconds = 60;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "&amp;" comes last in the table, so "&amp;lt;" ends as "&lt;" and is not decoded a second time
// to "<". Stepping past each replacement keeps "&amp;amp;" from collapsing twice in the same way.
// Entities outside the table stay as they are.
std::string unescapeXml(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to)) {
            text.replace(at, std::strlen(from), to);
        }
    }
    return text;
}

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The inner texts of every <tag>...</tag> (S3's answers are flat enough for this).
std::vector<std::string> xmlAll(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = 0; (at = xml.find(open, at)) != std::string::npos;) {
        auto end = xml.find(close, at);
        if (end == std::string::npos) break;
        out.push_back(xml.substr(at + open.size(), end - at - open.size()));
        at = end + close.size();
    }
    return out;
}

// A missing tag and an empty element both give an empty string.
std::string xmlFirst(const std::string& xml, const std::string& tag) {
    auto all = xmlAll(xml, tag);
    return all.empty() ? std::string() : unescapeXml(all.front());
}

// Gives -1 when the tag is missing or holds no number. completePieces() then finds the piece too
// small, unless it is the last one.
std::int64_t xmlNumber(const std::string& xml, const std::string& tag) {
    try {
        return std::stoll(xmlFirst(xml, tag));
    } catch (...) {
        return -1;
    }
}

// "2026-12-17T17:40:00.000Z" as unix seconds; 0 when it does not read.
std::int64_t isoSeconds(const std::string& text) {
    std::tm t{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) return 0;
    // timegm() reads the fields as UTC whatever the local zone is; the fraction and the "Z" after
    // the seconds are not parsed.
    return ::timegm(&t);
}

// Store ETags come wrapped in quotes, while completePieces() compares bare ones.
std::string unquote(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// The store's status and error code go to the log only; the client gets a general 503. An answer
// that never came passes through here as well.
ApiError unavailable(const S3Answer& a) {
    log::logger("DevService").error("the S3 store answered {} {}", a.status, a.code());
    return ApiError(503, "storage_unavailable", "The storage is not answering; try again later.");
}

}  // namespace

// Empty when the body has no error document, as after a HEAD request.
std::string S3Answer::code() const {
    return xmlFirst(body, "Code");
}

// The parameter is moved from, so the other members read settings_ instead. Members are
// initialized in the order the class declares them, so settings_ has to be declared before
// credentials_ and host_.
S3Contents::S3Contents(S3Settings settings)
    : settings_(std::move(settings)),
      credentials_{settings_.accessKey, settings_.secretKey, settings_.region},
      host_(settings_.host()) {}

// With bucket "media", prefix "dev/", kind "blobs" and key "k1" this gives "/media/dev/blobs/k1".
// The prefix is used as it stands, so it has to bring its own trailing slash. The path is not
// encoded yet; s3Encode() is applied where it goes into a URL.
std::string S3Contents::objectPath(const std::string& kind, const std::string& key) const {
    return "/" + settings_.bucket + "/" + settings_.prefix + kind + "/" + key;
}

// Sends one signed request and waits for the answer. It does not throw on a bad status or a dead
// connection: the caller has to look at answer.status. The client is made anew for each call, so
// threads share no connection.
S3Answer S3Contents::call(const std::string& method, const std::string& path, const S3Pairs& query,
                          const S3Pairs& headers, const std::string& body) {
    // Holds the path and query unencoded for signing; the encoded forms are built separately for
    // the wire.
    S3Request request{method, host_, path, query, headers};
    std::string authorization =
        s3Authorization(credentials_, request, std::chrono::system_clock::now(), hex(sha256(body)));
    httplib::Client client(settings_.endpoint);
    client.set_connection_timeout(10);
    client.set_read_timeout(300);
    client.set_write_timeout(60);
    client.set_decompress(false);
    httplib::Request r;
    r.method = method;
    S3Pairs encoded;
    for (const auto& [name, value] : query)
        encoded.emplace_back(s3Encode(name, false), s3Encode(value, false));
    r.path = s3Encode(path, true);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        r.path += (i == 0 ? "?" : "&") + encoded[i].first + "=" + encoded[i].second;
    }
    // Taken from request after signing, so the headers sent are those the signature was made with.
    for (const auto& [name, value] : request.headers) r.headers.emplace(name, value);
    r.headers.emplace("Host", host_);
    r.headers.emplace("Authorization", authorization);
    r.body = body;
    // A PUT or POST without a body still announces a length of 0; the retire markers, the copy and
    // the start of a multipart upload are sent that way.
    if (!body.empty() || method == "PUT" || method == "POST") {
        r.headers.emplace("Content-Length", std::to_string(body.size()));
    }
    S3Answer answer;
    auto result = client.send(r);
    if (!result) {
        log::logger("DevService")
            .error("the S3 store did not answer: {}", httplib::to_string(result.error()));
        return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    for (const auto& [name, value] : result->headers) {
        // Header names differ in case between servers, so they are stored in lower case;
        // settleSingle() looks up "content-length".
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        answer.headers[lower] = value;
    }
    return answer;
}

// The lifetime is forced into 1 to urlLifetimeSeconds: with a maximum of 900, a request for 3600
// gives 900 and one for 0 gives 1. removeBlob() counts on no link living longer than that maximum.
// The setting has to be at least 1, since std::clamp needs ordered bounds.
std::string S3Contents::presigned(const std::string& method, const std::string& path, const S3Pairs& query,
                                  const S3Pairs& headers, std::int64_t lifetime) const {
    S3Request request{method, host_, path, query, headers};
    std::int64_t seconds = std::clamp<std::int64_t>(lifetime, 1, settings_.urlLifetimeSeconds);
    return settings_.endpoint + s3Encode(path, true) + "?" +
           s3PresignQuery(credentials_, request, std::chrono::system_clock::now(), seconds);
}

// The length is signed for every PUT that has one, so storage takes exactly the reserved bytes. The
// client computes its Content-MD5 only once it holds the link, so the digest cannot be signed; S3 checks
// it against the body whenever it is sent (400 BadDigest, which the client sends again).
std::string S3Contents::blobPutUrl(const std::string& key, std::int64_t size, std::int64_t lifetime) {
    S3Pairs headers;
    if (size > 0) headers.emplace_back("content-length", std::to_string(size));
    return presigned("PUT", objectPath("uploads", key), {}, headers, lifetime);
}

// Needs a multipart upload begun by beginPieces(). Numbers start at 1, as completePieces() walks
// from 1 to count. The pieces go to the blob's final name, but S3 shows no object there until the
// upload is completed.
std::string S3Contents::piecePutUrl(const std::string& key, std::int64_t number, std::int64_t length,
                                    std::int64_t lifetime) {
    auto id = uploadId(key);
    if (!id) throw ApiError(409, "upload_expired", "The upload expired and will restart.");
    S3Pairs headers;
    if (length > 0) headers.emplace_back("content-length", std::to_string(length));
    return presigned("PUT", objectPath("blobs", key),
                     {{"partNumber", std::to_string(number)}, {"uploadId", *id}}, headers, lifetime);
}

std::string S3Contents::contentUrl(const std::string& key, std::int64_t lifetime) {
    return presigned("GET", objectPath("blobs", key), {}, {}, lifetime);
}

std::string S3Contents::thumbPutUrl(const std::string& itemId, std::int64_t lifetime) {
    return presigned("PUT", objectPath("thumbs", itemId), {}, {}, lifetime);
}

// S3 answers with the id that every later piece, completion or abort must name. It is remembered
// only after a 200 with an id in it.
void S3Contents::beginPieces(const std::string& key) {
    auto answer = call("POST", objectPath("blobs", key), {{"uploads", ""}});
    std::string id = xmlFirst(answer.body, "UploadId");
    if (answer.status != 200 || id.empty()) throw unavailable(answer);
    std::lock_guard lock(mutex_);
    uploadIds_[key] = id;
}

// Looks in memory first, then asks the store. The lock is released in between, so two threads may
// both ask; each then writes what it found. None means the store has no open upload for the key:
// it was completed, aborted or never begun.
std::optional<std::string> S3Contents::uploadId(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = uploadIds_.find(key); it != uploadIds_.end()) return it->second;
    }
    // After a restart: S3 keeps the upload under the object's name.
    for (const auto& upload : multipartUploads(settings_.prefix + "blobs/" + key)) {
        // The listing goes by prefix, so a search for "k1" also returns "k12".
        if (upload.key != key) continue;
        std::lock_guard lock(mutex_);
        uploadIds_[key] = upload.uploadId;
        return upload.uploadId;
    }
    return std::nullopt;
}

// Lists the unfinished uploads page by page. The returned keys are relative to blobs/, so
// "dev/blobs/k1" comes back as "k1". A failed page throws, so no caller works with half a list.
std::vector<S3Contents::PendingUpload> S3Contents::multipartUploads(const std::string& keyPrefix) {
    std::vector<PendingUpload> out;
    const std::string base = settings_.prefix + "blobs/";
    std::string keyMarker, idMarker;
    for (int page = 0; page < 100000; ++page) {
        S3Pairs query = {{"uploads", ""}, {"prefix", keyPrefix}};
        // Both markers are needed: one key can have several uploads, and a page may end between
        // them.
        if (!keyMarker.empty()) {
            query.emplace_back("key-marker", keyMarker);
            query.emplace_back("upload-id-marker", idMarker);
        }
        auto answer = call("GET", "/" + settings_.bucket, query);
        if (answer.status != 200) throw unavailable(answer);
        for (const auto& upload : xmlAll(answer.body, "Upload")) {
            std::string name = xmlFirst(upload, "Key");
            if (name.rfind(base, 0) != 0) continue;
            out.push_back({name.substr(base.size()), xmlFirst(upload, "UploadId"),
                           isoSeconds(xmlFirst(upload, "Initiated"))});
        }
        if (xmlFirst(answer.body, "IsTruncated") != "true") break;
        keyMarker = xmlFirst(answer.body, "NextKeyMarker");
        idMarker = xmlFirst(answer.body, "NextUploadIdMarker");
        // Without a marker the next request would fetch the first page again.
        if (keyMarker.empty()) break;
    }
    return out;
}

// Names come back without prefix and kind, as remove() and the key sets expect them. A failed page
// throws, which stops a cleanup pass before it decides anything from a partial list.
std::vector<S3Contents::Listed> S3Contents::list(const std::string& kind) {
    std::vector<Listed> out;
    const std::string prefix = settings_.prefix + kind + "/";
    std::string token;
    for (int page = 0; page < 100000; ++page) {
        S3Pairs query = {{"list-type", "2"}, {"prefix", prefix}};
        if (!token.empty()) query.emplace_back("continuation-token", token);
        auto answer = call("GET", "/" + settings_.bucket, query);
        if (answer.status != 200) throw unavailable(answer);
        for (const auto& item : xmlAll(answer.body, "Contents")) {
            std::string name = xmlFirst(item, "Key");
            if (name.rfind(prefix, 0) != 0) continue;
            out.push_back({name.substr(prefix.size()), xmlNumber(item, "Size"),
                           isoSeconds(xmlFirst(item, "LastModified"))});
        }
        if (xmlFirst(answer.body, "IsTruncated") != "true") break;
        token = xmlFirst(answer.body, "NextContinuationToken");
        if (token.empty()) break;
    }
    return out;
}

void S3Contents::putBlob(const std::string& key, const std::string& bytes) {
    auto answer = call("PUT", objectPath("blobs", key), {}, {}, bytes);
    if (answer.status != 200) throw unavailable(answer);
}

// A failure is logged and not thrown, so cleanup goes on with the next object. 404 counts as done,
// which makes it fine to delete twice.
void S3Contents::remove(const std::string& kind, const std::string& key) {
    auto answer = call("DELETE", objectPath(kind, key));
    if (answer.status != 204 && answer.status != 200 && answer.status != 404) {
        log::logger("DevService")
            .error("the S3 store kept an object it was asked to delete ({})", answer.status);
    }
}

// The remembered id is dropped whatever the store answered; uploadId() then asks the store again.
void S3Contents::abort(const std::string& key, const std::string& id) {
    call("DELETE", objectPath("blobs", key), {{"uploadId", id}});
    std::lock_guard lock(mutex_);
    uploadIds_.erase(key);
}

// Writes an empty object whose name holds the due time and the key, so sweepRetired() needs only
// the listing. At time 1000000 with a link lifetime of 900, the blob k1 gets the marker
// "1000960-k1".
void S3Contents::removeBlob(const std::string& key) {
    // Kept until every link that may have been handed out for it has expired.
    std::int64_t until = nowSeconds() + settings_.urlLifetimeSeconds + kClockSlackSeconds;
    auto answer = call("PUT", objectPath("retired", fmt::format("{}-{}", until, key)));
    // Without a marker nothing would record that the blob is due, so it goes at once, even if
    // links to it are still valid.
    if (answer.status != 200) remove("blobs", key);
}

// Clears every form an upload can have: open pieces, a waiting single and a finished blob. The
// blob is deleted at once, without the delay of removeBlob().
void S3Contents::removeUpload(const std::string& key) {
    try {
        if (auto id = uploadId(key)) abort(key, *id);
    } catch (const std::exception&) {
        // the upkeep's orphan pass aborts it later
    }
    remove("uploads", key);
    remove("blobs", key);
}

void S3Contents::removeThumb(const std::string& itemId) {
    remove("thumbs", itemId);
}

// Only the first dash splits the name, so a key may contain dashes: "1000960-a-b" is due at
// 1000960 for the key "a-b". Markers that do not read as such are left alone.
void S3Contents::sweepRetired() {
    std::int64_t now = nowSeconds();
    for (const auto& marker : list("retired")) {
        auto dash = marker.name.find('-');
        if (dash == std::string::npos) continue;
        std::int64_t until = 0;
        try {
            until = std::stoll(marker.name.substr(0, dash));
        } catch (...) {
            continue;
        }
        if (until > now) continue;
        // The blob goes before its marker, so a sweep interrupted between the two finds the marker
        // again next time.
        remove("blobs", marker.name.substr(dash + 1));
        remove("retired", marker.name);
    }
}

// Takes the keys that records refer to and those of uploads still open. Whatever is in neither set
// and old enough is deleted.
void S3Contents::removeOrphans(const std::set<std::string>& known, const std::set<std::string>& open,
                               std::chrono::seconds minAge, std::int64_t nowMs) {
    // At start nothing of this instance is on its way (others on the same records may have some:
    // minAge); later, young contents may belong to a record about to be written.
    const std::int64_t now = nowMs / 1000;
    // Objects modified after youngest are kept. With now at 10000, a first pass with a minAge of
    // 600 gives 9400, and a later pass gives 6400 whatever minAge is. A first pass without minAge
    // sets no age limit. The flag flips here, so a first pass that throws further down still
    // counts as done.
    std::int64_t youngest = startPassDone_.exchange(true) ? now - kOrphanAgeSeconds
                            : minAge.count() > 0          ? now - minAge.count()
                                                          : INT64_MAX;
    // Retired blobs are no longer in known but may still be reached through links; they are left
    // to sweepRetired().
    std::set<std::string> retired;
    for (const auto& marker : list("retired")) {
        if (auto dash = marker.name.find('-'); dash != std::string::npos)
            retired.insert(marker.name.substr(dash + 1));
    }
    std::size_t removed = 0;
    for (const auto& blob : list("blobs")) {
        if (known.count(blob.name) || open.count(blob.name) || retired.count(blob.name) ||
            blob.modified > youngest)
            continue;
        remove("blobs", blob.name);
        ++removed;
    }
    // known is not asked here: a settled upload lives in blobs/, so a single whose key is not open
    // is a leftover even if a record has that key.
    for (const auto& single : list("uploads")) {
        if (open.count(single.name) || single.modified > youngest) continue;
        remove("uploads", single.name);
        ++removed;
    }
    for (const auto& upload : multipartUploads(settings_.prefix + "blobs/")) {
        if (open.count(upload.key) || upload.initiated > youngest) continue;
        abort(upload.key, upload.uploadId);
        ++removed;
    }
    // A preview PUT cannot be held to a size by its link: oversized ones go here.
    for (const auto& thumb : list("thumbs")) {
        // The limit is 10485760 bytes, and exactly that many still pass. Age plays no part, and
        // these are not counted in removed.
        if (thumb.size > (10 << 20)) remove("thumbs", thumb.name);
    }
    if (removed > 0)
        log::logger("DevService").info("removed {} stored contents that no record refers to", removed);
}

// Only 200 and 404 settle the question. Anything else throws, so an outage is not mistaken for a
// missing blob.
bool S3Contents::holdsBlob(const std::string& key) {
    auto answer = call("HEAD", objectPath("blobs", key));
    if (answer.status == 200) return true;
    if (answer.status == 404) return false;
    throw unavailable(answer);
}

// Moves a finished single upload into blobs/ if it has exactly the reserved size. False means that
// neither the upload nor the blob is there.
bool S3Contents::settleSingle(const std::string& key, std::int64_t size) {
    auto head = call("HEAD", objectPath("uploads", key));
    // An earlier call may have copied the blob and removed the upload, so a repeated request still
    // succeeds.
    if (head.status == 404) return holdsBlob(key);
    if (head.status != 200) throw unavailable(head);
    std::int64_t stored = -1;
    try {
        stored = std::stoll(head.headers["content-length"]);
    } catch (...) {
    }
    // stored is still -1 if the length header was missing or unreadable, which also ends here. The
    // wrong bytes are removed before the refusal.
    if (stored != size) {
        remove("uploads", key);
        throw ApiError(400, "size_mismatch", fmt::format("The upload must have {} bytes.", size));
    }
    // S3 copies within the bucket, so the bytes do not pass through the service. The answer can be
    // 200 with an error in its body, hence the second test below.
    auto copy = call("PUT", objectPath("blobs", key), {},
                     {{"x-amz-copy-source", s3Encode(objectPath("uploads", key), true)}});
    if (copy.status != 200 || copy.body.find("<Error>") != std::string::npos) throw unavailable(copy);
    // Removed only after the copy succeeded; until then a failed attempt can be repeated.
    remove("uploads", key);
    return true;
}

// Compares the client's list of pieces with what the store really holds, then asks S3 to join
// them. sent maps piece numbers to bare ETags without quotes; entries above count are ignored.
void S3Contents::completePieces(const std::string& key, std::int64_t count,
                                const std::map<std::int64_t, std::string>& sent) {
    auto id = uploadId(key);
    if (!id) {
        if (holdsBlob(key)) return;  // completed by a request before this one
        throw ApiError(409, "upload_expired", "The upload expired and will restart.");
    }
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> stored;  // number -> etag, size
    std::string marker;
    for (int page = 0; page < 100; ++page) {
        S3Pairs query = {{"uploadId", *id}};
        if (!marker.empty()) query.emplace_back("part-number-marker", marker);
        auto answer = call("GET", objectPath("blobs", key), query);
        if (answer.status == 404)
            throw ApiError(409, "upload_expired", "The upload expired and will restart.");
        if (answer.status != 200) throw unavailable(answer);
        for (const auto& part : xmlAll(answer.body, "Part")) {
            stored[xmlNumber(part, "PartNumber")] = {unquote(xmlFirst(part, "ETag")),
                                                     xmlNumber(part, "Size")};
        }
        if (xmlFirst(answer.body, "IsTruncated") != "true") break;
        marker = xmlFirst(answer.body, "NextPartNumberMarker");
    }
    // Each piece is checked before S3 is asked, so the refusal can name the one at fault. Sizes of
    // 5 MiB, 5 MiB and 1 KiB pass, because the last piece may be small; 5 MiB, 1 KiB and 5 MiB
    // fail at piece 2.
    std::string body = "<CompleteMultipartUpload>";
    for (std::int64_t n = 1; n <= count; ++n) {
        auto it = sent.find(n);
        if (it == sent.end()) throw ApiError(400, "invalid_parts", fmt::format("Piece {} is not listed.", n));
        auto st = stored.find(n);
        if (st == stored.end())
            throw ApiError(400, "invalid_parts", fmt::format("Piece {} never arrived.", n));
        if (st->second.first != it->second) {
            throw ApiError(400, "invalid_parts", fmt::format("Piece {} has another fingerprint.", n));
        }
        if (n < count && st->second.second < kMinimumPart) {
            throw ApiError(400, "invalid_parts",
                           fmt::format("Piece {} is smaller than the storage takes.", n));
        }
        // The quotes that unquote() took off are put back around the ETag. Parts are added in
        // rising order, which S3 requires.
        body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag></Part>", n,
                            escapeXml(st->second.first));
    }
    body += "</CompleteMultipartUpload>";
    auto done = call("POST", objectPath("blobs", key), {{"uploadId", *id}}, {}, body);
    // S3 may answer 200 and still report an error in the body.
    if (done.status == 200 && done.body.find("<Error>") == std::string::npos) {
        // The id is used up. A repeated request finds no open upload and is answered through
        // holdsBlob() at the top.
        std::lock_guard lock(mutex_);
        uploadIds_.erase(key);
        return;
    }
    // Another request may have completed the same upload since the listing; with the blob in place
    // this counts as success.
    if (done.status == 404 && holdsBlob(key)) return;
    if (done.code() == "EntityTooSmall" || done.code() == "InvalidPart" ||
        done.code() == "InvalidPartOrder") {
        throw ApiError(400, "invalid_parts", "The pieces do not make up the upload.");
    }
    if (done.status == 404) throw ApiError(409, "upload_expired", "The upload expired and will restart.");
    throw unavailable(done);
}

// Proves that the store can be reached and written to by storing a small probe object. Problems
// are thrown as std::runtime_error with the endpoint or bucket in the text, not as an ApiError.
// The random name keeps simultaneous checks apart.
void S3Contents::check() {
    std::string probe = objectPath("check", randomToken(12));
    auto put = call("PUT", probe, {}, {}, "check");
    // Status 0 stands for no answer at all, as opposed to a refusal.
    if (put.status == 0)
        throw std::runtime_error(fmt::format("the S3 store at {} does not answer", settings_.endpoint));
    if (put.status != 200) {
        throw std::runtime_error(fmt::format("the S3 store refused to write into the bucket {} ({} {})",
                                             settings_.bucket, put.status, put.code()));
    }
    call("DELETE", probe);
}

// Waits until no other turn holds the key, then marks it busy until destruction. mutex_ is free
// again once the constructor returns, so the holder can call the store's methods, and other keys
// do not wait. A second turn for the same key in the same thread would wait forever. The store has
// to outlive the turn.
S3Contents::KeyTurn::KeyTurn(S3Contents& store, std::string key) : store_(store), key_(std::move(key)) {
    std::unique_lock lock(store_.mutex_);
    store_.turnDone_.wait(lock, [&] { return !store_.busy_.count(key_); });
    store_.busy_.insert(key_);
}

S3Contents::KeyTurn::~KeyTurn() {
    {
        std::lock_guard lock(store_.mutex_);
        store_.busy_.erase(key_);
    }
    // All waiters share one condition whatever their key, so waking just one could pick a thread
    // waiting for another key and leave the right one asleep.
    store_.turnDone_.notify_all();
}

}  // namespace zarvo::devservice
