#include "ZarvoCore/FileList/NodeStore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace zarvo;
using namespace zarvo::filelist;

TEST(NodeStoreTest, EmptyTextsStayEmptyWhateverTheBlocksHold) {
    // Texts that fill the arena's last block to the byte, then an empty text (an empty service
    // id reaches the arena this way) and one more text.
    struct Case {
        const char* what;
        std::vector<std::size_t> fill;
    };
    const Case cases[] = {
        {"empty arena", {}},
        {"first block exactly full", {4000, 96}},
        {"largest block exactly full", {TextArena::maxLength, 1}},
        {"largest block one byte short", {TextArena::maxLength}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextArena arena;
        std::vector<std::pair<TextRef, std::string>> texts;
        char letter = 'a';
        for (std::size_t length : c.fill) {
            std::string text(length, letter++);
            texts.emplace_back(arena.add(text), std::move(text));
        }
        const TextRef empty = arena.add("");
        EXPECT_FALSE(empty.isNone());
        EXPECT_EQ(arena.view(empty), "");
        const TextRef after = arena.add("after");
        EXPECT_EQ(arena.view(empty), "");
        EXPECT_EQ(arena.view(after), "after");
        for (const auto& [ref, text] : texts) EXPECT_EQ(arena.view(ref), text);

        // Refs keep working when the arena's blocks are taken over by another.
        TextArena other;
        other.add("x");
        const auto base = other.adopt(std::move(arena));
        EXPECT_EQ(other.view(TextArena::moved(empty, base)), "");
        EXPECT_EQ(other.view(TextArena::moved(after, base)), "after");
    }
}

TEST(NodeStoreTest, RecordVectorKeepsRecordsAcrossGrowthCopiesAndMoves) {
    // Sizes inside the first segment, at its end, and over several segments (a segment holds
    // about a megabyte).
    const std::size_t sizes[] = {0, 1, 16, 17, 1000, 262'144, 262'145, 700'000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        RecordVector<std::uint32_t> v;
        for (std::size_t i = 0; i < size; ++i) v.push_back(static_cast<std::uint32_t>(i * 7));
        ASSERT_EQ(v.size(), size);
        auto holds = [&](const RecordVector<std::uint32_t>& w, std::size_t count) {
            if (w.size() != count) return false;
            for (std::size_t i = 0; i < count; ++i)
                if (w[i] != static_cast<std::uint32_t>(i * 7)) return false;
            return true;
        };
        EXPECT_TRUE(holds(v, size));

        // Growing writes only the new records.
        v.resize(size + 300'000, 5);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(v[i], static_cast<std::uint32_t>(i * 7));
        for (std::size_t i = size; i < v.size(); ++i) ASSERT_EQ(v[i], 5u);

        // A copy is independent of its source; a move leaves the source empty.
        RecordVector<std::uint32_t> copy = v;
        copy[size] = 99;
        v.resize(size, 0);
        EXPECT_TRUE(holds(v, size));
        ASSERT_EQ(copy.size(), size + 300'000);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(copy[i], static_cast<std::uint32_t>(i * 7));
        EXPECT_EQ(copy[size], 99u);
        EXPECT_EQ(copy[size + 1], 5u);
        RecordVector<std::uint32_t> moved = std::move(v);
        EXPECT_TRUE(v.empty());
        EXPECT_TRUE(holds(moved, size));

        // Iteration visits every record in order.
        std::size_t seen = 0;
        for (std::uint32_t value : moved) EXPECT_EQ(value, static_cast<std::uint32_t>(seen++ * 7));
        EXPECT_EQ(seen, size);
    }
}

TEST(NodeStoreTest, ZeroingClearsExactlyTheRangeAcrossSegments) {
    RecordVector<std::uint32_t> v;
    v.resize(600'000, 1);
    struct Case {
        std::size_t first;
        std::size_t count;
    };
    const Case cases[] = {{0, 0}, {10, 5}, {262'140, 10}, {100'000, 400'000}, {599'999, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        v.resize(0, 0);
        v.resize(600'000, 1);
        v.zero(c.first, c.count);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const bool inside = i >= c.first && i < c.first + c.count;
            ASSERT_EQ(v[i], inside ? 0u : 1u) << i;
        }
    }
}

TEST(NodeStoreTest, IdTableFindsStrayIdsBeforeAndAfterTheDenseRangeReachesThem) {
    // Ids far above the ones handed out are kept aside until the dense table grows past them.
    IdTable ids;
    const NodeID stray = 1'100'000;  // above what an empty table keeps dense
    ids.set(stray, 1);
    ids.set(stray + 50, 2);
    ids.set(3'000'000, 3);
    ids.erase(stray + 50);
    for (NodeID id = 1000; id < 21'000; ++id) ids.set(id, static_cast<std::uint32_t>(id));
    EXPECT_EQ(ids.find(stray), 1u);
    ids.set(stray + 10, 4);  // the dense range now covers the first stray id
    ids.set(stray + 20, 5);
    EXPECT_EQ(ids.find(stray), 1u);
    EXPECT_EQ(ids.find(stray + 10), 4u);
    EXPECT_EQ(ids.find(stray + 20), 5u);
    EXPECT_EQ(ids.find(stray + 50), IdTable::noSlot);
    EXPECT_EQ(ids.find(stray + 5), IdTable::noSlot);
    EXPECT_EQ(ids.find(3'000'000), 3u);
    EXPECT_EQ(ids.find(20'999), 20'999u);
    ids.erase(stray);
    EXPECT_EQ(ids.find(stray), IdTable::noSlot);
    ids.erase(3'000'000);
    EXPECT_EQ(ids.find(3'000'000), IdTable::noSlot);
}
