#pragma once
// Serves byte ranges of remote files: from the chunk cache where it can, else through
// ranged requests on the item's content link, storing every fetched piece in the cache.
// One fetch per piece is ever in flight and every reader of that piece waits for it; a
// small read at a random place costs one request of exactly its size. After each read
// the reader fetches ahead (a stream's window grows fourfold to 64 pieces; at most six
// background fetches for the whole drive), and it fetches content links ahead of reads
// in batches. Lock order: the reader's lock may be held while the store's is taken.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zarvo {

class ContentReader {
  public:
    // The file a read is for: its remote id, the content version read and its size.
    struct FileRef {
        std::string remoteID;
        std::int64_t version = 0;
        std::int64_t size = 0;
        bool operator==(const FileRef&) const = default;
    };

    // Timings the drive fixes; tests may shorten none of them but drive them with a clock.
    static constexpr std::int64_t exactLimit = 2'097'152;
    static constexpr int firstWindow = 4;
    static constexpr int maxWindow = 64;
    static constexpr int bigFileWindow = 2;
    static constexpr std::int64_t bigFile = 8'388'608;
    static constexpr int maxAheadWorkers = 6;
    static constexpr int interactiveChecks = 150;
    static constexpr std::chrono::milliseconds interactiveWait{20};
    static constexpr std::size_t linkBatch = 200;
    static constexpr std::chrono::milliseconds prepareDelay{300};
    static constexpr std::chrono::seconds renewalMargin{900};
    static constexpr std::chrono::seconds linksPause{10};
    // Links kept at most: the drive keeps 3,000 ready and listings prepare more, but a link (with
    // its item) costs most of a kilobyte, and an unbounded table grew by every file ever listed.
    static constexpr std::size_t keptLinks = 5000;

    using NewerVersion = std::function<void(const RemoteItem&)>;

    ContentReader(DriveRemote& remote, ChunkStore& store, NewerVersion onNewerVersion,
                  Clock& clock = Clock::system());
    ~ContentReader();

    ContentReader(const ContentReader&) = delete;
    ContentReader& operator=(const ContentReader&) = delete;

    std::int64_t chunkSize() const { return store_.chunkSize(); }

    // The bytes [offset, min(offset + length, size)); empty at or past the end. A stop ends the
    // wait for the network with CancellationError (a fetch that others wait for goes on for them).
    std::string read(const FileRef& file, std::int64_t offset, std::int64_t length,
                     std::stop_token stop = {});
    // The same into a caller's buffer (of the read's length): cached pieces are copied
    // straight from their files. Returns the number of bytes placed at the buffer's start.
    std::size_t read(const FileRef& file, std::int64_t offset, std::span<char> out,
                     std::stop_token stop = {});
    // Copies the whole file into an open file, at the same offsets.
    void readAll(const FileRef& file, files::OpenFile& out);
    void forget(const std::string& remoteID);

    // One piece of a file, from the cache or through the piece's one fetch. A stop of `stop` ends
    // this call (CancellationError); when the call leads the fetch, the fetch ends too and the
    // others waiting for the piece fetch it again.
    std::string piece(const FileRef& file, std::int64_t index, bool ahead, std::stop_token stop = {});

    // Where pieces of one read (or one batch of kept files) are fetched side by side, for the
    // whole process: the caller fetches too, so a busy lane slows a read but never holds it.
    static Executor::Lane& fetches();

    // Links ahead of reads.
    void prepare(const std::vector<FileRef>& files, std::stop_token stop = {});
    void prepareSoon(const std::vector<FileRef>& files);
    void keepLinksReady(const std::vector<FileRef>& files, std::stop_token stop = {});

    // What tests look at.
    struct StreamRecord {
        std::int64_t end = 0;
        std::int64_t window = 0;
        bool continued = false;
        bool operator==(const StreamRecord&) const = default;
    };
    struct AheadRange {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool operator==(const AheadRange&) const = default;
    };
    std::optional<StreamRecord> streamForTesting(const std::string& remoteID);
    std::optional<AheadRange> aheadForTesting(const std::string& remoteID);
    std::optional<ContentURL> linkForTesting(const std::string& remoteID);
    void setLinkForTesting(const ContentURL& link);
    int prefetchingForTesting();
    std::size_t aheadOnlyForTesting();
    // Blocks until no read-ahead is pending or running (tests only).
    void waitForReadAheadForTesting();

  private:
    template <typename T>
    struct Shared {
        std::mutex lock;
        std::condition_variable_any changed;
        bool done = false;
        T value{};
        std::exception_ptr error;
        std::stop_source stop;
        bool abandoned = false;  // its leader stopped: the others fetch again

        void finish(T v, std::exception_ptr e);
        T wait(std::stop_token caller = {});
    };
    // A fetched piece's bytes are shared by everyone who waited for it, never copied per waiter.
    using PieceBytes = std::shared_ptr<const std::string>;
    using PieceFetch = Shared<PieceBytes>;
    using LinkRequest = Shared<ContentURL>;

    struct Stream {
        std::int64_t end = 0;
        std::int64_t window = 0;
        bool continued = false;
    };
    struct Ahead {
        FileRef file;
        std::int64_t from = 0;
        std::int64_t to = 0;
    };

    struct State {
        std::unordered_map<std::string, ContentURL> urls;
        std::unordered_map<ChunkKey, std::shared_ptr<PieceFetch>, ChunkKeyHash> inflight;
        std::unordered_set<ChunkKey, ChunkKeyHash> aheadOnly;
        std::unordered_map<std::string, Stream> streams;
        int prefetching = 0;
        std::unordered_map<std::string, std::shared_ptr<LinkRequest>> urlRequests;
        int interactive = 0;
        // Of `interactive`, the exact fetches of each file: a file's own read-ahead never waits
        // for them, it is what that reader needs next.
        std::unordered_map<std::string, int> interactiveOf;
        std::map<std::string, Ahead> ahead;
        std::map<std::string, FileRef> toPrepare;
        bool prepareScheduled = false;
        std::optional<Clock::MonotonicInstant> linksPausedUntil;
    };

    // Reads.
    std::string fetchExact(const FileRef& file, std::int64_t from, std::int64_t to, std::stop_token stop);
    void keepWholePieces(const FileRef& file, std::int64_t from, const std::string& bytes);
    PieceBytes sharedPiece(const FileRef& file, std::int64_t index, bool ahead, std::stop_token stop);
    std::string fetchPiece(const FileRef& file, std::int64_t index, std::stop_token stop);
    Url link(const FileRef& file, std::stop_token stop);
    std::optional<Url> linkOnce(const FileRef& file, std::stop_token stop);
    bool hasPieceBefore(const FileRef& file, std::int64_t first);
    bool usable(const ContentURL& link, const FileRef& file) const;
    std::int64_t expectedPieceSize(const FileRef& file, std::int64_t index) const;
    void logSlowFetch(const char* kind, std::int64_t from, std::int64_t to, Clock::Duration linkTime,
                      Clock::Duration byteTime);

    // Read-ahead.
    void noteRead(const FileRef& file, std::int64_t offset, std::int64_t end);
    void cancelAhead(const FileRef& file, std::int64_t first, std::int64_t last);
    void startReadAhead();
    std::optional<std::pair<FileRef, std::int64_t>> nextAheadPiece();
    void aheadWorker(std::stop_token stop);
    void readAheadPiece(const FileRef& file, std::int64_t index, std::stop_token stop);

    // Links ahead of reads.
    std::optional<std::vector<ContentURL>> fetchLinks(const std::vector<FileRef>& files,
                                                      std::stop_token stop);
    bool needsLink(const FileRef& file, Date freshUntil) const;
    // With lock_ held: keeps a link, dropping expired ones and then the soonest to expire once the
    // table is past keptLinks.
    void keepLink(const std::string& remoteID, const ContentURL& link);
    void linksWorker(std::stop_token stop);

    DriveRemote& remote_;
    ChunkStore& store_;
    NewerVersion onNewerVersion_;
    Clock& clock_;

    std::mutex lock_;
    State state_;
    std::condition_variable_any aheadWork_;  // read-ahead pieces waiting, or a pass scheduled
    std::condition_variable_any linksWork_;
    std::condition_variable aheadIdle_;

    std::vector<std::jthread> aheadWorkers_;
    std::jthread linksThread_;
};

struct ContentReaderFileRefHash {
    std::size_t operator()(const ContentReader::FileRef& f) const noexcept;
};

}  // namespace zarvo
