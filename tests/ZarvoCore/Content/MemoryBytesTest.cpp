/*
 * Checks a sparse store of byte chunks, each with a start offset. The tests write and remove
 * ranges, then compare the chunks' bounds, the number of held bytes and what a read copies into a
 * buffer. Chunks stay sorted and free of overlap, and neighbours that touch are not merged.
 */
#include "ZarvoCore/Content/MemoryBytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) {
    return std::vector<std::uint8_t>(n, value);
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const MemoryBytes& m) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Ends are exclusive: 10 bytes written at 0 give {0, 10}.
    for (const auto& c : m.chunks()) out.emplace_back(c.start, c.end());
    return out;
}

TEST(MemoryBytesTest, OverlappingWriteReplacesHeldBytes) {
    MemoryBytes m;
    m.write(filled(10, 1), 0);
    // Covers 5 to 15, so the older chunk keeps just 0 to 5 and the total is 15, not 20.
    m.write(filled(10, 2), 5);
    EXPECT_EQ(ranges(m), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5}, {5, 15}}));
    EXPECT_EQ(m.count(), 15);
    std::vector<std::uint8_t> buffer(15, 0);
    m.read(buffer, 0);
    EXPECT_EQ(buffer[4], 1);
    EXPECT_EQ(buffer[5], 2);
    EXPECT_EQ(buffer[14], 2);
}

TEST(MemoryBytesTest, RemoveSplitsAChunkIntoHeadAndTail) {
    MemoryBytes m;
    std::vector<std::uint8_t> data(15);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    m.write(data, 0);
    m.remove(3, 12);
    EXPECT_EQ(ranges(m), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {12, 15}}));
    EXPECT_EQ(m.count(), 6);
    // The tail must carry its own bytes along, not those from the front of the old chunk.
    EXPECT_EQ(m.chunks()[1].data, (std::vector<std::uint8_t>{12, 13, 14}));
}

TEST(MemoryBytesTest, RemovingATouchingRangeOrWritingNothingChangesNothing) {
    MemoryBytes m;
    m.write(filled(4, 7), 10);
    // The first range ends where the chunk starts and the second starts where it ends, so neither
    // shares a byte with it.
    m.remove(5, 10);
    m.remove(14, 20);
    m.write({}, 3);
    EXPECT_EQ(ranges(m), (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 14}}));
    EXPECT_EQ(m.count(), 4);
}

TEST(MemoryBytesTest, ReadLeavesGapsOfTheBufferUntouched) {
    MemoryBytes m;
    m.write(filled(2, 1), 0);
    m.write(filled(2, 3), 6);
    std::vector<std::uint8_t> buffer(10, 9);
    m.read(buffer, 0);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 1, 9, 9, 9, 9, 3, 3, 9, 9}));
    // The window shows offsets 5 to 7: 5 lies in the gap and keeps its 9, while 6 and 7 are held.
    std::vector<std::uint8_t> window(3, 9);
    m.read(window, 5);
    EXPECT_EQ(window, (std::vector<std::uint8_t>{9, 3, 3}));
}

TEST(MemoryBytesTest, WriteBetweenChunksKeepsStartOrder) {
    MemoryBytes m;
    // Written out of order on purpose; the last write has to land between the other two.
    m.write(filled(2, 1), 10);
    m.write(filled(2, 2), 0);
    m.write(filled(2, 3), 5);
    EXPECT_EQ(ranges(m), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {5, 7}, {10, 12}}));
    EXPECT_EQ(m.count(), 6);
}

}  // namespace
}  // namespace zarvo
