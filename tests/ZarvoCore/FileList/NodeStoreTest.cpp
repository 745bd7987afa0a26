#include "ZarvoCore/FileList/NodeStore.hpp"

#include <gtest/gtest.h>

#include <string>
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
