// Folder creations, moves and deletes reaching the local service, offline work sent once it
// answers again, and flush pushing pending work out.

#include "FileOpsFixture.hpp"

#include "ZarvoCore/Foundation/DriveError.hpp"

#include <csignal>

namespace zarvo {
namespace {

using namespace zarvo::testing;
using Peer = FileOpsTestPeer;
constexpr NodeID root = DriveNode::rootID;

class MetadataJobsTest : public EngineFixture {
  protected:
    std::vector<std::string> callsOf(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& line : remote->log()) {
            if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
        }
        return out;
    }
};

TEST_F(MetadataJobsTest, WorkDoneOfflineReachesTheServiceInDependencyOrder) {
    const RemoteItem old = serviceFolder("Old");
    const RemoteItem oldFile = serviceFile("old.txt", "x", old.id);
    ZarvoDrive& d = idleEngine();
    const NodeID oldID = d.lookup("Old", root)->id;

    service.kill(SIGKILL);
    const NodeID a = d.createFolder("A", root).id;
    const NodeID b = d.createFolder("B", a).id;
    const NodeID c = d.createFolder("C", b).id;
    d.remove(d.lookup("old.txt", oldID)->id);
    d.remove(oldID);

    // Nothing answers: the pass fails and says so.
    EXPECT_TRUE(Peer::runMetadataJobs(d));
    EXPECT_TRUE(Peer::status(d).offline);
    EXPECT_FALSE(d.node(a)->remoteID);
    EXPECT_EQ(d.tree().pendingDeletes().size(), 2u);

    service.restart();
    remote->clearLog();
    d.flush(std::chrono::seconds(20));

    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    for (NodeID id : {a, b, c}) EXPECT_TRUE(d.node(id)->remoteID) << id;
    EXPECT_EQ(callsOf("createFolder"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(callsOf("remove"), (std::vector<std::string>{oldFile.id, old.id}));
    const auto top = serviceChildren(RemoteItem::rootID);
    EXPECT_FALSE(top.count("Old"));
    ASSERT_TRUE(top.count("A"));
    const auto inA = serviceChildren(top.at("A").id);
    ASSERT_TRUE(inA.count("B"));
    EXPECT_TRUE(serviceChildren(inA.at("B").id).count("C"));
}

TEST_F(MetadataJobsTest, RenamesAndMovesReachTheService) {
    const RemoteItem file = serviceFile("draft.txt", "d");
    const RemoteItem docs = serviceFolder("Docs");
    ZarvoDrive& d = idleEngine();
    const NodeID id = d.lookup("draft.txt", root)->id;
    d.rename(id, "final.txt", d.lookup("Docs", root)->id);

    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_FALSE(d.node(id)->metadataPending);
    const auto inDocs = serviceChildren(docs.id);
    ASSERT_TRUE(inDocs.count("final.txt"));
    EXPECT_EQ(inDocs.at("final.txt").id, file.id);
}

TEST_F(MetadataJobsTest, ANameTakenOnTheServiceGetsAConflictName) {
    serviceFile("draft.txt", "mine");
    ZarvoDrive& d = idleEngine();
    serviceFile("Notes.txt", "theirs");  // made elsewhere after the last sync
    const NodeID id = d.lookup("draft.txt", root)->id;
    d.rename(id, "Notes.txt", root);

    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_EQ(d.node(id)->name, "Notes (Conflict from Mac).txt");
    EXPECT_FALSE(d.node(id)->metadataPending);
    EXPECT_EQ(callsOf("move"), (std::vector<std::string>{"Notes.txt", "Notes (Conflict from Mac).txt"}));
    EXPECT_TRUE(serviceChildren(RemoteItem::rootID).count("Notes (Conflict from Mac).txt"));
}

TEST_F(MetadataJobsTest, AMoveThatNeverSettlesIsSentABoundedNumberOfTimesPerPass) {
    serviceFile("draft.txt", "mine");
    serviceFile("Notes (Conflict from Mac).txt", "already here");
    serviceFile("other.txt", "o");
    ZarvoDrive& d = idleEngine();
    serviceFile("Notes.txt", "theirs");
    const NodeID stuck = d.lookup("draft.txt", root)->id;
    const NodeID other = d.lookup("other.txt", root)->id;

    // The conflict name is taken in the file list, so the item keeps asking for "Notes.txt".
    d.rename(stuck, "Notes.txt", root);
    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    const int conflicts = remote->calls("move");
    EXPECT_GE(conflicts, 2);
    EXPECT_LE(conflicts, 4);
    EXPECT_TRUE(d.node(stuck)->metadataPending);

    // A service that always answers another name than the one sent: the local name stays (a
    // name from the service is never taken) and the calls stop for this pass.
    remote->onMoveAnswer = [](RemoteItem item) { return item.renamed("../elsewhere"); };
    d.rename(other, "other-renamed.txt", root);
    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_LE(callsOf("move").size(), 8u);
    EXPECT_EQ(d.node(other)->name, "other-renamed.txt");
    EXPECT_TRUE(d.node(other)->metadataPending);

    // The next pass tries again.
    remote->onMoveAnswer = nullptr;
    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_FALSE(d.node(other)->metadataPending);
}

TEST_F(MetadataJobsTest, AFolderKeepsItsOwnNameWhateverTheServiceAnswers) {
    ZarvoDrive& d = idleEngine();
    remote->onCreateFolderAnswer = [](RemoteItem item) { return item.renamed("../../outside"); };
    const NodeID id = d.createFolder("Photos", root).id;

    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_EQ(d.node(id)->name, "Photos");
    EXPECT_TRUE(d.node(id)->remoteID);
    // The differing answer is followed by a move under the local name, which settles it.
    EXPECT_EQ(callsOf("move"), std::vector<std::string>{"Photos"});
    EXPECT_FALSE(d.node(id)->metadataPending);
    EXPECT_TRUE(serviceChildren(RemoteItem::rootID).count("Photos"));
}

TEST_F(MetadataJobsTest, DeletesSettleWithWaitingUploadsAndWithNewerServerContent) {
    const RemoteItem kept = serviceFile("kept.txt", "v1");
    ZarvoDrive& d = idleEngine();

    // Removed while its first upload ran, and the upload ended without a server item.
    const DriveNode fresh = d.createFile("fresh.txt", root);
    Peer::carryInSlot(d, fresh.id);
    d.remove(fresh.id);
    Peer::freeSlots(d);

    // Removed here while another device saved a newer version.
    d.remove(d.lookup("kept.txt", root)->id);
    const auto path = folder / "newer";
    std::ofstream(path) << "v2";
    api->uploadContents(kept.id, path, kept.contentVersion, std::chrono::system_clock::now(), "Other", "",
                        nullptr, {});

    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    EXPECT_EQ(callsOf("remove"), std::vector<std::string>{kept.id});
    const auto back = d.lookup("kept.txt", root);
    ASSERT_TRUE(back);
    EXPECT_GT(back->contentVersion, kept.contentVersion);
    EXPECT_TRUE(Peer::syncRequested(d));
    EXPECT_TRUE(serviceChildren(RemoteItem::rootID).count("kept.txt"));
}

TEST_F(MetadataJobsTest, NoSlotsMeansNoJobs) {
    drive = ZarvoDrive::create(remote, [&] {
        auto c = configuration();
        c.metadataSlots = 0;
        return c;
    }());
    drive->sync();
    drive->createFolder("Waiting", root);
    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(*drive));
    EXPECT_EQ(remote->calls("createFolder"), 0);
}

TEST_F(MetadataJobsTest, FlushDrainsPendingWorkWithinItsTimeLimit) {
    const RemoteItem doc = serviceFile("doc.txt", "version one");
    ZarvoDrive& d = startedEngine();
    const NodeID docID = d.lookup("doc.txt", root)->id;

    const DriveNode fresh = d.createFile("fresh.txt", root);
    d.write(fresh.id, 0, "fresh bytes");
    const NodeID dir = d.createFolder("Dir", root).id;
    const DriveNode temp = d.createFile("doc.txt.sb-2", root);
    d.write(temp.id, 0, "version two");
    d.rename(temp.id, "doc.txt", root, docID);

    const auto started = std::chrono::steady_clock::now();
    d.flush(std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    EXPECT_EQ(d.status().pendingUploads, 0);
    EXPECT_EQ(d.pendingChanges(), 0);
    EXPECT_TRUE(d.node(dir)->remoteID);
    const auto top = serviceChildren(RemoteItem::rootID);
    ASSERT_TRUE(top.count("fresh.txt"));
    EXPECT_EQ(serviceBytes(top.at("fresh.txt").id), "fresh bytes");
    EXPECT_TRUE(top.count("Dir"));
    // The save by rename went out as new contents of the same server item.
    ASSERT_TRUE(top.count("doc.txt"));
    EXPECT_EQ(top.at("doc.txt").id, doc.id);
    EXPECT_EQ(serviceBytes(doc.id), "version two");
    EXPECT_EQ(remote->calls("remove"), 0);
}

TEST_F(MetadataJobsTest, FlushWithNothingPendingReturnsAtOnce) {
    ZarvoDrive& d = idleEngine();
    const auto started = std::chrono::steady_clock::now();
    d.flush(std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarvo
