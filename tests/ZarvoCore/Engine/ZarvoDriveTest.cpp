// The engine's construction, start-up, recovery, sync, controls and status, against the local
// service the way the volume drives it.

#include "EngineFixture.hpp"

#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include "Platform/Json/Json.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;
using testing::readBytes;
using testing::ScratchFolder;
using testing::writeBytes;

// The initializer runs before main, so the environment is registered before googletest starts any
// test. Googletest owns the object from then on and deletes it itself; the pointer is kept only
// because a call at namespace scope needs a variable to initialize.
const auto* const containerEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ContainerEnvironment);

// Reads back what a reporter has put on disk, one report per file and in the queue's own order.
// Callers check the size with ASSERT before they index, because reading element 0 of an empty list
// is undefined.
std::vector<DiagnosticReport> storedReports(const ReportQueue& queue) {
    std::vector<DiagnosticReport> out;
    for (const auto& f : queue.files()) out.push_back(DiagnosticReport::fromJson(json::parse(readBytes(f))));
    return out;
}

// A new local file with staged content, as a copy into the volume leaves it.
DriveNode stagedNewFile(ZarvoDrive& drive, const std::string& name, NodeID folder, const std::string& bytes) {
    // Goes through the tree and the staging folder only. Unlike UploadsTestPeer::write it leaves
    // the engine's write record alone, so no write generation or due time is set here.
    auto node = drive.tree().add(name, folder, false);
    drive.staging().create(node.id);
    drive.staging().write(node.id, 0, bytes);
    // The result of update is returned instead of `node`, which is a copy from before the dirty
    // flag and the size were set.
    return drive.tree().update(node.id, [&](DriveNode& n) {
        n.dirty = true;
        n.size = static_cast<std::int64_t>(bytes.size());
    });
}

TEST(ZarvoDriveConfigurationTest, InitializerSetsTheDefaults) {
    ZarvoDrive::Configuration c("/tmp/x", "Desk", ChunkStore::Limits{});
    EXPECT_EQ(c.directory, "/tmp/x");
    EXPECT_EQ(c.deviceName, "Desk");
    // The byte sizes here are whole binary units: 1,048,576 is 1 MiB, 8,388,608 is 8 MiB,
    // 134,217,728 is 128 MiB, 2,147,483,648 is 2 GiB and 10,737,418,240 is 10 GiB. The last one
    // doesn't fit in 32 bits, so its field has to be a 64-bit type.
    EXPECT_EQ(c.chunkSize, 1'048'576);
    EXPECT_EQ(c.pollInterval, 20s);
    EXPECT_EQ(c.uploadDelay, 2s);
    EXPECT_EQ(c.idleUploadDelay, 30s);
    EXPECT_EQ(c.smallFileLimit, 8'388'608);
    EXPECT_EQ(c.smallUploadSlots, 32);
    EXPECT_EQ(c.bigUploadSlots, 4);
    EXPECT_EQ(c.metadataSlots, 8);
    EXPECT_EQ(c.firstSyncWait, 20s);
    // An empty function, so no free-space source is set by default.
    // KeptFilesWaitWhileTheDiskIsTooFull puts its own function here to fake a full disk.
    EXPECT_FALSE(c.freeSpace);
    EXPECT_EQ(c.directTransferMinSize, 134'217'728);
    EXPECT_EQ(c.memoryBelow, 2'147'483'648);
    EXPECT_EQ(c.smallFilesDirectBelow, 10'737'418'240);
    EXPECT_FALSE(c.streamLimits);
    EXPECT_EQ(c.reporter, nullptr);
}

// ---- construction and start-up ----

// What the drive tells the volume of the service's changes, kept as it comes; the handler holds
// the list, so a test that ends early leaves nothing dangling.
struct ToldChanges {
    // The drive may call the handler from one of its loops while the test reads the list, so both
    // sides take the lock before they touch `changes`.
    struct Heard {
        std::mutex lock;
        std::vector<ZarvoDrive::ServerChanges> changes;
    };
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    void listen(ZarvoDrive& drive) {
        // Captures the shared pointer by copy and not `this`, so the handler stays valid even when
        // the ToldChanges object is destroyed before the drive. Tests call listen before start, so
        // the first sync is heard too.
        drive.setServerChangeHandler([heard = heard](const ZarvoDrive::ServerChanges& changes) {
            std::lock_guard hold(heard->lock);
            heard->changes.push_back(changes);
        });
    }
    // What was told since the last time, taken.
    std::vector<ZarvoDrive::ServerChanges> take() {
        // Swaps an empty list in while holding the lock, so each notice is handed out once and one
        // that arrives during the call isn't lost.
        std::lock_guard hold(heard->lock);
        return std::exchange(heard->changes, {});
    }
};

TEST_F(EngineTest, NewEngineOnAnEmptyFolderIsEmptyAndIdle) {
    // The folder and the trace have to be there before makeDrive, because the two notes looked for
    // below are written during construction.
    std::filesystem::create_directories(StartupTrace::file().parent_path());
    StartupTrace::begin("test");
    auto drive = makeDrive();
    // Construction notes its two steps in the start-up trace, in order.
    const auto trace = readBytes(StartupTrace::file());
    // find gives npos for a missing note, so both are checked against npos before their order is
    // compared. The trace text is printed when a check fails.
    const auto loaded = trace.find("drive: file list loaded");
    const auto opened = trace.find("drive: cache opened (saved pieces counted in the background)");
    EXPECT_NE(loaded, std::string::npos) << trace;
    EXPECT_NE(opened, std::string::npos) << trace;
    EXPECT_LT(loaded, opened);
    // The one node is the root, which exists without any sync.
    EXPECT_EQ(drive->tree().snapshot().size(), 1u);
    EXPECT_TRUE(drive->tree().node(DriveNode::rootID));
    const auto dir = folder.path() / "Drive";
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Cache"));
    EXPECT_TRUE(std::filesystem::exists(dir / "Staging" / ".tandry-staging"));
    // Link and metadata work are marked as due from the start, while no sync or keep pass has been
    // asked for. Construction runs no loops; those come with start().
    EXPECT_TRUE(drive->linksDirtyForTesting());
    EXPECT_TRUE(drive->metadataWorkForTesting());
    EXPECT_FALSE(drive->syncRequestedForTesting());
    EXPECT_FALSE(drive->keepDirtyForTesting());
    EXPECT_EQ(drive->loopCountForTesting(), 0u);
    // Compares with a default status in which only the version is filled in, so a new status field
    // that isn't at its default on an idle engine fails here.
    EXPECT_EQ(drive->status(), [] {
        auto s = ZarvoDrive::Status();
        s.driveVersion = DiagnosticReport::programVersion();
        return s;
    }());
}

TEST_F(EngineTest, StartOnAnEmptyContainerSyncsTheServiceTree) {
    // The tree is built on the service before the drive exists, so whatever the drive knows of it
    // must come from its first sync.
    auto docs = other->createFolder("Docs", RemoteItem::rootID, "docs-client", {});
    uploadElsewhere("a.txt", "alpha");
    uploadElsewhere("b.txt", "bravo!", docs.id);

    auto drive = makeDrive();
    // Returns with the first sync done, which is why the lookups that follow need no polling.
    drive->start();
    auto a = drive->lookup("a.txt", DriveNode::rootID);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 5);
    auto docsNode = drive->lookup("Docs", DriveNode::rootID);
    ASSERT_TRUE(docsNode);
    auto b = drive->lookup("b.txt", docsNode->id);
    ASSERT_TRUE(b);
    EXPECT_EQ(drive->path(*b), "Docs/b.txt");
    EXPECT_TRUE(drive->tree().hasSynced());

    const auto status = drive->status();
    EXPECT_TRUE(status.lastSync);
    EXPECT_FALSE(status.offline);
    EXPECT_FALSE(status.lastError);
    // sync, change watch, uploads, keep, links, metadata, save
    EXPECT_EQ(drive->loopCountForTesting(), 7u);
    // Finder is asked to reread the folders that changed, the root as the empty path.
    const auto refresh = folder.path() / "Drive" / "Refresh";
    // The request files are joined and searched as one text, so the test doesn't depend on how the
    // folders are split over files or what those are called. The quotes belong to the search: the
    // root shows up as an empty quoted string.
    std::string requested;
    for (const auto& entry : std::filesystem::directory_iterator(refresh))
        requested += readBytes(entry.path());
    EXPECT_NE(requested.find("\"\""), std::string::npos) << requested;
    EXPECT_NE(requested.find("\"Docs\""), std::string::npos) << requested;
    drive->stop();
    // stop() ends the loops before it returns, so the count can be checked at once.
    EXPECT_EQ(drive->loopCountForTesting(), 0u);
}

TEST_F(EngineTest, ChangesMadeByAnotherDeviceAppearAfterTheNextPass) {
    auto gone = uploadElsewhere("gone.txt", "soon deleted");
    auto c = configuration();
    // A short interval lets the sync loop find the changes by itself; the test never calls sync().
    c.pollInterval = 200ms;
    auto drive = makeDrive(c);
    drive->start();
    ASSERT_TRUE(drive->lookup("gone.txt", DriveNode::rootID));

    uploadElsewhere("later.txt", "made elsewhere");
    other->createFolder("New Folder", RemoteItem::rootID, "new-folder-client", {});
    other->remove(gone.id, gone.contentVersion, {});
    // The three changes are separate service calls, and a pass may fall between them. Asking for
    // all three in one condition accepts that and waits for the final picture.
    EXPECT_TRUE(eventually([&] {
        return drive->lookup("later.txt", DriveNode::rootID) &&
               drive->lookup("New Folder", DriveNode::rootID) &&
               !drive->lookup("gone.txt", DriveNode::rootID);
    }));
    // The account is read after a pass.
    EXPECT_TRUE(eventually([&] { return drive->status().usedBytes > 0; }));
    drive->stop();
}

TEST_F(EngineTest, APassDropsCachedPiecesOfRemovedItemsAndOfReplacedVersions) {
    auto changed = uploadElsewhere("changed.txt", "first");
    auto removed = uploadElsewhere("removed.txt", "bye");
    auto drive = makeDrive();
    drive->start();
    auto& store = drive->store();
    // Pieces are stored under the item, its content version and the piece's index. Putting them in
    // by hand avoids relying on a read to fill the cache.
    store.put({changed.id, changed.contentVersion, 0}, "first");
    store.put({removed.id, removed.contentVersion, 0}, "bye");

    const auto source = folder.path() / "second";
    testing::writeBytes(source, "second version");
    const auto saved =
        other->uploadContents(changed.id, source, changed.contentVersion, std::chrono::system_clock::now(),
                              "Other", "resume-second", nullptr, {});
    // The piece of the new version is cached while the drive's list still names the old one. The
    // pass must tell the two versions of one item apart and drop only the older piece.
    store.put({changed.id, saved.item.contentVersion, 0}, "second version");
    other->remove(removed.id, removed.contentVersion, {});

    // Runs a pass on this thread, so the cache can be checked right after it.
    drive->sync();
    EXPECT_FALSE(store.contains({changed.id, changed.contentVersion, 0}));
    EXPECT_TRUE(store.contains({changed.id, saved.item.contentVersion, 0}));
    EXPECT_FALSE(store.contains({removed.id, removed.contentVersion, 0}));
    EXPECT_EQ(drive->lookup("changed.txt", DriveNode::rootID)->contentVersion, saved.item.contentVersion);
    drive->stop();
}

TEST_F(EngineTest, AReadOfContentsReplacedElsewhereBeforeTheNextPassGetsTheNewContents) {
    auto changed = uploadElsewhere("report.txt", "first");
    auto c = configuration();
    c.pollInterval = std::chrono::hours(1);  // no pass comes to help
    auto drive = makeDrive(c);
    ToldChanges told;
    told.listen(*drive);
    drive->start();
    const auto node = drive->lookup("report.txt", DriveNode::rootID);
    ASSERT_TRUE(node);
    // Throws away what the first sync told, so the list below holds only what the read causes.
    told.take();

    const auto source = folder.path() / "second";
    testing::writeBytes(source, "second version");
    other->uploadContents(changed.id, source, changed.contentVersion, std::chrono::system_clock::now(),
                          "Other", "resume-second", nullptr, {});
    // The list still has the 5 bytes of "first" when the read begins. It asks for 100 bytes and
    // gets the 14 of "second version", so neither the old size nor the old contents may limit the
    // answer.
    EXPECT_EQ(drive->read(node->id, 0, 100), "second version");
    // The read also brings the node up to date. If it only returned the new bytes, the list would
    // keep naming the replaced version until the next pass.
    EXPECT_GT(drive->node(node->id)->contentVersion, changed.contentVersion);
    const auto heard = told.take();
    ASSERT_EQ(heard.size(), 1u) << "the volume hears of it, so the kernel drops its old pages";
    EXPECT_EQ(heard[0].changed, std::vector<NodeID>{node->id});
    drive->stop();
}

// The service's change feed returns every upload of this computer; the kernel and folder
// watchers already know those files, and telling them again for each one doubled the work of a
// folder filled with many files.
TEST_F(EngineTest, AnUploadComingBackInTheChangeFeedIsNoChange) {
    auto c = configuration();
    // With no delay the upload is due as soon as the file is closed, and the hour between polls
    // leaves the passes to the two sync() calls below.
    c.uploadDelay = 0s;
    c.pollInterval = std::chrono::hours(1);
    auto drive = makeDrive(c);
    ToldChanges told;
    told.listen(*drive);
    drive->start();
    const auto made = drive->createFile("made here.txt", DriveNode::rootID);
    drive->write(made.id, 0, "bytes");
    drive->closed(made.id, false);
    // A service id together with a clear dirty flag means the upload was recorded. The copy in
    // `before` has to be taken after that, since recording may itself change the node.
    ASSERT_TRUE(eventually([&] {
        const auto n = drive->node(made.id);
        return n && n->remoteID && !n->dirty;
    }));
    const auto before = *drive->node(made.id);
    drive->sync();
    drive->sync();
    // Covers everything told since the drive started. Notices about other items are allowed; only
    // this file's id must be missing from both lists.
    for (const auto& changes : told.take()) {
        EXPECT_TRUE(std::find(changes.changed.begin(), changes.changed.end(), made.id) ==
                    changes.changed.end());
        EXPECT_TRUE(std::find(changes.created.begin(), changes.created.end(), made.id) ==
                    changes.created.end());
    }
    // The dates must also survive the passes: a file whose times jump after its own upload would
    // look changed to other programs.
    const auto after = *drive->node(made.id);
    EXPECT_EQ(after.createdAt, before.createdAt);
    EXPECT_EQ(after.modifiedAt, before.modifiedAt);
    drive->stop();
}

TEST_F(EngineTest, StartWithASyncedListNeedsNoNetwork) {
    uploadElsewhere("a.txt", "alpha");
    {
        // The first engine syncs, saves its list on stop and is destroyed at the end of the block,
        // so the second one opens the same folder alone.
        auto drive = makeDrive();
        drive->start();
        drive->stop();
    }
    service.kill(SIGKILL);
    auto drive = makeDrive();
    const auto before = std::chrono::steady_clock::now();
    drive->start();
    // With a synced list on disk start() has no first sync to wait for. The bound of 2 s is well
    // under the default first-sync wait of 20 s, so a start that waited for the missing service
    // would show.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(drive->lookup("a.txt", DriveNode::rootID));
    // The sync loop meets the missing service and says so.
    EXPECT_TRUE(eventually([&] { return drive->status().offline || drive->status().lastError.has_value(); }));
    drive->stop();
}

TEST_F(EngineTest, FirstSyncThatFailsEndsStartWithItsErrorAndStartsNoLoops) {
    service.kill(SIGKILL);
    // The folder is new, so there is no saved list to fall back on and start() can't do without
    // the service.
    auto drive = makeDrive();
    EXPECT_ANY_THROW(drive->start());
    EXPECT_EQ(drive->loopCountForTesting(), 0u);
    const auto status = drive->status();
    // Either field will do, as a dead service may show as being offline or as an error. The
    // failure must be visible in the status even though start() also threw.
    EXPECT_TRUE(status.offline || status.lastError);
    EXPECT_FALSE(status.lastSync);
}

TEST_F(EngineTest, ZeroFirstSyncWaitLeavesTheFirstSyncRunningWithTheLoops) {
    auto c = configuration();
    c.firstSyncWait = 0s;
    auto drive = makeDrive(c);
    drive->start();
    // One more than the seven of a normal start: the first sync runs beside them, because start()
    // didn't wait for it.
    EXPECT_EQ(drive->loopCountForTesting(), 8u);
    EXPECT_TRUE(eventually([&] { return drive->tree().hasSynced(); }));
    drive->stop();
    EXPECT_EQ(drive->loopCountForTesting(), 0u);
}

TEST_F(EngineTest, CancelledStartThrowsBeforeAnything) {
    auto drive = makeDrive();
    std::stop_source stop;
    // The stop is requested before start() is called, so the token is already set at its first
    // check and neither a sync nor a loop may begin.
    stop.request_stop();
    EXPECT_THROW(drive->start(stop.get_token()), CancellationError);
    EXPECT_EQ(drive->loopCountForTesting(), 0u);
    EXPECT_FALSE(drive->tree().hasSynced());
}

TEST_F(EngineTest, ReleasingARunningEngineEndsItsLoops) {
    auto c = configuration();
    c.pollInterval = 100ms;
    auto drive = makeDrive(c);
    drive->start();
    // The weak pointer doesn't keep the engine alive, so it shows when the last owner lets go.
    // stop() is left out on purpose: dropping the test's own pointer has to be enough, which means
    // that no loop may hold the engine for good.
    std::weak_ptr<ZarvoDrive> weak = drive;
    drive.reset();
    // A loop in the middle of a pass holds the engine until the pass ends.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(EngineTest, AServiceNameThatCannotBeAPathIsReportedAndKeptOut) {
    ScratchFolder reports;
    // Declared before the drive and so destroyed after it. The configuration holds only a plain
    // pointer, which must stay valid for as long as the engine may report.
    ErrorReporter reporter(ReportQueue(reports.path()), 3600);
    auto c = configuration();
    c.reporter = &reporter;
    auto drive = makeDrive(c);
    RemoteItem item;
    item.id = "evil";
    item.parentId = RemoteItem::rootID;
    // As part of a path this name would lead to the parent folder.
    item.name = "..";
    item.contentVersion = 1;
    // Goes straight to the tree without a sync, so the refusal has to work at the point where
    // items enter the list.
    drive->tree().apply({item}, 5, true);
    EXPECT_EQ(drive->tree().children(DriveNode::rootID).size(), 0u);
    const auto stored = storedReports(reporter.queue());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, "sync: refused name from the service (dot name)");
}

// ---- Keep on This Mac ----

TEST_F(EngineTest, KeptFilesArePulledIntoTheCachePieceByPiece) {
    constexpr std::int64_t piece = 65'536;
    auto kept = other->createFolder("Kept", RemoteItem::rootID, "kept-client", {});
    // The three sizes probe the piece border at 65,536 bytes: 0 bytes need no piece, exactly
    // 65,536 need piece 0 alone, and 65,537 need piece 0 and a piece 1 with a single byte.
    auto empty = uploadElsewhere("empty.bin", "", kept.id);
    auto one = uploadElsewhere("one.bin", std::string(piece, 'a'), kept.id);
    auto two = uploadElsewhere("two.bin", std::string(piece + 1, 'b'), kept.id);
    uploadElsewhere("not-kept.bin", "elsewhere");
    auto c = configuration();
    c.chunkSize = piece;
    auto drive = makeDrive(c);
    drive->start();

    drive->setKept({kept.id});
    // The status is copied once, so the three numbers belong to the same moment. The total is 0 +
    // 65,536 + 65,537 = 131,073 bytes, and the empty file still counts as one of the three.
    ASSERT_TRUE(eventually([&] {
        const auto s = drive->status();
        return s.keptFiles == 3 && s.keptBytes == 2 * piece + 1 && s.keptDownloadedBytes == s.keptBytes;
    }));
    EXPECT_FALSE(drive->status().keepWaitingForSpace);
    auto& store = drive->store();
    EXPECT_TRUE(store.contains({one.id, one.contentVersion, 0}));
    // A file that ends exactly on the border must not get an empty second piece.
    EXPECT_FALSE(store.contains({one.id, one.contentVersion, 1}));
    EXPECT_TRUE(store.contains({two.id, two.contentVersion, 0}));
    EXPECT_TRUE(store.contains({two.id, two.contentVersion, 1}));
    EXPECT_FALSE(store.contains({empty.id, empty.contentVersion, 0}));

    // With no roots left the pass reports nothing kept.
    drive->setKept({});
    ASSERT_TRUE(eventually([&] { return drive->status().keptFiles == 0; }));
    const auto s = drive->status();
    EXPECT_EQ(s.keptBytes, 0);
    EXPECT_EQ(s.keptDownloadedBytes, 0);
    drive->stop();
}

TEST_F(EngineTest, KeptFilesWaitWhileTheDiskIsTooFull) {
    auto kept = uploadElsewhere("kept.bin", std::string(1000, 'k'));
    auto c = configuration();
    // Free space and the required minimum are both 50 MiB (50 × 1,048,576 = 52,428,800 bytes).
    // Being exactly at the minimum isn't enough, since the 1000 bytes of this file would push the
    // disk below it.
    c.freeSpace = [] { return std::int64_t{50} << 20; };
    c.cacheLimits.minFreeBytes = std::int64_t{50} << 20;  // one more piece would go below it
    auto drive = makeDrive(c);
    drive->start();
    drive->setKept({kept.id});
    ASSERT_TRUE(eventually([&] { return drive->status().keepWaitingForSpace; }));
    // The file is still counted while it waits, so the status can show 0 of 1000 bytes instead of
    // nothing kept.
    const auto s = drive->status();
    EXPECT_EQ(s.keptFiles, 1);
    EXPECT_EQ(s.keptBytes, 1000);
    EXPECT_EQ(s.keptDownloadedBytes, 0);
    EXPECT_FALSE(drive->store().contains({kept.id, kept.contentVersion, 0}));
    drive->stop();
}

// ---- recovery of staged files ----

TEST_F(EngineTest, RestartRecoversStagedFilesAndSetsOrphansAside) {
    uploadElsewhere("edited.txt", "server copy");
    uploadElsewhere("lost-edit.txt", "server copy");
    const auto dir = folder.path() / "Drive";
    NodeID edited = 0, lostEdit = 0, neverStaged = 0;
    {
        auto drive = makeDrive();
        drive->start();
        // The ids are kept past this engine's life because files in the staging folder are named
        // by node id.
        edited = drive->lookup("edited.txt", DriveNode::rootID)->id;
        lostEdit = drive->lookup("lost-edit.txt", DriveNode::rootID)->id;
        // A changed server file whose staged copy is gone, and a new file never staged.
        drive->tree().update(lostEdit, [](DriveNode& n) { n.dirty = true; });
        neverStaged = drive->tree().add("never-staged.txt", DriveNode::rootID, false).id;
        drive->tree().update(neverStaged, [](DriveNode& n) { n.dirty = true; });
        // Writes the list with both dirty flags to disk, which is what the next engine has to
        // recover from.
        drive->stop();
    }
    // Three kinds of staging entries: one whose id is in the list, one with a numeric name that no
    // node owns, and one that isn't named like a staged file at all.
    writeBytes(dir / "Staging" / std::to_string(edited), "local edit");
    writeBytes(dir / "Staging" / "424242", "nobody owns this");
    writeBytes(dir / "Staging" / "notes.txt", "not a staged file name");
    const auto recovered = dir / "Recovered";
    const auto now = std::chrono::system_clock::now();
    // A set-aside entry carries the time it was set aside in its name.
    auto aged = [&](const std::string& id, std::chrono::hours age) {
        const auto name = id + "-" + std::to_string(std::chrono::system_clock::to_time_t(now - age));
        writeBytes(recovered / name, "old");
        return name;
    };
    // Entries of 29 and 31 days stand on either side of the age limit. The age comes from the
    // name, as both files have just been written.
    const auto youngEnough = aged("7", 24h * 29);
    aged("8", 24h * 31);

    ScratchFolder reports;
    ErrorReporter reporter(ReportQueue(reports.path()), 3600);
    auto c = configuration();
    c.reporter = &reporter;
    auto drive = makeDrive(c);
    drive->setUploadsPaused(true);  // keep the recovered edit local while it is looked at
    drive->start();

    // The saved list had this node clean; the staged file alone is enough to mark it dirty again,
    // so the edit isn't lost.
    EXPECT_TRUE(drive->tree().node(edited)->dirty);
    EXPECT_EQ(readBytes(dir / "Staging" / std::to_string(edited)), "local edit");
    // Without staged bytes there is nothing to upload. The file the service knows just loses its
    // dirty flag, while the one that was never uploaded has no contents anywhere and leaves the
    // list.
    EXPECT_FALSE(drive->tree().node(lostEdit)->dirty);
    EXPECT_FALSE(drive->tree().node(neverStaged));
    EXPECT_TRUE(std::filesystem::exists(dir / "Staging" / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Staging" / "424242"));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(recovered))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The 31-day entry is gone, which leaves the new orphan and the 29-day one. Sorting compares
    // characters, so "424242-" comes before "7-".
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind("424242-", 0), 0u) << names[0];
    EXPECT_EQ(readBytes(recovered / names[0]), "nobody owns this");
    EXPECT_EQ(names[1], youngEnough);

    const auto stored = storedReports(reporter.queue());
    // Only the set-aside file is reported. Clearing the flag of the lost edit and dropping the
    // file that was never staged happen without a report.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, "recover: set aside 1 staged files");
    EXPECT_EQ(stored[0].kind, DiagnosticReport::Kind::error);
    EXPECT_EQ(stored[0].source, DiagnosticReport::Source::drive);

    const auto status = drive->status();
    EXPECT_EQ(status.pendingUploads, 1);
    EXPECT_EQ(status.pendingPaths, std::vector<std::string>{"edited.txt"});
    drive->stop();
}

// ---- controls ----

TEST_F(EngineTest, PauseNetworkAndGentlenessShowInTheStatus) {
    auto drive = makeDrive();
    // Pausing twice and resuming once must leave uploads running, so the pause is a plain state
    // and not a count.
    drive->setUploadsPaused(true);
    drive->setUploadsPaused(true);
    EXPECT_TRUE(drive->status().uploadsPaused);
    drive->setUploadsPaused(false);
    EXPECT_FALSE(drive->status().uploadsPaused);

    // The first argument is low data mode, the second the expensive network. Each call sets just
    // one of them, so mixing them up would fail.
    drive->setNetwork(false, true);
    auto s = drive->status();
    EXPECT_FALSE(s.lowDataMode);
    EXPECT_TRUE(s.expensiveNetwork);
    drive->setNetwork(true, false);
    s = drive->status();
    EXPECT_TRUE(s.lowDataMode);
    EXPECT_FALSE(s.expensiveNetwork);

    drive->setUploadsGentle(true);
    EXPECT_TRUE(drive->status().uploadsGentle);
}

TEST_F(EngineTest, RepairFoldersRemakesWhatAnotherAppRemoved) {
    ScratchFolder reports;
    ErrorReporter reporter(ReportQueue(reports.path()), 0);
    auto c = configuration();
    c.reporter = &reporter;
    auto drive = makeDrive(c);
    const auto dir = folder.path() / "Drive";
    struct Case {
        std::vector<std::string> remove;
        std::vector<std::string> expected;
        const char* message;
    };
    // The cases run in turn on one drive, so each also relies on the repair before it. The first
    // removes nothing and must stay silent; the last removes both folders and expects one report
    // that names Staging first.
    const Case cases[] = {
        {{}, {}, nullptr},
        {{"Cache"}, {"Cache"}, "repair: Cache folder removed by another app"},
        {{"Staging"}, {"Staging"}, "repair: Staging folder removed by another app"},
        {{"Staging", "Cache"}, {"Staging", "Cache"}, "repair: Staging + Cache folder removed by another app"},
    };
    for (const auto& c : cases) {
        for (const auto& name : c.remove) std::filesystem::remove_all(dir / name);
        // Empties the queue so that the count below covers this case only.
        reporter.queue().clear();
        EXPECT_EQ(drive->repairFolders(), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(dir / "Cache"));
        // The marker file inside Staging must come back along with the folder.
        EXPECT_TRUE(std::filesystem::exists(dir / "Staging" / ".tandry-staging"));
        const auto stored = storedReports(reporter.queue());
        if (c.message) {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].message, c.message);
        } else {
            EXPECT_TRUE(stored.empty());
        }
    }
}

TEST_F(EngineTest, PrivacyRulesFollowTheEngineAndHoldBackOnceItIsGone) {
    uploadElsewhere("a.txt", "alpha");
    uploadElsewhere("b.txt", "bravo");
    auto drive = makeDrive();
    drive->start();
    auto rules = drive->privacyRules();
    EXPECT_EQ(rules.bigFileSize, 8'388'608);
    EXPECT_FALSE(rules.uploadsPaused());
    EXPECT_FALSE(rules.holdsBigFiles());
    drive->setUploadsPaused(true);
    drive->setNetwork(true, false);
    // The same rules object shows the new settings, so it asks the engine at each call instead of
    // copying the values when it is made.
    EXPECT_TRUE(rules.uploadsPaused());
    EXPECT_TRUE(rules.holdsBigFiles());

    auto a = *drive->lookup("a.txt", DriveNode::rootID);
    auto b = *drive->lookup("b.txt", DriveNode::rootID);
    // The two files test the two signs of a local edit apart from each other: `a` has only the
    // dirty flag, `b` only a file in staging. Either must be enough.
    drive->tree().update(a.id, [](DriveNode& n) { n.dirty = true; });
    writeBytes(drive->staging().url(b.id), "staged");
    EXPECT_TRUE(rules.hasLocalEdit(*a.remoteID));
    EXPECT_TRUE(rules.hasLocalEdit(*b.remoteID));
    EXPECT_FALSE(rules.hasLocalEdit("no-such-id"));

    drive->stop();
    drive.reset();
    // With the engine gone the rules fall back to holding uploads back, while the question about
    // local edits has nothing to look in and answers no. `a` is a copy of the node, so its service
    // id can still be used here.
    EXPECT_TRUE(rules.uploadsPaused());
    EXPECT_TRUE(rules.holdsBigFiles());
    EXPECT_FALSE(rules.hasLocalEdit(*a.remoteID));
}

TEST_F(EngineTest, StopOfANeverStartedEngineStillSavesTheWholeList) {
    auto drive = makeDrive();
    drive->tree().add("local.txt", DriveNode::rootID, false);
    drive->stop();
    // A second tree on the same file shows what reached the disk and not what the first one has in
    // memory.
    auto reopened = DriveTree(folder.path() / "Drive" / "tree.json");
    EXPECT_TRUE(reopened.lookup("local.txt", DriveNode::rootID));
}

// ---- status snapshot ----

TEST_F(EngineTest, SnapshotListsWaitingFilesAndLeavesOutStoppedNewOnes) {
    auto drive = makeDrive();
    auto docs = drive->tree().add("Docs", DriveNode::rootID, true);
    // Added in reverse, so the sorted list below can't come from the order of adding. The engine
    // is never started, so nothing uploads while the test counts.
    for (const char* name : {"g.txt", "f.txt", "e.txt", "d.txt", "c.txt", "b.txt"}) {
        stagedNewFile(*drive, name, DriveNode::rootID, "12345");
    }
    stagedNewFile(*drive, "a.txt", docs.id, "1234567890");

    auto s = drive->status();
    EXPECT_EQ(s.pendingUploads, 7);
    EXPECT_EQ(s.pendingPaths.size(), 7u);
    EXPECT_EQ(s.stoppablePaths.size(), 7u);
    std::vector<std::string> waiting;
    for (const auto& f : s.waiting) waiting.push_back(f.path);
    // The list is sorted by path and stops at five, so f.txt and g.txt are left out although they
    // count as pending. "Docs/a.txt" comes first because an upper-case D sorts before a lower-case
    // b.
    EXPECT_EQ(waiting, (std::vector<std::string>{"Docs/a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
    EXPECT_TRUE(s.waiting[0].isNew);
    EXPECT_EQ(s.waiting[0].size, 10);
    // Six files of 5 bytes and one of 10: 6 × 5 + 10 = 40. The sum covers all seven files, also
    // the two that the waiting list leaves out.
    EXPECT_EQ(s.bytesLeft, 40);
    EXPECT_FALSE(s.current);
    EXPECT_EQ(s.currentSent, 0);
    EXPECT_EQ(s.bytesPerSecond, 0);

    // Stopping the 10-byte file takes it out of every figure: 7 - 1 = 6 uploads and 40 - 10 = 30
    // bytes. The node stays in the tree.
    drive->setStopped({"Docs/a.txt"});
    s = drive->status();
    EXPECT_EQ(s.pendingUploads, 6);
    EXPECT_EQ(s.bytesLeft, 30);
    EXPECT_EQ(std::count(s.pendingPaths.begin(), s.pendingPaths.end(), "Docs/a.txt"), 0);
    EXPECT_EQ(std::count(s.stoppablePaths.begin(), s.stoppablePaths.end(), "Docs/a.txt"), 0);
    EXPECT_EQ(s.waiting.front().path, "b.txt");
}

TEST_F(EngineTest, BigFilesWaitOnlyUnderLowDataMode) {
    auto c = configuration();
    // A limit of 4 bytes makes the 6-byte file a big one without writing megabytes.
    c.smallFileLimit = 4;
    auto drive = makeDrive(c);
    stagedNewFile(*drive, "big.bin", DriveNode::rootID, "123456");
    EXPECT_FALSE(drive->status().bigFilesWaiting);
    drive->setNetwork(true, false);
    EXPECT_TRUE(drive->status().bigFilesWaiting);
}

TEST_F(EngineTest, PendingChangesCountFoldersMovesAndDeletes) {
    auto drive = makeDrive();
    drive->tree().add("Offline Folder", DriveNode::rootID, true);
    drive->tree().addPendingDelete(PendingDelete{"r1", 5000, false, 1, std::nullopt, false});
    // The folder has no service id yet and counts as one change, the delete as another: 1 + 1 = 2.
    // Neither involves file contents.
    EXPECT_EQ(drive->pendingChanges(), 2);
    EXPECT_EQ(drive->status().pendingChanges, 2);
}

// ---- stopped uploads ----

TEST_F(EngineTest, TakeOutStoppedMovesNewFilesOutAndTellsWhatHappened) {
    uploadElsewhere("on-server.txt", "server");
    auto drive = makeDrive();
    // Paused before start(), so the upload loop can't send the staged files before they are taken
    // out.
    drive->setUploadsPaused(true);
    drive->start();
    auto docs = drive->tree().add("Docs", DriveNode::rootID, true);
    auto moved = stagedNewFile(*drive, "report.pdf", docs.id, "pdf bytes");
    auto second = stagedNewFile(*drive, "taken.txt", DriveNode::rootID, "second");
    auto empty = drive->tree().add("never-written.txt", DriveNode::rootID, false);
    drive->tree().update(empty.id, [](DriveNode& n) { n.dirty = true; });
    auto open = stagedNewFile(*drive, "open.txt", DriveNode::rootID, "still writing");
    // Marks the file as open for writing, which must keep it from being moved while more bytes may
    // come.
    drive->opened(open.id, true);

    ScratchFolder out;
    writeBytes(out.path() / "taken.txt", "already here");
    const std::vector<std::string> paths = {"nothing/here.txt", "Docs",      "on-server.txt",
                                            "docs/REPORT.pdf",  "taken.txt", "never-written.txt",
                                            "open.txt"};
    const auto result = drive->takeOutStopped(paths, out.path());

    using TakeOut = ZarvoDrive::TakeOut;
    // "Gone" means that there is nothing here to take out: no item at the path, a folder, or a
    // file the service already has.
    EXPECT_EQ(result.at("nothing/here.txt"), TakeOut::gone());
    EXPECT_EQ(result.at("Docs"), TakeOut::gone());
    EXPECT_EQ(result.at("on-server.txt"), TakeOut::gone());
    // The file list's own names place the file, whatever case the path had.
    EXPECT_EQ(result.at("docs/REPORT.pdf"), TakeOut::moved(out.path() / "Docs" / "report.pdf"));
    EXPECT_EQ(readBytes(out.path() / "Docs" / "report.pdf"), "pdf bytes");
    // The name is taken in the target folder, so a number goes in before the extension and the
    // file already there stays untouched.
    EXPECT_EQ(result.at("taken.txt"), TakeOut::moved(out.path() / "taken 2.txt"));
    EXPECT_EQ(readBytes(out.path() / "taken 2.txt"), "second");
    EXPECT_EQ(readBytes(out.path() / "taken.txt"), "already here");
    // Dirty but never staged, so there are no bytes to move and the node is simply removed.
    EXPECT_EQ(result.at("never-written.txt"), TakeOut::dropped());
    // A path without an entry has reached no outcome. The file stays in the drive, as the node
    // check further down confirms, and the caller can ask again later.
    EXPECT_FALSE(result.contains("open.txt"));

    EXPECT_FALSE(drive->tree().node(moved.id));
    EXPECT_FALSE(drive->tree().node(second.id));
    EXPECT_FALSE(drive->tree().node(empty.id));
    EXPECT_TRUE(drive->tree().node(open.id));
    // A second call finds nothing left at the paths that reached an outcome.
    const auto again = drive->takeOutStopped({"taken.txt"}, out.path());
    EXPECT_EQ(again.at("taken.txt"), TakeOut::gone());
    drive->stop();
}

TEST_F(EngineTest, TakeOutDropsACopyWhoseStreamNoteShowsFreedBytes) {
    auto drive = makeDrive();
    auto node = stagedNewFile(*drive, "movie.mov", DriveNode::rootID, "partly freed");
    Staging::StreamNote note;
    note.size = 100;
    // Anything above 0 means that part of the staged copy has been given back, so the local file
    // is no longer whole. Moving it out would hand over a damaged file under a good name.
    note.released = 10;
    drive->staging().saveStreamNote(note, node.id);
    ScratchFolder out;
    const auto result = drive->takeOutStopped({"movie.mov"}, out.path());
    EXPECT_EQ(result.at("movie.mov"), ZarvoDrive::TakeOut::dropped());
    EXPECT_FALSE(drive->tree().node(node.id));
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(EngineTest, TakeOutToAnotherDiskNeverLeavesPartOfAFileUnderItsName) {
    // The copy across file systems runs out of room half way (a file size limit stands in for a
    // full disk): nothing is left under the real name, and the file stays in the drive.
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    struct stat here {
    }, there{};
    // Within one file system a move can be a rename that writes no data, and the size limit would
    // never be met. Comparing device numbers makes sure that bytes really have to be copied.
    if (::stat(folder.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    std::string pattern = (shm / "zarvo-takeout-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
    // and `out` may be set only afterwards.
    if (!::mkdtemp(pattern.data())) GTEST_SKIP() << "can't make a folder in /dev/shm";
    const std::filesystem::path out = pattern;

    auto drive = makeDrive();
    const std::string bytes(256 * 1024, 'x');
    // Staged before the limit is lowered, otherwise writing the 256 KiB here would fail already.
    auto node = stagedNewFile(*drive, "big.bin", DriveNode::rootID, bytes);

    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default this signal ends the process when a file grows past the limit. Ignored, it lets
    // the write fail with an error that the drive can handle.
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    // Only the soft limit changes, so it can be raised again without special rights. At 64 KiB the
    // copy of 256 KiB breaks off after a quarter. The limit holds for the whole process, so it is
    // put back right after the call.
    tight.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    const auto failed = drive->takeOutStopped({"big.bin"}, out);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    EXPECT_FALSE(failed.contains("big.bin"));
    EXPECT_FALSE(std::filesystem::exists(out / "big.bin"));
    EXPECT_TRUE(drive->tree().node(node.id));
    // The staged file must still be complete, so it may be removed only once the whole copy has
    // succeeded.
    EXPECT_EQ(readBytes(drive->staging().url(node.id)), bytes);

    // With room it moves whole, beside a file already there.
    writeBytes(out / "big.bin", "theirs");
    const auto moved = drive->takeOutStopped({"big.bin"}, out);
    EXPECT_EQ(moved.at("big.bin"), ZarvoDrive::TakeOut::moved(out / "big 2.bin"));
    EXPECT_EQ(readBytes(out / "big 2.bin"), bytes);
    EXPECT_EQ(readBytes(out / "big.bin"), "theirs");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out)) ++entries;
    // The file that was there and the one moved in. A partial copy left by the failed try, under
    // whatever name, would make it three.
    EXPECT_EQ(entries, 2u);
    EXPECT_FALSE(drive->tree().node(node.id));
    // This folder was made by hand and isn't a ScratchFolder, so nothing else removes it. The form
    // with an error code doesn't throw if the removal fails.
    std::filesystem::remove_all(out, ec);
}

}  // namespace
}  // namespace zarvo
