// Private files turned off while this computer removes sealed files: a delete that has not gone
// out yet is based on the sealed version, and the sweep back gives the item a new one. A file
// removed before the sweep reaches it, or while the sweep converts it, still leaves the service
// and does not come back here.

#include "FileOpsFixture.hpp"
#include "PrivateServiceFixture.hpp"

#include "ZarvoCore/Privacy/PrivacySweep.hpp"

namespace zarvo {
namespace {

using Peer = FileOpsTestPeer;
constexpr NodeID root = DriveNode::rootID;

class SweepRemovalTest : public testing::PrivateServiceFixture {
  protected:
    SweepRemovalTest() : PrivateServiceFixture("zarvo-sweep-removal") {}

    // A file of this computer's as its upload leaves it while private files are on.
    RemoteItem sealedFile(const std::string& name, const std::string& bytes) {
        const auto path = folder / ("source-" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        return remote->uploadNewFile(path, name, RemoteItem::rootID, "client-" + name,
                                     std::chrono::system_clock::now(), false, nullptr, {});
    }

    // The service's live items by name, as stored (names of sealed items are sealed text).
    std::map<std::string, RemoteItem> stored() {
        std::map<std::string, RemoteItem> out;
        for (std::int64_t since = 0;;) {
            auto page = api->changes(since, {});
            for (auto& item : page.items) {
                if (item.deleted || item.id == RemoteItem::rootID) {
                    out.erase(item.id);
                    continue;
                }
                out[item.id] = item;
            }
            if (!page.hasMore) break;
            since = page.seq;
        }
        std::map<std::string, RemoteItem> byName;
        for (auto& [id, item] : out) byName[item.name] = item;
        return byName;
    }
};

TEST_F(SweepRemovalTest, FilesRemovedHereAsTheSweepBackRunsLeaveTheService) {
    ASSERT_TRUE(remote->locksWrites());
    sealedFile("Removed first.txt", "removed before the sweep");
    const RemoteItem during = sealedFile("Removed during.txt", "removed as the sweep takes it up");
    const RemoteItem kept = sealedFile("Kept.txt", "kept, and plain again after the sweep");
    ZarvoDrive::Configuration c(folder / "Drive", "Test Machine", ChunkStore::Limits{});
    c.freeSpace = [] { return std::int64_t{1} << 40; };
    drive = ZarvoDrive::create(remote, c);
    drive->sync();
    ZarvoDrive& d = *drive;
    const NodeID duringID = d.lookup("Removed during.txt", root)->id;

    d.remove(d.lookup("Removed first.txt", root)->id);
    // A new file whose creation the service made while its answer is still on the way: its
    // delete waits to learn the item's id.
    const DriveNode fresh = d.createFile("Removed uploading.txt", root);
    const auto source = folder / "source-uploading";
    std::ofstream(source, std::ios::binary) << "removed before its upload's answer came";
    const RemoteItem uploading = remote->uploadNewFile(source, fresh.name, RemoteItem::rootID, fresh.clientID,
                                                       std::chrono::system_clock::now(), false, nullptr, {});
    Peer::carryInSlot(d, fresh.id);
    d.remove(fresh.id);

    api->setPrivateFiles(PrivateFiles::off, {});
    remote->setLocksWrites(false);
    auto rules = d.privacyRules();
    // The user removes the second file just as the sweep takes it up, and the metadata loop sends
    // its delete the moment the plain copy has replaced the sealed one.
    const auto localEdit = rules.hasLocalEdit;
    rules.hasLocalEdit = [&](const std::string& id) {
        if (id == during.id && d.node(duringID)) d.remove(duringID);
        return localEdit(id);
    };
    const auto converted = rules.converted;
    rules.converted = [&](const RemoteItem& item, std::optional<std::int64_t> to) {
        if (item.id == during.id) {
            EXPECT_TRUE(to && *to > item.contentVersion);
            EXPECT_FALSE(Peer::runMetadataJobs(d));
            EXPECT_TRUE(d.tree().findPendingDelete([&](const PendingDelete& p) {
                return p.remoteID == item.id;
            })) << "the delete gave up on the new version";
        }
        converted(item, to);
    };
    PrivacySweep sweep(
        remote, folder / "Work", [] { return std::int64_t{1} << 40; }, rules);
    const PrivacyProgress progress = sweep.run(PrivateFiles::off, {});
    EXPECT_TRUE(progress.finished);
    EXPECT_TRUE(api->item(uploading.id, {}).fileKey) << "the sweep converted a file removed here";

    // The deletes go out after the sweep; the upload ends and the next pass names its item.
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    Peer::freeSlots(d);
    d.sync();
    EXPECT_FALSE(Peer::runMetadataJobs(d));
    d.sync();
    const auto left = stored();
    std::string described;
    for (const auto& [name, item] : left)
        described += " [" + name + " v" + std::to_string(item.contentVersion) + "]";
    ASSERT_EQ(left.size(), 1u) << "removed files stayed on the service:" << described;
    ASSERT_TRUE(left.count("Kept.txt"));
    EXPECT_FALSE(left.at("Kept.txt").fileKey);
    EXPECT_EQ(left.at("Kept.txt").id, kept.id);
    for (const char* name : {"Removed first.txt", "Removed during.txt", "Removed uploading.txt"})
        EXPECT_FALSE(d.lookup(name, root)) << name << " came back";
    EXPECT_TRUE(d.tree().pendingDeletes().empty());
}

}  // namespace
}  // namespace zarvo
