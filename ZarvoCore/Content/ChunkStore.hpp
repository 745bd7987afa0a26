#pragma once
// The on-disk chunk cache: pieces of remote file contents, bounded by the user's
// cache size and by the disk's free space, evicting least recently used pieces first.
// Pieces of items kept on this machine are never evicted. Every operation may be
// called from any thread, also while the start-up count of earlier pieces runs.

#include "ZarvoCore/Foundation/ChunkStoreLimits.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zarvo {

// Names one cached piece: piece `index` of content `version` of item `remoteID`.
struct ChunkKey {
    std::string remoteID;
    std::int64_t version = 0;
    std::int64_t index = 0;

    bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const noexcept;
};

class ChunkStore {
  public:
    using Limits = ChunkStoreLimits;
    using Bytes = std::string;

    struct Entry {
        std::int64_t size = 0;
        double lastUsed = 0;  // seconds since 1970
    };

    static constexpr std::int64_t defaultChunkSize = 1'048'576;

    // Seams for the machine's facts; each has a real default.
    struct Environment {
        std::function<std::int64_t()> freeSpace;        // default: systemFreeSpace(root)
        std::function<double()> now;                    // seconds since 1970; default: the wall clock
        std::function<void(const std::string&)> trace;  // the count's line; default: drive-startup.txt
        std::function<void()> countStarts;              // called on the count's thread before the walk
    };

    ChunkStore(std::filesystem::path root, std::int64_t chunkSize, Limits limits,
               std::function<std::int64_t()> freeSpace = {});
    ChunkStore(std::filesystem::path root, std::int64_t chunkSize, Limits limits, Environment environment);
    ~ChunkStore();

    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    std::optional<Bytes> get(const ChunkKey& key);
    // Copies bytes [offset, offset + out.size()) of a cached piece into `out`, as `get` would
    // give them, without taking the whole piece. `wholeSize` is the size the piece must have.
    enum class Copy { hit, miss, wrongSize };
    Copy copy(const ChunkKey& key, std::int64_t wholeSize, std::int64_t offset, std::span<char> out);
    bool contains(const ChunkKey& key);
    // The first piece index in [from, to] that `contains` would not find, or to + 1.
    std::int64_t firstMissing(const std::string& remoteID, std::int64_t version, std::int64_t from,
                              std::int64_t to);
    void put(const ChunkKey& key, std::string_view bytes);
    void trim();
    void remove(const std::string& remoteID, std::optional<std::int64_t> keeping = std::nullopt);
    // Drops one piece (a piece found damaged by its reader).
    void discard(const ChunkKey& key);
    void setKept(const std::unordered_set<std::string>& kept);
    std::int64_t storedBytes(const std::unordered_map<std::string, std::int64_t>& versions);
    std::int64_t removeRecent();
    void clear();
    bool repairIfRemoved();
    void waitUntilIndexed();
    bool isIndexing();
    std::int64_t usedBytes();
    std::int64_t freeBytes();
    Limits limits();
    void setLimits(const Limits& limits);
    std::int64_t chunkSize() const { return chunkSize_; }
    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path url(const ChunkKey& key) const;
    std::filesystem::path itemFolder(const std::string& remoteID) const;

    static std::int64_t systemFreeSpace(const std::filesystem::path& path);
    static std::int64_t clearableSpace(const std::filesystem::path& path);

    // For tests: the index as it stands.
    std::unordered_map<ChunkKey, Entry, ChunkKeyHash> entriesForTesting();
    std::int64_t keptTotalForTesting();

  private:
    struct State {
        std::unordered_map<ChunkKey, Entry, ChunkKeyHash> entries;
        // The pieces of each item: removing an item looks at its own pieces, not at every one.
        std::unordered_map<std::string, std::vector<ChunkKey>> byItem;
        std::int64_t total = 0;
        Limits limits;
        std::unordered_set<std::string> kept;
        std::int64_t keptTotal = 0;
        bool indexing = false;
        bool clearedWhileIndexing = false;
        std::unordered_map<std::string, std::optional<std::int64_t>> removedWhileIndexing;
        std::unordered_set<ChunkKey, ChunkKeyHash> evictedWhileIndexing;
        bool removeRecentWhileIndexing = false;

        void record(const ChunkKey& key, std::int64_t size, double lastUsed);
        void drop(std::unordered_map<ChunkKey, Entry, ChunkKeyHash>::iterator it);
        void indexPiece(const ChunkKey& key);
        void rebuildByItem();
        std::vector<ChunkKey> evictionPlan(std::int64_t freeBytes);
        void resetIndex();
        bool finishCount(std::unordered_map<ChunkKey, Entry, ChunkKeyHash> counted);
    };

    void countPieces(std::stop_token stop);
    void writeIDFile(const std::string& remoteID);
    void writeKept(const std::unordered_set<std::string>& kept);
    double now() const;

    const std::filesystem::path root_;
    const std::int64_t chunkSize_;
    Environment env_;
    std::mutex lock_;
    State state_;
    std::mutex indexedLock_;
    std::condition_variable indexedChanged_;
    bool indexed_ = false;
    // The folder of the item read last: a stream asks for the same one again and again.
    mutable std::mutex folderLock_;
    mutable std::pair<std::string, std::filesystem::path> lastFolder_;
    std::jthread counter_;
};

}  // namespace zarvo
