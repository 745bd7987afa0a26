#pragma once
// The blob source of a file that is uploaded while it is still being written (a direct
// transfer). It stands between the writer (the volume's write path) and the uploader (the piece
// transfer): pieces become readable as soon as their bytes are written (the last piece only once
// the file is closed); the writer is held back so it never runs further ahead of the upload than
// a window that follows the free disk space; confirmed bytes are released (the engine punches
// holes) except the head of the file; a write into a piece whose upload started is re-sent, and
// one into released bytes refused; on a full disk the rest is held in memory.
//
// Sealed streams: when the upload seals the bytes (a private file; the sealing view marks the
// stream), a piece already sealed must never be sealed again under the same key and nonce with
// different bytes. A write into such a piece therefore makes the attempt fail with `StartOver`;
// the caller starts the upload again from the beginning with fresh secrets (see
// `uploadSealedStream`). That needs every byte, so a sealed stream frees nothing and lets its
// writer fill the disk down to `reserve` (not `keepFree`) while the rest of the file fits.
//
// Every operation may be called from any thread. Waits block and end early with
// CancellationError when their stop token asks.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Content/MemoryBytes.hpp"
#include "ZarvoCore/Foundation/ByteRange.hpp"
#include "ZarvoCore/Transfers/BlobSource.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace zarvo {

class StreamSource final : public BlobSource {
  public:
    static constexpr std::int64_t MiB = 1'048'576;
    static constexpr std::int64_t GiB = 1'073'741'824;

    struct Limits {
        std::int64_t window = 0;
        std::int64_t lag = 16 * MiB;
        std::int64_t keepHead = 8 * MiB;
        Clock::Duration patience = std::chrono::seconds(600);
        std::int64_t keepFree = 10 * GiB;
        std::int64_t reserve = 64 * MiB;
        std::int64_t minWindow = 0;
        Clock::Duration spacePatience = std::chrono::seconds(60);
        std::int64_t step = MiB;
        Clock::Duration retryBase = std::chrono::seconds(1);
        std::int64_t memoryWindow = 0;

        // The defaults for pieces of `partSize` bytes (sums saturate instead of overflowing).
        explicit Limits(std::int64_t partSize);
        bool operator==(const Limits&) const = default;
    };

    enum class WriteCheck { fits, beyondSize, touchesReleased };

    // Thrown to the uploader of a sealed stream when bytes it may already have sealed were
    // written again: the attempt must be abandoned and the upload begun anew with fresh secrets.
    class StartOver : public std::runtime_error {
      public:
        StartOver() : std::runtime_error("A piece already sent was written again; the upload starts over.") {}
    };

    using FreeSpace = std::function<std::int64_t()>;

    // Tries to open `file` for reading (a failure is not an error: the first read opens it).
    StreamSource(std::filesystem::path file, std::int64_t size, Limits limits, FreeSpace freeSpace,
                 Clock& clock = Clock::system());
    ~StreamSource() override;
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    // ---- The uploader (BlobSource) ----
    std::int64_t size() const override { return size_; }
    const std::filesystem::path& file() const override { return file_; }
    std::string read(std::int64_t offset, std::int64_t length) override;
    void waitReadable(std::int64_t offset, std::int64_t length, std::stop_token stop) override;
    std::vector<ByteRange> changedSinceRead() override;
    bool prefersParts() const override;
    // A sealing view over the stream marks it sealed (see `markSealed`).
    void willSeal() override { markSealed(); }

    // ---- The writer ----
    WriteCheck checkWrite(std::int64_t from, std::int64_t to);
    // Returns when a write up to `upTo` may go ahead. Throws DriveError::noSpace when the disk
    // stayed too full or the upload made no progress for too long.
    void waitToWrite(std::int64_t upTo, std::stop_token stop);
    void wrote(std::int64_t from, std::int64_t to);
    void writeToMemory(std::span<const std::uint8_t> data, std::int64_t offset);
    void setInMemory(bool on);
    void close();
    void waitClosed(std::stop_token stop);

    // ---- The upload task ----
    // Records a range storage holds; returns the range that may be freed now.
    std::optional<ByteRange> confirmUploaded(std::int64_t from, std::int64_t to);
    std::optional<ByteRange> releasable(std::int64_t freeSpace) const;
    // After the engine freed [release base, upTo) on disk.
    void release(std::int64_t upTo);
    void markBroken();
    void fail(std::exception_ptr error);
    void finish();
    void waitFinished(std::stop_token stop);

    // ---- Sealed uploads ----
    // The upload seals these bytes: rewrites of pieces handed out start the upload over.
    void markSealed();
    bool sealed() const;
    // Whether an attempt was cut short and waits for `startAgain`.
    bool startOverPending() const;
    // Forgets what the abandoned attempt announced, started and had confirmed, so the next attempt
    // reads from the beginning. Throws DriveError::ioFailed once bytes were released (they cannot
    // be sent again).
    void startAgain();

    // ---- Read under the lock ----
    std::int64_t front() const;
    std::int64_t released() const;
    bool closed() const;
    std::exception_ptr failure() const;
    bool everHeldMemory() const;
    bool inMemory() const;
    Clock::MonotonicInstant lastProgress() const;
    std::int64_t keptHeadEnd() const;
    const Limits& limits() const { return limits_; }
    // The writer's allowed distance beyond the release base; none when the disk is too full.
    std::optional<std::int64_t> allowedWindow(std::int64_t held, std::int64_t freeSpace) const;

  private:
    struct Waiter {
        std::int64_t id = 0;
        std::int64_t needed = 0;
        bool last = false;
        bool done = false;
        std::exception_ptr error;
        std::stop_source wake;  // writers: ends their timed sleep
    };

    std::int64_t keptHeadEndLocked() const;
    std::int64_t releaseBaseLocked() const;
    std::int64_t spareLocked() const;
    std::optional<std::int64_t> allowedWindowLocked(std::int64_t held, std::int64_t freeSpace) const;
    std::optional<ByteRange> releasableLocked(std::int64_t freeSpace) const;
    void resumeLocked(std::vector<Waiter*>& list, std::exception_ptr error);
    void resumeWritersLocked() { resumeLocked(writers_, nullptr); }
    void requestStartOverLocked();
    void waitWriter(std::int64_t upTo, std::int64_t window, Clock::Duration timeout, std::stop_token stop);
    void waitReader(std::unique_lock<std::mutex>& lock, std::int64_t needed, bool last, std::stop_token stop);
    void park(std::unique_lock<std::mutex>& lock, std::vector<Waiter*>& list, std::stop_token stop);

    const std::int64_t size_;
    const std::filesystem::path file_;
    const Limits limits_;
    const FreeSpace freeSpace_;
    Clock& clock_;

    mutable std::mutex handleLock_;
    std::optional<files::OpenFile> handle_;

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::int64_t front_ = 0;
    std::vector<ByteRange> ahead_;
    std::vector<ByteRange> confirmed_;
    std::vector<ByteRange> rewritten_;
    std::vector<ByteRange> pieces_;
    std::vector<ByteRange> started_;
    std::optional<std::int64_t> headEnd_;
    bool frozen_ = false;
    std::int64_t released_ = 0;
    bool closed_ = false;
    bool broken_ = false;
    std::exception_ptr failure_;
    Clock::MonotonicInstant lastProgress_;
    std::int64_t window_ = std::numeric_limits<std::int64_t>::max();
    std::optional<Clock::MonotonicInstant> tooFullSince_;
    std::vector<Waiter*> readers_;
    std::vector<Waiter*> writers_;
    std::vector<Waiter*> closers_;
    std::int64_t nextID_ = 0;
    bool inMemory_ = false;
    MemoryBytes memory_;
    bool everHeldMemory_ = false;
    bool finishedSet_ = false;
    std::exception_ptr finished_;  // with finishedSet_: null for success
    std::vector<Waiter*> finishers_;
    bool sealed_ = false;
    bool startOver_ = false;
};

// Runs upload attempts of `source` until one is not cut short by a rewrite of bytes it may
// already have sealed. An attempt that seals marks the source sealed before it reads (the sealing
// view does); a plain attempt is never cut short, its errors pass unchanged. Before another
// attempt, `forget` drops the abandoned attempt's resumable state and saved secrets, so the next
// one seals with fresh secrets, and the stream starts again from its beginning.
template <typename Attempt>
auto uploadSealedStream(StreamSource& source, Attempt attempt, const std::function<void()>& forget) {
    for (;;) {
        try {
            return attempt();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // The cut may surface as another failure (a request body that ended early).
            if (!source.startOverPending()) throw;
            forget();
            source.startAgain();
        }
    }
}

}  // namespace zarvo
