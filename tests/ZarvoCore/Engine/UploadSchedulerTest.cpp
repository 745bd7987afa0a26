// The upload scheduler's choices through the drive (what the drive tells it of items) and the
// finishing steps' bookkeeping, without a service. The scheduler's own rules: UploadSchedulerPlanTest.

#include "UploadsTestPeer.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Peer = UploadsTestPeer;
using Lane = ZarvoDrive::UploadLane;

constexpr std::int64_t MiB = 1'048'576;

// Runs a real drive that is never started, on a clock that moves only by hand. Nothing uploads
// behind the tests' back, and due times can be compared exactly instead of within a margin.
class SchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override { drive = make(); }
    void TearDown() override {
        // The drive goes before its folder is removed, since it works on files in there.
        drive.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::shared_ptr<ZarvoDrive> make(std::function<void(ZarvoDrive::Configuration&)> adjust = {}) {
        // The outer folder is made once for a test, while every call gets its own engine folder in
        // it. A drive made halfway through a test therefore starts empty instead of loading the
        // items of the one before.
        if (folder.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-sched-XXXXXX").string();
            // mkdtemp replaces the X letters in place, which is why the pattern is a string that
            // can be changed.
            folder = ::mkdtemp(pattern.data());
        }
        // Nothing listens there: these tests never reach the service.
        auto api = std::make_shared<ZarvoAPI>(*Url::parse("http://127.0.0.1:9"), http::Session::make(),
                                              [] { return std::optional<std::string>("t"); });
        ZarvoDrive::Configuration config(folder / ("engine" + std::to_string(engines++)), "Dev",
                                         ChunkStore::Limits{});
        // 1 TiB, so that a shortage of space plays no part in the choices.
        config.freeSpace = [] { return std::int64_t{1} << 40; };
        // Comes last, so that a test can override the defaults above.
        if (adjust) adjust(config);
        return ZarvoDrive::create(api, config, clock);
    }

    // A new file of `size` bytes (sparse) due at `due`.
    DriveNode file(const std::string& name, std::int64_t size, Clock::ContinuousInstant due) {
        auto node = Peer::newFile(*drive, name, "", DriveNode::rootID, due);
        // The file is created empty and then stretched, so even the 9 MiB cases write no contents.
        drive->staging().truncate(node.id, size);
        return node;
    }

    std::vector<NodeID> picked(Clock::ContinuousInstant now) {
        std::vector<NodeID> ids;
        // As in the scheduler's own tests, asking for the plan also takes the slots it names.
        for (const auto& [slot, id] : Peer::plan(*drive, now)) ids.push_back(id);
        return ids;
    }

    ManualClock clock;
    std::filesystem::path folder;
    int engines = 0;
    std::shared_ptr<ZarvoDrive> drive;
};

TEST_F(SchedulerTest, LaneFollowsTheStagedSize) {
    const struct {
        std::int64_t size;
        Lane lane;
    } cases[] = {{0, Lane::small}, {8 * MiB, Lane::small}, {8 * MiB + 1, Lane::big}, {9 * MiB, Lane::big}};
    const auto now = clock.continuousNow();
    for (const auto& c : cases) {
        auto node = file("f" + std::to_string(c.size), c.size, now);
        EXPECT_EQ(Peer::lane(*drive, node.id), c.lane) << c.size;
    }
    // Without a staged file the node's size decides.
    auto node = drive->tree().add("unstaged", DriveNode::rootID, false);
    // This node never gets a staged file, so its recorded size is the only one there is to go by.
    drive->tree().update(node.id, [](DriveNode& n) { n.size = 9 * MiB; });
    EXPECT_EQ(Peer::lane(*drive, node.id), Lane::big);
}

// What the drive holds back beside the write records: copies being sent while written and
// stopped new files.
TEST_F(SchedulerTest, ItemsTheDriveHoldsAreSkipped) {
    const auto now = clock.continuousNow() + 1h;
    // For the path Docs/a.txt the stop list holds either that path or Docs/a.txtx, which shows
    // that whole paths are compared and not their beginnings. An item that already has a remoteID
    // is picked in spite of the stop, as the stop holds back new files.
    const struct Case {
        const char* what;
        std::function<void(ZarvoDrive&, NodeID)> setup;
        bool picked;
    } cases[] = {
        {"due, nothing held", [](ZarvoDrive&, NodeID) {}, true},
        {"being copied in", [&](ZarvoDrive& d, NodeID id) { Peer::markStreaming(d, id); }, false},
        {"new file whose path is stopped",
         [&](ZarvoDrive& d, NodeID id) { Peer::setStopped(d, {d.path(*d.tree().node(id))}); }, false},
        {"new file beside a stopped path",
         [&](ZarvoDrive& d, NodeID id) { Peer::setStopped(d, {d.path(*d.tree().node(id)) + "x"}); }, true},
        {"file on the server whose path is stopped",
         [&](ZarvoDrive& d, NodeID id) {
             d.tree().update(id, [](DriveNode& n) { n.remoteID = "r1"; });
             Peer::setStopped(d, {d.path(*d.tree().node(id))});
         },
         true},
    };
    for (const auto& c : cases) {
        // Stopped paths and slots in use belong to the drive, so a new one keeps the rows apart.
        drive = make();
        auto folderNode = drive->tree().add("Docs", DriveNode::rootID, true);
        auto node = Peer::newFile(*drive, "a.txt", "abc", folderNode.id, now);
        c.setup(*drive, node.id);
        const auto ids = picked(now);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), node.id) == 1, c.picked) << c.what;
    }
}

TEST_F(SchedulerTest, FailuresWaitLongerEachTimeUpToFourMinutes) {
    auto node = file("a.txt", 3, clock.continuousNow());
    // The wait doubles with each failure, starting at 2 s. The eighth reaches 256 s; the ninth
    // would be 512 s but stays at 256.
    const int expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 256, 256};
    for (int n = 0; n < 10; ++n) {
        Peer::scheduleRetry(*drive, node.id, false);
        EXPECT_EQ(Peer::failures(*drive, node.id), n + 1);
        // The clock stands still during the loop, so this difference is the whole wait.
        EXPECT_EQ(*Peer::writes(*drive, node.id)->uploadAfter - clock.continuousNow(),
                  std::chrono::seconds(expected[n]))
            << "attempt " << n + 1;
    }
    // A quick retry waits 100 ms however many failures came before it.
    Peer::scheduleRetry(*drive, node.id, true);
    EXPECT_EQ(Peer::failures(*drive, node.id), 11) << "a quick retry still counts";
    EXPECT_EQ(*Peer::writes(*drive, node.id)->uploadAfter - clock.continuousNow(), 100ms);

    // An item without a write record gets a fresh one.
    Peer::scheduleRetry(*drive, 4242, false);
    // The count starts afresh too: the first wait is 2 s again, in spite of the eleven failures of
    // the other item.
    auto fresh = Peer::writes(*drive, 4242);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->generation, 0);
    EXPECT_EQ(*fresh->uploadAfter - clock.continuousNow(), 2s);
}

// ---- pending deletes that wait for an upload ----

PendingDelete waiting(NodeID local, std::optional<std::string> remote, bool isWaiting = true) {
    // No remote id stands for an item that the server has not been known to hold, and
    // waitingForUpload says that the delete must not be sent while an upload may still create it.
    PendingDelete d;
    d.localID = local;
    d.remoteID = std::move(remote);
    d.waitingForUpload = isWaiting;
    return d;
}

TEST(WaitingDeletesTest, EachStepSettlesOnlyTheEntriesItShould) {
    RemoteItem item;
    item.id = "new-id";
    item.contentVersion = 4;

    std::vector<PendingDelete> v = {waiting(7, std::nullopt), waiting(8, std::nullopt), waiting(7, "old")};
    // The upload succeeded, so the entries of item 7 take its id and version and may go. The one
    // that named "old" is pointed at the new item as well.
    UploadsTestPeer::completeWaitingDeletes(v, 7, item);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].remoteID, std::optional<std::string>("new-id"));
    EXPECT_EQ(v[0].contentVersion, 4);
    EXPECT_FALSE(v[0].waitingForUpload);
    EXPECT_TRUE(v[1].waitingForUpload) << "another item's entry is untouched";
    EXPECT_EQ(v[2].remoteID, std::optional<std::string>("new-id"));

    v = {waiting(7, std::nullopt), waiting(7, "old"), waiting(8, std::nullopt)};
    // The upload created nothing. An entry of item 7 without a remote id has no target and is
    // removed, while the one that names "old" stops waiting. Item 8 is not touched.
    UploadsTestPeer::dropWaitingDeletes(v, 7);
    ASSERT_EQ(v.size(), 2u) << "the upload made nothing, so there is nothing to delete";
    EXPECT_EQ(v[0].remoteID, std::optional<std::string>("old"));
    EXPECT_FALSE(v[0].waitingForUpload) << "the older server item is deleted now";
    EXPECT_TRUE(v[1].waitingForUpload);

    v = {waiting(7, std::nullopt), waiting(8, std::nullopt), waiting(9, "x"), waiting(10, "y", false)};
    // The set names the items still uploading, here 8. Of the others, 7 has nothing on the server
    // and is removed, 9 stops waiting, and 10 was not waiting and stays as it is.
    UploadsTestPeer::releaseWaitingDeletes(v, {8});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].localID, 8u);
    EXPECT_TRUE(v[0].waitingForUpload) << "still uploading";
    EXPECT_EQ(v[1].localID, 9u);
    EXPECT_FALSE(v[1].waitingForUpload);
    EXPECT_EQ(v[2].localID, 10u);
}

TEST_F(SchedulerTest, AnUploadOfARemovedItemLetsItsDeleteGo) {
    auto node = file("gone.txt", 3, clock.continuousNow());
    drive->tree().addPendingDelete(waiting(node.id, std::nullopt));
    drive->tree().remove(node.id);
    // Adding the delete and removing the item may already have asked for metadata work. Clearing
    // it here ties the check at the end to finishUpload.
    Peer::clearMetadataWork(*drive);
    // Marks the slot as used first, so that the count of 0 below shows that finishUpload gave it
    // back.
    Peer::holdSlot(*drive, node.id, {Lane::small, 3});
    Peer::finishUpload(*drive, node.id, {Lane::small, 3});
    EXPECT_TRUE(drive->tree().pendingDeletes().empty());
    EXPECT_TRUE(Peer::metadataWork(*drive));
    EXPECT_EQ(Peer::slotsInUse(*drive), 0u);
}

// ---- recording an upload ----

RemoteItem served(const DriveNode& node, const std::string& id, std::int64_t version, std::int64_t size) {
    // Builds the answer the service would give for an uploaded node. The name is taken from the
    // node as passed in, so a copy from before a rename still carries the old name.
    RemoteItem item;
    item.id = id;
    item.parentId = "root";
    item.name = node.name;
    item.size = size;
    item.contentVersion = version;
    return item;
}

TEST_F(SchedulerTest, RecordingAnUploadKeepsAnEditMadeMeanwhile) {
    const struct Case {
        const char* what;
        std::function<void(ZarvoDrive&, NodeID)> during;
        bool clean;
    } cases[] = {
        {"nothing happened", [](ZarvoDrive&, NodeID) {}, true},
        {"a write finished", [](ZarvoDrive& d, NodeID id) { Peer::write(d, id, "abcdef"); }, false},
        {"a write is still running",
         [](ZarvoDrive& d, NodeID id) {
             // Changes a copy of the record and puts it back. The generation stays as it was, so
             // the running write alone must keep the item dirty.
             auto w = *Peer::writes(d, id);
             w.inProgress = 1;
             Peer::setWrites(d, id, w);
         },
         false},
    };
    for (const auto& c : cases) {
        drive = make();
        auto node = Peer::newFile(*drive, "a.txt", "abc");
        // Read before the edit, as an upload notes it when it starts. A finished write raises the
        // generation, and the difference tells recordUploaded that newer bytes are waiting.
        const int generation = Peer::writes(*drive, node.id)->generation;
        c.during(*drive, node.id);
        Peer::recordUploaded(*drive, node.id, generation, served(node, "srv", 1, 3));
        auto after = *drive->tree().node(node.id);
        // The server's id and version are taken over in every row, even when a newer edit keeps
        // the item dirty.
        EXPECT_EQ(after.remoteID, std::optional<std::string>("srv")) << c.what;
        EXPECT_EQ(after.contentVersion, 1) << c.what;
        EXPECT_EQ(after.dirty, !c.clean) << c.what;
        // The staged file may go only if it holds what was uploaded; after an edit it has the only
        // copy of the new bytes.
        EXPECT_EQ(drive->staging().exists(node.id), !c.clean) << c.what;
        auto w = Peer::writes(*drive, node.id);
        EXPECT_EQ(w.has_value(), !c.clean) << c.what;
        if (c.clean) {
            // The staged copy went: the record of the upload must already be on disk, or a crash
            // now would leave a new file with no contents at the restart.
            DriveTree onDisk(*drive->tree().file());
            auto saved = onDisk.node(node.id);
            ASSERT_TRUE(saved) << c.what;
            EXPECT_EQ(saved->remoteID, std::optional<std::string>("srv")) << c.what;
        }
        if (!c.clean) {
            ASSERT_TRUE(w->uploadAfter) << c.what;
            // The edit is sent after a pause of 2 s, counted from the moment the upload was
            // recorded.
            EXPECT_EQ(*w->uploadAfter - clock.continuousNow(), 2s) << c.what;
        }
    }
}

TEST_F(SchedulerTest, RecordingAnUploadOfARemovedItemHandsItsDeleteTheNewItem) {
    auto node = Peer::newFile(*drive, "a.txt", "abc");
    drive->tree().addPendingDelete(waiting(node.id, std::nullopt));
    // The item is gone from the tree but its staged file is left, so it falls to recordUploaded to
    // clear that away.
    drive->tree().remove(node.id);
    Peer::clearMetadataWork(*drive);
    // The server now holds a file the user has deleted. Its id goes to the waiting delete, which
    // can then be sent; otherwise the file would stay on the server.
    Peer::recordUploaded(*drive, node.id, 1, served(node, "srv", 1, 3));
    auto deletes = drive->tree().pendingDeletes();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].remoteID, std::optional<std::string>("srv"));
    EXPECT_FALSE(deletes[0].waitingForUpload);
    EXPECT_FALSE(drive->staging().exists(node.id));
    EXPECT_TRUE(Peer::metadataWork(*drive));
}

TEST_F(SchedulerTest, ARenameDuringTheUploadIsSentAfterIt) {
    auto node = Peer::newFile(*drive, "old.txt", "abc");
    drive->tree().update(node.id, [](DriveNode& n) { n.name = "new.txt"; });
    Peer::clearMetadataWork(*drive);
    auto item = served(node, "srv", 1, 3);
    // The server stored the name sent when the upload began. It differs from the name in the tree,
    // and that difference is what marks the metadata as pending.
    item.name = "old.txt";
    Peer::recordUploaded(*drive, node.id, 1, item);
    EXPECT_TRUE(drive->tree().node(node.id)->metadataPending);
    EXPECT_TRUE(Peer::metadataWork(*drive));
}

TEST_F(SchedulerTest, AConflictOnAFileEditedMeanwhileKeepsItsBaseVersion) {
    // The local file is based on version 3 while the server is at 5. Without a newer edit the item
    // takes over the server's version and size and its staged file goes; with one it stays at
    // version 3 and is uploaded again.
    for (bool editedMeanwhile : {false, true}) {
        drive = make();
        auto node = Peer::newFile(*drive, "a.txt", "abc");
        drive->tree().update(node.id, [](DriveNode& n) {
            n.remoteID = "srv";
            n.contentVersion = 3;
        });
        // Taken before the edit, so that settleConflict can tell whether the file changed after
        // the upload that met the conflict.
        const int generation = Peer::writes(*drive, node.id)->generation;
        if (editedMeanwhile) Peer::write(*drive, node.id, "abcd");
        auto current = served(node, "srv", 5, 9);
        Peer::settleConflict(*drive, node.id, generation, current);
        auto after = *drive->tree().node(node.id);
        if (editedMeanwhile) {
            // The newer edit must land in a copy too: taking version 5 as its base would let it
            // replace the other device's version silently.
            EXPECT_EQ(after.contentVersion, 3);
            EXPECT_TRUE(after.dirty);
            EXPECT_TRUE(drive->staging().exists(node.id));
            EXPECT_TRUE(Peer::writes(*drive, node.id)->uploadAfter);
        } else {
            EXPECT_EQ(after.contentVersion, 5);
            EXPECT_FALSE(after.dirty);
            EXPECT_EQ(after.size, 9);
            EXPECT_FALSE(drive->staging().exists(node.id));
            EXPECT_FALSE(Peer::writes(*drive, node.id));
        }
    }
}

}  // namespace
}  // namespace zarvo
