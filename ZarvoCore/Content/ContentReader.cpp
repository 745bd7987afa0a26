/*
 * Serves byte ranges of one version of a remote file, from the chunk cache where it can and from
 * the remote otherwise. A short read away from any stream fetches exactly its range; other reads
 * go piece by piece, copying cached pieces and fetching the missing ones in parallel. Callers that
 * want the same piece or link share one request: the first becomes its leader and does the work,
 * the others wait on the Shared result. lock_ guards the maps in state_ and is released before a
 * call to the remote.
 */
#include "ZarvoCore/Content/ContentReader.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

namespace zarvo {

namespace {

log::Logger& readerLog() {
    return log::logger("Reader");
}

long long milliseconds(Clock::Duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

using log::describe;

}  // namespace

// Borrows the piece hash by putting the file size in the index field; no piece is meant.
std::size_t ContentReaderFileRefHash::operator()(const ContentReader::FileRef& f) const noexcept {
    return ChunkKeyHash{}(ChunkKey{f.remoteID, f.version, f.size});
}

// Outcome and `done` change under one lock, so a waiter that sees `done` also sees the value or
// the error. An error takes precedence in wait.
template <typename T>
void ContentReader::Shared<T>::finish(T v, std::exception_ptr e) {
    {
        std::lock_guard guard(lock);
        value = std::move(v);
        error = std::move(e);
        done = true;
    }
    changed.notify_all();
}

template <typename T>
T ContentReader::Shared<T>::wait(std::stop_token caller) {
    // A waiter without a stop of its own keeps waiting even when its work is cancelled: the
    // shared fetch still fills the cache for the others.
    std::unique_lock guard(lock);
    // The wait returns false only if the stop came while `done` was still unset, so a result that
    // is already there is delivered even to a stopped caller.
    if (!changed.wait(guard, caller, [&] { return done; })) throw CancellationError();
    if (error) std::rethrow_exception(error);
    return value;
}

ContentReader::ContentReader(DriveRemote& remote, ChunkStore& store, NewerVersion onNewerVersion,
                             Clock& clock)
    : remote_(remote), store_(store), onNewerVersion_(std::move(onNewerVersion)), clock_(clock) {
    // Offsets are divided by the piece size, so zero is refused here, before a worker starts.
    if (store_.chunkSize() < 1) throw std::invalid_argument("the chunk cache's piece size must be positive");
    for (int i = 0; i < maxAheadWorkers; ++i) {
        aheadWorkers_.emplace_back([this](std::stop_token stop) { aheadWorker(stop); });
    }
    linksThread_ = std::jthread([this](std::stop_token stop) { linksWorker(stop); });
}

ContentReader::~ContentReader() {
    std::vector<std::shared_ptr<PieceFetch>> running;
    {
        // The fetches are copied out because request_stop runs stop callbacks on this thread,
        // which should not happen under lock_. The shared pointers keep each fetch alive after its
        // entry is erased.
        std::lock_guard guard(lock_);
        for (auto& [key, fetch] : state_.inflight) running.push_back(fetch);
    }
    for (auto& fetch : running) fetch->stop.request_stop();
    for (auto& worker : aheadWorkers_) worker.request_stop();
    linksThread_.request_stop();
    aheadWork_.notify_all();
    linksWork_.notify_all();
    // Joins the workers now, while the members they use still exist.
    aheadWorkers_.clear();
    if (linksThread_.joinable()) linksThread_.join();
}

// A link is tied to the content version it was issued for, so one that has not expired is still
// refused for another version.
bool ContentReader::usable(const ContentURL& link, const FileRef& file) const {
    return link.expires > clock_.now() && link.item.contentVersion == file.version;
}

// The last piece is shorter and a piece past the end has length 0. With pieces of 1,048,576 and a
// file of 2,500,000 bytes, piece 2 starts at 2,097,152 and has 402,848 bytes; piece 3 would come
// out negative and is raised to 0.
std::int64_t ContentReader::expectedPieceSize(const FileRef& file, std::int64_t index) const {
    const std::int64_t c = chunkSize();
    const std::int64_t from = index * c;
    return std::max<std::int64_t>(0, std::min(from + c, file.size) - from);
}

// MARK: Reads

std::string ContentReader::read(const FileRef& file, std::int64_t offset, std::int64_t length,
                                std::stop_token stop) {
    if (offset >= file.size || length < 1 || offset < 0) return {};
    // The buffer is sized to what the file can give, so a huge `length` does not allocate more
    // than the rest of the file.
    std::string out(static_cast<std::size_t>(std::min(length, file.size - offset)), '\0');
    out.resize(read(file, offset, std::span<char>(out.data(), out.size()), stop));
    return out;
}

// Returns the number of bytes placed in `out`, cut off at the end of the file; a range that starts
// outside the file gives 0. Failures are thrown, not reported as a smaller count.
std::size_t ContentReader::read(const FileRef& file, std::int64_t offset, std::span<char> out,
                                std::stop_token stop) {
    const auto length = static_cast<std::int64_t>(out.size());
    if (offset >= file.size || length < 1 || offset < 0) return 0;
    const std::int64_t c = chunkSize();
    // Compares against the bytes left instead of adding first, so offset + length cannot overflow.
    const std::int64_t end = length > file.size - offset ? file.size : offset + length;
    const std::int64_t first = offset / c;
    // `end` is exclusive, hence the - 1: with pieces of 1,048,576, a read of [0, 1,048,576) ends
    // in piece 0, not piece 1.
    const std::int64_t last = (end - 1) / c;

    const bool allCached = store_.firstMissing(file.remoteID, file.version, first, last) > last;
    bool anyInFlight = false;
    std::optional<Stream> stream;
    {
        std::lock_guard guard(lock_);
        for (std::int64_t i = first; i <= last && !anyInFlight; ++i) {
            anyInFlight = state_.inflight.count({file.remoteID, file.version, i}) > 0;
        }
        if (auto it = state_.streams.find(file.remoteID); it != state_.streams.end()) stream = it->second;
    }

    // A read counts as sequential if it starts within one piece of where the item's recorded
    // stream ended, on either side, or if the piece before it is cached or being fetched. With
    // pieces of 1,048,576 and a stream end of 4,000,000, an offset of 4,500,000 qualifies.
    bool byPieces = (stream && std::llabs(stream->end - offset) <= c) || hasPieceBefore(file, first);
    bool noted = false;
    if (!byPieces) {
        cancelAhead(file, first, last);
        // If the range is cached or part of it is on its way, the piece path is better: it copies
        // or joins instead of fetching the same bytes twice. Ranges above exactLimit go by pieces
        // as well.
        if (!allCached && !anyInFlight && end - offset <= exactLimit) {
            {
                std::lock_guard guard(lock_);
                // Both counts stay raised while the exact fetch runs. The catch below takes in
                // every exception, so they are lowered again on failure too.
                ++state_.interactive;
                ++state_.interactiveOf[file.remoteID];
            }
            // A read from the first byte is how a stream begins: its next pieces set off beside
            // this fetch rather than after it, and the kernel's reads that follow join them.
            const bool fromStart = offset == 0;
            if (fromStart) {
                noteRead(file, offset, end);
                noted = true;
            }
            std::string bytes;
            bool ok = false;
            try {
                bytes = fetchExact(file, offset, end, stop);
                ok = true;
            } catch (...) {
                // The exact path never fails a read: it falls back to pieces (unless stopped).
            }
            {
                std::lock_guard guard(lock_);
                --state_.interactive;
                // The item's entry goes when its count reaches zero, so the map does not collect
                // items that were read once.
                if (auto it = state_.interactiveOf.find(file.remoteID);
                    it != state_.interactiveOf.end() && --it->second <= 0)
                    state_.interactiveOf.erase(it);
            }
            // The swallowed exception may have been this caller's own stop; without this check a
            // stopped read would start over by pieces.
            throwIfStopped(stop);
            if (ok) {
                // Read-ahead starts before the cache write: the stream's next pieces are on their way
                // while these are stored.
                if (!fromStart) noteRead(file, offset, end);
                keepWholePieces(file, offset, bytes);
                std::copy(bytes.begin(), bytes.end(), out.begin());
                return bytes.size();
            }
        }
    }

    // An exact read from the first byte that failed has been noted already; noting it twice would
    // record one read as two.
    if (!noted) noteRead(file, offset, end);
    // Pieces in the cache go straight into the caller's buffer; the others are fetched, in
    // parallel, and copied in. Every piece must have the length its place in the file asks
    // for: a short piece would be a short read reported as success.
    auto placeOf = [&](std::int64_t i) {
        // The part of piece i that lies inside the read, as file offsets. With pieces of
        // 1,048,576, a read of [1,000,000, 2,000,000) takes [1,000,000, 1,048,576) from piece 0
        // and [1,048,576, 2,000,000) from piece 1.
        const std::int64_t s = i * c;
        const std::int64_t a = std::max(offset, s);
        const std::int64_t b = std::min(s + c, end);
        return std::make_pair(a, b);
    };
    std::vector<std::int64_t> missing;
    for (std::int64_t i = first; i <= last; ++i) {
        const auto [a, b] = placeOf(i);
        const ChunkKey key{file.remoteID, file.version, i};
        auto target = out.subspan(static_cast<std::size_t>(a - offset), static_cast<std::size_t>(b - a));
        // The offset passed here is relative to the piece, while `target` is placed relative to
        // the read.
        switch (store_.copy(key, expectedPieceSize(file, i), a - i * c, target)) {
            case ChunkStore::Copy::hit:
                break;
            case ChunkStore::Copy::wrongSize:
                readerLog().notice("cached piece {} of {} has a wrong length; fetching it again", i,
                                   log::priv(file.remoteID));
                store_.discard(key);
                missing.push_back(i);
                break;
            case ChunkStore::Copy::miss:
                missing.push_back(i);
                break;
        }
    }
    if (missing.empty()) return static_cast<std::size_t>(end - offset);

    // One slot for each missing piece: the parallel tasks write to separate slots and separate
    // parts of `out`, so they need no lock among themselves.
    std::vector<std::exception_ptr> errors(missing.size());
    auto fill = [&](std::size_t slot) {
        const std::int64_t i = missing[slot];
        try {
            const PieceBytes bytes = sharedPiece(file, i, false, stop);
            // Pieces in flight are keyed without the file size, so a joined fetch may have been
            // started for another size of the same version. The copy below relies on the exact
            // length.
            if (static_cast<std::int64_t>(bytes->size()) != expectedPieceSize(file, i)) {
                throw DriveError(DriveError::Case::ioFailed);
            }
            const auto [a, b] = placeOf(i);
            std::copy_n(bytes->begin() + (a - i * c), b - a, out.begin() + (a - offset));
        } catch (...) {
            // The exception is kept in its slot instead of leaving the task, so the other pieces
            // can finish with the locals they refer to still alive.
            errors[slot] = std::current_exception();
        }
    };
    fetches().forEach(missing.size(), missing.size(), [&](std::size_t slot, std::size_t) { fill(slot); });
    // Of several failures, the one with the lowest piece index is thrown.
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    return static_cast<std::size_t>(end - offset);
}

Executor::Lane& ContentReader::fetches() {
    // Never destroyed: the process's executor stops it.
    static auto* lane =
        new std::shared_ptr<Executor::Lane>(Executor::process().lane({.name = "fetches", .threads = 64}));
    return **lane;
}

// Fetches [from, to) in one request without touching the cache. Only a DriveRemoteError leads to a
// second try; other errors and a reply of the wrong length are thrown at once, and `read` then
// turns to pieces.
std::string ContentReader::fetchExact(const FileRef& file, std::int64_t from, std::int64_t to,
                                      std::stop_token stop) {
    // A link the service refuses is dropped and fetched anew, once; a second refusal stands.
    bool mayRenew = true;
    // Returns true once at most. The link must be erased before the retry, or `link` could hand
    // out the refused one again.
    auto renewLink = [&] {
        if (!mayRenew) return false;
        std::lock_guard guard(lock_);
        state_.urls.erase(file.remoteID);
        mayRenew = false;
        return true;
    };
    while (true) {
        const auto t0 = clock_.monotonicNow();
        Url url;
        try {
            url = link(file, stop);
        } catch (const DriveRemoteError&) {
            if (renewLink()) continue;
            throw;
        }
        const auto t1 = clock_.monotonicNow();
        std::string bytes;
        try {
            bytes = remote_.fetch(url, {from, to}, stop);
        } catch (...) {
            const auto error = std::current_exception();
            readerLog().info("exact fetch failed after {} ms: {}", milliseconds(clock_.monotonicNow() - t1),
                             describe(error));
            try {
                // Thrown again only to sort it by type: anything but a DriveRemoteError passes
                // straight out to the caller.
                throw;
            } catch (const DriveRemoteError&) {
                if (renewLink()) continue;
                throw;
            }
        }
        logSlowFetch("exact", from, to, t1 - t0, clock_.monotonicNow() - t1);
        if (static_cast<std::int64_t>(bytes.size()) != to - from)
            throw DriveError(DriveError::Case::ioFailed);
        return bytes;
    }
}

// Stores the pieces that the bytes cover completely; a partial piece would later be found to have
// a wrong length.
void ContentReader::keepWholePieces(const FileRef& file, std::int64_t from, const std::string& bytes) {
    const std::int64_t c = chunkSize();
    const auto n = static_cast<std::int64_t>(bytes.size());
    // Rounds up to the first piece that starts inside the range. With pieces of 1,048,576, the
    // bytes [1,000,000, 3,000,000) start at piece 1, which is kept. Piece 2 would end at 3,145,728
    // and is left out, unless the file itself ends at 3,000,000.
    for (std::int64_t i = (from + c - 1) / c; i * c < from + n; ++i) {
        const std::int64_t pieceEnd = std::min(i * c + c, file.size);
        if (pieceEnd > from + n) break;
        const ChunkKey key{file.remoteID, file.version, i};
        if (!store_.contains(key)) {
            store_.put(key, std::string_view(bytes).substr(static_cast<std::size_t>(i * c - from),
                                                           static_cast<std::size_t>(pieceEnd - i * c)));
        }
    }
}

std::string ContentReader::piece(const FileRef& file, std::int64_t index, bool ahead, std::stop_token stop) {
    return *sharedPiece(file, index, ahead, stop);
}

// Gives one whole piece from the cache, from a fetch already running, or from a fetch this caller
// leads. The loop runs again when the leader of a joined fetch gave up while this caller still
// wants the piece.
ContentReader::PieceBytes ContentReader::sharedPiece(const FileRef& file, std::int64_t index, bool ahead,
                                                     std::stop_token stop) {
    const ChunkKey key{file.remoteID, file.version, index};
    for (;;) {
        throwIfStopped(stop);
        if (auto cached = store_.get(key)) {
            if (static_cast<std::int64_t>(cached->size()) == expectedPieceSize(file, index))
                return std::make_shared<const std::string>(std::move(*cached));
            // A piece whose length does not fit its place in the file is damaged: a miss.
            readerLog().notice("cached piece {} of {} has a wrong length; fetching it again", index,
                               log::priv(file.remoteID));
            store_.discard(key);
        }
        std::shared_ptr<PieceFetch> fetch;
        bool leader = false;
        {
            std::lock_guard guard(lock_);
            // Lookup and insertion happen under one lock, so two callers that both miss cannot
            // both become leader.
            if (auto it = state_.inflight.find(key); it != state_.inflight.end()) {
                fetch = it->second;
                // A direct reader now waits for this fetch too, so it no longer counts as
                // read-ahead alone.
                if (!ahead) state_.aheadOnly.erase(key);
            } else {
                fetch = std::make_shared<PieceFetch>();
                state_.inflight.emplace(key, fetch);
                if (ahead) state_.aheadOnly.insert(key);
                leader = true;
            }
        }
        auto forgetFetch = [&] {
            std::lock_guard guard(lock_);
            // After this fetch was forgotten, another caller may have listed a new one under the
            // same key. Comparing the pointers keeps that one in place.
            if (auto it = state_.inflight.find(key); it != state_.inflight.end() && it->second == fetch) {
                state_.inflight.erase(it);
                state_.aheadOnly.erase(key);
            }
        };
        if (leader) {
            PieceBytes fetched;
            {
                // Ties the leader's stop to the fetch. `abandoned` is set before the stop goes
                // out, so a waiter woken by the cancellation already finds the mark. The callback
                // is unregistered at the end of this block, before the cache write.
                std::stop_callback leave(stop, [&fetch] {
                    {
                        std::lock_guard guard(fetch->lock);
                        fetch->abandoned = true;
                    }
                    fetch->stop.request_stop();
                });
                try {
                    // The fetch runs on its own stop token, which the destructor can also trigger;
                    // a waiter's stop does not reach it.
                    fetched =
                        std::make_shared<const std::string>(fetchPiece(file, index, fetch->stop.get_token()));
                    fetch->finish(fetched, nullptr);
                } catch (...) {
                    fetch->finish({}, std::current_exception());
                }
            }
            if (fetched) {
                // The readers waiting for the piece have its bytes already: the cache is written
                // beside their replies, not in front of them. The fetch stays listed until the
                // piece is in the cache, so a read meanwhile joins it instead of fetching again.
                store_.put(key, *fetched);
                forgetFetch();
                return fetched;
            }
        }
        try {
            PieceBytes bytes = fetch->wait(stop);
            // A successful fetch is let go by its leader, once the piece is in the cache.
            return bytes;
        } catch (const CancellationError&) {
            forgetFetch();
            bool again = false;
            {
                std::lock_guard guard(fetch->lock);
                again = fetch->abandoned;
            }
            // Asks again only if the leader's stop ended the fetch and this caller has not
            // stopped. A fetch stopped by the destructor is not marked abandoned, so its waiters
            // receive the cancellation.
            if (!again || stop.stop_requested()) throw;
        } catch (...) {
            forgetFetch();
            throw;
        }
    }
}

// Fetches one piece and retries failures that may pass. All kinds of failure share `attempt`:
// after two offline failures a third is thrown, but a server error at that point still gets one
// more try.
std::string ContentReader::fetchPiece(const FileRef& file, std::int64_t index, std::stop_token stop) {
    const std::int64_t from = index * chunkSize();
    const std::int64_t to = std::min(from + chunkSize(), file.size);
    int attempt = 0;
    throwIfStopped(stop);
    while (true) {
        const auto t0 = clock_.monotonicNow();
        // Outside the try block, so a failure to get a link is thrown at once and not retried
        // here.
        const Url url = link(file, stop);
        const auto t1 = clock_.monotonicNow();
        std::exception_ptr failure;
        try {
            std::string bytes = remote_.fetch(url, {from, to}, stop);
            logSlowFetch("piece", from, to, t1 - t0, clock_.monotonicNow() - t1);
            if (static_cast<std::int64_t>(bytes.size()) == to - from) return bytes;
            // A reply of the wrong length is treated like an I/O failure and goes through the same
            // retries.
            failure = std::make_exception_ptr(DriveError(DriveError::Case::ioFailed));
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        std::optional<Clock::Duration> pause;
        try {
            std::rethrow_exception(failure);
        } catch (const DriveRemoteError&) {
            // The link may have gone bad: it is dropped, and the next round asks for a new one
            // without a pause, twice at most.
            if (attempt < 2) {
                std::lock_guard guard(lock_);
                state_.urls.erase(file.remoteID);
                pause = Clock::Duration::zero();
            }
        } catch (const APIError& e) {
            if (e.kind() == APIError::Case::offline && attempt < 2) {
                // Waits 300 ms and then 600 ms; the server case below adds a third wait of 900 ms.
                pause = std::chrono::milliseconds(300) * (attempt + 1);
            } else if (e.kind() == APIError::Case::server && (e.status() >= 500 || e.status() == 429) &&
                       attempt < 3) {
                pause = std::chrono::milliseconds(300) * (attempt + 1);
            }
        } catch (const DriveError& e) {
            if (e.kind() == DriveError::Case::ioFailed && attempt < 3) {
                // Waits 200, 400 and 600 ms before the failure stands.
                pause = std::chrono::milliseconds(200) * (attempt + 1);
            }
        } catch (...) {
        }
        // No pause was chosen, so the failure is final and is thrown with its original type.
        if (!pause) std::rethrow_exception(failure);
        if (*pause > Clock::Duration::zero()) clock_.sleepOrThrow(*pause, stop, Clock::Timeline::monotonic);
        throwIfStopped(stop);
        ++attempt;
    }
}

// linkOnce gives nothing when the leader of a joined request was stopped; this caller then asks
// again, perhaps as leader itself.
Url ContentReader::link(const FileRef& file, std::stop_token stop) {
    while (true) {
        throwIfStopped(stop);
        if (auto url = linkOnce(file, stop)) return std::move(*url);
    }
}

// Returns a kept link that is still usable, or else joins or leads the one request for this item.
// Requests are keyed by item alone, so callers for different versions share a reply and each
// checks its version below.
std::optional<Url> ContentReader::linkOnce(const FileRef& file, std::stop_token stop) {
    std::shared_ptr<LinkRequest> request;
    bool leader = false;
    {
        std::lock_guard guard(lock_);
        if (auto it = state_.urls.find(file.remoteID); it != state_.urls.end() && usable(it->second, file)) {
            return it->second.url;
        }
        if (auto it = state_.urlRequests.find(file.remoteID); it != state_.urlRequests.end()) {
            request = it->second;
        } else {
            request = std::make_shared<LinkRequest>();
            state_.urlRequests.emplace(file.remoteID, request);
            leader = true;
        }
    }
    if (leader) {
        try {
            // The leader, too, takes its result from wait below, so success and failure follow one
            // path for everyone.
            request->finish(remote_.contentURL(file.remoteID, stop), nullptr);
        } catch (...) {
            request->finish({}, std::current_exception());
        }
    }
    // Needs lock_ held by the caller, unlike forgetFetch in sharedPiece, which takes it itself.
    auto forgetRequest = [&] {
        if (auto it = state_.urlRequests.find(file.remoteID);
            it != state_.urlRequests.end() && it->second == request) {
            state_.urlRequests.erase(it);
        }
    };
    ContentURL got;
    try {
        got = request->wait(stop);
    } catch (const CancellationError&) {
        std::lock_guard guard(lock_);
        // The stopped leader removes its request, so that later callers do not join one that has
        // already failed.
        if (leader) {
            forgetRequest();
            throw;
        }
        if (stop.stop_requested()) throw;
        return std::nullopt;  // the leader stopped, and its request with it: ask anew
    } catch (...) {
        std::lock_guard guard(lock_);
        forgetRequest();
        throw;
    }
    {
        std::lock_guard guard(lock_);
        forgetRequest();
        // Checked for each caller against its own file: one reply can serve a reader of the
        // current version and be stale for a reader of an older one.
        if (got.item.contentVersion == file.version) {
            keepLink(file.remoteID, got);
            return got.url;
        }
    }
    // Called after lock_ is released, so the callback may use this reader again. A reply with an
    // older version is stale as well, but is not announced.
    if (got.item.contentVersion > file.version && onNewerVersion_) onNewerVersion_(got.item);
    throw DriveError(DriveError::Case::stale);
}

// Tells whether a read starting in piece `first` follows on from earlier ones; piece 0 has nothing
// before it.
bool ContentReader::hasPieceBefore(const FileRef& file, std::int64_t first) {
    if (first <= 0) return false;
    const ChunkKey key{file.remoteID, file.version, first - 1};
    if (store_.contains(key)) return true;
    std::lock_guard guard(lock_);
    return state_.inflight.count(key) > 0;
}

void ContentReader::readAll(const FileRef& file, files::OpenFile& out) {
    // Eight pieces a step, 8 MiB with pieces of 1,048,576 bytes, so the file is not held in memory
    // whole.
    const std::int64_t step = 8 * chunkSize();
    std::int64_t offset = 0;
    while (offset < file.size) {
        const std::string bytes = read(file, offset, step);
        // An empty result before the end would leave `offset` where it is and repeat forever.
        if (bytes.empty()) throw DriveError(DriveError::Case::ioFailed);
        out.writeAt(offset, bytes);
        offset += static_cast<std::int64_t>(bytes.size());
    }
}

// Fetches already running and pieces in the cache are left alone; the next fetch needs a new link.
void ContentReader::forget(const std::string& remoteID) {
    std::lock_guard guard(lock_);
    state_.urls.erase(remoteID);
    state_.streams.erase(remoteID);
}

void ContentReader::logSlowFetch(const char* kind, std::int64_t from, std::int64_t to,
                                 Clock::Duration linkTime, Clock::Duration byteTime) {
    // Link time and byte time count together: 500 ms for the link and 400 ms for the bytes are
    // logged, though neither is over 800 ms alone.
    if (linkTime + byteTime <= std::chrono::milliseconds(800)) return;
    readerLog().info("slow {} fetch of {} bytes at {}: link {} ms, bytes {} ms", kind, to - from, from,
                     milliseconds(linkTime), milliseconds(byteTime));
}

// MARK: Test views

std::optional<ContentReader::StreamRecord> ContentReader::streamForTesting(const std::string& remoteID) {
    std::lock_guard guard(lock_);
    auto it = state_.streams.find(remoteID);
    if (it == state_.streams.end()) return std::nullopt;
    return StreamRecord{it->second.end, it->second.window, it->second.continued};
}

std::optional<ContentReader::AheadRange> ContentReader::aheadForTesting(const std::string& remoteID) {
    std::lock_guard guard(lock_);
    auto it = state_.ahead.find(remoteID);
    if (it == state_.ahead.end()) return std::nullopt;
    return AheadRange{it->second.from, it->second.to};
}

// Gives the link as stored, even if it has expired.
std::optional<ContentURL> ContentReader::linkForTesting(const std::string& remoteID) {
    std::lock_guard guard(lock_);
    auto it = state_.urls.find(remoteID);
    if (it == state_.urls.end()) return std::nullopt;
    return it->second;
}

void ContentReader::setLinkForTesting(const ContentURL& link) {
    std::lock_guard guard(lock_);
    state_.urls[link.item.id] = link;
}

std::size_t ContentReader::aheadOnlyForTesting() {
    std::lock_guard guard(lock_);
    return state_.aheadOnly.size();
}

int ContentReader::prefetchingForTesting() {
    std::lock_guard guard(lock_);
    return state_.prefetching;
}

void ContentReader::waitForReadAheadForTesting() {
    // 2000 rounds of 5 ms make about ten seconds; after that it returns without saying that
    // read-ahead is still running.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard guard(lock_);
            if (state_.prefetching == 0 && state_.ahead.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarvo
