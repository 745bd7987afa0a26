#pragma once
// The chunk cache's limits: six byte counts, built by CacheSettings from the user's choice and
// fixed safety margins, handed through the engine's configuration to the chunk cache.

#include <algorithm>
#include <cstdint>

namespace zarvo {

struct ChunkStoreLimits {
    std::int64_t maxBytes = 53'687'091'200LL;
    std::int64_t minFreeBytes = 10'737'418'240LL;
    std::int64_t streamingBytes = 536'870'912LL;
    std::int64_t criticalFreeBytes = 2'147'483'648LL;
    std::int64_t lastResortBytes = 134'217'728LL;
    std::int64_t outOfSpaceFreeBytes = 536'870'912LL;

    // The automatic cache size: a fifth of the disk, at most 50 GiB.
    static constexpr std::int64_t automaticCeiling = 53'687'091'200LL;
    static constexpr std::int64_t automaticMaxBytes(std::int64_t diskCapacity) {
        return std::min<std::int64_t>(diskCapacity / 5, automaticCeiling);
    }

    // The fixed margins with the automatic size for a disk of this capacity.
    static ChunkStoreLimits defaults(std::int64_t diskCapacity) {
        ChunkStoreLimits l;
        l.maxBytes = automaticMaxBytes(diskCapacity);
        return l;
    }

    bool operator==(const ChunkStoreLimits&) const = default;
};

}  // namespace zarvo
