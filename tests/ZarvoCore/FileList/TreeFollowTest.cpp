// A reader that keeps the list loaded follows the writer: appended journal lines are applied,
// a whole save is read again, nothing is read when nothing changed, and a line a load would
// repair is read as a load reads it.

#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>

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

TEST(TreeFollowTest, ReaderOfALargeListFollowsAsALoadWouldRead) {
    // A list that fills the store's first segments almost to the end: the lines a reader follows
    // take it into a new one, and add, move and remove items as reading the files afresh would.
    TempDir dir;
    std::filesystem::create_directories(dir / "Drive");
    const auto snapshot = dir / "Drive" / "tree.json";
    DriveTree writer(snapshot);
    std::vector<RemoteItem> page;
    for (int folder = 0; folder < 150; ++folder) {
        page.push_back(
            remoteFolder("d" + std::to_string(folder), "root", "Folder " + std::to_string(folder)));
        for (int file = 0; file < 106; ++file) {
            const auto id = std::to_string(folder * 106 + file);
            page.push_back(remoteFile("f" + id, "d" + std::to_string(folder), "File " + id + ".txt"));
        }
    }
    writer.apply(page, 1, true);
    ASSERT_TRUE(writer.save(true));

    DriveTree reader(snapshot);
    ASSERT_EQ(reader.fileCount(), writer.fileCount());
    std::int64_t seq = 2;
    for (int round = 0; round < 5; ++round) {
        page.clear();
        for (int i = 0; i < 300; ++i) {
            const auto id = std::to_string(round * 300 + i);
            page.push_back(remoteFile("n" + id, "d" + std::to_string(i % 150), "New " + id + ".txt"));
        }
        page.push_back(remoteFile("f" + std::to_string(round), "d149", "Moved " + std::to_string(round)));
        page.push_back(deleted("f" + std::to_string(1000 + round)));
        writer.apply(page, seq++, true);
        ASSERT_TRUE(writer.save(false));
        ASSERT_TRUE(reader.follow());
        const auto last = std::to_string(round * 300 + 299);
        const auto added = reader.nodeWithRemoteID("n" + last);
        ASSERT_TRUE(added);
        EXPECT_EQ(reader.nodeAtPath({"Folder 149", "New " + last + ".txt"})->id, added->id);
        EXPECT_EQ(reader.nodeAtPath({"Folder 149", "Moved " + std::to_string(round)})->remoteID,
                  "f" + std::to_string(round));
        EXPECT_FALSE(reader.nodeWithRemoteID("f" + std::to_string(1000 + round)));
    }
    const DriveTree loaded(snapshot);
    EXPECT_EQ(reader.snapshot(), loaded.snapshot());
    EXPECT_EQ(reader.snapshot(), writer.snapshot());
    const NodeID folder = reader.nodeAtPath({"Folder 149"})->id;
    EXPECT_EQ(reader.children(folder), loaded.children(folder));
}

TEST(TreeFollowTest, ALineThatPutsOneServiceIdOnTwoItemsIsReadAsALoadWouldRead) {
    // A load keeps one item per service id (a dirty one, else the lowest id; a dropped folder's
    // items go to the keeper): the follower must end with the same list, not with both.
    const struct Case {
        const char* what;
        std::function<void(DriveTree&)> change;
    } cases[] = {
        {"a local file takes a file's service id",
         [](DriveTree& w) {
             const auto extra = w.add("extra.txt", w.nodeWithRemoteID("d")->id, false);
             w.update(extra.id, [](DriveNode& n) { n.remoteID = "a"; });
         }},
        {"a dirty local file takes it",
         [](DriveTree& w) {
             const auto extra = w.add("extra.txt", DriveNode::rootID, false);
             w.update(extra.id, [](DriveNode& n) {
                 n.remoteID = "a";
                 n.dirty = true;
             });
         }},
        {"a folder with items takes a folder's service id",
         [](DriveTree& w) {
             const auto other = w.add("Other", DriveNode::rootID, true);
             w.add("inside.txt", other.id, false);
             w.update(other.id, [](DriveNode& n) { n.remoteID = "d"; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::filesystem::create_directories(dir / "Drive");
        const auto snapshot = dir / "Drive" / "tree.json";
        DriveTree writer(snapshot);
        writer.apply({remoteFolder("d", "root", "Docs"), remoteFile("a", "d", "a.txt")}, 1, true);
        ASSERT_TRUE(writer.save(true));
        DriveTree reader(snapshot);

        // The writer's line, less the removal that kept the id on one item, as a damaged journal
        // may hold it.
        c.change(writer);
        ASSERT_TRUE(writer.save(false));
        const auto journal = DriveTree::journalURL(snapshot);
        const std::string line = readText(journal);
        const std::string kept =
            std::regex_replace(line, std::regex(R"("remove":\[[0-9,]*\])"), R"("remove":[])");
        ASSERT_NE(kept, line);
        writeText(journal, kept);
        ASSERT_TRUE(reader.follow());

        const DriveTree loaded(snapshot);
        std::cerr << "JOURNAL " << readText(DriveTree::journalURL(snapshot)) << "\n";
        for (auto& [id, n] : reader.snapshot())
            std::cerr << "R " << id << " " << n.name << " " << n.remoteID.value_or("-") << "\n";
        for (auto& [id, n] : loaded.snapshot())
            std::cerr << "L " << id << " " << n.name << " " << n.remoteID.value_or("-") << "\n";
        EXPECT_EQ(reader.snapshot(), loaded.snapshot());
        EXPECT_EQ(reader.nodeWithRemoteID("a"), loaded.nodeWithRemoteID("a"));
        EXPECT_EQ(reader.nodeWithRemoteID("d"), loaded.nodeWithRemoteID("d"));
        const NodeID docs = loaded.nodeWithRemoteID("d")->id;
        EXPECT_EQ(reader.children(docs), loaded.children(docs));
        EXPECT_FALSE(reader.follow()) << "read to the journal's end";
    }
}
