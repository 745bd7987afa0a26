// The transfer side of the service client: reservations (batched for small files), one PUT or
// resumable pieces with their MD5 digests, completion, commits (batched), new contents with
// conflict copies, and downloads.

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Records/Wire.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"
#include "ZarvoCore/Transfers/PacedBody.hpp"
#include "ZarvoCore/Transfers/SentBytesDelegate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

namespace zarvo {

namespace {

using Json = nlohmann::json;

// Links asked for in one request by uploadParts: 45 missing pieces are asked for as 20, 20 and 5.
constexpr int piecesPerURLBatch = 20;
// Both the number of worker threads in uploadParts and the low mark of its link queue: a new batch
// is asked for as soon as fewer than this many links are ready.
constexpr int piecesAtOnce = 4;
constexpr int conflictAttempts = 50;
// Together with the next limit this bounds the memory for commits in doubt: at most 1000 items
// with 4 bodies each, so 4000 bodies.
constexpr std::size_t unansweredItemsKept = 1000;
constexpr std::size_t unansweredPerItemKept = 4;

// Whether a request that failed this way may still have been carried out by the service: no
// answer came (the connection failed), or the service failed after it may have acted.
bool mayHaveBeenMade(const APIError& e) {
    // A 4xx is left out because it is a plain refusal. A server error with status 0 counts as
    // doubtful, since no HTTP status says what became of the request. commitContents uses the
    // result to decide whether a body must be remembered.
    return e.kind() == APIError::Case::offline ||
           (e.kind() == APIError::Case::server && (e.status() == 0 || e.status() >= 500));
}

// The pointer must hold an exception, as rethrowing a null one is undefined. Anything that is not
// an APIError answers false, so a TransferRetry has to be recognised separately, as putPiece does.
bool isCase(const std::exception_ptr& e, APIError::Case c) {
    try {
        std::rethrow_exception(e);
    } catch (const APIError& a) {
        return a.kind() == c;
    } catch (...) {
        return false;
    }
}

// Status 0 because no HTTP status stands behind it: it is thrown when a reservation lacks the link
// or the piece layout the next step needs, or when a layout is not sound.
APIError badReservation() {
    return APIError::server(0, "bad_reservation", std::nullopt);
}

// Piece numbers start at 1. With pieces of 8 bytes, piece 1 starts at 0 and piece 3 at 16. The
// cast comes before the multiplication so that it is done in 64 bits.
std::int64_t pieceOffset(const PendingUpload& s, int n) {
    return static_cast<std::int64_t>(n - 1) * s.partSize;
}
// The last piece may be shorter: for 20 bytes in pieces of 8, piece 3 has min(20 - 16, 8) = 4
// bytes. A number past the end, such as 4, would give -4 and is raised to 0.
std::int64_t pieceLength(const PendingUpload& s, int n) {
    return std::max<std::int64_t>(0, std::min(s.size - pieceOffset(s, n), s.partSize));
}

// The hash field is left out altogether when the name has none, so a plain name sends only its
// text.
void addName(Json& body, const WireName& name) {
    body["name"] = name.text();
    if (name.hash()) body["nameHash"] = *name.hash();
}

// The three fields go together or not at all: without secrets the body stays as it was.
void addSecrets(Json& body, const std::optional<WireSecrets>& secrets) {
    if (!secrets) return;
    body["fileKey"] = secrets->fileKey();
    body["fileNonce"] = secrets->fileNonce();
    body["plainSize"] = secrets->plainSize();
}

// The returned function owns its strings, moved into the capture, so it can be kept and called
// after the arguments are gone. commitContents calls it once per attempt with a rising number, so
// each try can ask for another name.
ConflictName defaultConflictName(std::optional<std::string> newName, std::string device) {
    return
        [newName = std::move(newName), device = std::move(device)](const RemoteItem& current, int attempt) {
            // Without a new name from the caller, the copy is named after the item as the service
            // has it now, not as it was when the edit began.
            return WireName::plain(ConflictNaming::name(newName.value_or(current.name), device, attempt));
        };
}

RemoteItem itemEnvelope(const Json& j) {
    return RemoteItem::fromJson(wire::requiredValue(j, "item", ""), "item");
}

// Sends a batch with `batch`. A service without batches (remembered in `unsupported`, so later
// calls go one by one) or a batch it refuses whole (over quota, a bad request) falls back to one
// call per input with `one`, all at once, each with its own answer; other failures are thrown.
template <typename Input, typename Reply, typename Batch, typename One>
std::vector<typename CallBatcher<Input, Reply>::Result> batchOrEach(const std::vector<Input>& inputs,
                                                                    std::atomic<bool>& unsupported,
                                                                    Batch batch, One one) {
    using Result = typename CallBatcher<Input, Reply>::Result;
    // Only the batch call is inside the try. Errors from the single calls further down are stored
    // per input instead, so they can't be mistaken for a refusal of the batch.
    try {
        return batch();
    } catch (const APIError& e) {
        if (e.kind() == APIError::Case::notFound) {
            // Reservations and commits pass the same flag, so a missing batch route met by either
            // one switches both to single calls.
            unsupported.store(true);
        } else if (!(e.kind() == APIError::Case::quotaExceeded ||
                     (e.kind() == APIError::Case::server && e.status() == 400))) {
            throw;
        }
    }
    // The null pointers are placeholders to give every input its slot. The vector must not be
    // resized afterwards, because each worker writes straight into its own element without a lock.
    std::vector<Result> results(inputs.size(), Result(std::exception_ptr()));
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The index is captured by value since the loop changes it. The rest is captured by
        // reference, which holds only because the threads are joined before this function returns.
        workers.emplace_back([&, i] {
            try {
                results[i] = one(inputs[i]);
            } catch (...) {
                // An exception leaving a thread would end the program, so it is kept as this
                // input's answer and the other inputs are unaffected.
                results[i] = std::current_exception();
            }
        });
    }
    // Destroying a jthread joins it, so this line waits for every worker. Without it the results
    // would be returned while threads still write to them.
    workers.clear();
    return results;
}

// Reads the links by piece number as text, for example "7". One malformed entry refuses the whole
// answer, so callers either get links that all parse or an exception that names the entry.
std::map<std::string, Url> urlMap(const Json& answer) {
    const auto& urls = wire::requiredValue(answer, "urls", "");
    if (!urls.is_object()) throw DecodingError("urls", "expected an object");
    std::map<std::string, Url> out;
    for (const auto& [key, value] : urls.items()) {
        if (!value.is_string()) throw DecodingError("urls." + key, "expected a string");
        auto url = Url::parse(value.get<std::string>());
        // A relative link can parse and still have no host to send to, so it is refused here and
        // not at the PUT.
        if (!url || url->host.empty()) throw DecodingError("urls." + key, "not a URL");
        out.emplace(key, std::move(*url));
    }
    return out;
}

}  // namespace

// ---- Reservations and commits ----

Reservation ZarvoAPI::reserveOne(const Json& body, std::stop_token stop) {
    return Reservation::fromJson(send("POST", {"uploads"}, {}, body, true, stop));
}

// Concurrent callers are gathered by the batcher into one request of sizes. Only a size can travel
// this way, so a reservation with other fields must go through reserveOne.
Reservation ZarvoAPI::reserve(std::int64_t size, std::stop_token stop) {
    if (batchesUnsupported_.load()) return reserveOne(Json{{"size", size}}, stop);
    // The batch runs on its own: this caller's stop ends only this caller's wait.
    return reserveBatcher_.call(
        size,
        [this](const std::vector<std::int64_t>& sizes, std::stop_token batchStop) {
            return reserveBatch(sizes, batchStop);
        },
        stop);
}

// Runs inside the batcher with the batch's own stop token, not the one of any single caller. The
// answers are handed back in the order in which the service lists them, which is how they are
// matched to the sizes.
std::vector<CallBatcher<std::int64_t, Reservation>::Result> ZarvoAPI::reserveBatch(
    const std::vector<std::int64_t>& sizes, std::stop_token stop) {
    using Result = CallBatcher<std::int64_t, Reservation>::Result;
    return batchOrEach<std::int64_t, Reservation>(
        sizes, batchesUnsupported_,
        [&] {
            auto answer = send("POST", {"uploads", "batch"}, {}, Json{{"sizes", sizes}}, true, stop);
            auto list = wire::requiredArray<Reservation>(
                answer, "uploads", "",
                [](const Json& e, const std::string& p) { return Reservation::fromJson(e, p); });
            std::vector<Result> out;
            for (auto& r : list) out.emplace_back(std::move(r));
            return out;
        },
        [&](std::int64_t size) {
            return reserveOne(Json{{"size", size}}, stop);
        });
}

RemoteItem ZarvoAPI::commitOne(const JSONBody& body, std::stop_token stop) {
    return itemEnvelope(send("POST", {"items"}, {}, body.value, true, stop));
}

// Takes the complete request body, since the batched and the single form send the same object:
// alone as the whole request, or as one element of "items".
RemoteItem ZarvoAPI::commitItem(const JSONBody& body, std::stop_token stop) {
    if (batchesUnsupported_.load()) return commitOne(body, stop);
    return commitBatcher_.call(
        body,
        [this](const std::vector<JSONBody>& bodies, std::stop_token batchStop) {
            return commitBatch(bodies, batchStop);
        },
        stop);
}

// Unlike a batch of reservations, a batch of commits can succeed in part. Each entry carries
// either an item or its own error, and each becomes the result of one caller.
std::vector<CallBatcher<JSONBody, RemoteItem>::Result> ZarvoAPI::commitBatch(
    const std::vector<JSONBody>& bodies, std::stop_token stop) {
    using Result = CallBatcher<JSONBody, RemoteItem>::Result;
    return batchOrEach<JSONBody, RemoteItem>(
        bodies, batchesUnsupported_,
        [&] {
            Json items = Json::array();
            for (const auto& b : bodies) items.push_back(b.value);
            auto answer = send("POST", {"items", "batch"}, {}, Json{{"items", items}}, true, stop);
            struct Entry {
                std::optional<RemoteItem> item;
                std::optional<std::int64_t> status;
                std::optional<std::string> error, message;
            };
            auto entries =
                wire::requiredArray<Entry>(answer, "results", "", [](const Json& e, const std::string& p) {
                    Entry en;
                    // An item that is present but malformed makes the whole answer undecodable,
                    // while an absent one just means this commit was refused.
                    if (auto* item = wire::optionalValue(e, "item", p))
                        en.item = RemoteItem::fromJson(*item, wire::childPath(p, "item"));
                    en.status = wire::optionalInt(e, "status", p);
                    en.error = wire::optionalString(e, "error", p);
                    en.message = wire::optionalString(e, "message", p);
                    return en;
                });
            std::vector<Result> out;
            for (auto& e : entries) {
                if (e.item) {
                    out.emplace_back(std::move(*e.item));
                } else {
                    // The entry's own status, error and message are turned into the kind of error
                    // a single request would give, so callers can react to a name conflict or an
                    // expired blob in the same way on both paths. A missing status becomes 0.
                    out.emplace_back(std::make_exception_ptr(
                        APIError::fromResponse(static_cast<int>(e.status.value_or(0)), e.error, e.message)));
                }
            }
            return out;
        },
        [&](const JSONBody& body) { return commitOne(body, stop); });
}

// Gets one link for one piece, for a retry in sendPiece or for a piece that has to go up again.
// The first links come in batches from uploadParts.
Url ZarvoAPI::partURL(const std::string& blobKey, int partNumber, std::stop_token stop) {
    auto answer = send("POST", {"uploads", "parts"}, {},
                       Json{{"blobKey", blobKey}, {"partNumbers", Json::array({partNumber})}}, true, stop);
    auto urls = urlMap(answer);
    auto it = urls.find(std::to_string(partNumber));
    // An answer without the piece is taken to mean that the service no longer knows the upload.
    // uploadBlob starts afresh on this error when it was resuming a saved state.
    if (it == urls.end()) throw APIError(APIError::Case::uploadExpired);
    return it->second;
}

// ---- Storage PUTs ----

http::Response ZarvoAPI::putPiece(std::shared_ptr<BlobSource> source, std::int64_t offset,
                                  std::int64_t length, const Url& url, UploadProgress* progress, bool small,
                                  std::stop_token stop) {
    // Hashed once, before a slot is taken, so reading and hashing hold up no other transfer. All
    // attempts send this same digest, so contents that change between hashing and sending no
    // longer match it.
    const std::string digest = transfer::pieceDigest(*source, offset, length);
    // Small files have slots of their own and so don't queue behind the pieces of large ones.
    AsyncSemaphore& slots = small ? smallTransferSlots_ : transferSlots_;
    std::exception_ptr failure;
    for (int attempt = 0;; ++attempt) {
        std::int64_t counted = 0;
        // Removes what this attempt has reported so far. Without it a piece that fails after 3 MB
        // and is sent again would count those 3 MB twice. Setting the count to zero makes a second
        // call harmless.
        auto takeBack = [&] {
            if (progress && counted) progress->addBytes(-counted);
            counted = 0;
        };
        if (!slots.acquire(stop)) throw CancellationError();
        // Gives the slot back when the attempt ends in any way. It is also released by hand as
        // soon as the answer or the error is in, so that the pause before a retry doesn't keep a
        // slot from another transfer. The flag prevents a double release.
        struct SlotBack {
            AsyncSemaphore& s;
            bool held = true;
            void release() {
                if (held) s.release();
                held = false;
            }
            ~SlotBack() { release(); }
        } slot{slots};

        http::Request r;
        r.method = "PUT";
        r.url = url.toString();
        r.timeout = options_.pieceTimeout;
        // Storage compares the bytes it received with this digest and refuses the piece if they
        // differ, which is how damage on the way is noticed.
        r.headers.push_back({"Content-MD5", digest});
        // The watcher's own progress, separate from the caller's, with a total of at least 1 so
        // that an empty piece doesn't make it zero.
        Progress piece(std::max<std::int64_t>(length, 1));
        SentBytesDelegate watch(piece, length, clock());
        std::optional<PacedBody> body;
        if (length == 0) {
            // An empty file still needs a PUT with a body of length zero. There is nothing to pace
            // or to watch, so no source and no progress callback are set.
            r.hasBody = true;
        } else {
            // Built anew for each attempt, because a retry has to read the piece from its first
            // byte again.
            body.emplace(source, offset, length, pacer_, stop);
            r.bodySource = [&](char* buf, std::size_t n) { return body->fill(buf, n); };
            r.bodyLength = length;
            const auto timeout = std::chrono::duration<double>(options_.pieceStallTimeout);
            r.onProgress = [&, timeout](std::int64_t sent) {
                watch.sent(sent);
                // The session reports a running total, so only the growth is passed on: reports of
                // 100 and then 250 add 100 and 150. A repeated or smaller number adds nothing.
                if (progress && sent > counted) {
                    progress->addBytes(sent - counted);
                    counted = sent;
                }
                return watch.keepGoing(timeout);
            };
        }
        std::shared_ptr<http::Session> session;
        {
            // The lock covers only the copy of the pointer. The copy keeps this session alive for
            // the whole transfer even if the shared one is replaced meanwhile.
            std::lock_guard g(connectionsLock_);
            session = connections_.uploads;
        }
        failure = nullptr;
        try {
            auto response = session->perform(r, stop);
            answered();
            slot.release();
            // Only a 400 that speaks of the digest is worth sending again as it is. Every other
            // 4xx is returned as a response, since the callers answer it with a fresh link or give
            // up.
            if (response.status == 400 && response.body.find("Digest") != std::string::npos) {
                failure = std::make_exception_ptr(TransferRetry(TransferRetry::Case::damaged, 400));
            } else if (response.status >= 500) {
                failure = std::make_exception_ptr(
                    TransferRetry(TransferRetry::Case::storage, static_cast<int>(response.status)));
            } else {
                // Settles the progress before returning. A refused piece counts nothing; an
                // accepted one counts in full even if the last report came short, for example 90
                // of 100 bytes adds the missing 10.
                if (response.status < 200 || response.status > 299)
                    takeBack();
                else if (progress && counted < length)
                    progress->addBytes(length - counted);
                return response;
            }
        } catch (const http::TransportError& e) {
            slot.release();
            // A stall ends the request through the progress callback and so arrives as a transport
            // error like any other. The stop token is checked as well, so that a cancelled
            // transfer isn't taken for a stalled one and retried.
            if (watch.stalled() && !stop.stop_requested()) {
                recordTransportFailure();
                failure = std::make_exception_ptr(TransferRetry(TransferRetry::Case::stalled));
            } else {
                if (isRenewingCode(e.code())) recordTransportFailure();
                failure = APIError::transportError(e);
            }
        } catch (...) {
            slot.release();
            takeBack();
            throw;  // the source failed: no retry
        }
        // Reached only after a failure, so the bytes of this attempt are taken back before the
        // piece is retried or given up.
        takeBack();
        // Two kinds of failure are tried again: the connection being offline, and every
        // TransferRetry (damaged, storage error or stalled). Other transport errors are thrown at
        // once.
        bool retryable = isCase(failure, APIError::Case::offline);
        try {
            std::rethrow_exception(failure);
        } catch (const TransferRetry&) {
            retryable = true;
        } catch (...) {
        }
        if (!retryable) std::rethrow_exception(failure);
        // Three attempts in all, with pauses of 1 and 4 seconds between them. The pause takes the
        // stop token, so a cancelled upload need not sit it out.
        if (attempt < 2) {
            pause(attempt == 0 ? 1.0 : 4.0, stop);
            continue;
        }
        // The retries are used up. The internal marks for damage and storage errors are turned
        // into APIErrors with a text for the user; other failures leave as they are.
        try {
            std::rethrow_exception(failure);
        } catch (const TransferRetry& t) {
            if (t.which() == TransferRetry::Case::damaged)
                throw APIError::server(400, "bad_digest",
                                       std::string("A piece of the file arrived damaged."));
            if (t.which() == TransferRetry::Case::storage)
                throw APIError::server(t.status(), "storage",
                                       fmt::format("Storage transfer failed ({}).", t.status()));
            throw;
        }
    }
}

// Sends the whole blob with one PUT. The reservation is taken by value because a refused link
// replaces it, and with it the blob key that is returned at the end.
std::string ZarvoAPI::uploadSingle(std::shared_ptr<BlobSource> source, std::int64_t size,
                                   Reservation reservation, const Json& reservationBody, Progress* progress,
                                   PartDone partDone, std::stop_token stop) {
    // A total of at least 1 lets an empty file end as complete: it goes from 0 to 1 and not from 0
    // to 0.
    UploadProgress up(progress, std::max<std::int64_t>(size, 1));
    // The source may still be growing. One PUT needs the blob to its last byte, so the wait covers
    // everything, where sendPiece waits only for its own range.
    source->waitReadable(0, size, stop);
    for (int attempt = 1;; ++attempt) {
        if (!reservation.url) throw badReservation();
        up.setBytes(0);
        auto response = putPiece(source, 0, size, *reservation.url, &up, size <= smallTransferLimit, stop);
        // A 403 is treated as a link that is no longer accepted. Up to two fresh reservations are
        // made, so at most three links are tried before the 403 goes to the check below.
        if (response.status == 403 && attempt < 3) {
            reservation = reserveOne(reservationBody, stop);  // a fresh link, never batched
            continue;
        }
        transfer::checkStorageAnswer(response.status);
        up.setBytes(std::max<std::int64_t>(size, 1));
        // Reported only after the answer was checked, so the range counts as stored when the
        // caller hears of it.
        if (partDone) partDone(ByteRange{0, size});
        return reservation.blobKey;
    }
}

// ---- Pieces ----

std::string ZarvoAPI::sendPiece(const PendingUpload& state, std::shared_ptr<BlobSource> source, int n,
                                Url url, UploadProgress& progress, std::stop_token stop) {
    const std::int64_t offset = pieceOffset(state, n);
    const std::int64_t length = pieceLength(state, n);
    source->waitReadable(offset, length, stop);
    for (int attempt = 1;; ++attempt) {
        auto response = putPiece(source, offset, length, url, &progress, false, stop);
        const long status = response.status;
        // The upload itself is gone, so a new link would not help. The error goes up without a
        // retry, and uploadBlob starts afresh if it was resuming a saved state.
        if (status == 404) throw APIError(APIError::Case::uploadExpired);
        if (status >= 400 && status <= 499) {
            if (attempt < 3) {
                // Waits 1 second after the first refusal and 2 after the second, then asks for a
                // new link to the same piece of the same blob.
                pause(static_cast<double>(attempt), stop);
                url = partURL(state.blobKey, n, stop);
                continue;
            }
            transfer::checkStorageAnswer(status);
        }
        if (status < 200 || status > 299) transfer::checkStorageAnswer(status);
        auto etag = response.header("ETag");
        if (!etag) {
            // putPiece has already counted the piece in full. Without a fingerprint it can't be
            // listed at completion and is not recorded, so its bytes are taken back.
            progress.addBytes(-length);
            throw APIError::server(static_cast<int>(status), "storage",
                                   std::string("Storage gave no fingerprint for a piece."));
        }
        return *etag;
    }
}

// Sends the pieces that have no recorded ETag, sends changed ones again, then completes the
// upload. It serves both a new state and a saved one, and works on its own copy of it. With a
// resume key that copy is saved after each piece, so an interruption costs only the pieces in
// flight.
std::string ZarvoAPI::uploadParts(const PendingUpload& state, std::shared_ptr<BlobSource> source,
                                  const std::optional<std::string>& resumeKey, Progress* progress,
                                  PartDone partDone, std::stop_token stop) {
    PendingUpload copy = state;
    // Piece numbers and offsets below are computed from these: a layout that does not cover
    // the blob (from the service or a damaged state) is refused before any piece is sent.
    if (!copy.isSound()) throw badReservation();
    UploadProgress up(progress, copy.size);
    // A resumed upload starts at the share that is already stored. With pieces of 8 bytes and
    // ETags for 1 and 3 of a 20-byte blob, that is 8 + 4 = 12.
    std::int64_t already = 0;
    for (const auto& [n, etag] : copy.etags) already += pieceLength(copy, n);
    up.setBytes(already);

    std::mutex recordLock;
    // The lock covers the map, the saved file and the callback, so a save can't overwrite a newer
    // one and partDone is called by one thread at a time. Workers read the size and key of `copy`
    // without this lock, so only the ETags may change while they run.
    auto record = [&](int n, std::string etag) {
        std::lock_guard g(recordLock);
        copy.etags[n] = std::move(etag);
        if (resumeKey) uploadState_.save(copy, *resumeKey);
        if (partDone) partDone(ByteRange{pieceOffset(copy, n), pieceOffset(copy, n) + pieceLength(copy, n)});
    };

    std::vector<int> missing;
    for (int n = 1; n <= copy.partCount; ++n)
        if (!copy.etags.count(n)) missing.push_back(n);

    // At most four pieces in flight. Their links come in batches; the next batch is asked for while
    // the last pieces of the one before are still going, so the pieces never wait for a round trip
    // all at once. The first failure stops the others.
    std::stop_source piecesStop;
    // Passes the caller's stop on to the workers. They watch piecesStop instead of the caller's
    // token because a failed piece must stop them too, without cancelling anything of the
    // caller's.
    std::stop_callback forward(stop, [&] { piecesStop.request_stop(); });
    std::mutex queueLock;
    // The _any variant is needed because the wait also has to end on a stop token.
    std::condition_variable_any queueChanged;
    std::deque<std::pair<int, Url>> ready;
    std::size_t nextToAsk = 0;
    // True while one worker is fetching links, so that the others wait for that batch and don't
    // each ask for another one.
    bool asking = false;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard g(queueLock);
        // Only the first failure is kept, and it is stored before the stop is requested. The
        // cancellations that the stop causes in other workers therefore come later and don't hide
        // the cause.
        if (!failure) failure = std::move(e);
        piecesStop.request_stop();
        queueChanged.notify_all();
    };
    // Called without queueLock, as it waits for the network. It uses the pieces' token, so a
    // failure elsewhere also ends this request.
    auto askForLinks = [&](std::vector<int> batch) {
        auto answer =
            send("POST", {"uploads", "parts"}, {}, Json{{"blobKey", copy.blobKey}, {"partNumbers", batch}},
                 true, piecesStop.get_token());
        auto urls = urlMap(answer);
        std::vector<std::pair<int, Url>> links;
        for (int n : batch) {
            auto it = urls.find(std::to_string(n));
            if (it == urls.end()) throw APIError(APIError::Case::uploadExpired);
            links.emplace_back(n, it->second);
        }
        return links;
    };
    // The next piece to send with its link, or none once every piece is taken or the pieces stopped.
    auto take = [&]() -> std::optional<std::pair<int, Url>> {
        std::unique_lock l(queueLock);
        for (;;) {
            if (failure || piecesStop.stop_requested()) return std::nullopt;
            // With 4 as the mark, a batch of 20 is used until 3 links are left, and then the
            // worker that comes for the next one fetches the following batch first.
            if (!asking && nextToAsk < missing.size() && ready.size() < std::size_t(piecesAtOnce)) {
                const std::size_t end = std::min(missing.size(), nextToAsk + piecesPerURLBatch);
                std::vector<int> batch(missing.begin() + static_cast<std::ptrdiff_t>(nextToAsk),
                                       missing.begin() + static_cast<std::ptrdiff_t>(end));
                // The numbers are claimed before the lock is let go, so no other worker can ask
                // for the same pieces.
                nextToAsk = end;
                asking = true;
                // Released during the request so that other workers can go on taking the links
                // that are still ready.
                l.unlock();
                std::vector<std::pair<int, Url>> links;
                std::exception_ptr error;
                try {
                    links = askForLinks(std::move(batch));
                } catch (...) {
                    error = std::current_exception();
                }
                l.lock();
                asking = false;
                ready.insert(ready.end(), links.begin(), links.end());
                // Wakes the waiting workers in the error case too, where they find the failure or
                // the stop and leave.
                queueChanged.notify_all();
                if (error) {
                    if (!failure) failure = error;
                    piecesStop.request_stop();
                    return std::nullopt;
                }
                // Goes round again instead of taking a link directly: the lock was open meanwhile,
                // so failure, stop and the queue all have to be looked at anew.
                continue;
            }
            if (!ready.empty()) {
                auto next = std::move(ready.front());
                ready.pop_front();
                return next;
            }
            if (!asking) return std::nullopt;  // every piece is taken
            // Waits only while another worker is fetching links and none are ready. A stop also
            // ends the wait, and the check at the top of the loop then returns nothing.
            queueChanged.wait(l, piecesStop.get_token(),
                              [&] { return !asking || !ready.empty() || failure; });
        }
    };
    // Takes pieces until there are none left. Errors are caught here because an exception leaving
    // a thread would end the program; the first is thrown again on the calling thread after the
    // workers are joined.
    auto worker = [&] {
        while (auto next = take()) {
            try {
                record(next->first,
                       sendPiece(copy, source, next->first, next->second, up, piecesStop.get_token()));
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    };
    // A resumed state may have every piece already. The braces matter: the workers are joined at
    // the end of this block, so what follows can read failure and the ETags without a lock.
    if (!missing.empty()) {
        std::vector<std::jthread> workers;
        const int count = std::min<int>(piecesAtOnce, static_cast<int>(missing.size()));
        for (int i = 0; i < count; ++i) workers.emplace_back(worker);
    }
    if (failure) {
        // A piece stopped only because another failed is not the upload's failure.
        std::rethrow_exception(failure);
    }
    // A stop can make the workers leave quietly, with no failure recorded and pieces still
    // missing. Without this check such an upload would go on to completion.
    if (stop.stop_requested()) throw CancellationError();

    // Bytes written again after they were read go up again before completion.
    while (!copy.completed) {
        auto changed = source->changedSinceRead();
        if (changed.empty()) break;
        std::set<int> again;
        for (const auto& range : changed) {
            if (range.upper <= range.lower) continue;
            // Turns byte ranges, with the upper end excluded, into piece numbers. With pieces of
            // 100 bytes, 100 to 250 gives 2 and (249 / 100) + 1 = 3. Using upper - 1 keeps a range
            // that ends exactly at 100 from reaching into piece 2.
            const int first = static_cast<int>(range.lower / copy.partSize) + 1;
            const int last =
                std::min<int>(copy.partCount, static_cast<int>((range.upper - 1) / copy.partSize) + 1);
            for (int n = std::max(first, 1); n <= last; ++n) again.insert(n);
        }
        if (again.empty()) break;
        for (int n : again) {
            // These bytes were counted the first time, so the repeat reports to a progress with no
            // target and the caller's total doesn't run past the size.
            UploadProgress own(nullptr, pieceLength(copy, n));
            // The new ETag replaces the old one under the same number, so completion names the
            // latest contents of the piece. partDone is called again for its range.
            record(n, sendPiece(copy, source, n, partURL(copy.blobKey, n, stop), own, stop));
        }
    }

    if (!copy.completed) {
        Json parts = Json::array();
        for (const auto& [n, etag] : copy.etags) parts.push_back(Json{{"partNumber", n}, {"etag", etag}});
        send("POST", {"uploads", "complete"}, {}, Json{{"blobKey", copy.blobKey}, {"parts", parts}}, true,
             stop);
        copy.completed = true;
        // Saved as completed before the commit is tried. If the commit then fails, the next run
        // with this key skips the pieces and the completion and returns the same blob key at once.
        if (resumeKey) uploadState_.save(copy, *resumeKey);
    }
    up.setBytes(copy.size);
    return copy.blobKey;
}

// ---- The transfer ----

std::string ZarvoAPI::uploadBlob(std::shared_ptr<BlobSource> source,
                                 const std::optional<std::string>& resumeKey, Progress* progress,
                                 const std::optional<std::string>& replaces, PartDone partDone,
                                 std::stop_token stop) {
    bool resumed = false;
    return uploadBlob(std::move(source), resumeKey, progress, replaces, std::move(partDone), stop, resumed);
}

// Uploads, then hands the blob key to the commit. A blob finished in an earlier run may be gone by
// now, which shows only when the commit names it; then the state is dropped and everything is done
// once more. The caller removes the resume state itself once the commit has succeeded.
template <typename Commit>
auto ZarvoAPI::uploadThenCommit(std::shared_ptr<BlobSource> source,
                                const std::optional<std::string>& resumeKey, Progress* progress,
                                const std::optional<std::string>& replaces, Commit commit,
                                std::stop_token stop) {
    bool resumed = false;
    const std::string blobKey = uploadBlob(source, resumeKey, progress, replaces, {}, stop, resumed);
    try {
        return commit(blobKey);
    } catch (const APIError& e) {
        // A blob uploaded just now is not sent again, as its expiry would have another cause.
        // resumed can only be true when there is a resume key, so the key may be dereferenced
        // below.
        if (!resumed || e.kind() != APIError::Case::uploadExpired) throw;
    }
    log::logger("API").notice("The blob of a resumed upload was gone at its commit; uploading it afresh");
    uploadState_.remove(*resumeKey);
    return commit(uploadBlob(source, resumeKey, progress, replaces, {}, stop, resumed));
}

// Picks the way a blob goes up: continue a saved state, one PUT, or pieces. resumed is set only
// when a saved state was carried to its end, which uploadThenCommit needs to know.
std::string ZarvoAPI::uploadBlob(std::shared_ptr<BlobSource> source,
                                 const std::optional<std::string>& resumeKey, Progress* progress,
                                 const std::optional<std::string>& replaces, PartDone partDone,
                                 std::stop_token stop, bool& resumed) {
    resumed = false;
    const std::int64_t size = source->size();
    if (resumeKey) {
        // A saved layout was computed for a certain size. If the source has another size now, the
        // state is passed over and a new reservation is made.
        if (auto saved = uploadState_.load(*resumeKey); saved && saved->size == size) {
            try {
                std::string blobKey = uploadParts(*saved, source, resumeKey, progress, partDone, stop);
                resumed = true;
                return blobKey;
            } catch (const APIError& e) {
                // Any other error, such as a lost connection, is thrown with the state left in
                // place, so the next call can continue from it.
                if (e.kind() != APIError::Case::uploadExpired) throw;
                log::logger("API").notice("A resumed upload had expired; starting it afresh");
                uploadState_.remove(*resumeKey);
            }
        }
    }
    Json body = {{"size", size}};
    if (replaces) body["replaces"] = *replaces;
    const bool parts = source->prefersParts() && size >= pieceRequestThreshold;
    if (parts) body["parts"] = true;

    // A batched reservation carries nothing but sizes, so one that replaces an item or asks for
    // pieces goes alone, as does one above the size limit.
    Reservation reservation = (!replaces && !parts && size <= batchedReservationLimit)
                                  ? reserve(size, stop)
                                  : reserveOne(body, stop);
    // The service's answer decides, not the wish sent with it: a link means one PUT, otherwise a
    // piece size and a count are required. Single PUTs save no resume state and start from the
    // beginning next time.
    if (reservation.url)
        return uploadSingle(source, size, std::move(reservation), body, progress, partDone, stop);
    if (!reservation.partSize || !reservation.partCount) throw badReservation();
    PendingUpload state{reservation.blobKey, *reservation.partSize, *reservation.partCount, size, {}, false};
    // Saved before the first piece goes out, so that even an upload interrupted right away can
    // continue with this blob key.
    if (resumeKey) uploadState_.save(state, *resumeKey);
    return uploadParts(state, source, resumeKey, progress, partDone, stop);
}

std::string ZarvoAPI::uploadBlob(std::shared_ptr<BlobSource> source, const std::string& resumeKey,
                                 Progress* progress, PartDone partDone, std::stop_token stop) {
    return uploadBlob(std::move(source), std::optional<std::string>(resumeKey), progress, std::nullopt,
                      std::move(partDone), stop);
}

// For callers that upload and commit in separate steps: uploadBlob leaves its saved state behind,
// and this removes it.
void ZarvoAPI::forgetUpload(const std::string& resumeKey) noexcept {
    uploadState_.remove(resumeKey);
}

// ---- New files ----

RemoteItem ZarvoAPI::uploadFile(std::shared_ptr<BlobSource> from, const WireName& name,
                                const std::string& parentId, std::optional<Date> createdAt,
                                std::optional<Date> modifiedAt, const std::optional<std::string>& clientId,
                                const std::optional<std::string>& resumeKey, bool returnExisting,
                                const std::optional<WireSecrets>& secrets, bool link, Progress* progress,
                                std::stop_token stop) {
    std::optional<std::string> key;
    // The key used for the saved state is built from the caller's key together with the source's
    // file, and all later saves and removals must use this combined one.
    if (resumeKey) key = transfer::resumeKey(*resumeKey, from->file());
    RemoteItem item = uploadThenCommit(
        from, key, progress, std::nullopt,
        [&](const std::string& blobKey) {
            // The body is built inside the commit function because uploadThenCommit may call it a
            // second time with another blob key.
            Json body = {{"parentId", parentId}, {"kind", "file"}, {"blobKey", blobKey}};
            addName(body, name);
            addSecrets(body, secrets);
            if (createdAt) body["createdAt"] = json::millisFromDate(*createdAt);
            if (modifiedAt) body["modifiedAt"] = json::millisFromDate(*modifiedAt);
            if (clientId) body["clientId"] = *clientId;
            if (returnExisting) body["onConflict"] = "returnExisting";
            if (link) body["link"] = true;
            // Only commits that carry a client id join a batch; without one the item is created by
            // a request of its own.
            return clientId ? commitItem(JSONBody{body}, stop) : commitOne(JSONBody{body}, stop);
        },
        stop);
    // Removed only once the item exists. After a failed commit the state stays, so the next try
    // need not upload again what the service still has.
    if (key) uploadState_.remove(*key);
    return item;
}

RemoteItem ZarvoAPI::uploadFile(const std::filesystem::path& from, const std::string& name,
                                const std::string& parentId, std::optional<Date> createdAt,
                                std::optional<Date> modifiedAt, const std::optional<std::string>& clientId,
                                const std::optional<std::string>& resumeKey, bool returnExisting,
                                Progress* progress, std::stop_token stop) {
    auto source = std::make_shared<FileBlobSource>(from);
    return uploadFile(source, WireName::plain(name), parentId, createdAt, modifiedAt, clientId, resumeKey,
                      returnExisting, std::nullopt, false, progress, stop);
}

RemoteItem ZarvoAPI::uploadNewFile(const std::filesystem::path& from, const std::string& name,
                                   const std::string& parentId, const std::string& clientId, Date modifiedAt,
                                   bool link, Progress* progress, std::stop_token stop) {
    auto source = std::make_shared<FileBlobSource>(from);
    return uploadNewFile(source, WireName::plain(name), parentId, clientId, modifiedAt, std::nullopt, link,
                         progress, stop);
}

RemoteItem ZarvoAPI::uploadNewFile(std::shared_ptr<BlobSource> from, const WireName& name,
                                   const std::string& parentId, const std::string& clientId, Date modifiedAt,
                                   const std::optional<WireSecrets>& secrets, bool link, Progress* progress,
                                   std::stop_token stop) {
    // A client id is required here, so it doubles as the resume key and the same new file picks up
    // its upload when it is tried again.
    const std::string key = transfer::resumeKey(clientId, from->file());
    RemoteItem item = uploadThenCommit(
        from, std::optional<std::string>(key), progress, std::nullopt,
        [&](const std::string& blobKey) {
            Json body = {{"parentId", parentId}, {"kind", "file"}, {"blobKey", blobKey}};
            addName(body, name);
            addSecrets(body, secrets);
            body["modifiedAt"] = json::millisFromDate(modifiedAt);
            body["clientId"] = clientId;
            if (link) body["link"] = true;
            return commitItem(JSONBody{body}, stop);
        },
        stop);
    uploadState_.remove(key);
    return item;
}

// Commits a blob that was uploaded earlier. It knows no resume key and leaves the saved state
// alone, so the caller has to forget that itself.
RemoteItem ZarvoAPI::commitNew(const std::string& blobKey, const WireName& name, const std::string& parentId,
                               const std::string& clientId, Date modifiedAt,
                               const std::optional<WireSecrets>& secrets, std::stop_token stop) {
    Json body = {{"parentId", parentId}, {"kind", "file"}, {"blobKey", blobKey}};
    addName(body, name);
    addSecrets(body, secrets);
    body["modifiedAt"] = json::millisFromDate(modifiedAt);
    body["clientId"] = clientId;
    return commitItem(JSONBody{body}, stop);
}

// ---- New contents ----

SaveResult ZarvoAPI::commitContents(const std::string& blobKey, const std::string& id,
                                    std::optional<std::int64_t> baseContentVersion,
                                    const std::optional<WireName>& name,
                                    const std::optional<std::string>& parentId,
                                    std::optional<Date> modifiedAt, const std::optional<WireSecrets>& secrets,
                                    const ConflictName& conflictName, std::stop_token stop) {
    Json body = {{"blobKey", blobKey}};
    if (baseContentVersion) body["baseContentVersion"] = *baseContentVersion;
    if (name) addName(body, *name);
    if (parentId) body["parentId"] = *parentId;
    if (modifiedAt) body["modifiedAt"] = json::millisFromDate(*modifiedAt);
    addSecrets(body, secrets);
    try {
        RemoteItem saved = itemEnvelope(send("PATCH", {"items", id}, {}, body, true, stop));
        // The service has accepted newer contents for this item, so the older commits in doubt no
        // longer need an answer.
        forgetUnanswered(id);
        return SaveResult::saved(std::move(saved));
    } catch (const APIError& e) {
        // Without a base version there is nothing to match a later conflict against, so such a
        // commit is not remembered. The note is made before the error is thrown on.
        if (baseContentVersion && mayHaveBeenMade(e)) noteUnanswered(id, body, *baseContentVersion);
        if (e.kind() != APIError::Case::versionConflict) throw;
    } catch (const CancellationError&) {
        // A stop can come after the request has left, so the commit may have been made although
        // nobody waited for the answer.
        if (baseContentVersion) noteUnanswered(id, body, *baseContentVersion);
        throw;
    }
    if (baseContentVersion) {
        // The newer version may be this computer's own, from a commit whose answer was lost:
        // these contents, written here after it, go on top of it.
        if (auto mine = ownUnansweredCommit(id, *baseContentVersion, stop); mine) {
            log::logger("API").info(
                "A commit whose answer was lost had been made; the next one goes on top of it");
            // Can't go round forever: a commit found to be ours is forgotten before it is
            // returned, so each repeat needs another one on record.
            return commitContents(blobKey, id, mine->contentVersion, name, parentId, modifiedAt, secrets,
                                  conflictName, stop);
        }
    }
    // The item moved on: the new contents become a copy beside it.
    RemoteItem current = item(id, stop);
    // Tries up to 50 names, numbered from 1, and goes on only while the service reports the name
    // as taken. The blob is already stored, so each attempt costs one small request.
    for (int attempt = 1;; ++attempt) {
        try {
            const WireName copyName = conflictName(current, attempt);
            Json copy = {
                {"parentId", parentId.value_or(current.parentId)}, {"kind", "file"}, {"blobKey", blobKey}};
            // Name and secrets are set per attempt because conflictName may return a different
            // WireName, text and hash, each time.
            addName(copy, copyName);
            addSecrets(copy, secrets);
            if (modifiedAt) copy["modifiedAt"] = json::millisFromDate(*modifiedAt);
            // The copy gets a link if the item it stands beside has one.
            if (current.link.value_or(false)) copy["link"] = true;
            RemoteItem made = itemEnvelope(send("POST", {"items"}, {}, copy, true, stop));
            return SaveResult::conflict(std::move(current), std::move(made));
        } catch (const APIError& e) {
            if (e.kind() != APIError::Case::nameConflict) throw;
            if (attempt >= conflictAttempts) throw;
        }
    }
}

// Asks about the commits in doubt by sending them again. An item in return means that one had been
// made, and it becomes the new base. Nothing in return means the newer version is not known to be
// ours, and the caller makes a copy.
std::optional<RemoteItem> ZarvoAPI::ownUnansweredCommit(const std::string& id,
                                                        std::int64_t baseContentVersion,
                                                        std::stop_token stop) {
    // Copied under the lock and sent without it, so that waiting for the service blocks no other
    // thread's commits.
    std::vector<Json> sent;
    {
        std::lock_guard g(unansweredLock_);
        auto it = unanswered_.find(id);
        if (it == unanswered_.end()) return std::nullopt;
        // Only commits based on the same version can explain this conflict; those on another base
        // stay on record.
        for (const auto& commit : it->second)
            if (commit.baseContentVersion == baseContentVersion) sent.push_back(commit.body);
    }
    // Newest first. Each goes exactly as it went the first time: one the service never made
    // meets the newer version as a conflict and changes nothing.
    for (auto body = sent.rbegin(); body != sent.rend(); ++body) {
        try {
            RemoteItem item = itemEnvelope(send("PATCH", {"items", id}, {}, *body, true, stop));
            forgetUnanswered(id);
            return item;
        } catch (const APIError& e) {
            if (e.kind() == APIError::Case::notFound) {
                // The item no longer exists, so none of its commits can be settled any more.
                forgetUnanswered(id);
                return std::nullopt;
            }
            // Only a refusal of the commit itself tells it was never made; anything else (no
            // answer again, a sign-in to renew) leaves it to be asked another time.
            const bool refused =
                e.kind() == APIError::Case::versionConflict || e.kind() == APIError::Case::uploadExpired ||
                (e.kind() == APIError::Case::server && e.status() >= 400 && e.status() < 500);
            // Thrown with the record left in place. Returning nothing here would create a conflict
            // copy although the newer version may be this computer's own.
            if (!refused) throw;
            std::lock_guard g(unansweredLock_);
            if (auto it = unanswered_.find(id); it != unanswered_.end()) {
                // Searched again by its body, because the lock was open during the request and
                // another thread may have added or removed entries since.
                std::erase_if(it->second, [&](const UnansweredCommit& c) { return c.body == *body; });
                // Items with an empty list are dropped so that the limit on their number counts
                // only those with a commit in doubt.
                if (it->second.empty()) unanswered_.erase(it);
            }
        }
    }
    return std::nullopt;
}

void ZarvoAPI::noteUnanswered(const std::string& id, Json body, std::int64_t baseContentVersion) {
    std::lock_guard g(unansweredLock_);
    // Bounded: a few per item, and items only while they are few (each is one edit in doubt).
    if (unanswered_.size() >= unansweredItemsKept && !unanswered_.count(id)) return;
    auto& commits = unanswered_[id];
    // The list is in the order of sending, so the oldest goes first: a fifth commit pushes out the
    // first.
    if (commits.size() >= unansweredPerItemKept) commits.erase(commits.begin());
    commits.push_back(UnansweredCommit{std::move(body), baseContentVersion});
}

void ZarvoAPI::forgetUnanswered(const std::string& id) {
    std::lock_guard g(unansweredLock_);
    unanswered_.erase(id);
}

SaveResult ZarvoAPI::commitContents(const std::string& blobKey, const std::string& id,
                                    std::int64_t baseContentVersion, Date modifiedAt,
                                    const std::optional<WireSecrets>& secrets,
                                    const ConflictName& conflictName, std::stop_token stop) {
    return commitContents(blobKey, id, std::optional<std::int64_t>(baseContentVersion), std::nullopt,
                          std::nullopt, modifiedAt, secrets, conflictName, stop);
}

// The form for a plain file on disk: it wraps the path in a source, and the conflict copy is named
// after the given name, or after the item's current one if none is given.
SaveResult ZarvoAPI::saveContents(const std::string& id, const std::filesystem::path& from,
                                  std::optional<std::int64_t> baseContentVersion,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& parentId, std::optional<Date> modifiedAt,
                                  const std::string& deviceName, const std::optional<std::string>& resumeKey,
                                  Progress* progress, std::stop_token stop) {
    auto source = std::make_shared<FileBlobSource>(from);
    std::optional<WireName> wireName;
    if (name) wireName = WireName::plain(*name);
    return saveContents(id, source, baseContentVersion, wireName, parentId, modifiedAt, std::nullopt,
                        resumeKey, defaultConflictName(name, deviceName), progress, stop);
}

SaveResult ZarvoAPI::saveContents(const std::string& id, std::shared_ptr<BlobSource> from,
                                  std::optional<std::int64_t> baseContentVersion,
                                  const std::optional<WireName>& name,
                                  const std::optional<std::string>& parentId, std::optional<Date> modifiedAt,
                                  const std::optional<WireSecrets>& secrets,
                                  const std::optional<std::string>& resumeKey,
                                  const ConflictName& conflictName, Progress* progress,
                                  std::stop_token stop) {
    std::optional<std::string> key;
    // Without a caller's key nothing is saved, and an interrupted upload starts from the beginning
    // next time.
    if (resumeKey) key = transfer::resumeKey(*resumeKey, from->file());
    auto result = uploadThenCommit(
        from, key, progress, std::nullopt,
        [&](const std::string& blobKey) {
            return commitContents(blobKey, id, baseContentVersion, name, parentId, modifiedAt, secrets,
                                  conflictName, stop);
        },
        stop);
    // Reached for a plain save and for a conflict copy alike: in both cases the blob now belongs
    // to an item, so the saved upload has done its work.
    if (key) uploadState_.remove(*key);
    return result;
}

SaveResult ZarvoAPI::uploadContents(const std::string& id, const std::filesystem::path& from,
                                    std::int64_t baseContentVersion, Date modifiedAt,
                                    const std::string& deviceName, const std::string& resumeKey,
                                    Progress* progress, std::stop_token stop) {
    auto source = std::make_shared<FileBlobSource>(from);
    return uploadContents(id, source, baseContentVersion, modifiedAt, std::nullopt, resumeKey,
                          defaultConflictName(std::nullopt, deviceName), progress, stop);
}

// Like saveContents, but a base version, a date and a resume key are required, and the item keeps
// its name and folder because neither is sent.
SaveResult ZarvoAPI::uploadContents(const std::string& id, std::shared_ptr<BlobSource> from,
                                    std::int64_t baseContentVersion, Date modifiedAt,
                                    const std::optional<WireSecrets>& secrets, const std::string& resumeKey,
                                    const ConflictName& conflictName, Progress* progress,
                                    std::stop_token stop) {
    const std::string key = transfer::resumeKey(resumeKey, from->file());
    auto result = uploadThenCommit(
        from, std::optional<std::string>(key), progress, std::nullopt,
        [&](const std::string& blobKey) {
            return commitContents(blobKey, id, baseContentVersion, modifiedAt, secrets, conflictName, stop);
        },
        stop);
    uploadState_.remove(key);
    return result;
}

// Replaces contents, name and secrets in one request bound to both the content and the metadata
// version. Unlike commitContents it makes no conflict copy: if either version has moved on, the
// error goes to the caller.
RemoteItem ZarvoAPI::swapContents(const std::string& id, std::shared_ptr<BlobSource> from,
                                  const WireName& name, const std::optional<WireSecrets>& secrets,
                                  std::int64_t baseContentVersion, std::int64_t baseMetadataVersion,
                                  const std::string& resumeKey, Progress* progress, std::stop_token stop) {
    const std::string key = transfer::resumeKey(resumeKey, from->file());
    try {
        auto item = uploadThenCommit(
            from, std::optional<std::string>(key), progress, id,
            [&](const std::string& blobKey) {
                Json body = {{"blobKey", blobKey},
                             {"baseContentVersion", baseContentVersion},
                             {"baseMetadataVersion", baseMetadataVersion},
                             {"privacySwap", true}};
                addName(body, name);
                addSecrets(body, secrets);
                return itemEnvelope(send("PATCH", {"items", id}, {}, body, true, stop));
            },
            stop);
        uploadState_.remove(key);
        return item;
    } catch (const APIError& e) {
        // After these answers a swap with the same versions can't succeed later, so the saved
        // upload is dropped. Other errors, such as a lost connection, keep it for the next try.
        if (e.kind() == APIError::Case::notFound || e.kind() == APIError::Case::versionConflict ||
            e.kind() == APIError::Case::sharedFile)
            uploadState_.remove(key);
        throw;
    }
}

// ---- Stream uploads (files still being written) ----

StreamBlob ZarvoAPI::uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                      Progress* progress, PartDone partDone, std::stop_token stop) {
    auto blobKey = uploadBlob(std::move(source), std::optional<std::string>(streamResumeKey(key)), progress,
                              std::nullopt, std::move(partDone), stop);
    // The blob goes up as it is, so there are no secrets to pass on to the commit.
    return StreamBlob{std::move(blobKey), std::nullopt};
}

RemoteItem ZarvoAPI::commitStream(const StreamBlob& blob, const std::string& name,
                                  const std::string& parentId, const std::string& clientId, Date modifiedAt,
                                  std::stop_token stop) {
    return commitNew(blob.blobKey, WireName::plain(name), parentId, clientId, modifiedAt, blob.secrets, stop);
}

SaveResult ZarvoAPI::commitStreamContents(const StreamBlob& blob, const std::string& id,
                                          std::int64_t baseContentVersion, Date modifiedAt,
                                          const std::string& deviceName, std::stop_token stop) {
    return commitContents(blob.blobKey, id, baseContentVersion, modifiedAt, blob.secrets,
                          defaultConflictName(std::nullopt, deviceName), stop);
}

// Must derive the key exactly as uploadStreamBlob does, or the saved state would be left behind.
void ZarvoAPI::forgetStream(const std::string& key) noexcept {
    uploadState_.remove(streamResumeKey(key));
}

// ---- Download ----

std::pair<std::filesystem::path, RemoteItem> ZarvoAPI::download(const std::string& id,
                                                                const std::filesystem::path& folder,
                                                                Progress* progress, std::stop_token stop) {
    auto answer = send("GET", {"items", id, "download"}, {}, std::nullopt, true, stop);
    RemoteItem item = RemoteItem::fromJson(wire::requiredValue(answer, "item", ""), "item");
    auto link = Url::parse(wire::requiredString(answer, "url", ""));
    if (!link || link->host.empty()) throw DecodingError("url", "not a URL");

    // Both names come from the same random id, so parallel downloads into one folder don't meet,
    // and neither path depends on a name from the service.
    const std::string name = uuid::random();
    const auto partial = folder / (".download-" + name);
    const auto target = folder / name;
    // Removes the partial file on every way out that isn't a success. The file is closed first,
    // because some platforms refuse to delete an open one.
    struct Cleanup {
        std::optional<files::OpenFile> file;
        std::filesystem::path path;
        bool keep = false;
        ~Cleanup() {
            file.reset();
            if (!keep) files::removeIfPresent(path);
        }
    } cleanup{std::nullopt, partial};
    try {
        // Exclusive creation fails if the path exists, so another file is not overwritten. The
        // mode is set at creation, which leaves no moment with wider access.
        cleanup.file.emplace(files::OpenFile::create(partial, files::OpenFile::Access::write,
                                                     {.mode = files::privateFileMode, .exclusive = true}));
    } catch (const std::system_error& e) {
        // Nothing of ours is at the path: whatever is there stays.
        cleanup.keep = true;
        throw std::system_error(e.code(), "Couldn't create the downloaded file");
    }

    UploadProgress up(progress, item.size);
    http::Request r;
    r.url = link->toString();
    r.timeout = std::chrono::seconds(60);
    std::int64_t written = 0;
    r.onBody = [&](long status, std::string_view chunk) {
        // Returning false ends the transfer, so the text of an error page doesn't land in the
        // file. The status is then checked after perform.
        if (status < 200 || status > 299) return false;
        try {
            cleanup.file->write(chunk);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "Couldn't write the downloaded file");
        }
        written += static_cast<std::int64_t>(chunk.size());
        // Sets the total instead of adding to it, so the progress matches what was really written
        // to the file.
        up.setBytes(written);
        return true;
    };
    auto response = perform(std::move(r), false, stop);
    transfer::checkStorageAnswer(response.status);
    try {
        // Synced and closed before the rename, so the final name doesn't appear before the
        // contents are on disk, and a late write error is still reported as one.
        cleanup.file->sync();
        cleanup.file->close();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Couldn't write the downloaded file");
    }
    // Both paths are in the same folder, so this changes only the name and copies nothing. If it
    // fails, the cleanup still removes the partial file.
    std::filesystem::rename(partial, target);
    // Set only after the rename, when the file has become the caller's and the partial path no
    // longer exists.
    cleanup.keep = true;
    return {target, std::move(item)};
}

}  // namespace zarvo
