// Folder creations, moves and deletes reaching the local service, offline work sent once it
// answers again, and flush pushing pending work out.

#include "EngineFixture.hpp"
#include "FileOpsFixture.hpp"
#include "UploadsTestPeer.hpp"

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Engine/FileOpsTesting.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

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
    // The file's delete went into its folder's.
    EXPECT_EQ(d.tree().pendingDeletes().size(), 1u);

    service.restart();
    remote->clearLog();
    d.flush(std::chrono::seconds(20));

    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    for (NodeID id : {a, b, c}) EXPECT_TRUE(d.node(id)->remoteID) << id;
    EXPECT_EQ(callsOf("createFolder"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(callsOf("remove").empty());
    EXPECT_EQ(callsOf("removeFolderWithContents"), (std::vector<std::string>{old.id}));
    EXPECT_THROW(api->item(oldFile.id, {}), APIError);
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

// A new file renamed or moved here while its first upload is on the way: the service makes it
// under the name it was sent with, and a change page that carries that record may come between
// the upload's answer and anything else the engine does. The local name and place hold, and go
// to the service.
TEST_F(MetadataJobsTest, ANewFileRenamedDuringItsFirstUploadKeepsItsNewNameAgainstTheServicesRecord) {
    serviceFolder("Docs");
    ZarvoDrive& d = idleEngine();
    const NodeID docsID = d.lookup("Docs", root)->id;
    const NodeID made = d.createFolder("Made here", root).id;  // not on the service yet
    struct Case {
        const char* what;
        NodeID folder;
    };
    const Case cases[] = {
        {"renamed in its folder", root},
        {"moved to a folder the service has", docsID},
        {"moved to a folder made here, not on the service yet", made},
    };
    std::function<void()> renameDuringUpload;
    remote->onUploadNewFile = [&](std::stop_token) { renameDuringUpload(); };
    fileopstesting::afterUploadTaken() = [&] { d.sync(); };
    struct Reset {
        ~Reset() { fileopstesting::afterUploadTaken() = nullptr; }
    } reset;

    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sent = "new-" + std::to_string(serial) + ".txt";
        const std::string renamed = "renamed-" + std::to_string(serial++) + ".txt";
        const DriveNode file = UploadsTestPeer::newFile(d, sent, "contents");
        renameDuringUpload = [&] { d.rename(file.id, renamed, c.folder); };
        UploadsTestPeer::upload(d, file.id);

        auto node = d.node(file.id);
        ASSERT_TRUE(node && node->remoteID);
        EXPECT_EQ(node->name, renamed);
        EXPECT_EQ(node->parentID, c.folder);
        EXPECT_TRUE(node->metadataPending);

        EXPECT_FALSE(Peer::runMetadataJobs(d));
        const RemoteItem there = api->item(*node->remoteID, {});
        EXPECT_EQ(there.name, renamed);
        EXPECT_EQ(there.parentId, *d.node(c.folder)->remoteID);
        d.sync();
        node = d.node(file.id);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->name, renamed);
        EXPECT_EQ(node->parentID, c.folder);
        EXPECT_FALSE(node->metadataPending);
    }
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

TEST_F(MetadataJobsTest, ARenameThatNeedsTheLockedKeysGivesWayToASealedServiceName) {
    serviceFile("sealed.txt", "s");
    serviceFile("plain.txt", "p");
    ZarvoDrive& d = idleEngine();
    const NodeID sealed = d.lookup("sealed.txt", root)->id;
    remote->beforeMove = [] { throw DriveLock::Problem::needsUnlock(); };

    // The service's name is sealed: the local rename is given up and the pass goes on.
    remote->onItemAnswer = [](RemoteItem item) {
        item.nameHash = "sealed-name";
        return item;
    };
    d.rename(sealed, "renamed.txt", root);
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_EQ(d.node(sealed)->name, "sealed.txt");
    EXPECT_FALSE(d.node(sealed)->metadataPending);
    EXPECT_FALSE(Peer::status(d).lastError);

    // A plain name on the service: the rename waits for the keys and the pass says so.
    remote->onItemAnswer = nullptr;
    const NodeID plain = d.lookup("plain.txt", root)->id;
    d.rename(plain, "renamed-plain.txt", root);
    EXPECT_TRUE(Peer::runMetadataJobs(d));
    EXPECT_EQ(d.node(plain)->name, "renamed-plain.txt");
    EXPECT_TRUE(d.node(plain)->metadataPending);
    EXPECT_EQ(Peer::status(d).lastError, std::optional<std::string>("needs unlock"));
    remote->beforeMove = nullptr;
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
    // The fresh file's delete only waits to hear whether its creation reached the service.
    EXPECT_EQ(d.tree().pendingDeleteCount(), 0u);
    EXPECT_EQ(callsOf("remove"), std::vector<std::string>{kept.id});
    const auto back = d.lookup("kept.txt", root);
    ASSERT_TRUE(back);
    EXPECT_GT(back->contentVersion, kept.contentVersion);
    EXPECT_TRUE(Peer::syncRequested(d));
    EXPECT_TRUE(serviceChildren(RemoteItem::rootID).count("kept.txt"));
}

// A file removed while its first upload ran leaves a delete that only waits to hear whether its
// creation reached the service: the folder's other work goes on meanwhile.
TEST_F(MetadataJobsTest, ADeleteWaitingToHearOfItsItemHoldsUpNoWorkInItsFolder) {
    ZarvoDrive& d = idleEngine();
    const DriveNode fresh = d.createFile("fresh.txt", root);
    Peer::carryInSlot(d, fresh.id);
    d.remove(fresh.id);
    Peer::freeSlots(d);
    d.createFolder("Made after", root);

    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_TRUE(serviceChildren(RemoteItem::rootID).count("Made after"))
        << "the folder waited for the delete";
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

TEST_F(MetadataJobsTest, ANewFileRemovedWhileItsFirstUploadIsCommittedStaysGone) {
    ZarvoDrive& d = startedEngine();
    auto armed = [&] { return service.request("GET", "/__test/faults").json()["faults"].size(); };
    // The commit of the new item is held by the service once it has arrived there.
    service.injectFault({{"method", "POST"}, {"path", "/items*"}, {"action", "stall"}, {"stallMs", 3000}});
    const DriveNode doomed = d.createFile("doomed.txt", root);
    d.write(doomed.id, 0, "short-lived");
    d.closed(doomed.id, false);
    d.flush(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return armed() == 0; }, std::chrono::seconds(30)))
        << "the commit reached the service";
    d.remove(doomed.id);

    ASSERT_TRUE(eventually([&] { return !d.isUploading(); }, std::chrono::seconds(30)));
    // The service answers the held commit: the item exists there now, if only for a while.
    auto made = [&] {
        for (std::int64_t since = 0;;) {
            const auto page = api->changes(since, {});
            for (const auto& item : page.items)
                if (item.name == "doomed.txt") return true;
            if (!page.hasMore) return false;
            since = page.seq;
        }
    };
    ASSERT_TRUE(eventually(made, std::chrono::seconds(30)));
    d.flush(std::chrono::seconds(20));
    d.sync();
    EXPECT_FALSE(d.lookup("doomed.txt", root));
    EXPECT_FALSE(serviceChildren(RemoteItem::rootID).count("doomed.txt"));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
}

// A new file whose creation the service made but whose answer was lost (its upload failed and
// waits for a retry), removed here before a change page named the item: the delete waits for
// the item and takes it, instead of the item coming back.
TEST_F(MetadataJobsTest, ANewFileRemovedAfterItsCreationsAnswerWasLostGoesFromTheService) {
    ZarvoDrive& d = idleEngine();
    const DriveNode file = UploadsTestPeer::newFile(d, "lost.txt", "made, unanswered");
    service.injectFault({{"method", "POST"}, {"path", "/items*"}, {"action", "lose"}});
    UploadsTestPeer::upload(d, file.id);
    ASSERT_TRUE(serviceChildren(RemoteItem::rootID).count("lost.txt")) << "the creation was made";
    ASSERT_FALSE(d.node(file.id)->remoteID) << "its answer was lost";

    d.remove(file.id);
    d.sync();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    d.sync();
    EXPECT_FALSE(d.lookup("lost.txt", root)) << "the file came back";
    EXPECT_FALSE(serviceChildren(RemoteItem::rootID).count("lost.txt"));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
}

// A file removed here while the commit of its new contents is at the service: the upload is
// stopped, but the service makes the commit all the same, before the delete arrives (which
// waits for a quiet spell). The delete, based on the version before, meets this computer's own
// newer version and goes with it. A change another device made after it is a real conflict:
// the item comes back with it.
TEST_F(MetadataJobsTest, AFileRemovedWhileItsNewContentsAreCommittedGoesUnlessChangedElsewhereAfter) {
    const struct Case {
        const char* name;
        bool changedElsewhere;
    } cases[] = {{"removed.txt", false}, {"changed-after.txt", true}};
    std::map<std::string, RemoteItem> made;
    for (const Case& c : cases) made[c.name] = serviceFile(c.name, "first");
    ZarvoDrive& d = startedEngine();
    // Another device: a client of its own, which knows nothing of this computer's commits.
    ZarvoAPI::Options o;
    o.uploadsDirectory = folder / "Elsewhere";
    auto elsewhere = std::make_shared<ZarvoAPI>(
        *Url::parse(service.apiBaseUrl()), http::Session::make(),
        [this] { return std::optional<std::string>(token); }, o);
    auto armed = [&] { return service.request("GET", "/__test/faults").json()["faults"].size(); };
    struct Reset {
        ServiceRemote& remote;
        ~Reset() { remote.onRemove = nullptr; }
    } reset{*remote};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteItem item = made[c.name];
        const NodeID id = d.lookup(c.name, root)->id;
        remote->onRemove = [&](const std::string& removed) {
            if (removed != item.id) return;
            EXPECT_TRUE(eventually([&] { return elsewhere->item(item.id, {}).contentVersion == 2; },
                                   std::chrono::seconds(30)))
                << "the held commit was made";
            if (!c.changedElsewhere) return;
            const auto theirs = folder / ("theirs-" + std::string(c.name));
            std::ofstream(theirs) << "their edit";
            elsewhere->uploadContents(item.id, theirs, 2, std::chrono::system_clock::now(), "Other", "",
                                      nullptr, {});
        };
        // The commit is held by the service once it has arrived there.
        service.injectFault(
            {{"method", "PATCH"}, {"path", "/items/*"}, {"action", "stall"}, {"stallMs", 3000}});
        d.write(id, 0, "second, written here");
        d.closed(id, false);
        d.flush(std::chrono::milliseconds(1));
        ASSERT_TRUE(eventually([&] { return armed() == 0; }, std::chrono::seconds(30)))
            << "the commit reached the service";
        d.remove(id);
        ASSERT_TRUE(eventually([&] { return !d.isUploading(); }, std::chrono::seconds(30)));
        d.flush(std::chrono::seconds(20));
        d.sync();

        EXPECT_TRUE(d.tree().pendingDeletes().empty());
        const auto back = d.lookup(c.name, root);
        if (c.changedElsewhere) {
            ASSERT_TRUE(back) << "a change made elsewhere after the delete's version brings the item back";
            EXPECT_EQ(back->contentVersion, 3);
            EXPECT_EQ(serviceBytes(item.id), "their edit");
        } else {
            EXPECT_FALSE(back) << "the file came back";
            EXPECT_FALSE(serviceChildren(RemoteItem::rootID).count(c.name));
        }
    }
}

// ---- stopping ----

TEST_F(MetadataJobsTest, StopSavesTheListAfterTheUploadsThatStillChangeItHaveEnded) {
    ZarvoDrive& d = startedEngine();
    const auto list = folder / "Drive" / "tree.json";
    std::atomic<bool> inside{false};
    // An upload whose item the service has made when the stop comes: it records the item on its
    // way out, after the stop's save (when that save comes first).
    remote->onUploadNewFile = [&](std::stop_token stop) {
        std::error_code ec;
        const auto before = std::filesystem::last_write_time(list, ec);
        inside = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        eventually(
            [&] {
                std::error_code e;
                return std::filesystem::last_write_time(list, e) != before;
            },
            std::chrono::seconds(3));
    };
    const DriveNode fresh = d.createFile("fresh.txt", root);
    d.write(fresh.id, 0, "bytes");
    d.flush(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return inside.load(); }, std::chrono::seconds(30)));
    d.stop();
    remote->onUploadNewFile = nullptr;

    DriveTree saved(list);
    const auto node = saved.node(fresh.id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->remoteID) << "the saved list knows the item the upload made";
}

TEST_F(MetadataJobsTest, StopDoesNotWaitForAKeptFileThatTheServiceIsSlowToSend) {
    const RemoteItem kept = serviceFile("kept.bin", bytes(2 * 1024 * 1024));
    ZarvoDrive& d = startedEngine();
    auto armed = [&] { return service.request("GET", "/__test/faults").json()["faults"].size(); };
    service.injectFault(
        {{"method", "GET"}, {"path", "/storage/*"}, {"action", "stall"}, {"stallMs", 120000}});
    d.setKept({kept.id});
    ASSERT_TRUE(eventually([&] { return armed() == 0; }, std::chrono::seconds(30)))
        << "the keep pass is fetching";
    const auto started = std::chrono::steady_clock::now();
    d.stop();
    // Far below the service's stall and the requests' own time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// ---- what the volume hears ----

TEST_F(MetadataJobsTest, ItemsTakenFromTheServiceOutsideASyncPassAreAnnounced) {
    const RemoteItem kept = serviceFile("kept.txt", "v1");
    ZarvoDrive& d = idleEngine();
    std::mutex lock;
    std::vector<ZarvoDrive::ServerChanges> told;
    d.setServerChangeHandler([&](const ZarvoDrive::ServerChanges& changes) {
        std::lock_guard hold(lock);
        told.push_back(changes);
    });
    // A delete that the service refuses because another device saved a newer version.
    const NodeID keptID = d.lookup("kept.txt", root)->id;
    d.remove(keptID);
    const auto path = folder / "newer";
    std::ofstream(path) << "v2";
    api->uploadContents(kept.id, path, kept.contentVersion, std::chrono::system_clock::now(), "Other", "",
                        nullptr, {});
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    const auto back = d.lookup("kept.txt", root);
    ASSERT_TRUE(back);
    std::lock_guard hold(lock);
    ASSERT_GE(told.size(), 1u);
    EXPECT_TRUE(told[0].folders.count(root) || !told[0].changed.empty());
}

TEST_F(MetadataJobsTest, TheFirstSyncPassIsAnnounced) {
    serviceFile("first.txt", "1");
    std::mutex lock;
    int tellings = 0;
    drive = ZarvoDrive::create(remote, configuration());
    drive->setServerChangeHandler([&](const ZarvoDrive::ServerChanges& changes) {
        std::lock_guard hold(lock);
        if (changes.folders.count(root)) ++tellings;
    });
    drive->start();
    std::lock_guard hold(lock);
    EXPECT_GE(tellings, 1);
}

// rm -rf removes the items of a folder one by one and the folder last; the service hears of it
// as one delete of the top folder, and only what is still waiting for its upload keeps its own.
TEST_F(MetadataJobsTest, AFolderRemovedItemByItemReachesTheServiceAsOneDelete) {
    const RemoteItem top = serviceFolder("Top");
    const RemoteItem sub = serviceFolder("Sub", top.id);
    std::vector<RemoteItem> files;
    for (int i = 0; i < 20; ++i) files.push_back(serviceFile("f" + std::to_string(i) + ".txt", "x", sub.id));
    const RemoteItem beside = serviceFile("beside.txt", "b", top.id);
    const RemoteItem elsewhere = serviceFile("elsewhere.txt", "e");
    ZarvoDrive& d = idleEngine();
    const NodeID topID = d.lookup("Top", root)->id;
    const NodeID subID = d.lookup("Sub", topID)->id;

    for (const auto& f : files) d.remove(d.lookup(f.name, subID)->id);
    d.remove(subID);
    d.remove(d.lookup("beside.txt", topID)->id);
    d.remove(topID);
    d.remove(d.lookup("elsewhere.txt", root)->id);

    const auto queued = d.tree().pendingDeletes();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].remoteID, top.id);
    EXPECT_TRUE(queued[0].withContents);
    EXPECT_EQ(queued[1].remoteID, elsewhere.id);
    EXPECT_FALSE(queued[1].withContents);

    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
    EXPECT_EQ(callsOf("removeFolderWithContents"), std::vector<std::string>{top.id});
    EXPECT_EQ(callsOf("remove"), std::vector<std::string>{elsewhere.id});
    for (const auto& gone : {top, sub, files.front(), files.back(), beside, elsewhere})
        EXPECT_THROW(api->item(gone.id, {}), APIError) << gone.name;
}

TEST_F(MetadataJobsTest, AFolderDeleteTakesOnlyWhatHasNotGoneAlready) {
    const RemoteItem box = serviceFolder("Box");
    const RemoteItem early = serviceFile("early.txt", "e", box.id);
    ZarvoDrive& d = idleEngine();
    const NodeID boxID = d.lookup("Box", root)->id;

    // The file's delete went out before the folder was removed: the folder's is a plain one.
    d.remove(d.lookup("early.txt", boxID)->id);
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    d.remove(boxID);
    const auto queued = d.tree().pendingDeletes();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_FALSE(queued[0].withContents);

    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_EQ(callsOf("remove"), std::vector<std::string>{box.id});
    EXPECT_TRUE(callsOf("removeFolderWithContents").empty());
    EXPECT_FALSE(serviceChildren(RemoteItem::rootID).count("Box"));
    EXPECT_THROW(api->item(early.id, {}), APIError);
}

// Deletes wait while more keep coming, so that the folder removed last can take its items'.
TEST_F(MetadataJobsTest, DeletesWaitForAQuietSpellBeforeTheyGo) {
    const RemoteItem first = serviceFile("first.txt", "1");
    const RemoteItem second = serviceFile("second.txt", "2");
    ManualClock clock;
    drive = ZarvoDrive::create(
        remote,
        [&] {
            auto c = configuration();
            c.deleteQuiet = std::chrono::seconds(10);
            return c;
        }(),
        clock);
    drive->sync();
    ZarvoDrive& d = *drive;

    d.remove(d.lookup("first.txt", root)->id);
    clock.advance(std::chrono::seconds(6));
    d.remove(d.lookup("second.txt", root)->id);
    clock.advance(std::chrono::seconds(6));  // 12 s after the first, 6 s after the second
    remote->clearLog();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    EXPECT_TRUE(callsOf("remove").empty());
    EXPECT_EQ(d.tree().pendingDeletes().size(), 2u);

    clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    // The two deletes run side by side, so either may reach the service first.
    auto removed = callsOf("remove");
    std::ranges::sort(removed);
    auto expected = std::vector<std::string>{first.id, second.id};
    std::ranges::sort(expected);
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
}

}  // namespace
}  // namespace zarvo
