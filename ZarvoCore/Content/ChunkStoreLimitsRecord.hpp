#pragma once
// The chunk cache's limits record. The record itself belongs to the foundation
// (cache settings build it); this header only brings it in for the cache.

#if __has_include("ZarvoCore/Foundation/ChunkStoreLimits.hpp")
#include "ZarvoCore/Foundation/ChunkStoreLimits.hpp"
#else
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

    static ChunkStoreLimits defaults(std::int64_t diskCapacity) {
        ChunkStoreLimits l;
        l.maxBytes = std::min<std::int64_t>(diskCapacity / 5, 53'687'091'200LL);
        return l;
    }
    bool operator==(const ChunkStoreLimits&) const = default;
};

}  // namespace zarvo
#endif
