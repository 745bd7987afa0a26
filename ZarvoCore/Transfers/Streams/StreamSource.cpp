/*
 * Coordinates a file still being written with the uploader reading it and the release of bytes
 * already uploaded. For the writer, `waitToWrite` holds a range until it fits the window, and
 * `wrote` advances `front_`, the end of the gapless written bytes. For the uploader,
 * `waitReadable` waits for that front, and `confirmUploaded` may propose a range to free, which
 * `release` records. Writing into a started piece of a sealed stream makes the uploader's calls
 * throw `StartOver` until `startAgain`. `lock_` guards the shared state; `handleLock_` covers the
 * file handle.
 */
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"

#include "ZarvoCore/Foundation/DriveError.hpp"

#include <algorithm>
#include <utility>

namespace zarvo {

namespace {

constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

// These helpers stop at the ends of the range instead of wrapping. A sum overflows only when both
// operands have the same sign, so the sign of `b` tells which end was passed.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? maxInt : minInt;
    return r;
}
std::int64_t satSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A difference overflows only when the signs differ, so a negative `b` means the result was
    // too large.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? maxInt : minInt;
    return r;
}
std::int64_t satMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? minInt : maxInt;
    return r;
}

// Ranges are half-open: 0..10 and 10..20 don't overlap, and an empty a..b overlaps nothing.
bool overlaps(const ByteRange& r, std::int64_t a, std::int64_t b) {
    return r.lower < b && a < r.upper && a < b;
}

// Keeps a piece that is asked for again, as in a retry, from being listed twice.
void addOnce(std::vector<ByteRange>& list, ByteRange r) {
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
}

std::exception_ptr ioFailed() {
    return std::make_exception_ptr(DriveError(DriveError::Case::ioFailed));
}

}  // namespace

// With 16 MiB, `window` is 6 * 16 + 16 = 112 MiB, `minWindow` would be 36 MiB but is capped at 24,
// and `memoryWindow` would be 112 MiB but is capped at 64. The saturating helpers keep a huge
// value from wrapping below the caps.
StreamSource::Limits::Limits(std::int64_t p)
    : window(std::min(satAdd(satMul(6, p), 16 * MiB), 256 * MiB)),
      minWindow(std::min(satAdd(satMul(2, p), 4 * MiB), 24 * MiB)),
      memoryWindow(std::min(satAdd(satMul(6, p), 16 * MiB), 64 * MiB)) {}

StreamSource::StreamSource(std::filesystem::path file, std::int64_t size, Limits limits, FreeSpace freeSpace,
                           Clock& clock)
    : size_(size),
      file_(std::move(file)),
      limits_(limits),
      freeSpace_(std::move(freeSpace)),
      clock_(clock),
      lastProgress_(clock.monotonicNow()) {
    try {
        handle_.emplace(files::OpenFile::open(file_, files::OpenFile::Access::read));
    } catch (const std::exception&) {
        // The first read opens it.
    }
}

StreamSource::~StreamSource() = default;

// ---- Helpers under the lock ----

std::int64_t StreamSource::keptHeadEndLocked() const {
    const std::int64_t h = std::max(limits_.keepHead, headEnd_.value_or(0));
    std::int64_t k = h;
    // A piece that begins inside the head is kept to its end, never cut in two. With a head of 10
    // and pieces 0..8, 8..16 and 16..24 the result is 16: the test is against `h`, not the growing
    // `k`, so the third piece isn't drawn in.
    for (const auto& p : pieces_)
        if (p.lower < h) k = std::max(k, p.upper);
    return k;
}

std::int64_t StreamSource::spareLocked() const {
    // A sealed stream can start over only while every byte is still here: it keeps the file
    // whole until only the reserve would be left, where a plain one keeps a roomy disk roomy.
    return sealed_ ? limits_.reserve : limits_.keepFree;
}

std::int64_t StreamSource::releaseBaseLocked() const {
    // Bytes below this are either gone or kept for good, so only those above it count against the
    // writer's window.
    return std::max(released_, keptHeadEndLocked());
}

std::optional<std::int64_t> StreamSource::allowedWindowLocked(std::int64_t held, std::int64_t free) const {
    if (inMemory_) return limits_.memoryWindow;
    // The held bytes are added back because releasing them would free that room again. A roomy
    // disk gives more than `window`, so the writer isn't slowed there.
    const std::int64_t roomy = satAdd(satSub(free, spareLocked()), held);
    if (roomy >= limits_.window) return roomy;
    // On a tighter disk only the reserve is left untouched. With 20 free, 10 in reserve and 5 held
    // the window is 15; if `minWindow` is 20, the answer is none, meaning the disk is too full.
    const std::int64_t w = std::min(limits_.window, satAdd(satSub(free, limits_.reserve), held));
    if (w < limits_.minWindow) return std::nullopt;
    return w;
}

std::optional<ByteRange> StreamSource::releasableLocked(std::int64_t free) const {
    // Release needs an unbroken confirmed run from byte 0 and a known first piece. A broken,
    // frozen or restarting stream gives up nothing.
    if (broken_ || frozen_ || startOver_ || !headEnd_ || confirmed_.empty() || confirmed_.front().lower != 0)
        return std::nullopt;
    // When the free space covers all that is still to be written and the spare as well, the file
    // can stay whole. Memory has no such exemption.
    if (!inMemory_ && satSub(free, std::max<std::int64_t>(0, size_ - front_)) >= spareLocked())
        return std::nullopt;
    std::int64_t end = confirmed_.front().upper;
    const std::int64_t margin =
        std::min(limits_.lag, std::max(limits_.step, std::min(limits_.window, window_) / 4));
    // Stays a margin behind the front, so bytes just written can still be rewritten; once closed,
    // the margin falls away. With step 4, both windows 64 and a lag of 100 the margin is 16: front
    // 50 and confirmed 45 give 34, which the next line rounds down to 32. Only an end at the full
    // size isn't rounded.
    end = std::min(end, closed_ ? front_ : satSub(front_, margin));
    if (end < size_ && end > 0 && limits_.step > 0) end = end / limits_.step * limits_.step;
    const std::int64_t start = releaseBaseLocked();
    if (start < end) return ByteRange{start, end};
    return std::nullopt;
}

// Serves both kinds of sleeper: `wake` ends a writer's sleep on the clock, and the notify wakes
// those waiting on `changed_`. The waiters live on their threads' stacks, so the list is emptied
// under the same lock that lets them return.
void StreamSource::resumeLocked(std::vector<Waiter*>& list, std::exception_ptr error) {
    for (Waiter* w : list) {
        w->done = true;
        w->error = error;
        w->wake.request_stop();
    }
    list.clear();
    changed_.notify_all();
}

void StreamSource::requestStartOverLocked() {
    if (startOver_) return;
    startOver_ = true;
    resumeLocked(readers_, std::make_exception_ptr(StartOver()));
}

// ---- Waiting ----

void StreamSource::park(std::unique_lock<std::mutex>& lock, std::vector<Waiter*>& list,
                        std::stop_token stop) {
    Waiter w;
    w.id = ++nextID_;
    // Checked before the waiter is listed, so a call that is already cancelled leaves no entry
    // behind.
    if (stop.stop_requested()) throw CancellationError();
    list.push_back(&w);
    changed_.wait(lock, stop, [&] { return w.done; });
    // `done` decides, not the stop request: a resumed waiter has already been taken off its list.
    // One that is cancelled must remove itself, because `w` ends with this call.
    if (!w.done) {
        std::erase(list, &w);
        throw CancellationError();
    }
    if (w.error) std::rethrow_exception(w.error);
}

void StreamSource::waitReader(std::unique_lock<std::mutex>& lock, std::int64_t needed, bool last,
                              std::stop_token stop) {
    if (failure_) std::rethrow_exception(failure_);
    // Missing bytes can't arrive after closing, so that is an error. With the bytes there, only
    // the last piece goes on waiting, until the writer closes.
    if (front_ < needed) {
        if (closed_) std::rethrow_exception(ioFailed());
    } else if (!last || closed_) {
        return;
    }
    Waiter w;
    w.id = ++nextID_;
    w.needed = needed;
    w.last = last;
    if (stop.stop_requested()) throw CancellationError();
    readers_.push_back(&w);
    changed_.wait(lock, stop, [&] { return w.done; });
    if (!w.done) {
        std::erase(readers_, &w);
        throw CancellationError();
    }
    if (w.error) std::rethrow_exception(w.error);
}

void StreamSource::waitWriter(std::int64_t upTo, std::int64_t window, Clock::Duration timeout,
                              std::stop_token stop) {
    Waiter w;
    {
        std::lock_guard guard(lock_);
        w.id = ++nextID_;
        w.needed = upTo;
        if (failure_) std::rethrow_exception(failure_);
        // `waitToWrite` let go of the lock before calling, so the state is looked at again;
        // otherwise a release in between would go unnoticed until the timer ran out.
        if (broken_ || closed_) return;
        // A window of 0 stands for a disk that is too full, and then the wait isn't skipped.
        if (window > 0 && upTo - releaseBaseLocked() <= window) return;
        if (stop.stop_requested()) throw CancellationError();
        writers_.push_back(&w);
    }
    {
        // Joins the caller's stop to the waiter's own, so either a cancel or a resume ends the
        // sleep. The lock isn't held meanwhile.
        std::stop_callback cancel(stop, [&w] { w.wake.request_stop(); });
        clock_.sleepFor(timeout, w.wake.get_token(), Clock::Timeline::continuous);
    }
    // Taking the lock again also waits out a `resumeLocked` that is still using `w`.
    std::lock_guard guard(lock_);
    if (!w.done) {
        std::erase(writers_, &w);
        if (stop.stop_requested()) throw CancellationError();
        return;  // the timer: look again
    }
    if (w.error) std::rethrow_exception(w.error);
}

// ---- The uploader ----

std::string StreamSource::read(std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length < 0) throw std::invalid_argument("negative offset or length");
    // An offset at or past the size gives 0 and so an empty result, not an error.
    const std::int64_t count = std::max<std::int64_t>(0, std::min(size_ - offset, length));
    std::string data;
    {
        std::lock_guard guard(handleLock_);
        if (!handle_) handle_.emplace(files::OpenFile::open(file_, files::OpenFile::Access::read));
        data.resize(static_cast<std::size_t>(count));
        const std::size_t got = count > 0 ? handle_->readAt(offset, {data.data(), data.size()}) : 0;
        data.resize(got);
    }
    // Taken after the file read, so a start-over requested during that read still discards its
    // bytes.
    std::lock_guard guard(lock_);
    // A sealed stream whose bytes changed under the attempt must not hand them out again: they
    // could be sealed with the old secrets.
    if (startOver_) throw StartOver();
    if (everHeldMemory_) {
        // The file may have given fewer bytes than asked for when some exist only in memory, so
        // the buffer is brought back to full length first.
        data.resize(static_cast<std::size_t>(count), '\0');
        memory_.read({reinterpret_cast<std::uint8_t*>(data.data()), data.size()}, offset);
    }
    return data;
}

void StreamSource::waitReadable(std::int64_t offset, std::int64_t length, std::stop_token stop) {
    std::int64_t sum;
    if (offset < 0 || length < 0 || __builtin_add_overflow(offset, length, &sum) || offset > size_)
        throw std::invalid_argument("piece outside the stream");
    const std::int64_t end = std::min(sum, size_);
    // A piece that reaches the end of the stream is the last one, and it isn't handed out until
    // the writer has closed.
    const bool last = sum >= size_;
    std::unique_lock lock(lock_);
    // Listed before the wait, so that the kept head already takes this piece into account while
    // its bytes are still being written.
    addOnce(pieces_, ByteRange{offset, end});
    if (offset == 0) headEnd_ = std::max(headEnd_.value_or(0), end);
    resumeWritersLocked();  // the kept head may have grown
    for (;;) {
        if (startOver_) throw StartOver();
        if (failure_) std::rethrow_exception(failure_);
        if (front_ < end) {
            if (closed_) std::rethrow_exception(ioFailed());
            waitReader(lock, end, last, stop);
        } else if (!last || closed_) {
            if (startOver_) throw StartOver();
            // From here on the piece counts as being read: a later write into it is a change that
            // has to be sent again or, when sealed, a reason to start over.
            addOnce(started_, ByteRange{offset, end});
            return;
        } else {
            waitReader(lock, end, true, stop);
        }
    }
}

std::vector<ByteRange> StreamSource::changedSinceRead() {
    std::lock_guard guard(lock_);
    if (startOver_) throw StartOver();
    // Hands over the list and empties it, so a rewrite is reported once.
    return std::exchange(rewritten_, {});
}

bool StreamSource::prefersParts() const {
    std::lock_guard guard(lock_);
    return inMemory_ || everHeldMemory_;
}

// ---- The writer ----

StreamSource::WriteCheck StreamSource::checkWrite(std::int64_t a, std::int64_t b) {
    std::lock_guard guard(lock_);
    // A broken stream has nothing more released, and its writer is no longer held to the upload's
    // rules.
    if (broken_) return WriteCheck::fits;
    const std::int64_t k = keptHeadEndLocked();
    const std::int64_t r = released_;
    // The bytes that are gone lie between the kept head and the release mark, k..r.
    if (k < r) {
        if (a != b && a < r && b > k) return WriteCheck::touchesReleased;
        // A write can miss the gap and still need it. With k = 10, r = 40 and a started piece
        // 30..50, writing 45..48 is refused, because sending that piece again would need 30..40.
        for (const auto& s : started_)
            if (overlaps(s, a, b) && overlaps(s, k, r)) return WriteCheck::touchesReleased;
    }
    if (sealed_ && a != b) {
        const bool touchesStarted = std::any_of(started_.begin(), started_.end(),
                                                [&](const ByteRange& s) { return overlaps(s, a, b); });
        if (touchesStarted) {
            // Starting over needs every byte again: once some are released, refuse the write.
            if (released_ > 0) return WriteCheck::touchesReleased;
            // Requested before the bytes change, so a read that finishes after this point throws
            // instead of returning a mixture of old and new.
            requestStartOverLocked();
        }
    }
    return b > size_ ? WriteCheck::beyondSize : WriteCheck::fits;
}

void StreamSource::waitToWrite(std::int64_t upTo, std::stop_token stop) {
    for (;;) {
        std::int64_t held;
        {
            std::lock_guard guard(lock_);
            held = std::max<std::int64_t>(0, front_ - releaseBaseLocked());
        }
        // Asked without the lock, so a slow answer doesn't hold up the other threads. The state is
        // checked afresh below.
        const std::int64_t free = freeSpace_();
        std::int64_t window = 0;
        Clock::Duration timeout;
        {
            std::lock_guard guard(lock_);
            if (broken_ || failure_ || closed_) return;
            const auto allowed = allowedWindowLocked(held, free);
            const auto now = clock_.monotonicNow();
            if (!allowed) {
                // Only an unbroken spell of too little space counts towards `spacePatience`; one
                // round with enough room resets it.
                if (!tooFullSince_) tooFullSince_ = now;
                if (now - *tooFullSince_ > limits_.spacePatience) throw DriveError(DriveError::Case::noSpace);
                window = 0;
                timeout = std::chrono::seconds(1);
            } else {
                tooFullSince_.reset();
                // Remembered for `releasableLocked`, whose margin behind the front follows the
                // window in force.
                window_ = *allowed;
                window = *allowed;
                if (upTo - releaseBaseLocked() <= window) return;
                // Confirming or releasing bytes renews `lastProgress_`, so this ends the wait only
                // when the upload has stood still for longer than `patience`.
                if (now - lastProgress_ > limits_.patience) throw DriveError(DriveError::Case::noSpace);
                // A resume can end the wait sooner; the timer makes sure the free space is
                // measured again even when the uploader does nothing.
                timeout = std::chrono::seconds(5);
            }
        }
        waitWriter(upTo, window, timeout, stop);
    }
}

void StreamSource::wrote(std::int64_t a, std::int64_t b) {
    if (a == b) return;
    std::lock_guard guard(lock_);
    for (const auto& s : started_) {
        if (!overlaps(s, a, b)) continue;
        if (sealed_) {
            requestStartOverLocked();
        } else {
            // The whole written range is noted, not just the part that overlaps the piece.
            rewritten_.push_back({a, b});
            // The rewritten piece has to be read again. When the write reaches beyond the kept
            // head, releasing stops so that its bytes stay available.
            if (keptHeadEndLocked() < b) frozen_ = true;
        }
        break;
    }
    // Writes may come out of order. With the front at 10, a write of 20..30 waits in `ahead_`; a
    // write of 10..20 then moves the front to 20, and the loop below picks up the waiting range
    // and takes it to 30.
    if (a <= front_)
        front_ = std::max(front_, b);
    else
        ahead_.push_back({a, b});
    for (;;) {
        auto it =
            std::find_if(ahead_.begin(), ahead_.end(), [&](const ByteRange& r) { return r.lower <= front_; });
        if (it == ahead_.end()) break;
        front_ = std::max(front_, it->upper);
        ahead_.erase(it);
    }
    const std::int64_t ready = std::min(size_, front_);
    bool woke = false;
    std::erase_if(readers_, [&](Waiter* w) {
        // Readers of the last piece stay asleep here even when their bytes are there; closing
        // wakes them.
        if (w->needed > ready || w->last) return false;
        w->done = true;
        woke = true;
        return true;
    });
    if (woke) changed_.notify_all();
}

void StreamSource::writeToMemory(std::span<const std::uint8_t> data, std::int64_t offset) {
    std::lock_guard guard(lock_);
    memory_.write(data, offset);
    // Stays set when memory mode is switched off, so `read` goes on combining the held bytes with
    // the file.
    everHeldMemory_ = true;
}

void StreamSource::setInMemory(bool on) {
    std::lock_guard guard(lock_);
    inMemory_ = on;
}

void StreamSource::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    // Not done with `resumeLocked`, because the outcome differs: a reader whose bytes are all
    // there goes on, the others fail. The notify in the calls below wakes them.
    for (Waiter* w : readers_) {
        w->done = true;
        if (w->needed > front_) w->error = ioFailed();
    }
    readers_.clear();
    resumeLocked(writers_, nullptr);
    resumeLocked(closers_, nullptr);
}

void StreamSource::waitClosed(std::stop_token stop) {
    std::unique_lock lock(lock_);
    if (failure_) std::rethrow_exception(failure_);
    if (closed_) return;
    park(lock, closers_, stop);
}

// ---- The upload task ----

std::optional<ByteRange> StreamSource::confirmUploaded(std::int64_t from, std::int64_t to) {
    const std::int64_t free = freeSpace_();
    std::lock_guard guard(lock_);
    lastProgress_ = clock_.monotonicNow();
    confirmed_.push_back({from, to});
    std::sort(confirmed_.begin(), confirmed_.end(),
              [](const ByteRange& x, const ByteRange& y) { return x.lower < y.lower; });
    std::vector<ByteRange> merged;
    for (const auto& r : confirmed_) {
        // Touching ranges are joined too: 0..8 and 16..24 become 0..24 once 8..16 is confirmed.
        // Pieces may thus be confirmed in any order, but only the run from 0 can be released.
        if (!merged.empty() && r.lower <= merged.back().upper)
            merged.back().upper = std::max(merged.back().upper, r.upper);
        else
            merged.push_back(r);
    }
    confirmed_ = std::move(merged);
    // Only a proposal: the release mark stays where it is until `release` is called.
    auto range = releasableLocked(free);
    resumeWritersLocked();
    return range;
}

std::optional<ByteRange> StreamSource::releasable(std::int64_t freeSpace) const {
    std::lock_guard guard(lock_);
    return releasableLocked(freeSpace);
}

void StreamSource::release(std::int64_t upTo) {
    std::lock_guard guard(lock_);
    // Read before `released_` moves, since it depends on it. The kept head lies below this base
    // and so stays in memory.
    const std::int64_t base = releaseBaseLocked();
    if (base < upTo) memory_.remove(base, upTo);
    // The mark never goes back, even when calls arrive out of order.
    released_ = std::max(released_, upTo);
    lastProgress_ = clock_.monotonicNow();
    resumeWritersLocked();
}

// Cuts the writer loose: afterwards `checkWrite` accepts its ranges, `waitToWrite` returns at once
// and nothing further is released.
void StreamSource::markBroken() {
    std::lock_guard guard(lock_);
    broken_ = true;
    resumeWritersLocked();
}

void StreamSource::fail(std::exception_ptr error) {
    if (!error) error = ioFailed();
    std::lock_guard guard(lock_);
    failure_ = error;
    resumeLocked(readers_, error);
    resumeLocked(writers_, error);
    resumeLocked(closers_, error);
    // The first outcome stands: a failure after `finish` still reaches readers, writers and those
    // waiting for the close, but not `waitFinished`.
    if (!finishedSet_) {
        finishedSet_ = true;
        finished_ = error;
        resumeLocked(finishers_, error);
    }
}

void StreamSource::finish() {
    std::lock_guard guard(lock_);
    if (finishedSet_) return;
    finishedSet_ = true;
    finished_ = nullptr;
    resumeLocked(finishers_, nullptr);
}

void StreamSource::waitFinished(std::stop_token stop) {
    std::unique_lock lock(lock_);
    // Looked at before `failure_`, so an upload that finished is reported as finished even when
    // something failed later.
    if (finishedSet_) {
        if (finished_) std::rethrow_exception(finished_);
        return;
    }
    if (failure_) std::rethrow_exception(failure_);
    park(lock, finishers_, stop);
}

// ---- Sealed uploads ----

void StreamSource::markSealed() {
    std::lock_guard guard(lock_);
    sealed_ = true;
}

bool StreamSource::sealed() const {
    std::lock_guard guard(lock_);
    return sealed_;
}

bool StreamSource::startOverPending() const {
    std::lock_guard guard(lock_);
    return startOver_;
}

void StreamSource::startAgain() {
    std::lock_guard guard(lock_);
    // Sending again from byte 0 needs every byte, so this is refused once any have been released.
    if (released_ > 0) throw DriveError(DriveError::Case::ioFailed);
    pieces_.clear();
    started_.clear();
    // Earlier confirmations belong to the abandoned attempt. `front_` is left alone, because the
    // bytes already written remain valid.
    confirmed_.clear();
    rewritten_.clear();
    frozen_ = false;
    startOver_ = false;
    // Gives the new attempt the full patience, so the time lost on the old one doesn't fail the
    // writer.
    lastProgress_ = clock_.monotonicNow();
    resumeWritersLocked();
}

// ---- Accessors ----

std::int64_t StreamSource::front() const {
    std::lock_guard guard(lock_);
    return front_;
}
std::int64_t StreamSource::released() const {
    std::lock_guard guard(lock_);
    // Not everything below this mark is gone: the kept head is still there.
    return released_;
}
bool StreamSource::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}
std::exception_ptr StreamSource::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}
bool StreamSource::everHeldMemory() const {
    std::lock_guard guard(lock_);
    return everHeldMemory_;
}
bool StreamSource::inMemory() const {
    std::lock_guard guard(lock_);
    return inMemory_;
}
Clock::MonotonicInstant StreamSource::lastProgress() const {
    std::lock_guard guard(lock_);
    return lastProgress_;
}
std::int64_t StreamSource::keptHeadEnd() const {
    std::lock_guard guard(lock_);
    return keptHeadEndLocked();
}
std::optional<std::int64_t> StreamSource::allowedWindow(std::int64_t held, std::int64_t freeSpace) const {
    std::lock_guard guard(lock_);
    return allowedWindowLocked(held, freeSpace);
}

}  // namespace zarvo
