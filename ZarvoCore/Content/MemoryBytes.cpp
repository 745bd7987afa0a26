/*
 * Keeps separate chunks sorted by start, with no two overlapping. A write first removes its own
 * range and then inserts one new chunk, and a removal trims or splits the chunks it meets. The
 * byte count follows both. There is no lock here, so callers must not change an object while
 * another thread uses it.
 */
#include "ZarvoCore/Content/MemoryBytes.hpp"

#include <algorithm>
#include <cstring>

namespace zarvo {

void MemoryBytes::write(std::span<const std::uint8_t> data, std::int64_t offset) {
    if (data.empty()) return;
    remove(offset, offset + static_cast<std::int64_t>(data.size()));
    // Nothing overlaps the range any more, so inserting before the first later start keeps the
    // order.
    auto place =
        std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& c) { return c.start > offset; });
    chunks_.insert(place, Chunk{offset, std::vector<std::uint8_t>(data.begin(), data.end())});
    count_ += static_cast<std::int64_t>(data.size());
}

void MemoryBytes::remove(std::int64_t from, std::int64_t to) {
    if (to <= from) return;
    auto overlaps = [&](const Chunk& c) { return c.start < to && c.end() > from; };
    if (std::none_of(chunks_.begin(), chunks_.end(), overlaps)) return;
    std::vector<Chunk> rebuilt;
    // One extra place is enough, as only a chunk with the gap inside it becomes two: removing 4 to
    // 6 from a chunk 0 to 10 leaves 0 to 4 and 6 to 10, with a count of 8.
    rebuilt.reserve(chunks_.size() + 1);
    for (auto& c : chunks_) {
        if (!overlaps(c)) {
            rebuilt.push_back(std::move(c));
            continue;
        }
        if (c.start < from) {
            auto headLength = static_cast<std::size_t>(from - c.start);
            rebuilt.push_back(
                Chunk{c.start, std::vector<std::uint8_t>(c.data.begin(), c.data.begin() + headLength)});
        }
        if (c.end() > to) {
            auto tailOffset = static_cast<std::size_t>(to - c.start);
            rebuilt.push_back(
                Chunk{to, std::vector<std::uint8_t>(c.data.begin() + tailOffset, c.data.end())});
        }
    }
    chunks_ = std::move(rebuilt);
    count_ = 0;
    for (const auto& c : chunks_) count_ += static_cast<std::int64_t>(c.data.size());
}

void MemoryBytes::read(std::span<std::uint8_t> buffer, std::int64_t offset) const {
    const std::int64_t windowEnd = offset + static_cast<std::int64_t>(buffer.size());
    for (const auto& c : chunks_) {
        if (c.start >= windowEnd || c.end() <= offset) continue;
        const std::int64_t lo = std::max(offset, c.start);
        const std::int64_t hi = std::min(windowEnd, c.end());
        // With offset 100, a chunk starting at 104 lands at buffer position 4.
        std::memcpy(buffer.data() + (lo - offset), c.data.data() + (lo - c.start),
                    static_cast<std::size_t>(hi - lo));
    }
}

}  // namespace zarvo
