// A reader that keeps the list loaded follows the writer: appended journal lines are applied,
// a whole save is read again, and nothing is read when nothing changed.

#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;

TEST(TreeFollowTest, ReaderFollowsAppendedLinesAndWholeSaves) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Drive");
    const auto snapshot = dir / "Drive" / "tree.json";
    DriveTree writer(snapshot);
    writer.apply({remoteFolder("d", "root", "Docs")}, 1, true);
    ASSERT_TRUE(writer.save(true));

    DriveTree reader(snapshot);
    ASSERT_TRUE(reader.nodeWithRemoteID("d"));
    EXPECT_FALSE(reader.follow()) << "nothing changed";

    // Appended lines are applied in place.
    writer.apply({remoteFile("a", "d", "a.txt", 3, 99)}, 2, true);
    ASSERT_TRUE(writer.save(false));
    EXPECT_TRUE(reader.follow());
    ASSERT_TRUE(reader.nodeAtPath({"Docs", "a.txt"}));
    EXPECT_TRUE(reader.nodeWithRemoteID("a")) << "found by its service id too";
    EXPECT_EQ(reader.seq(), 2);
    EXPECT_FALSE(reader.follow());

    // A removal in a later line, then a whole save that empties the journal.
    writer.apply({remoteFile("b", "d", "b.txt", 4, 99)}, 3, false);
    ASSERT_TRUE(writer.save(false));
    const auto a = writer.nodeWithRemoteID("a");
    ASSERT_TRUE(a);
    writer.remove(a->id);
    ASSERT_TRUE(writer.save(true));
    EXPECT_TRUE(reader.follow());
    EXPECT_FALSE(reader.nodeAtPath({"Docs", "a.txt"}));
    EXPECT_FALSE(reader.nodeWithRemoteID("a"));
    EXPECT_TRUE(reader.nodeAtPath({"Docs", "b.txt"}));
    EXPECT_EQ(reader.seq(), 3);

    // Lines after the whole save are followed from the new journal.
    writer.apply({remoteFile("c", "root", "c.txt", 5, 99)}, 4, false);
    ASSERT_TRUE(writer.save(false));
    EXPECT_TRUE(reader.follow());
    EXPECT_TRUE(reader.nodeAtPath({"c.txt"}));
}

TEST(TreeFollowTest, HalfWrittenLineWaitsForItsEnd) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Drive");
    const auto snapshot = dir / "Drive" / "tree.json";
    DriveTree writer(snapshot);
    writer.apply({remoteFolder("d", "root", "Docs")}, 1, true);
    ASSERT_TRUE(writer.save(true));
    DriveTree reader(snapshot);

    writer.apply({remoteFile("a", "d", "a.txt", 3, 99)}, 2, true);
    ASSERT_TRUE(writer.save(false));
    const auto journal = DriveTree::journalURL(snapshot);
    const std::string whole = readText(journal);
    ASSERT_FALSE(whole.empty());
    writeText(journal, whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(reader.follow()) << "a line without its end is not read";
    EXPECT_FALSE(reader.nodeAtPath({"Docs", "a.txt"}));
    writeText(journal, whole);
    EXPECT_TRUE(reader.follow());
    EXPECT_TRUE(reader.nodeAtPath({"Docs", "a.txt"}));
}
