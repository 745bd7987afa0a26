// Read-ahead and stream detection of the content reader.

#include "ZarvoCore/Content/ContentReader.hpp"

#include "Platform/System/System.hpp"

namespace zarvo {

// Turns the end of each read into a range of pieces that worker threads fetch in the background.
// noteRead keeps at most one range per file in state_.ahead and wakes a worker, which claims a
// piece through nextAheadPiece, lets waiting reads of other files go first and then fetches it
// through sharedPiece. Ranges, stream records and the slot count are shared under lock_, which is
// not held during the fetch.
void ContentReader::noteRead(const FileRef& file, std::int64_t offset, std::int64_t end) {
    const std::int64_t c = chunkSize();
    const bool prev = hasPieceBefore(file, offset / c);
    std::int64_t w;
    {
        std::lock_guard guard(lock_);
        Stream next;
        if (auto it = state_.streams.find(file.remoteID); it == state_.streams.end()) {
            next = Stream{end, 0, offset == 0};
        } else {
            const Stream& old = it->second;
            // Within one piece either way counts as near, so slightly overlapping or reordered
            // reads remain one stream.
            const bool near = std::llabs(old.end - offset) <= c;
            // A file first read at offset 0 gets windows 0, 4, 16, 64 over adjoining reads; one
            // first read elsewhere needs one more read to reach 4. A read that is neither near nor
            // preceded by a piece resets the window to 0.
            const bool grow = (old.window > 0 || old.continued) && (near || prev);
            std::int64_t window = 0;
            if (grow)
                window = old.window < 2 ? firstWindow : std::min<std::int64_t>(old.window * 4, maxWindow);
            next = Stream{end, window, near};
        }
        state_.streams[file.remoteID] = next;
        w = next.window;
    }
    if (w == 0) {
        if (file.size < bigFile) return;
        w = bigFileWindow;
    }
    // The piece after the one holding the last byte read: with pieces of 100 bytes, end 200 gives
    // 2 and end 201 gives 3.
    std::int64_t from = (end - 1) / c + 1;
    const std::int64_t last = (file.size - 1) / c;
    if (last < from) return;
    const std::int64_t to = std::min(from + w - 1, last);
    // Pieces already cached need no worker: a stream read from the cache wakes nobody.
    from = store_.firstMissing(file.remoteID, file.version, from, to);
    {
        std::lock_guard guard(lock_);
        if (from > to) {
            state_.ahead.erase(file.remoteID);
            return;
        }
        state_.ahead[file.remoteID] = Ahead{file, from, to};
    }
    startReadAhead();
}

// Spares pieces first to last and stops the file's other read-ahead. Stopped fetches leave
// inflight under the lock, so a later reader starts a new one instead of joining them.
void ContentReader::cancelAhead(const FileRef& file, std::int64_t first, std::int64_t last) {
    std::vector<std::shared_ptr<PieceFetch>> cancelled;
    {
        std::lock_guard guard(lock_);
        for (auto it = state_.aheadOnly.begin(); it != state_.aheadOnly.end();) {
            if (it->remoteID == file.remoteID && (it->index < first || it->index > last)) {
                if (auto fetch = state_.inflight.find(*it); fetch != state_.inflight.end()) {
                    cancelled.push_back(fetch->second);
                    state_.inflight.erase(fetch);
                }
                it = state_.aheadOnly.erase(it);
            } else {
                ++it;
            }
        }
    }
    // request_stop runs stop callbacks on this thread, so lock_ is released first.
    for (auto& fetch : cancelled) fetch->stop.request_stop();
}

// Wakes one worker; a worker that finds a piece wakes the next, so idle workers are not all
// woken for every read.
void ContentReader::startReadAhead() {
    aheadWork_.notify_one();
}

// Needs lock_ held. Success takes a slot and moves the range past the piece, so no other worker
// claims it from this range.
std::optional<std::pair<ContentReader::FileRef, std::int64_t>> ContentReader::nextAheadPiece() {
    if (state_.prefetching > maxAheadWorkers - 1) return std::nullopt;
    for (auto it = state_.ahead.begin(); it != state_.ahead.end();) {
        Ahead& entry = it->second;
        for (std::int64_t i = entry.from; i <= entry.to; ++i) {
            const ChunkKey key{entry.file.remoteID, entry.file.version, i};
            if (state_.inflight.count(key) > 0 || store_.contains(key)) continue;
            entry.from = i + 1;
            ++state_.prefetching;
            return std::make_pair(entry.file, i);
        }
        it = state_.ahead.erase(it);
    }
    return std::nullopt;
}

void ContentReader::aheadWorker(std::stop_token stop) {
    // Background fetches yield to the reads someone waits for.
    system::lowerCurrentThreadPriority(5);
    while (!stop.stop_requested()) {
        std::optional<std::pair<FileRef, std::int64_t>> picked;
        {
            std::unique_lock guard(lock_);
            // The predicate itself claims the piece, so even if a stop arrives then,
            // readAheadPiece must run to free the slot.
            aheadWork_.wait(guard, stop, [&] {
                picked = nextAheadPiece();
                return picked.has_value();
            });
        }
        if (!picked) return;
        aheadWork_.notify_one();
        readAheadPiece(picked->first, picked->second, stop);
    }
}

// Yields for at most 150 checks of 20 ms, about 3 seconds, then fetches anyway.
void ContentReader::readAheadPiece(const FileRef& file, std::int64_t index, std::stop_token stop) {
    for (int check = 0; check < interactiveChecks; ++check) {
        int interactive;
        {
            std::lock_guard guard(lock_);
            interactive = state_.interactive;
            if (auto own = state_.interactiveOf.find(file.remoteID); own != state_.interactiveOf.end())
                interactive -= own->second;
        }
        if (interactive == 0) break;
        clock_.sleepFor(interactiveWait, stop, Clock::Timeline::monotonic);
        if (stop.stop_requested()) break;
    }
    if (!stop.stop_requested()) {
        try {
            sharedPiece(file, index, true, {});
        } catch (...) {
            // Read-ahead never reports: the piece just stays uncached.
        }
    }
    {
        std::lock_guard guard(lock_);
        --state_.prefetching;
    }
    startReadAhead();
}

}  // namespace zarvo
