// The volume's file operations on the engine, against the local service: reads, writes, sizes
// and times, creating, linking, renaming and removing.

#include "FileOpsFixture.hpp"

#include "Platform/Json/Dates.hpp"
#include "ZarvoCore/Engine/FileOpsTesting.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <thread>

namespace zarvo {
namespace {

using namespace zarvo::testing;
using Peer = FileOpsTestPeer;
using Case = DriveError::Case;
constexpr NodeID root = DriveNode::rootID;

// Gives nullopt when nothing is thrown, which equals no Case, so a missing error fails the
// comparison. Exceptions of other types pass through and fail the test.
template <typename F>
std::optional<Case> errorOf(F&& f) {
    try {
        f();
    } catch (const DriveError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Each test here uses idleEngine, so upload times and queued deletes stay where they are until the
// test looks at them.
class FileOpsTest : public EngineFixture {};

TEST_F(FileOpsTest, ReadsServeTheServiceBytesThenTheStagedCopy) {
    const std::string original = bytes(300'000);
    serviceFile("Report.bin", original);
    ZarvoDrive& d = idleEngine();

    const auto n = d.lookup("REPORT.BIN", root);  // letter case alone differs
    ASSERT_TRUE(n);
    EXPECT_EQ(d.read(n->id, 1000, 5000), original.substr(1000, 5000));
    // A length past the end is cut to what is there: 400,000 bytes asked of a 300,000 byte file
    // give 300,000. A start past the end gives an empty answer and no error.
    EXPECT_EQ(d.read(n->id, 0, 400'000), original);
    EXPECT_EQ(d.read(n->id, 400'000, 10), "");

    // The first write fetches the whole file into the staging folder.
    EXPECT_EQ(d.write(n->id, 10, "XYZ"), 3);
    std::string changed = original;
    changed.replace(10, 3, "XYZ");
    // Comparing the whole copy shows that the three new bytes at 10 to 12 sit among the service's
    // bytes, not in a file that holds the write alone.
    EXPECT_EQ(staged(n->id), changed);
    EXPECT_TRUE(d.node(n->id)->dirty);
    EXPECT_EQ(d.read(n->id, 0, 20), changed.substr(0, 20));

    EXPECT_EQ(errorOf([&] { d.read(root, 0, 1); }), Case::isFolder);
    // No node has this id. The tests below use it for a missing item in the same way.
    EXPECT_EQ(errorOf([&] { d.read(999'999, 0, 1); }), Case::notFound);
}

TEST_F(FileOpsTest, AnUnreadableStagedCopyFailsForAChangedFileAndFallsBackForAnUnchangedOne) {
    const std::string serverBytes = "what the service holds";
    serviceFile("changed.txt", serverBytes);
    serviceFile("unchanged.txt", serverBytes);
    ZarvoDrive& d = idleEngine();
    const NodeID changed = d.lookup("changed.txt", root)->id;
    const NodeID unchanged = d.lookup("unchanged.txt", root)->id;

    // The write stages this file and marks it changed, while the other one keeps no staged copy
    // and no local change.
    d.write(changed, 0, "newer");
    // A staged copy that exists but cannot be read.
    for (NodeID id : {changed, unchanged}) {
        // The unchanged file has nothing to remove, which is no error here. A directory at the
        // path then exists but cannot be read as a file.
        std::filesystem::remove(d.staging().url(id));
        std::filesystem::create_directory(d.staging().url(id));
    }
    // The service's bytes must not stand in here: they lack the local edit, and the reader would
    // take the old content for the new.
    EXPECT_EQ(errorOf([&] { d.read(changed, 0, 100); }), Case::ioFailed);
    EXPECT_EQ(d.read(unchanged, 0, 100), serverBytes);
}

TEST_F(FileOpsTest, NewFileWithoutContentReadsEmptyUnlessItClaimsASize) {
    ZarvoDrive& d = idleEngine();
    const DriveNode n = d.createFile("empty.txt", root);
    // The node still says size 0, so with the copy gone an empty answer is the true content, even
    // from offset 50.
    std::filesystem::remove(d.staging().url(n.id));
    EXPECT_EQ(d.read(n.id, 0, 10), "");
    EXPECT_EQ(d.read(n.id, 50, 10), "");
    d.tree().update(n.id, [](DriveNode& x) { x.size = 5; });
    // Size 5 with no bytes anywhere must be an error, since an empty answer would pass for the
    // file's content.
    EXPECT_EQ(errorOf([&] { d.read(n.id, 0, 10); }), Case::ioFailed);
}

TEST_F(FileOpsTest, CreatedFilesAreStagedDirtyAndDueAfterTheUploadDelay) {
    ZarvoDrive& d = idleEngine();
    // Taken before the file is made, so the due time must lie between this plus two seconds and a
    // later reading plus two seconds. A file made between 10.0 and 10.1 is due between 12.0 and
    // 12.1.
    const auto before = d.clock().continuousNow();
    const DriveNode n = d.createFile("notes.txt", root);
    EXPECT_EQ(n.size, 0);
    EXPECT_TRUE(n.dirty);
    EXPECT_TRUE(d.staging().exists(n.id));
    EXPECT_EQ(staged(n.id), "");
    const auto due = Peer::uploadAfter(d, n.id);
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + std::chrono::seconds(2));
    EXPECT_LE(*due, d.clock().continuousNow() + std::chrono::seconds(2));

    // A system file stays on this machine: no upload time.
    const DriveNode system = d.createFile(".DS_Store", root);
    // The write record exists even so; the missing time alone keeps the file from being due.
    EXPECT_TRUE(Peer::hasWrites(d, system.id));
    EXPECT_FALSE(Peer::uploadAfter(d, system.id));

    // Names are compared without regard to letter case, and files and folders share one set of
    // names. A parent that is a file counts as not found, like one that does not exist.
    EXPECT_EQ(errorOf([&] { d.createFile("NOTES.TXT", root); }), Case::exists);
    EXPECT_EQ(errorOf([&] { d.createFile("x", 999'999); }), Case::notFound);
    EXPECT_EQ(errorOf([&] { d.createFolder("inside", n.id); }), Case::notFound);
    EXPECT_EQ(errorOf([&] { d.createFolder("Notes.txt", root); }), Case::exists);
}

TEST_F(FileOpsTest, WritesSizesAndTimesMoveTheStagedCopyAndTheBookkeeping) {
    ZarvoDrive& d = idleEngine();
    const DriveNode n = d.createFile("draft.txt", root);

    EXPECT_EQ(d.write(n.id, 0, "hello world"), 11);
    EXPECT_EQ(staged(n.id), "hello world");
    EXPECT_EQ(d.node(n.id)->size, 11);
    // Creating the file does not count as a write, so the first write brings the generation to 1.
    EXPECT_EQ(Peer::generation(d, n.id), 1);
    EXPECT_EQ(Peer::inProgress(d, n.id), 0);

    // A write of nothing still counts and marks the file changed.
    d.tree().update(n.id, [](DriveNode& x) { x.dirty = false; });
    d.write(n.id, 3, "");
    EXPECT_TRUE(d.node(n.id)->dirty);
    EXPECT_EQ(Peer::generation(d, n.id), 2);

    d.setSize(n.id, 5);
    EXPECT_EQ(staged(n.id), "hello");
    EXPECT_EQ(d.node(n.id)->size, 5);
    d.setSize(n.id, 8);
    // The length is given because a plain literal would end at its first zero byte and compare as
    // "hello". Growing from 5 to 8 adds three zero bytes.
    EXPECT_EQ(staged(n.id), std::string("hello\0\0\0", 8));

    // Kept to show that neither the new time nor a close with another writer left moves the
    // upload.
    const auto due = Peer::uploadAfter(d, n.id);
    const Date when = Date(std::chrono::milliseconds(1'600'000'000'123));
    d.setModified(n.id, when);
    // The node keeps times as whole milliseconds, so the 123 at the end survives.
    EXPECT_EQ(d.node(n.id)->modifiedAt, 1'600'000'000'123);
    EXPECT_EQ(Peer::uploadAfter(d, n.id), due);  // times never schedule an upload

    // An open writer holds the upload back; the close makes it due after the delay again.
    d.opened(n.id, true);
    d.closed(n.id, true);  // another writer stays: nothing changes
    EXPECT_EQ(Peer::uploadAfter(d, n.id), due);
    // Taken before the last close, so the new due time is at least two seconds after it.
    const auto beforeClose = d.clock().continuousNow();
    d.closed(n.id, false);
    ASSERT_TRUE(Peer::uploadAfter(d, n.id));
    EXPECT_GE(*Peer::uploadAfter(d, n.id), beforeClose + std::chrono::seconds(2));

    EXPECT_EQ(errorOf([&] { d.write(root, 0, "x"); }), Case::isFolder);
    EXPECT_EQ(errorOf([&] { d.write(999'999, 0, "x"); }), Case::notFound);
    EXPECT_EQ(errorOf([&] { d.setSize(root, 0); }), Case::isFolder);
    EXPECT_EQ(errorOf([&] { d.setModified(999'999, when); }), Case::notFound);
    // Offsets and sizes out of range are refused before anything is touched.
    constexpr std::int64_t last = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(errorOf([&] { d.write(n.id, -1, "x"); }), Case::invalidName);
    // Adding the length 2 to this offset would overflow a 64-bit number, so the range check has to
    // refuse it without relying on the sum. The read below it is the same case.
    EXPECT_EQ(errorOf([&] { d.write(n.id, last, "xy"); }), Case::invalidName);
    EXPECT_EQ(errorOf([&] { d.read(n.id, last, 10); }), Case::invalidName);
    EXPECT_EQ(errorOf([&] { d.read(n.id, -5, 10); }), Case::invalidName);
    EXPECT_EQ(errorOf([&] { d.setSize(n.id, -1); }), Case::invalidName);
    // The refused calls left the staged bytes as they were.
    EXPECT_EQ(staged(n.id), std::string("hello\0\0\0", 8));
    // Opening without writing must not leave a write record behind, even for an id that no node
    // has.
    d.opened(12'345, false);
    EXPECT_FALSE(Peer::hasWrites(d, 12'345));
}

// A new file that its one writer wrote from the first byte to the last in order is a copy in
// one go: due at its close. Anything else may still change, and rests first.
TEST_F(FileOpsTest, OnlyACopyInOneGoSkipsTheRestAfterItsClose) {
    struct Step {
        char op;  // 'o' open for writing, 'w' write, 's' set size, 'c' last close
        std::int64_t at = 0;
        std::int64_t length = 0;
    };
    struct Example {
        const char* what;
        bool existing;  // the file is on the service already, not created here
        std::vector<Step> steps;
        bool inOneGo;
    };
    // A copy in one go needs each write to begin where the last one ended and the size to match
    // that end. In the first example the writes run 0 to 100 and 100 to 150, and the file is 150
    // long at its close. In "grown past its writes" they end at 100 while the size is 200, so the
    // file rests first.
    const std::vector<Example> examples = {
        {"written in order from its first byte", false, {{'o'}, {'w', 0, 100}, {'w', 100, 50}, {'c'}}, true},
        {"cut to nothing first, as a copy over it does", false, {{'o'}, {'s', 0}, {'w', 0, 10}, {'c'}}, true},
        {"nothing written", false, {{'o'}, {'c'}}, false},
        {"its first write past the start", false, {{'o'}, {'w', 10, 10}, {'c'}}, false},
        {"a write that goes back", false, {{'o'}, {'w', 0, 100}, {'w', 40, 10}, {'c'}}, false},
        {"a gap between writes", false, {{'o'}, {'w', 0, 10}, {'w', 20, 10}, {'c'}}, false},
        {"cut shorter after its writes", false, {{'o'}, {'w', 0, 100}, {'s', 60}, {'c'}}, false},
        {"grown past its writes", false, {{'o'}, {'w', 0, 100}, {'s', 200}, {'c'}}, false},
        {"a second writer", false, {{'o'}, {'o'}, {'w', 0, 10}, {'c'}}, false},
        {"opened again after a copy in one go",
         false,
         {{'o'}, {'w', 0, 10}, {'c'}, {'o'}, {'w', 10, 10}, {'c'}},
         false},
        {"a file of the service written over", true, {{'o'}, {'s', 0}, {'w', 0, 10}, {'c'}}, false},
    };
    const auto existing = serviceFile("old.bin", "old bytes");
    ZarvoDrive& d = idleEngine();
    int made = 0;
    for (const auto& e : examples) {
        SCOPED_TRACE(e.what);
        std::uint64_t id = 0;
        if (e.existing) {
            // The engine numbers its nodes itself, so the service's id has to be looked up to get
            // the local one.
            id = d.tree().nodeWithRemoteID(existing.id)->id;
        } else {
            // Each created example gets a file of its own, so no writes or opens carry over from
            // the one before.
            id = d.createFile("copy-" + std::to_string(made++), root).id;
        }
        Clock::ContinuousInstant closedAt{};
        for (const auto& step : e.steps) {
            switch (step.op) {
                case 'o':
                    d.opened(id, true);
                    break;
                case 'w':
                    // Only the offsets and lengths matter here; the content is the same start of
                    // one random sequence each time.
                    d.write(id, step.at, bytes(static_cast<std::size_t>(step.length)));
                    break;
                case 's':
                    d.setSize(id, step.at);
                    break;
                case 'c':
                    // Read before the close, so a due time that rests is at least two seconds
                    // later. An example with two closes keeps the later reading, which belongs to
                    // the close being tested.
                    closedAt = d.clock().continuousNow();
                    d.closed(id, false);
                    break;
            }
        }
        const auto due = Peer::uploadAfter(d, id);
        ASSERT_TRUE(due);
        if (e.inOneGo) {
            // The clock is read after the close, so a file that is due at once passes, and one
            // that wrongly rests would lie about two seconds ahead.
            EXPECT_LE(*due, d.clock().continuousNow());
        } else {
            EXPECT_GE(*due, closedAt + std::chrono::seconds(2));
        }
    }
}

TEST_F(FileOpsTest, WritesToOneFileFromManyThreadsAllLand) {
    serviceFile("shared.bin", bytes(64 * 1024));
    ZarvoDrive& d = idleEngine();
    const NodeID id = d.lookup("shared.bin", root)->id;
    // Eight writers with 16 blocks of 512 bytes cover 65,536 bytes, the whole file, each block
    // once. Writer 2 at its block 3 starts at (2 * 16 + 3) * 512 = 17,920.
    constexpr int writers = 8;
    constexpr int each = 16;
    {
        // The threads join when this block ends, so the checks below see finished writes.
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            // The writer number is captured by value because the loop changes it while the thread
            // runs.
            threads.emplace_back([&, w] {
                for (int i = 0; i < each; ++i) {
                    const std::int64_t at = (w * each + i) * 512;
                    d.write(id, at, std::string(512, static_cast<char>('a' + w)));
                }
            });
        }
    }
    // The file has no staged copy at the start, so the first writes also compete to fetch it.
    // Fetched bytes that landed after a write would show here in place of its letters.
    const std::string content = staged(id);
    // Stops the test when the size is wrong, since substr throws for a start past the end.
    ASSERT_EQ(content.size(), 64u * 1024);
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(content.substr(static_cast<std::size_t>(w * each * 512), each * 512),
                  std::string(each * 512, static_cast<char>('a' + w)));
    }
    // 128 writes must give 128 steps. A lost increment would show here even if all the bytes
    // landed.
    EXPECT_EQ(Peer::generation(d, id), writers * each);
    EXPECT_EQ(Peer::inProgress(d, id), 0);
}

TEST_F(FileOpsTest, TruncatingAServerFileToNothingFetchesNothing) {
    serviceFile("big.bin", bytes(200'000));
    serviceFile("same.bin", bytes(1000));
    ZarvoDrive& d = idleEngine();
    const NodeID big = d.lookup("big.bin", root)->id;
    const NodeID same = d.lookup("same.bin", root)->id;
    // Clears what the sync and the set-up noted, so the counts below belong to setSize.
    remote->clearLog();

    // None of the 200,000 old bytes survive a cut to zero, so an empty staged copy is enough and
    // no download is needed.
    d.setSize(big, 0);
    EXPECT_EQ(remote->calls("fetch"), 0);
    EXPECT_EQ(staged(big), "");
    EXPECT_TRUE(d.node(big)->dirty);

    // Its own size and no staged copy: nothing at all changes.
    d.setSize(same, 1000);
    // A file that was staged or marked changed for its own size would later be uploaded for
    // nothing.
    EXPECT_FALSE(d.staging().exists(same));
    EXPECT_FALSE(d.node(same)->dirty);
    EXPECT_EQ(remote->calls("fetch"), 0);
}

TEST_F(FileOpsTest, NamesMadeHereAreChecked) {
    ZarvoDrive& d = idleEngine();
    const DriveNode file = d.createFile("file.txt", root);
    // These cover the empty name, the two directory names, a slash, one byte over the limit, an
    // inner zero byte and bytes that are not UTF-8. The name with the zero byte needs its length,
    // or it would end after the "a".
    const std::vector<std::string> refused = {
        "", ".", "..", "a/b", std::string(256, 'x'), std::string("a\0b", 3), "\xff\xfe"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { d.createFile(name, root); }), Case::invalidName);
        EXPECT_EQ(errorOf([&] { d.createFolder(name, root); }), Case::invalidName);
        EXPECT_EQ(errorOf([&] { d.createLink(name, root, "t"); }), Case::invalidName);
        EXPECT_EQ(errorOf([&] { d.rename(file.id, name, root); }), Case::invalidName);
    }
    // Seven names tried in four ways left one item, the file made at the start, so no refusal came
    // after an insert.
    EXPECT_EQ(d.tree().children(root).size(), 1u);
    // 255 bytes is the longest name accepted; the list above has the 256 that is refused.
    EXPECT_EQ(d.createFile(std::string(255, 'y'), root).name.size(), 255u);
    // A folder cannot go below itself.
    const DriveNode a = d.createFolder("A", root);
    const DriveNode b = d.createFolder("B", a.id);
    // B lies in A, so moving A into B would cut both off from the root. Moving A into itself is
    // the shortest such loop.
    EXPECT_EQ(errorOf([&] { d.rename(a.id, "A", b.id); }), Case::invalidName);
    EXPECT_EQ(errorOf([&] { d.rename(a.id, "A", a.id); }), Case::invalidName);
}

TEST_F(FileOpsTest, LinksKeepTheirTarget) {
    ZarvoDrive& d = idleEngine();
    const DriveNode link = d.createLink("shortcut", root, "../elsewhere/file.txt");
    EXPECT_TRUE(link.isLink);
    // The size of a link is the byte length of its target.
    EXPECT_EQ(link.size, 21);
    EXPECT_TRUE(link.dirty);
    EXPECT_EQ(d.linkTarget(link.id), "../elsewhere/file.txt");
    const DriveNode longest = d.createLink("longest", root, std::string(4095, 't'));
    EXPECT_EQ(longest.size, 4095);
    EXPECT_EQ(d.linkTarget(longest.id), std::string(4095, 't'));
    // One byte more than the longest target accepted above.
    EXPECT_EQ(errorOf([&] { d.createLink("too-long", root, std::string(4096, 't')); }), Case::invalidName);
    EXPECT_EQ(errorOf([&] { d.createLink("empty", root, ""); }), Case::invalidName);
    // The refused link must not leave its name in the folder.
    EXPECT_FALSE(d.lookup("too-long", root));

    // The literal is split because "\xffb" would be read as a single escape, b being a hex digit.
    // The byte ff is not valid UTF-8, so the target comes back with the replacement character, EF
    // BF BD, in its place.
    const DriveNode broken = d.createLink("broken", root,
                                          "a\xff"
                                          "b");
    EXPECT_EQ(d.linkTarget(broken.id),
              "a\xEF\xBF\xBD"
              "b");
    const DriveNode plain = d.createFile("plain", root);
    EXPECT_EQ(errorOf([&] { d.linkTarget(plain.id); }), Case::invalidName);
    // A link that claims a longer target than any valid one is not read.
    d.tree().update(link.id, [](DriveNode& x) { x.size = 1'000'000'000; });
    // The check goes by the size on the node, before anything of that length is read.
    EXPECT_EQ(errorOf([&] { d.linkTarget(link.id); }), Case::invalidName);
}

TEST_F(FileOpsTest, LostStagingFolderGivesUpLocalChanges) {
    serviceFile("edited.txt", "server version");
    ZarvoDrive& d = idleEngine();
    const NodeID edited = d.lookup("edited.txt", root)->id;
    d.write(edited, 0, "local");
    const DriveNode fresh = d.createFile("only-here.txt", root);
    d.write(fresh.id, 0, "gone with the folder");

    // Takes away the only copy of both the edit and the new file, behind the engine's back.
    std::filesystem::remove_all(d.staging().root());
    d.repairFolders();

    // The edit cannot be recovered, so the file goes back to the service's version. Left marked as
    // changed, its reads would keep looking for a copy that is gone.
    EXPECT_FALSE(d.node(edited)->dirty);
    EXPECT_FALSE(Peer::hasWrites(d, edited));
    EXPECT_EQ(d.read(edited, 0, 100), "server version");
    // The new file existed nowhere else, so its node goes too. The service never had it, and no
    // delete is queued.
    EXPECT_FALSE(d.node(fresh.id));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
}

TEST_F(FileOpsTest, RenamesChangeTheListAndMarkTheServerWork) {
    serviceFile("a.txt", "a");
    serviceFile("b.txt", "b");
    serviceFolder("Docs");
    serviceFolder("Keep");
    ZarvoDrive& d = idleEngine();
    const NodeID a = d.lookup("a.txt", root)->id;
    const NodeID b = d.lookup("b.txt", root)->id;
    const NodeID docs = d.lookup("Docs", root)->id;
    const NodeID keep = d.lookup("Keep", root)->id;
    // Clears the flag so that its return below comes from the rename.
    Peer::clearMetadataWork(d);

    // Plain, and across folders.
    DriveNode moved = d.rename(a, "renamed.txt", root);
    EXPECT_TRUE(moved.metadataPending);
    EXPECT_TRUE(Peer::metadataWork(d));
    moved = d.rename(a, "renamed.txt", docs);
    EXPECT_EQ(moved.parentID, docs);
    // The item keeps its local id through both renames.
    EXPECT_EQ(d.lookup("renamed.txt", docs)->id, a);

    // A new file changes the list only.
    const DriveNode fresh = d.createFile("fresh.txt", root);
    // The service has no item to rename yet, so no metadata work is marked.
    EXPECT_FALSE(d.rename(fresh.id, "fresher.txt", docs).metadataPending);

    // Onto a taken name without replacing it; replacing the item itself is a plain rename.
    EXPECT_EQ(errorOf([&] { d.rename(b, "RENAMED.txt", docs); }), Case::exists);
    // The node is named as its own replacement and must not be removed. "b.txt" becomes "B.txt"
    // with nothing else in the way.
    EXPECT_EQ(d.rename(b, "B.txt", root, b).name, "B.txt");

    // A system name takes an item off the server; a build folder cannot take it.
    const DriveNode off = d.rename(b, ".DS_Store", root);
    // The local file stays but loses its tie to the service, and a queued delete takes the
    // service's copy away. A rename still pending would have no item to act on.
    EXPECT_FALSE(d.node(b)->remoteID);
    EXPECT_FALSE(d.node(b)->metadataPending);
    ASSERT_EQ(d.tree().pendingDeletes().size(), 1u);
    EXPECT_FALSE(d.tree().pendingDeletes()[0].isFolder);
    EXPECT_EQ(off.name, ".DS_Store");
    const DriveNode build = d.createFolder("node_modules", root);
    // A synced folder cannot move into one that stays on this machine. It must still be in the
    // root after the refusal.
    EXPECT_EQ(errorOf([&] { d.rename(keep, "Keep", build.id); }), Case::ioFailed);
    EXPECT_EQ(d.node(keep)->parentID, root);

    // A file with a staged copy leaving a local-only folder uploads as a new file; the folder
    // itself cannot become a synced one.
    const DriveNode inside = d.createFile("lib.js", build.id);
    d.write(inside.id, 0, "code");
    // The folder decides here: the name lib.js is ordinary, yet the written file gets no upload
    // time while it lies in node_modules.
    EXPECT_FALSE(Peer::uploadAfter(d, inside.id));
    d.rename(inside.id, "lib.js", docs);
    EXPECT_TRUE(Peer::uploadAfter(d, inside.id));
    EXPECT_EQ(errorOf([&] { d.rename(build.id, "modules", root); }), Case::ioFailed);
}

TEST_F(FileOpsTest, RenameOverAnItemRemovesItWithItsServerDelete) {
    serviceFile("a.txt", "a");
    const RemoteItem target = serviceFile("b.txt", "b");
    ZarvoDrive& d = idleEngine();
    const NodeID a = d.lookup("a.txt", root)->id;
    const NodeID b = d.lookup("b.txt", root)->id;

    const DriveNode moved = d.rename(a, "b.txt", root, b);
    EXPECT_EQ(moved.id, a);
    EXPECT_TRUE(moved.metadataPending);
    EXPECT_FALSE(d.node(b));
    const auto deletes = d.tree().pendingDeletes();
    ASSERT_EQ(deletes.size(), 1u);
    // The node is gone by now, so the queued delete has to carry the service id, content version
    // and parent itself.
    EXPECT_EQ(deletes[0].remoteID, target.id);
    EXPECT_EQ(deletes[0].contentVersion, target.contentVersion);
    EXPECT_EQ(deletes[0].parentRemoteID, std::optional<std::string>(RemoteItem::rootID));
}

TEST_F(FileOpsTest, RenameOverAnItemRefusesBeforeAnythingIsRemoved) {
    serviceFolder("Synced");
    const RemoteItem full = serviceFolder("Full");
    serviceFile("inside.txt", "x", full.id);
    serviceFile("a.txt", "a");
    serviceFile("b.txt", "b");
    serviceFile("c.txt", "c");
    ZarvoDrive& d = idleEngine();
    const NodeID synced = d.lookup("Synced", root)->id;
    const NodeID fullID = d.lookup("Full", root)->id;
    const NodeID a = d.lookup("a.txt", root)->id;
    const NodeID c = d.lookup("c.txt", root)->id;
    // This folder stays on this machine, while the one made next is an ordinary new folder.
    const NodeID local = d.createFolder("node_modules", root).id;
    const NodeID empty = d.createFolder("Empty", root).id;

    struct Refusal {
        const char* what;
        NodeID source;
        std::string name;
        NodeID replacing;
        Case error;
    };
    // In the second case the item to replace is c.txt, but the name belongs to b.txt. Removing c
    // would not free the name, so the rename is refused and both stay.
    const std::vector<Refusal> cases = {
        {"a local-only folder over a synced one", local, "Synced", synced, Case::ioFailed},
        {"another item holds the name", a, "b.txt", c, Case::exists},
        {"the replaced folder is not empty", empty, "Full", fullID, Case::notEmpty},
        {"the replaced item is gone", a, "gone.txt", 999'999, Case::notFound},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        // Taken anew for each case. An equal snapshot afterwards shows that the replaced item was
        // not removed before the refusal was found.
        const auto before = d.tree().snapshot();
        EXPECT_EQ(errorOf([&] { d.rename(r.source, r.name, root, r.replacing); }), r.error);
        EXPECT_EQ(d.tree().snapshot(), before);
        EXPECT_TRUE(d.tree().pendingDeletes().empty());
    }
    EXPECT_TRUE(d.node(synced));
    EXPECT_TRUE(d.node(c));
}

TEST_F(FileOpsTest, SaveByRenameTakesOverTheReplacedServerItem) {
    const RemoteItem doc = serviceFile("doc.txt", "version one");
    serviceFile("dirty.txt", "old");
    serviceFile("busy.txt", "old");
    ZarvoDrive& d = idleEngine();
    // A copy, because the node itself is gone after the rename and its values are compared below.
    const DriveNode old = *d.lookup("doc.txt", root);

    const DriveNode temp = d.createFile("doc.txt.sb-1", root);
    d.write(temp.id, 0, "version two");
    // The new file keeps its own local id and takes over the replaced item's service id, content
    // version and creation time. Its upload can then save new contents to the same service item.
    const DriveNode saved = d.rename(temp.id, "doc.txt", root, old.id);
    EXPECT_EQ(saved.id, temp.id);
    EXPECT_EQ(saved.remoteID, doc.id);
    EXPECT_EQ(saved.contentVersion, old.contentVersion);
    EXPECT_EQ(saved.createdAt, old.createdAt);
    EXPECT_EQ(saved.name, "doc.txt");
    // The service still holds "version one", so the file must stay marked for upload although it
    // now has a service id.
    EXPECT_TRUE(saved.dirty);
    EXPECT_FALSE(saved.metadataPending);
    EXPECT_FALSE(d.node(old.id));
    // A delete queued here would remove the very item the new file has just taken over.
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    EXPECT_TRUE(Peer::uploadAfter(d, temp.id));
    EXPECT_EQ(d.read(temp.id, 0, 100), "version two");

    // Over a changed file, or while either file uploads, the replaced item goes the normal way.
    const NodeID dirty = d.lookup("dirty.txt", root)->id;
    d.write(dirty, 0, "local edit");
    const DriveNode t1 = d.createFile("t1", root);
    d.write(t1.id, 0, "x");
    // Without a service id the new file stays a new item, and the replaced one gets a delete of
    // its own.
    EXPECT_FALSE(d.rename(t1.id, "dirty.txt", root, dirty).remoteID);

    const NodeID busy = d.lookup("busy.txt", root)->id;
    const DriveNode t2 = d.createFile("t2", root);
    d.write(t2.id, 0, "y");
    // Poses an upload of the replaced file while the rename runs.
    Peer::carryInSlot(d, busy);
    EXPECT_FALSE(d.rename(t2.id, "busy.txt", root, busy).remoteID);
    Peer::freeSlots(d);
    // One delete each for dirty.txt and busy.txt; doc.txt added none because its item was taken
    // over.
    EXPECT_EQ(d.tree().pendingDeletes().size(), 2u);
}

TEST_F(FileOpsTest, SaveByRenamePutsTheReplacedItemBackWhenTheNewFileCannotTakeOver) {
    const RemoteItem doc = serviceFile("doc.txt", "version one");
    ZarvoDrive& d = idleEngine();
    const DriveNode old = *d.lookup("doc.txt", root);
    const DriveNode temp = d.createFile("doc.txt.sb-1", root);
    d.write(temp.id, 0, "version two");

    // Another thread removes the new file at the worst moment.
    fileopstesting::beforeTakeOver() = [&] { d.tree().remove(temp.id); };
    const auto error = errorOf([&] { d.rename(temp.id, "doc.txt", root, old.id); });
    // The hook outlives this test and refers to its locals, so it has to be cleared before they
    // go.
    fileopstesting::beforeTakeOver() = nullptr;
    EXPECT_EQ(error, Case::notFound);

    const auto back = d.lookup("doc.txt", root);
    // Found by name, since the item put back need not have its old local id. The service id,
    // version and client id below show that it is the same item.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->remoteID, doc.id);
    EXPECT_EQ(back->contentVersion, old.contentVersion);
    EXPECT_EQ(back->clientID, old.clientID);
    EXPECT_FALSE(back->dirty);
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    // The item is not marked as changed, so the read gives the service's bytes and not those of
    // the failed save.
    EXPECT_EQ(d.read(back->id, 0, 100), "version one");
}

TEST_F(FileOpsTest, RemovingDropsTheItemAndQueuesWhatTheServerMustLearn) {
    const RemoteItem folder = serviceFolder("Folder");
    const RemoteItem synced = serviceFile("synced.txt", "s", folder.id);
    ZarvoDrive& d = idleEngine();
    const NodeID folderID = d.lookup("Folder", root)->id;
    const NodeID syncedID = d.lookup("synced.txt", folderID)->id;

    // Refusals change nothing.
    const auto before = d.tree().snapshot();
    EXPECT_EQ(errorOf([&] { d.remove(root); }), Case::notFound);
    EXPECT_EQ(errorOf([&] { d.remove(999'999); }), Case::notFound);
    EXPECT_EQ(errorOf([&] { d.remove(folderID); }), Case::notEmpty);
    EXPECT_EQ(d.tree().snapshot(), before);

    // A new file nobody uploads: gone without a trace.
    const DriveNode fresh = d.createFile("fresh.txt", root);
    d.write(fresh.id, 0, "draft");
    d.xattrs().set("user.tag", std::string("v"), fresh.id, XattrStore::Policy::always);
    // Leaves the log empty, so the check below shows the noted calls of this one removal.
    remote->clearLog();
    d.remove(fresh.id);
    EXPECT_FALSE(d.node(fresh.id));
    EXPECT_FALSE(d.staging().exists(fresh.id));
    EXPECT_TRUE(d.xattrs().names(fresh.id).empty());
    EXPECT_FALSE(Peer::hasWrites(d, fresh.id));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    // The file never reached the service, so no server delete is sent. The call gives up the
    // stream kept under the file's client id.
    EXPECT_EQ(remote->log(), std::vector<std::string>{"forgetStream " + fresh.clientID});
    EXPECT_EQ(errorOf([&] { d.remove(fresh.id); }), Case::notFound);

    // A new file whose first upload runs: a delete without a server id waits for it.
    const DriveNode uploading = d.createFile("uploading.txt", root);
    // With the upload under way the file may reach the service at any moment, so its removal
    // cannot go without a trace as the one above did.
    Peer::carryInSlot(d, uploading.id);
    d.remove(uploading.id);
    Peer::freeSlots(d);
    // A local-only file: nothing to tell.
    d.remove(d.createFile(".DS_Store", root).id);
    // A synced file.
    d.remove(syncedID);

    const auto deletes = d.tree().pendingDeletes();
    // Of the three removals, the system file adds nothing. The other two stand in the order they
    // were made.
    ASSERT_EQ(deletes.size(), 2u);
    // Its client id names the item if the creation reached the service unanswered.
    PendingDelete waiting{std::nullopt, uploading.id, false, 0, std::string(RemoteItem::rootID), true};
    waiting.clientID = uploading.clientID;
    EXPECT_EQ(deletes[0], waiting);
    EXPECT_EQ(deletes[1],
              (PendingDelete{synced.id, syncedID, false, synced.contentVersion, folder.id, false}));
    EXPECT_TRUE(Peer::metadataWork(d));
    // The folder's delete takes the file's with it; the one waiting for its upload stays.
    d.remove(folderID);
    const auto after = d.tree().pendingDeletes();
    // Still two: the folder's delete took the place of the file's. It is marked to go with its
    // contents because the file's own delete is no longer queued.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], deletes[0]);
    EXPECT_EQ(after[1].remoteID, folder.id);
    EXPECT_EQ(after[1].localID, folderID);
    EXPECT_TRUE(after[1].isFolder);
    EXPECT_TRUE(after[1].withContents);
}

TEST_F(FileOpsTest, VolumeSizeNeverShowsMoreThanFull) {
    ZarvoDrive& d = idleEngine();
    // Before any figures are known, both the used size and the total are zero.
    EXPECT_EQ(d.volumeStats(), (ZarvoDrive::VolumeStats{0, 0}));
    Peer::setUsage(d, 5'000'000'000, 2'000'000'000);
    // The total is the larger of used bytes and quota. With 5,000,000,000 used of 2,000,000,000 it
    // rises to 5,000,000,000, so total less used is 0 and not negative.
    EXPECT_EQ(d.volumeStats(), (ZarvoDrive::VolumeStats{5'000'000'000, 5'000'000'000}));
    Peer::setUsage(d, 1'000, 2'000'000'000);
    // Below the quota the total is the quota itself, so the free part is 1,999,999,000 bytes.
    EXPECT_EQ(d.volumeStats(), (ZarvoDrive::VolumeStats{1'000, 2'000'000'000}));
}

}  // namespace
}  // namespace zarvo
