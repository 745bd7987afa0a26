/*
 * Tests how DriveTree keeps its list on disk as a whole JSON snapshot plus a journal that gains
 * one JSON line per small save. The usual path is to make the files, by hand-written JSON or by a
 * tree's own saves, then open another DriveTree on the same snapshot path and compare what it
 * loads. Generation numbers tie the two files together: a journal line counts only when its "g" is
 * higher than the snapshot's "journalGen". Much of the rest covers what a load must do with torn,
 * refused or leftover lines, and what the next save must then write so that later loads miss
 * nothing.
 */
#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

// A temporary folder and the two paths inside it. The member order matters: both paths are built
// from dir, so dir has to be declared first.
struct Files {
    TempDir dir;
    std::filesystem::path snapshot = dir / "Drive" / "tree.json";
    std::filesystem::path journal = dir / "Drive" / "tree.journal";

    // Makes only the folder. Neither file exists yet, so a DriveTree opened now starts without a
    // snapshot.
    Files() { std::filesystem::create_directories(dir / "Drive"); }
};

// Puts a comma before each node but the first, so an empty list gives "[]".
std::string nodesJson(const std::vector<DriveNode>& nodes) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ",";
        out += nodes[i].toJson();
    }
    return out + "]";
}

// Pastes extra in unchanged before the closing brace, so it has to bring its own leading comma, as
// in ,"journalGen":6. The fixed nextID of 2000 means that nodes passed in need ids below 2000, or
// the load refuses the snapshot.
std::string snapshotJson(const std::vector<DriveNode>& nodes, const std::string& extra = "") {
    return R"({"nodes":)" + nodesJson(nodes) + R"(,"nextID":2000,"seq":5,"synced":true)" + extra + "}";
}

// Takes remove as ready JSON text, such as "[1000]". The result has no line feed at its end:
// callers add it, which lets a test leave it out on purpose.
std::string lineJson(std::int64_t g, const std::vector<DriveNode>& upsert, const std::string& remove = "[]",
                     std::int64_t seq = 0) {
    return R"({"g":)" + std::to_string(g) + R"(,"upsert":)" + nodesJson(upsert) + R"(,"remove":)" + remove +
           R"(,"nextID":2000,"seq":)" + std::to_string(seq) + R"(,"synced":true,"pendingDeletes":[]})";
}

DriveNode root() {
    return DriveNode::root(5);
}

// Counts line feeds, not pieces of text, so an unfinished last line is not counted.
std::size_t lineCount(const std::filesystem::path& p) {
    const std::string text = readText(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(TreeJournalTest, SavesReloadEverythingFromSnapshotAndLines) {
    Files f;
    {
        DriveTree tree(f.snapshot);
        tree.apply({remoteFolder("d", "root", "Docs"), remoteFile("a", "d", "a.txt", 3, 99)}, 7, true);
        tree.save(false);  // no snapshot yet: whole
        EXPECT_TRUE(std::filesystem::exists(f.snapshot));
        EXPECT_EQ(readText(f.journal), "");
        const auto local = tree.add("local.txt", DriveNode::rootID, false);
        tree.update(local.id, [](DriveNode& n) { n.dirty = true; });
        tree.remove(tree.nodeWithRemoteID("a")->id);
        tree.addPendingDelete({"a", 1001, false, 3, std::string("d"), false});
        // Adding, updating, removing and queueing a delete since the last save all go into one
        // line. The generation therefore counts saved lines, not changes, and becomes 1.
        tree.save(false);
        EXPECT_EQ(lineCount(f.journal), 1u);
        EXPECT_EQ(tree.journalGen(), 1);
    }
    DriveTree reloaded(f.snapshot);
    EXPECT_EQ(reloaded.seq(), 7);
    EXPECT_TRUE(reloaded.hasSynced());
    EXPECT_EQ(reloaded.journalGen(), 1);
    EXPECT_EQ(reloaded.journalLines(), 1);
    EXPECT_FALSE(reloaded.nodeWithRemoteID("a"));
    EXPECT_TRUE(reloaded.nodeAtPath({"Docs"}));
    EXPECT_TRUE(reloaded.lookup("local.txt", DriveNode::rootID)->dirty);
    ASSERT_EQ(reloaded.pendingDeletes().size(), 1u);
    EXPECT_EQ(reloaded.pendingDeletes()[0].parentRemoteID, "d");
    // Docs, a.txt and local.txt took three ids, so the next one is 1003. Removing a.txt does not
    // free its id for use again, even after a reload.
    EXPECT_EQ(reloaded.add("next", DriveNode::rootID, false).id, 1003u);
}

// The snapshot has neither "journalGen" nor "pendingDeletes". A missing generation has to count as
// lower than 1, or the first line would be skipped as old, and a missing queue loads as an empty
// one.
TEST(TreeJournalTest, SnapshotWithoutOptionalKeysAppliesEveryLine) {
    Files f;
    writeText(f.snapshot, snapshotJson({root()}));
    writeText(f.journal, lineJson(1, {makeNode(1000, 2, "one")}) + "\n" +
                             lineJson(2, {makeNode(1001, 2, "two")}) + "\n");
    DriveTree tree(f.snapshot);
    EXPECT_TRUE(tree.pendingDeletes().empty());
    EXPECT_EQ(tree.journalGen(), 2);
    EXPECT_TRUE(tree.lookup("one", 2));
    EXPECT_TRUE(tree.lookup("two", 2));
}

TEST(TreeJournalTest, UndecodableLineEndsReadingAndIsCutBeforeTheNextAppend) {
    Files f;
    writeText(f.snapshot, snapshotJson({root()}));
    writeText(f.journal,
              lineJson(1, {makeNode(1000, 2, "one")}) + "\n" + lineJson(2, {makeNode(1001, 2, "two")}) +
                  "\n{\"g\":3,\"upsert\":[{\"id\":1002}]" + "\n" + lineJson(4, {makeNode(1003, 2, "four")}) +
                  "\n" + lineJson(5, {makeNode(1004, 2, "five")}) + "\n");
    {
        DriveTree tree(f.snapshot);
        EXPECT_EQ(tree.journalLines(), 2);
        EXPECT_EQ(tree.journalGen(), 2);
        EXPECT_TRUE(tree.lookup("two", 2));
        EXPECT_FALSE(tree.lookup("four", 2));
        tree.add("after", DriveNode::rootID, false);
        tree.save(false);
    }
    DriveTree reloaded(f.snapshot);
    EXPECT_TRUE(reloaded.lookup("after", 2));
    EXPECT_EQ(reloaded.journalLines(), 3);
    EXPECT_EQ(reloaded.journalGen(), 3);
}

TEST(TreeJournalTest, TornLastLineFromACrashDoesNotHideLaterLines) {
    Files f;
    {
        DriveTree tree(f.snapshot);
        tree.add("base", DriveNode::rootID, false);
        tree.save(false);
        tree.add("one", DriveNode::rootID, false);
        tree.save(false);
    }
    // A crash in the middle of an append leaves half a line.
    const std::string half = lineJson(2, {makeNode(1700, 2, "torn")}).substr(0, 40);
    // The half line goes in without a line feed. A plain append would join the next line onto it,
    // and the change in that line would be lost along with the torn one.
    writeText(f.journal, readText(f.journal) + half);
    {
        DriveTree tree(f.snapshot);
        EXPECT_TRUE(tree.lookup("one", 2));
        EXPECT_FALSE(tree.lookup("torn", 2));
        tree.add("two", DriveNode::rootID, false);
        tree.save(false);
        tree.add("three", DriveNode::rootID, false);
        tree.save(false);
    }
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.lookup("two", 2));
    EXPECT_TRUE(reader.lookup("three", 2));
    // The lines for "one", "two" and "three". The torn piece is gone, and "base" is in the
    // snapshot because the first save was whole.
    EXPECT_EQ(reader.journalLines(), 3);
}

// A last line that decodes is kept even without its line feed. The next append then has to supply
// the missing one, since two objects on the same line would not decode as a single entry.
TEST(TreeJournalTest, WholeLineWithoutItsLineFeedStillCountsAndGetsOne) {
    Files f;
    writeText(f.snapshot, snapshotJson({root()}));
    writeText(f.journal, lineJson(1, {makeNode(1000, 2, "one")}));
    {
        DriveTree tree(f.snapshot);
        EXPECT_TRUE(tree.lookup("one", 2));
        tree.add("two", DriveNode::rootID, false);
        tree.save(false);
    }
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.lookup("one", 2));
    EXPECT_TRUE(reader.lookup("two", 2));
    EXPECT_EQ(reader.journalLines(), 2);
}

TEST(TreeJournalTest, OnlyLinesNewerThanTheSnapshotApply) {
    Files f;
    writeText(f.snapshot, snapshotJson({root(), makeNode(1000, 2, "kept")}, R"(,"journalGen":6)"));
    writeText(f.journal, lineJson(5, {}, "[1000]") + "\n" + lineJson(6, {makeNode(1001, 2, "six")}) + "\n" +
                             lineJson(7, {makeNode(1002, 2, "seven")}, "[]", 9) + "\n");
    DriveTree tree(f.snapshot);
    EXPECT_TRUE(tree.lookup("kept", 2));
    EXPECT_FALSE(tree.lookup("six", 2));
    EXPECT_TRUE(tree.lookup("seven", 2));
    EXPECT_EQ(tree.journalGen(), 7);
    // Counts the lines in the file, including the two that were skipped, because this number
    // stands for the journal's length and not for what was applied.
    EXPECT_EQ(tree.journalLines(), 3);
    EXPECT_EQ(tree.seq(), 9);
}

// A whole save changes two files, and a crash can fall between them. The snapshot's generation
// makes the lines left over from before it harmless, so the journal need not be emptied in the
// same step.
TEST(TreeJournalTest, CrashBetweenSnapshotAndEmptyJournalSkipsTheOldLines) {
    Files f;
    std::string oldJournal;
    {
        DriveTree tree(f.snapshot);
        tree.add("base", DriveNode::rootID, false);
        tree.save(false);
        const auto a = tree.add("a", DriveNode::rootID, false);
        tree.save(false);
        tree.update(a.id, [](DriveNode& n) { n.name = "b"; });
        tree.save(false);
        // Holds generation 1, which adds "a", and generation 2, which renames it to "b".
        oldJournal = readText(f.journal);
        tree.remove(a.id);
        // The whole save takes in the removal and carries generation 2, the last one used. Both
        // old lines are therefore skipped later, and neither "a" nor "b" comes back.
        tree.save(true);
    }
    // As a crash would leave it: the new snapshot, the old journal.
    writeText(f.journal, oldJournal);
    {
        DriveTree tree(f.snapshot);
        EXPECT_FALSE(tree.lookup("a", 2));
        EXPECT_FALSE(tree.lookup("b", 2));
        EXPECT_EQ(tree.journalLines(), 2);
        tree.add("c", DriveNode::rootID, false);
        tree.save(false);
    }
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.lookup("c", 2));
    EXPECT_FALSE(reader.lookup("b", 2));
    // The new line was appended after the two old ones as generation 3, which is higher than the
    // snapshot's 2, so it is the only line that applies.
    EXPECT_EQ(reader.journalGen(), 3);
}

// Covers two kinds of duplicate in a snapshot. For a repeated node id the later entry stands; for
// two folders with the same service id one is dropped and its children move to the one that stays.
TEST(TreeJournalTest, LaterNodeWinsAndDuplicateServiceIdsAreRepaired) {
    Files f;
    auto folderA = makeNode(1005, 2, "A", true, std::string("r"));
    auto folderB = makeNode(1003, 2, "B", true, std::string("r"));
    auto child = makeNode(1010, 1005, "child");
    writeText(f.snapshot, snapshotJson({root(), makeNode(1020, 2, "first"), makeNode(1020, 2, "second"),
                                        folderA, folderB, child}));
    {
        DriveTree tree(f.snapshot);
        EXPECT_EQ(tree.node(1020)->name, "second");
        // Neither folder is dirty here, and 1003 is kept. The child listed under 1005 must move to
        // 1003, or it would be left with a parent that is not in the list.
        EXPECT_FALSE(tree.node(1005));
        EXPECT_EQ(tree.node(1010)->parentID, 1003u);
        EXPECT_EQ(tree.nodeWithRemoteID("r")->id, 1003u);
        tree.save(false);  // the repair is a change
        EXPECT_EQ(tree.journalLines(), 1);
    }
    // A dirty folder is kept over a clean one. 1005 now wins although 1003 won before, and b-child
    // moves the other way, from 1003 to 1005.
    folderA.dirty = true;
    writeText(f.snapshot, snapshotJson({root(), folderA, folderB, child, makeNode(1011, 1003, "b-child")}));
    // The first half left a line of generation 1 here. The new snapshot names no generation, so
    // that line would be applied to it and blur the result.
    writeText(f.journal, "");
    DriveTree tree(f.snapshot);
    EXPECT_FALSE(tree.node(1003));
    EXPECT_EQ(tree.nodeWithRemoteID("r")->id, 1005u);
    EXPECT_EQ(tree.node(1011)->parentID, 1005u);
}

TEST(TreeJournalTest, RootIsRenamedToTheVolumeName) {
    Files f;
    auto foo = root();
    foo.name = "Foo";
    foo.createdAt = 5;
    writeText(f.snapshot, snapshotJson({foo}));
    DriveTree tree(f.snapshot);
    EXPECT_EQ(tree.node(2)->name, "Tandry");
    EXPECT_EQ(tree.node(2)->createdAt, DriveNode::rootCreatedAt);
    // The load corrected the root's name and creation time, and that counts as a change. A save
    // without any edit therefore still writes one line.
    tree.save(false);
    EXPECT_EQ(tree.journalLines(), 1);
}

// Journal lines describe changes to a snapshot, so without one they have nothing to apply to. The
// orphaned journal stays unused until the first real change, which is saved whole and empties it.
TEST(TreeJournalTest, JournalWithoutSnapshotIsIgnoredAndReplacedWhole) {
    Files f;
    writeText(f.journal, lineJson(1, {makeNode(1000, 2, "ghost")}) + "\n");
    DriveTree tree(f.snapshot);
    EXPECT_FALSE(tree.lookup("ghost", 2));
    tree.save(false);
    EXPECT_FALSE(std::filesystem::exists(f.snapshot)) << "nothing changed yet";
    tree.add("real", DriveNode::rootID, false);
    tree.save(false);
    EXPECT_TRUE(std::filesystem::exists(f.snapshot));
    EXPECT_EQ(readText(f.journal), "");
}

// Unlike a missing snapshot, a damaged one is replaced by the next save even when nothing was
// changed. The journal beside it is not applied and ends up empty.
TEST(TreeJournalTest, UndecodableSnapshotStartsEmptyAndIsReplacedByTheFirstSave) {
    Files f;
    writeText(f.snapshot, "{\"nodes\":[{\"id\":");
    writeText(f.journal, lineJson(1, {makeNode(1000, 2, "ghost")}) + "\n");
    {
        DriveTree tree(f.snapshot);
        // fileCount includes the root, so 1 means an empty list.
        EXPECT_EQ(tree.fileCount(), 1u);
        tree.save(false);
    }
    EXPECT_EQ(readText(f.journal), "");
    DriveTree reader(f.snapshot);
    EXPECT_EQ(reader.fileCount(), 1u);
    EXPECT_EQ(reader.node(2)->name, "Tandry");
}

TEST(TreeJournalTest, WholeSavesHappenWhenAskedOrAfterFourHundredLines) {
    Files f;
    DriveTree tree(f.snapshot);
    tree.add("x", DriveNode::rootID, false);
    tree.save(false);
    const auto snapshotTime = std::filesystem::last_write_time(f.snapshot);
    // Nothing changed since the last save, so no line is added.
    tree.save(false);
    EXPECT_EQ(lineCount(f.journal), 0u);
    tree.save(true);  // nothing changed, no lines: nothing to write
    EXPECT_EQ(std::filesystem::last_write_time(f.snapshot), snapshotTime);

    for (int i = 0; i < 3; ++i) {
        tree.add("n" + std::to_string(i), DriveNode::rootID, false);
        tree.save(false);
    }
    EXPECT_EQ(tree.journalLines(), 3);
    // No change is pending, but three lines are, and that is enough for a requested whole save to
    // fold them into the snapshot.
    tree.save(true);
    EXPECT_EQ(tree.journalLines(), 0);
    EXPECT_EQ(readText(f.journal), "");

    const auto n = tree.add("counter", DriveNode::rootID, false);
    // One line per round makes 400 lines, with the new "counter" item carried by the first of
    // them. Reaching 400 does not yet cause a whole save; the save after that does.
    for (int i = 0; i < 400; ++i) {
        tree.update(n.id, [i](DriveNode& d) { d.size = i; });
        tree.save(false);
    }
    EXPECT_EQ(tree.journalLines(), 400);
    tree.update(n.id, [](DriveNode& d) { d.size = 1000; });
    tree.save(false);
    EXPECT_EQ(tree.journalLines(), 0);
    // 3 lines before the requested whole save and 400 after it give 403. Whole saves neither use
    // up a generation nor reset the count, so lines left from an earlier journal can never look
    // new.
    EXPECT_EQ(tree.journalGen(), 403);
    DriveTree reader(f.snapshot);
    EXPECT_EQ(reader.node(n.id)->size, 1000);
    EXPECT_EQ(reader.journalGen(), 403);
}

// A big list would be rewritten whole every 400 changes, each time longer, while a folder of
// thousands of files fills: its journal grows until it holds half as much as the snapshot, and a
// load still reads every line of it.
TEST(TreeJournalTest, BigListGoesWholeOnlyOnceItsJournalHoldsHalfItsSnapshot) {
    Files f;
    DriveTree tree(f.snapshot);
    for (int i = 0; i < 5000; ++i) tree.add("file " + std::to_string(i), DriveNode::rootID, false);
    tree.save(false);  // the first save is whole
    const auto snapshotBytes = std::filesystem::file_size(f.snapshot);
    const auto n = tree.add("counter", DriveNode::rootID, false);
    std::uintmax_t journalBefore = 0;
    std::int64_t linesBefore = 0;
    int last = 0;
    // The bound only keeps the loop from running forever. If no whole save came, the reader below
    // would still find journal lines and the test would fail.
    for (int i = 0; i < 100'000; ++i) {
        // Measured before each save, because the whole save empties the journal. After the break,
        // these values describe the journal as it stood just before that save.
        journalBefore = std::filesystem::exists(f.journal) ? std::filesystem::file_size(f.journal) : 0;
        linesBefore = tree.journalLines();
        tree.update(n.id, [i](DriveNode& d) { d.size = i; });
        last = i;
        tree.save(false);
        if (tree.journalLines() == 0) break;
        // Rounds 0 to 600 wrote 601 lines, well past the 400 at which a small list goes whole, and
        // a load must still read them all.
        if (i == 600) {
            DriveTree reader(f.snapshot);
            EXPECT_EQ(reader.journalLines(), 601);
            EXPECT_EQ(reader.node(n.id)->size, 600);
            // The 5000 files, the counter and the root.
            EXPECT_EQ(reader.fileCount(), 5002u);
        }
    }
    EXPECT_GT(linesBefore, 600);
    EXPECT_GE(journalBefore, snapshotBytes / 2);
    DriveTree reader(f.snapshot);
    EXPECT_EQ(reader.journalLines(), 0);
    EXPECT_EQ(reader.node(n.id)->size, last);
    EXPECT_EQ(reader.fileCount(), 5002u);
}

// A line says how the queue of deletes changed, not what it holds: with thousands queued a
// line stays the size of its change, and a reload or a reader following the writer rebuilds the
// queue exactly, in order.
TEST(TreeJournalTest, LinesCarryTheChangeOfTheDeleteQueueNotTheQueue) {
    Files f;
    DriveTree tree(f.snapshot);
    auto entry = [](int i) {
        return PendingDelete{
            "r" + std::to_string(i), NodeID(1000 + i), false, 3, std::string("parent"), false};
    };
    for (int i = 0; i < 5000; ++i) tree.addPendingDelete(entry(i));
    tree.save(false);  // the first save is whole
    DriveTree reader(f.snapshot);
    ASSERT_EQ(reader.pendingDeletes().size(), 5000u);

    // Erases from the highest position down, so that an erase does not shift the positions still
    // to come: {5, 6, 7} is taken as 7, 6, 5. All of it happens in one call and reaches the
    // journal in one line.
    auto eraseAt = [&](std::vector<std::size_t> positions) {
        tree.updatePendingDeletes([&](std::vector<PendingDelete>& list) {
            std::sort(positions.rbegin(), positions.rend());
            for (auto at : positions) list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        });
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        bool small;  // the line stays the size of the change
    };
    const Case cases[] = {
        {"one queued", [&] { tree.addPendingDelete(entry(6000)); }, true},
        {"one sent from the front", [&] { eraseAt({0}); }, true},
        {"a few sent from the middle and the end",
         [&] {
             eraseAt({100, 2000, 4000, 4997});
         },
         true},
        {"queued again under the same service id", [&] { tree.addPendingDelete(entry(50)); }, true},
        {"a folder's delete with its contents",
         [&] {
             auto folder = entry(7000);
             folder.isFolder = true;
             folder.withContents = true;
             tree.addPendingDelete(folder);
         },
         true},
        {"an item changed and the queue not", [&] { tree.add("x", DriveNode::rootID, false); }, true},
        {"an entry changed in place",
         [&] {
             // Changing a queued entry in place is neither a drop nor an addition at the end, so
             // this case sets no limit on the size of its line.
             tree.updatePendingDeletes([](std::vector<PendingDelete>& l) { l[10].waitingForUpload = true; });
         },
         false},
        {"some sent and some queued in one save",
         [&] {
             eraseAt({5, 6, 7});
             tree.addPendingDelete(entry(8000));
             tree.addPendingDelete(entry(8001));
         },
         true},
        {"all sent", [&] { tree.updatePendingDeletes([](std::vector<PendingDelete>& l) { l.clear(); }); },
         true},
    };
    // The cases build on each other: they share one tree, one journal and one reader, so the order
    // of the table is part of the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const auto before = std::filesystem::file_size(f.journal);
        ASSERT_TRUE(tree.save(false));
        // The sizes are unsigned. Had the save emptied a journal that already held lines, the
        // difference would wrap to a huge number and fail the limit below.
        const auto grown = std::filesystem::file_size(f.journal) - before;
        if (c.small) {
            EXPECT_LT(grown, 1000u);
        }
        const auto expected = tree.pendingDeletes();
        // Checks the same queue in two ways: a fresh load replays the snapshot and every line so
        // far, while the reader opened before the first case only catches up with follow().
        // Comparing the vectors checks the order too.
        EXPECT_EQ(DriveTree(f.snapshot).pendingDeletes(), expected);
        EXPECT_TRUE(reader.follow());
        EXPECT_EQ(reader.pendingDeletes(), expected);
    }
}

TEST(TreeJournalTest, FailedSaveKeepsTheChangesForTheNextOne) {
    Files f;
    DriveTree tree(f.snapshot);
    tree.add("base", DriveNode::rootID, false);
    tree.addPendingDelete({"early", 900, false, 1, std::nullopt, false});
    tree.save(false);
    const auto a = tree.add("a", DriveNode::rootID, false);
    // Queue changes that the failed line would have carried: the next line carries them.
    tree.updatePendingDeletes([](std::vector<PendingDelete>& list) { list.clear(); });
    tree.addPendingDelete({"late", 901, false, 1, std::nullopt, false});
    // A folder where the journal should be makes every append fail.
    std::filesystem::remove(f.journal);
    std::filesystem::create_directory(f.journal);
    tree.save(false);
    // The generation may only advance when the line is really in the file. A number used up by a
    // failed append would leave a gap in the journal.
    EXPECT_EQ(tree.journalGen(), 0);
    std::filesystem::remove(f.journal);
    // An empty journal is what the tree left after its whole save, so the next save can simply
    // append to it.
    writeText(f.journal, "");
    tree.save(false);
    EXPECT_EQ(tree.journalGen(), 1);
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.node(a.id));
    // The queue must hold "late" and no longer "early", which shows that the line carries both the
    // clearing and the addition from before the failure.
    EXPECT_EQ(reader.pendingDeletes(), tree.pendingDeletes());
}

// A tree must notice that the journal is shorter than it left it. "b" was only in the lost line,
// so a line for "c" appended now would give readers a list without "b". Saving whole brings both
// back from memory.
TEST(TreeJournalTest, ShortenedJournalMakesTheNextSaveWhole) {
    Files f;
    DriveTree tree(f.snapshot);
    tree.save(true);
    tree.add("a", DriveNode::rootID, false);
    tree.save(true);
    tree.add("b", DriveNode::rootID, false);
    tree.save(false);
    writeText(f.journal, "");  // lost by someone else
    tree.add("c", DriveNode::rootID, false);
    tree.save(false);  // refuses to append after a hole
    tree.save(false);
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.lookup("b", 2));
    EXPECT_TRUE(reader.lookup("c", 2));
}

TEST(TreeJournalTest, SaveSoonSavesOnceAfterTheDelay) {
    Files f;
    ManualClock clock;
    DriveTree tree(f.snapshot, clock);
    tree.add("x", DriveNode::rootID, false);
    tree.saveSoon(std::chrono::seconds(3));
    // The second call joins the save already waiting instead of starting another, so one sleeper
    // is expected, and none once the save is done.
    tree.saveSoon(std::chrono::seconds(3));
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_FALSE(std::filesystem::exists(f.snapshot));
    clock.advance(std::chrono::seconds(3));
    // Moving the manual clock only releases the save, and the file may appear a little later. This
    // waits in real time, up to 500 times 10 ms, which is 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(f.snapshot); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(f.snapshot));
    EXPECT_EQ(clock.sleepers(), 0u);

    // A tree made without a path has no file. Both ways of saving must simply be accepted on it.
    DriveTree memoryOnly;
    memoryOnly.add("y", DriveNode::rootID, false);
    memoryOnly.save(true);
    memoryOnly.saveSoon(std::chrono::seconds(1));
    EXPECT_FALSE(memoryOnly.file());
}

TEST(TreeJournalTest, JournalSitsBesideTheSnapshot) {
    EXPECT_EQ(DriveTree::journalURL("/a/Drive/tree.json"), std::filesystem::path("/a/Drive/tree.journal"));
    // A path without an extension gets ".journal" added, while ".json" above is replaced by it.
    EXPECT_EQ(DriveTree::journalURL("/a/tree"), std::filesystem::path("/a/tree.journal"));
}

TEST(TreeJournalTest, LargeSnapshotsLoadInPiecesAndOtherLayoutsStillLoad) {
    Files f;
    std::map<NodeID, DriveNode> expected;
    {
        DriveTree tree(f.snapshot);
        std::vector<RemoteItem> page;
        // Every 50th item is a folder, and the files after it go inside: item 123 gives 123 / 50 *
        // 50 = 100, so it belongs to r100. The names contain quotes and text that looks like the
        // start of a node, so a loader that splits the text carelessly would cut in the middle of
        // a name.
        for (int i = 0; i < 9000; ++i) {
            const std::string id = "r" + std::to_string(i);
            page.push_back(i % 50 == 0 ? remoteFolder(id, "root", "Folder \"" + id + "\"")
                                       : remoteFile(id, "r" + std::to_string(i / 50 * 50),
                                                    "file},{\"id\":" + id + ".txt"));
        }
        tree.apply(page, 3, true);
        tree.save(true);
        expected = tree.snapshot();
    }
    // 2 MiB. The check makes sure the list is big enough for this test to mean something.
    ASSERT_GT(std::filesystem::file_size(f.snapshot), 2u << 20);
    EXPECT_EQ(DriveTree(f.snapshot).snapshot(), expected);

    // Unknown keys whose objects look like node starts, and nodes whose keys come in another
    // order, must load the same.
    const std::string original = readText(f.snapshot);
    std::string odd;
    std::size_t count = 0;
    // Copies the snapshot and rewrites some of the node openings on the way. Quotes inside names
    // are escaped in JSON, so the search finds real node starts and not the lookalikes in the file
    // names. The loop ends when no start is left and the remaining text has been copied.
    for (std::size_t pos = 0;;) {
        const std::size_t at = original.find("{\"id\":", pos);
        if (at == std::string::npos) {
            odd += original.substr(pos);
            break;
        }
        odd += original.substr(pos, at - pos);
        ++count;
        if (count % 97 == 0)
            odd += R"({"extra":[{"a":1},{"id":7}],"id":)";
        else if (count % 89 == 0)
            odd += R"({"zz":null,"id":)";
        else
            odd += "{\"id\":";
        // The length of {"id": is 6 characters, and its replacement has already been written.
        pos = at + 6;
    }
    writeText(f.snapshot, odd);
    EXPECT_EQ(DriveTree(f.snapshot).snapshot(), expected);
}

TEST(TreeJournalTest, ReadersWhileTheWriterSavesSeeOnlySavedStates) {
    // Readers in other programs open their own lists from the files at any moment; here they are
    // separate instances on another thread, sharing nothing but the files.
    Files f;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        DriveTree tree(f.snapshot);
        for (int i = 0; i < 150; ++i) {
            tree.add("item " + std::to_string(i), DriveNode::rootID, false);
            // Saves whole at i = 19, 39 and so on up to 139 and appends in between, so readers
            // also meet the moments when the snapshot is replaced and the journal emptied.
            tree.save(i % 20 == 19);
        }
        done = true;
    });
    std::size_t last = 0;
    int reads = 0;
    // Reads at least three times, even if the writer is done before the first read.
    while (!done || reads < 3) {
        DriveTree reader(f.snapshot);
        const std::size_t count = reader.fileCount();
        EXPECT_GE(count, last) << "a later reader saw an older list";
        // Saved states hold the items in order: item 0 .. item count-2.
        if (count > 1) {
            // The count includes the root, so with 5 nodes the newest item is "item 3". Finding it
            // shows that the reader did not miss the latest line of the state it saw.
            EXPECT_TRUE(reader.lookup("item " + std::to_string(count - 2), DriveNode::rootID));
        }
        last = count;
        ++reads;
    }
    writer.join();
    // 150 items and the root. The last whole save was at i = 139, so the final ten items come from
    // journal lines.
    EXPECT_EQ(DriveTree(f.snapshot).fileCount(), 151u);
}

namespace {

// Works on its own copy, so the table entries below can each change one field of the shared nodes
// without affecting the others.
DriveNode withFields(DriveNode n, const std::function<void(DriveNode&)>& change) {
    change(n);
    return n;
}

}  // namespace

// One broken rule refuses the whole snapshot: the list starts with a fresh root rather than with
// the nodes that were still good.
TEST(TreeJournalTest, SnapshotsThatBreakTheListsRulesLoadAsUndecodable) {
    const auto file = makeNode(1000, 2, "file");
    const auto folder = makeNode(1001, 2, "folder", true);
    const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
    struct Case {
        const char* what;
        std::vector<DriveNode> nodes;
        // Kept as text so that a case can hold 18446744073709551615, the highest unsigned 64-bit
        // value, after which ids would wrap around to 0.
        std::string nextID = "2000";
        std::string extra = "";
    };
    // Ids below 1000 can fail on their own, as 0 and 1 do here. nextID must be above every id in
    // the list, since an equal one would be handed out a second time. The highest journal
    // generation is refused because no line could follow it.
    const Case cases[] = {
        {"a name that climbs out", {root(), makeNode(1000, 2, "../../x")}},
        {"a name with a slash", {root(), makeNode(1000, 2, "a/b")}},
        {"an empty name", {root(), makeNode(1000, 2, "")}},
        {"a dot name", {root(), makeNode(1000, 2, "..")}},
        {"id 0", {root(), makeNode(0, 2, "zero")}},
        {"id 1", {root(), makeNode(1, 2, "one")}},
        {"its own parent", {root(), makeNode(1000, 1000, "self", true)}},
        {"parents in a loop",
         {root(), makeNode(1000, 1001, "a", true), makeNode(1001, 1002, "b", true),
          makeNode(1002, 1000, "c", true)}},
        {"a file as a parent", {root(), file, makeNode(1001, 1000, "inside")}},
        {"a negative size", {root(), withFields(file, [](DriveNode& n) { n.size = -1; })}},
        {"a second holder of the root's service id",
         {root(), withFields(folder, [](DriveNode& n) { n.remoteID = "root"; })}},
        {"a root that is a file", {withFields(root(), [](DriveNode& n) { n.isFolder = false; })}},
        {"a root under a folder", {withFields(root(), [](DriveNode& n) { n.parentID = 1001; }), folder}},
        {"a root without its service id", {withFields(root(), [](DriveNode& n) { n.remoteID.reset(); })}},
        {"nextID at an existing id", {root(), file}, "1000"},
        {"nextID below an existing id", {root(), file, folder}, "1001"},
        {"nextID where ids wrap around", {root(), file}, "18446744073709551615"},
        {"the last journal generation", {root(), file}, "2000", R"(,"journalGen":)" + most},
        {"a negative journal generation", {root(), file}, "2000", R"(,"journalGen":-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Files f;
        writeText(f.snapshot, R"({"nodes":)" + nodesJson(c.nodes) + R"(,"nextID":)" + c.nextID +
                                  R"(,"seq":5,"synced":true)" + c.extra + "}");
        // This line is valid by itself, so its absence below shows that a refused snapshot takes
        // its journal with it.
        writeText(f.journal, lineJson(1, {makeNode(1500, 2, "from the journal")}) + "\n");
        {
            DriveTree tree(f.snapshot);
            EXPECT_EQ(tree.fileCount(), 1u);
            // The snapshot says 5. Zero shows that nothing of it was kept, not even the values
            // outside the node list.
            EXPECT_EQ(tree.seq(), 0);
            EXPECT_EQ(tree.node(2)->remoteID, "root");
            EXPECT_TRUE(tree.node(2)->isFolder);
            tree.add("new", DriveNode::rootID, false);
            tree.save(false);  // replaces the damaged snapshot whole
        }
        EXPECT_EQ(readText(f.journal), "");
        DriveTree reader(f.snapshot);
        EXPECT_EQ(reader.fileCount(), 2u);
        EXPECT_TRUE(reader.lookup("new", 2));
    }

    // What the rules allow: an item whose folder is not in the list, the root under any name.
    Files f;
    auto named = root();
    named.name = "a/b";
    writeText(f.snapshot, snapshotJson({named, makeNode(1000, 5555, "detached"), folder}));
    DriveTree tree(f.snapshot);
    EXPECT_EQ(tree.fileCount(), 3u);
}

TEST(TreeJournalTest, JournalLinesThatBreakTheListsRulesEndTheReading) {
    // The snapshot: a file, and a folder holding a folder.
    const auto file = makeNode(1000, 2, "file");
    const auto folder = makeNode(1001, 2, "folder", true);
    const auto inner = makeNode(1002, 1001, "inner", true);
    const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
    // Takes the generation and nextID as text, unlike lineJson, so that cases can break these two
    // as well.
    auto line = [](const std::string& g, const std::vector<DriveNode>& upsert,
                   const std::string& remove = "[]", const std::string& nextID = "2000") {
        return R"({"g":)" + g + R"(,"upsert":)" + nodesJson(upsert) + R"(,"remove":)" + remove +
               R"(,"nextID":)" + nextID + R"(,"seq":9,"synced":true,"pendingDeletes":[]})";
    };
    struct Case {
        const char* what;
        std::string bad;
    };
    // Rules are checked against the list as the line would leave it. Moving 1001 under 1002 is
    // refused because 1002 already lies inside 1001, and a nextID of 1010 is refused because the
    // same line adds node 1010.
    const Case cases[] = {
        {"a name with a slash", line("2", {makeNode(1010, 2, "a/b")})},
        {"a name that climbs out", line("2", {withFields(file, [](DriveNode& n) { n.name = "../../x"; })})},
        {"id 1", line("2", {makeNode(1, 2, "one")})},
        {"a negative size", line("2", {withFields(file, [](DriveNode& n) { n.size = -5; })})},
        {"a node under a file", line("2", {makeNode(1010, 1000, "inside")})},
        {"a folder with items turned into a file",
         line("2", {withFields(folder, [](DriveNode& n) { n.isFolder = false; })})},
        {"a folder moved into its own folder",
         line("2", {withFields(folder, [](DriveNode& n) { n.parentID = 1002; })})},
        {"its own parent", line("2", {withFields(inner, [](DriveNode& n) { n.parentID = 1002; })})},
        {"the root's service id on another node",
         line("2", {withFields(file, [](DriveNode& n) { n.remoteID = "root"; })})},
        {"the root removed", line("2", {}, "[2]")},
        {"nextID at an existing id", line("2", {makeNode(1010, 2, "ten")}, "[]", "1010")},
        {"the last generation", line(most, {makeNode(1010, 2, "ten")})},
        {"a dropped delete the list does not hold",
         R"({"g":2,"upsert":[],"remove":[],"nextID":2000,"seq":9,"synced":true,"deletesDropped":[0]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Files f;
        writeText(f.snapshot, snapshotJson({root(), file, folder, inner}));
        writeText(f.journal, line("1", {makeNode(1005, 2, "one")}) + "\n" + c.bad + "\n" +
                                 line("3", {makeNode(1006, 2, "three")}) + "\n");
        {
            DriveTree tree(f.snapshot);
            EXPECT_TRUE(tree.lookup("one", 2));
            EXPECT_FALSE(tree.lookup("three", 2));
            EXPECT_EQ(tree.journalLines(), 1);
            EXPECT_EQ(tree.journalGen(), 1);
            // The root, the three snapshot nodes and "one". Together with the checks below, this
            // shows that a refused line leaves no part of its changes behind.
            EXPECT_EQ(tree.snapshot().size(), 5u);
            EXPECT_EQ(tree.node(1000)->name, "file");
            EXPECT_EQ(tree.node(1001)->parentID, 2u);
            EXPECT_TRUE(tree.node(1001)->isFolder);
            EXPECT_EQ(tree.node(1002)->parentID, 1001u);
            EXPECT_EQ(tree.nodeWithRemoteID("root")->id, 2u);
            tree.add("after", DriveNode::rootID, false);
            tree.save(false);  // cuts the bad line and what follows it
        }
        DriveTree reader(f.snapshot);
        EXPECT_TRUE(reader.lookup("after", 2));
        EXPECT_EQ(reader.journalLines(), 2);
        EXPECT_EQ(reader.journalGen(), 2);
    }
}

TEST(TreeJournalTest, AListWithNoIdsLeftRefusesNewItemsAndStillLoads) {
    // The highest next id a list may carry: handing out one more would give a list that no
    // longer loads.
    Files f;
    const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
    writeText(f.snapshot, R"({"nodes":)" + nodesJson({root(), makeNode(1000, 2, "file")}) + R"(,"nextID":)" +
                              most + R"(,"seq":5,"synced":true})");
    {
        DriveTree tree(f.snapshot);
        ASSERT_EQ(tree.fileCount(), 2u);
        // Caught by hand instead of with EXPECT_THROW, so that the kind of error can be checked
        // too.
        try {
            tree.add("new", DriveNode::rootID, false);
            ADD_FAILURE() << "an id was handed out";
        } catch (const DriveError& e) {
            EXPECT_EQ(e.kind(), DriveError::Case::noSpace);
        }
        // A page with a new item needs an id as well, but here the refusal comes as BadPage and
        // not as a DriveError.
        EXPECT_THROW(tree.apply({remoteFile("r", "root", "from the service")}, 6, true), DriveTree::BadPage);
        // Changing an existing item needs no new id, so a full list can still be edited and saved.
        tree.update(1000, [](DriveNode& n) { n.name = "renamed"; });
        tree.save(false);
    }
    DriveTree reader(f.snapshot);
    EXPECT_TRUE(reader.lookup("renamed", DriveNode::rootID));
}
