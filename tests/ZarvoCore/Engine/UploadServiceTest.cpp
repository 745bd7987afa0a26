// Uploads of the engine against the local service: new files and new contents, edits during an
// upload, conflicts with another device, the service's faults, and resuming after a kill. Every
// upload the service acknowledged is read back and compared byte for byte.

#include "DevServiceProcess.hpp"
#include "EngineFixture.hpp"
#include "UploadsTestPeer.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Peer = UploadsTestPeer;
using testing::eventually;
using testing::ScratchFolder;

// Shared by the service, which gets it as --part-size, and by the tests, which size their data
// with it. A file of 5 * pieceSize + 123 is 327,803 bytes: five full pieces and a last one of 123
// bytes.
constexpr std::int64_t pieceSize = 65536;

// The same size and seed give the same bytes on each call, so a test can build its expected
// content again instead of keeping it. Only the low eight bits of each generated number are kept.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// Used by the fixture and by the resume test, which starts a service of its own, so both cut files
// at the same piece size.
testing::DevServiceOptions serviceOptions() {
    testing::DevServiceOptions o;
    o.testFaults = true;
    o.extraArgs = {"--part-size", std::to_string(pieceSize)};
    return o;
}

class UploadServiceTest : public ::testing::Test {
  protected:
    UploadServiceTest() : service(serviceOptions()), token(service.signIn()) {}

    // Each call makes an independent client that signs in with the same token and keeps its upload
    // state in the same folder. The drive under test and the other device are therefore two
    // clients of one account.
    std::shared_ptr<ZarvoAPI> client() {
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder.path() / "Uploads";
        options.retryPauseUnit = 0.01;
        options.pieceStallTimeout = 1.0;
        // The callback reaches into the fixture through this, and some tests run an upload on a
        // second thread, so the map is changed only under the lock.
        options.onRequest = [this](const std::string& method, const std::string& path) {
            std::lock_guard g(lock);
            requests[method + " " + path] += 1;
        };
        // The token provider holds its own copy of the token, unlike the request callback above,
        // which needs the fixture to be alive.
        return std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [t = token] { return std::optional<std::string>(t); }, options);
    }

    // Keeps the drive's client in api, so a test can slow down or release the very client the
    // drive uploads with. The tune function runs last and can override any setting made here.
    std::shared_ptr<ZarvoDrive> makeDrive(const std::function<void(ZarvoDrive::Configuration&)>& tune = {}) {
        api = client();
        ZarvoDrive::Configuration c(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        // Reports a fixed 1 TiB free, so the result doesn't depend on how full the test machine's
        // disk is.
        c.freeSpace = [] { return std::int64_t{1} << 40; };
        if (tune) tune(c);
        return ZarvoDrive::create(api, c);
    }

    // Made on first use and then kept. It talks to the service without the drive's knowledge,
    // which is how the tests make the drive's picture of an item go stale.
    std::shared_ptr<ZarvoAPI> otherDevice() {
        if (!other) other = client();
        return other;
    }

    // Reads through the other client, so the answer comes from the service and not from the
    // drive's cache or staging. An empty item returns at once, since there is no byte range to
    // fetch.
    std::string stored(const std::string& id) {
        auto link = otherDevice()->contentURL(id, {});
        if (link.item.size == 0) return {};
        return otherDevice()->fetch(link.url, {0, link.item.size}, {});
    }

    // Makes a single listing call and follows no further page. The map is keyed by name, so two
    // items with the same name would show up as one.
    std::map<std::string, RemoteItem> onService(const std::string& folderID = RemoteItem::rootID) {
        std::map<std::string, RemoteItem> byName;
        for (auto& item : otherDevice()->children(folderID, std::nullopt, 500, {}).items)
            byName[item.name] = item;
        return byName;
    }

    // A new file this drive uploaded, whose contents another device then replaced with "their
    // edit" on the service; the node as uploaded.
    DriveNode changedElsewhere(ZarvoDrive& d, const std::string& name) {
        const auto id = Peer::newFile(d, name, "base").id;
        Peer::upload(d, id);
        // A copy taken before the other device writes. It keeps the version both sides started
        // from, and callers compare against it later.
        const auto uploaded = *d.tree().node(id);
        const auto theirs = folder.path() / "theirs.txt";
        testing::writeBytes(theirs, "their edit");
        // Passing the uploaded version as the base makes this a plain replacement and not a
        // conflict. The drive isn't told, so its node still carries the old version and its next
        // upload starts from a stale base.
        otherDevice()->uploadContents(*uploaded.remoteID, theirs, uploaded.contentVersion,
                                      std::chrono::system_clock::now(), "Other", "other-key", nullptr, {});
        return uploaded;
    }

    // The node's content on the service equals `bytes`, and the node is clean and settled.
    void expectUploaded(ZarvoDrive& d, NodeID id, const std::string& bytes) {
        // The ASSERT checks leave only this helper when they fail; the calling test goes on with
        // its next statement.
        auto node = d.tree().node(id);
        ASSERT_TRUE(node);
        ASSERT_TRUE(node->remoteID) << node->name;
        EXPECT_FALSE(node->dirty) << node->name;
        EXPECT_FALSE(d.staging().exists(id)) << node->name;
        EXPECT_EQ(node->size, static_cast<std::int64_t>(bytes.size()));
        // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not hundreds of
        // kilobytes of binary data.
        EXPECT_TRUE(stored(*node->remoteID) == bytes) << node->name << ": the service holds other bytes";
    }

    int count(const std::string& request) {
        std::lock_guard g(lock);
        return requests[request];
    }

    // The order of these members matters. The constructor calls signIn on the service to fill the
    // token, so the service must come first. The clients come last and are thus released before
    // the lock and the map that their request callback uses.
    testing::DevServiceProcess service;
    std::string token;
    ScratchFolder folder;
    std::mutex lock;
    std::map<std::string, int> requests;
    std::shared_ptr<ZarvoAPI> api;
    std::shared_ptr<ZarvoAPI> other;
};

TEST_F(UploadServiceTest, NewFilesAndNewContentsReachTheService) {
    auto drive = makeDrive();
    const std::string small = "hello";
    const std::string pieces = randomBytes(5 * pieceSize + 123, 1);
    const std::string empty;
    auto a = Peer::newFile(*drive, "a.txt", small);
    auto b = Peer::newFile(*drive, "b.bin", pieces);
    auto c = Peer::newFile(*drive, "empty", empty);
    // Peer::upload runs one upload attempt on the calling thread, so the checks can follow it
    // without waiting.
    for (auto id : {a.id, b.id, c.id}) Peer::upload(*drive, id);
    expectUploaded(*drive, a.id, small);
    expectUploaded(*drive, b.id, pieces);
    expectUploaded(*drive, c.id, empty);
    EXPECT_EQ(Peer::finished(*drive).size(), 3u);
    EXPECT_TRUE(Peer::finished(*drive).front().file.isNew);

    // Read before the rewrite, because the node's version moves on when the new contents are
    // uploaded.
    const auto firstVersion = drive->tree().node(b.id)->contentVersion;
    const std::string changed = randomBytes(3 * pieceSize + 7, 2);
    Peer::write(*drive, b.id, changed);
    Peer::upload(*drive, b.id);
    expectUploaded(*drive, b.id, changed);
    EXPECT_GT(drive->tree().node(b.id)->contentVersion, firstVersion);
    // The newest entry is at the front: the three earlier entries were all new files, so a false
    // here can only come from the upload of b's new contents.
    EXPECT_FALSE(Peer::finished(*drive).front().file.isNew);
    EXPECT_EQ(onService().size(), 3u) << "new contents replace the item; no copy is made";

    // The uploaded bytes were put into the cache under the new version.
    const auto node = *drive->tree().node(b.id);
    EXPECT_TRUE(drive->store().contains(ChunkKey{*node.remoteID, node.contentVersion, 0}));
}

TEST_F(UploadServiceTest, AnEditDuringAnUploadIsSentByASecondUploadAndNothingIsLost) {
    auto drive = makeDrive();
    const std::string first = randomBytes(8 * pieceSize, 3);
    const std::string second = randomBytes(8 * pieceSize + 99, 4);
    auto node = Peer::newFile(*drive, "doc.bin", first);
    api->pacer().setBytesPerSecond(1 << 20);  // about half a second for the first upload

    std::thread uploader([&] { Peer::upload(*drive, node.id); });
    // The edit must land after the upload has started. Written sooner, it could become part of the
    // first upload, and the test would no longer show two separate ones.
    ASSERT_TRUE(eventually([&] { return drive->isUploading(); }));
    Peer::write(*drive, node.id, second);
    uploader.join();

    // The service has the snapshot; the edit waits for its own upload.
    auto after = *drive->tree().node(node.id);
    ASSERT_TRUE(after.remoteID);
    EXPECT_TRUE(stored(*after.remoteID) == first);
    EXPECT_TRUE(after.dirty);
    // The read asks for 1,048,576 bytes, more than the 524,387 of the second content, so it covers
    // the whole staged file and would also reveal extra bytes at its end.
    EXPECT_TRUE(drive->staging().read(node.id, 0, 1 << 20) == second);
    ASSERT_TRUE(Peer::writes(*drive, node.id));
    // A set time means the edit is already scheduled, although the upload that was running when it
    // came in has ended.
    EXPECT_TRUE(Peer::writes(*drive, node.id)->uploadAfter);

    api->pacer().setBytesPerSecond(std::nullopt);
    Peer::upload(*drive, node.id);
    expectUploaded(*drive, node.id, second);
    EXPECT_EQ(drive->tree().node(node.id)->remoteID, after.remoteID) << "the second upload is new contents";
}

TEST_F(UploadServiceTest, AChangeOnTheServiceMeanwhileLeavesTheLocalEditInAConflictCopy) {
    auto drive = makeDrive();
    const auto node = changedElsewhere(*drive, "Notes.txt");

    // This edit is based on the version the drive uploaded, which the service has since replaced.
    Peer::write(*drive, node.id, "my edit");
    Peer::upload(*drive, node.id);

    auto items = onService();
    // The copy's name puts the device name given in makeDrive, "Dev", between the stem and the
    // extension.
    ASSERT_TRUE(items.count("Notes (Conflict from Dev).txt"));
    EXPECT_EQ(stored(items["Notes (Conflict from Dev).txt"].id), "my edit");
    EXPECT_EQ(stored(*node.remoteID), "their edit");
    auto after = *drive->tree().node(node.id);
    EXPECT_FALSE(after.dirty);
    // With the service's version taken over, a later edit starts from the current base and doesn't
    // conflict again.
    EXPECT_EQ(after.contentVersion, items["Notes.txt"].contentVersion)
        << "the file shows the service's version";
    EXPECT_FALSE(drive->staging().exists(node.id));
    // The single entry is the first upload, made inside changedElsewhere.
    EXPECT_TRUE(Peer::finished(*drive).size() == 1u) << "a conflict is not a finished upload";
}

// New contents committed at the service whose answer was lost (the instance died right after
// the commit): the retry, with the old base version, meets this computer's own version. That is
// no conflict; only a change another device made after it is.
TEST_F(UploadServiceTest, AnEditWhoseCommitAnswerWasLostGoesUpAgainWithoutAConflictCopyOfItsOwn) {
    const struct Case {
        const char* what;
        const char* againHere;      // written here before the retry, if anything
        const char* thenElsewhere;  // saved by another device after the lost commit, if anything
    } cases[] = {
        {"sent again as it was", nullptr, nullptr},
        {"edited again before the retry", "third edit", nullptr},
        {"changed elsewhere after it", nullptr, "their edit"},
    };
    auto drive = makeDrive();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one drive and one service, so each works on its own name: Lost0, Lost1,
        // Lost2.
        const std::string name = "Lost" + std::to_string(n++);
        auto node = Peer::newFile(*drive, name + ".txt", "first edit");
        Peer::upload(*drive, node.id);
        const auto uploaded = *drive->tree().node(node.id);
        ASSERT_TRUE(uploaded.remoteID);

        Peer::write(*drive, node.id, "second edit");
        // The fault has no count and is spent by one request. The retry further down goes through
        // without the faults being cleared.
        service.injectFault({{"method", "PATCH"}, {"path", "/items/*"}, {"action", "lose"}});
        Peer::upload(*drive, node.id);
        ASSERT_EQ(Peer::failures(*drive, node.id), 1) << "the answer was lost";
        ASSERT_EQ(stored(*uploaded.remoteID), "second edit") << "the commit was made";
        EXPECT_TRUE(drive->tree().node(node.id)->dirty);

        std::string last = "second edit";
        if (c.againHere) {
            Peer::write(*drive, node.id, c.againHere);
            last = c.againHere;
        }
        if (c.thenElsewhere) {
            const auto theirs = folder.path() / (name + "-theirs");
            testing::writeBytes(theirs, c.thenElsewhere);
            // The lost commit raised the version by one, but the copy in uploaded predates it. If
            // uploaded has version v, the service is now at v + 1, and that must be the base for
            // the other device to replace the contents without a conflict.
            otherDevice()->uploadContents(*uploaded.remoteID, theirs, uploaded.contentVersion + 1,
                                          std::chrono::system_clock::now(), "Other", "other-" + name, nullptr,
                                          {});
        }
        // The drive still sends the old base here. Whether it may go ahead depends on who made the
        // version it meets.
        Peer::upload(*drive, node.id);

        auto items = onService();
        const std::string copy = name + " (Conflict from Dev).txt";
        if (c.thenElsewhere) {
            // The other device's contents stay in the original item, and the local bytes survive
            // only in the copy.
            EXPECT_EQ(stored(*uploaded.remoteID), c.thenElsewhere);
            ASSERT_TRUE(items.count(copy));
            EXPECT_EQ(stored(items[copy].id), last);
            EXPECT_FALSE(drive->tree().node(node.id)->dirty);
        } else {
            EXPECT_FALSE(items.count(copy)) << "a conflict copy of this computer's own edit";
            expectUploaded(*drive, node.id, last);
            // The local node must also catch up with the service's version, or its next edit would
            // start from a stale base.
            EXPECT_EQ(drive->tree().node(node.id)->contentVersion, items[name + ".txt"].contentVersion);
        }
    }
}

TEST_F(UploadServiceTest, AnEditDuringAConflictingUploadBecomesAConflictCopyToo) {
    auto drive = makeDrive();
    const auto node = changedElsewhere(*drive, "Plan.txt");

    const std::string firstEdit = randomBytes(8 * pieceSize, 5);
    const std::string secondEdit = randomBytes(8 * pieceSize, 6);
    Peer::write(*drive, node.id, firstEdit);
    api->pacer().setBytesPerSecond(1 << 20);
    std::thread uploader([&] { Peer::upload(*drive, node.id); });
    ASSERT_TRUE(eventually([&] { return drive->isUploading(); }));
    // Lands while the first edit is on its way to a conflict, so the drive has to keep both the
    // bytes being sent and these newer ones.
    Peer::write(*drive, node.id, secondEdit);
    uploader.join();
    api->pacer().setBytesPerSecond(std::nullopt);

    // The second edit must not replace the other device's version on its next upload.
    EXPECT_TRUE(drive->tree().node(node.id)->dirty);
    // The first edit already holds the plain conflict name, so this one gets the name with a 2.
    Peer::upload(*drive, node.id);

    auto items = onService();
    EXPECT_EQ(stored(*node.remoteID), "their edit");
    ASSERT_TRUE(items.count("Plan (Conflict from Dev).txt"));
    ASSERT_TRUE(items.count("Plan (Conflict from Dev 2).txt"));
    EXPECT_TRUE(stored(items["Plan (Conflict from Dev).txt"].id) == firstEdit);
    EXPECT_TRUE(stored(items["Plan (Conflict from Dev 2).txt"].id) == secondEdit);
    EXPECT_FALSE(drive->tree().node(node.id)->dirty);
    EXPECT_FALSE(drive->staging().exists(node.id));
}

TEST_F(UploadServiceTest, ANameTakenOnTheServiceGivesTheNewFileAConflictName) {
    auto drive = makeDrive();
    auto source = folder.path() / "report-elsewhere";
    testing::writeBytes(source, "theirs");
    // The name is taken before the drive creates its file. The drive hasn't heard of it, so
    // creating Report.txt locally still succeeds and the clash shows only at the upload.
    otherDevice()->uploadNewFile(source, "Report.txt", RemoteItem::rootID, "elsewhere",
                                 std::chrono::system_clock::now(), nullptr, {});
    auto node = Peer::newFile(*drive, "Report.txt", "mine");
    Peer::upload(*drive, node.id);
    expectUploaded(*drive, node.id, "mine");
    // The local node is renamed as well, so the drive and the service agree on the name.
    EXPECT_EQ(drive->tree().node(node.id)->name, "Report (Conflict from Dev).txt");
    EXPECT_EQ(stored(onService()["Report.txt"].id), "theirs");
}

TEST_F(UploadServiceTest, AFileDeletedOnTheServiceIsUploadedAgainAsNew) {
    auto drive = makeDrive();
    auto node = Peer::newFile(*drive, "gone.txt", "one");
    Peer::upload(*drive, node.id);
    const auto first = *drive->tree().node(node.id)->remoteID;
    otherDevice()->remove(first, std::nullopt, {});

    Peer::write(*drive, node.id, "two");
    // This attempt only finds out that the item is gone. It drops the remote ID, sets the version
    // back to 0 and counts one failure; the bytes go up with the next attempt.
    Peer::upload(*drive, node.id);
    auto reset = *drive->tree().node(node.id);
    EXPECT_FALSE(reset.remoteID);
    EXPECT_EQ(reset.contentVersion, 0);
    EXPECT_EQ(Peer::failures(*drive, node.id), 1);
    // The repeat is due almost at once, unlike after a service fault, where the test below expects
    // a wait of at least a second.
    EXPECT_LE(*Peer::writes(*drive, node.id)->uploadAfter - drive->clock().continuousNow(), 100ms);

    Peer::upload(*drive, node.id);
    expectUploaded(*drive, node.id, "two");
    EXPECT_NE(*drive->tree().node(node.id)->remoteID, first);
}

TEST_F(UploadServiceTest, UploadsGetThroughTheServicesFaults) {
    const struct Case {
        const char* what;
        nlohmann::json fault;
        // True where the fault makes a whole attempt fail, as for reservation, completion and
        // commit. The piece faults are false, and nothing is claimed about their first attempt
        // beyond the final result.
        bool failsFirstAttempt;
    } cases[] = {
        {"reservation answers 503",
         {{"method", "POST"}, {"path", "/uploads*"}, {"status", 503}, {"count", 10}},
         true},
        {"completion answers 500",
         {{"method", "POST"}, {"path", "/uploads/complete"}, {"status", 500}},
         true},
        {"commit answers 502",
         {{"method", "POST"}, {"path", "/items*"}, {"status", 502}, {"count", 10}},
         true},
        {"piece answers 503", {{"method", "PUT"}, {"path", "/storage/parts/*"}, {"status", 503}}, false},
        {"connection dropped mid-piece",
         {{"method", "PUT"}, {"path", "/storage/parts/*"}, {"action", "drop"}, {"afterBytes", 1000}},
         false},
        {"piece stalls",
         {{"method", "PUT"}, {"path", "/storage/parts/*"}, {"action", "stall"}, {"stallMs", 3000}},
         false},
        {"piece link expired",
         {{"method", "PUT"}, {"path", "/storage/parts/*"}, {"action", "expire"}, {"count", 5}},
         false},
    };
    auto drive = makeDrive();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Size and seed both vary with n: case 3 has 262,147 bytes from seed 13. The content of
        // one case can't pass for that of another.
        const std::string bytes = randomBytes(4 * pieceSize + n, 10 + n);
        auto node = Peer::newFile(*drive, "fault" + std::to_string(n++) + ".bin", bytes);
        service.injectFault(c.fault);
        Peer::upload(*drive, node.id);
        if (c.failsFirstAttempt) {
            EXPECT_FALSE(drive->tree().node(node.id)->remoteID);
            EXPECT_EQ(Peer::failures(*drive, node.id), 1);
            EXPECT_TRUE(Peer::stored(*drive).lastError || Peer::stored(*drive).offline);
            // After a fault the next upload is put off by at least a second. The loop below calls
            // the upload directly and doesn't wait for that time.
            EXPECT_GE(*Peer::writes(*drive, node.id)->uploadAfter - drive->clock().continuousNow(), 1s);
        }
        // A fault with a count of 10 may have uses left, which would break the retries and the
        // next case.
        service.clearFaults();
        // Stops as soon as the node is clean, so a case that got through at the first attempt
        // isn't uploaded again.
        for (int attempt = 0; attempt < 4 && drive->tree().node(node.id)->dirty; ++attempt)
            Peer::upload(*drive, node.id);
        expectUploaded(*drive, node.id, bytes);
        EXPECT_EQ(Peer::failures(*drive, node.id), 0) << "a recorded upload clears the count";
    }
    EXPECT_EQ(onService().size(), std::size(cases)) << "no upload was committed twice";
}

// ---- resuming after a kill ----

// The number of pieces saved as sent in the only resumable upload state of the folder.
int savedPieces(const std::filesystem::path& uploads) {
    // With the error code given, a folder that doesn't exist yet yields an empty loop and the
    // result 0, so the caller can poll before the first state is written.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ec)) {
        if (entry.path().extension() != ".json") continue;
        // Another process may be writing the file at this moment. Content that can't be parsed is
        // passed over, and the caller's next poll reads it again.
        try {
            auto j = nlohmann::json::parse(testing::readBytes(entry.path()));
            if (j.contains("etags") && j["etags"].is_object()) return static_cast<int>(j["etags"].size());
            if (j.contains("etags") && j["etags"].is_array()) return static_cast<int>(j["etags"].size());
        } catch (...) {
        }
    }
    return 0;
}

TEST(UploadResumeTest, AnUploadCutOffByAKillSendsOnlyTheMissingPiecesAfterARestart) {
    testing::DevServiceProcess service(serviceOptions());
    const std::string token = service.signIn();
    ScratchFolder folder;
    const std::string bytes = randomBytes(16 * pieceSize, 21);
    auto client = [&] {
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder.path() / "Uploads";
        options.retryPauseUnit = 0.01;
        return std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [token] { return std::optional<std::string>(token); }, options);
    };
    auto configuration = [&] {
        ZarvoDrive::Configuration c(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        c.freeSpace = [] { return std::int64_t{1} << 40; };
        return c;
    };

    // Forked before any client or drive exists, so each process builds its own. They share only
    // the folder on disk and the service.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The engine that gets killed: it uploads slowly so that it is cut off part way.
        auto api = client();
        auto drive = ZarvoDrive::create(api, configuration());
        auto node = Peer::newFile(*drive, "big.bin", bytes);
        // Puts the tree on disk before the slow upload begins. The restarted engine finds the file
        // by its name, which it couldn't do if the node had lived only in the killed process.
        drive->tree().save(true);
        // 1,048,576 bytes at 131,072 a second take about eight seconds, which leaves ample time to
        // kill the process after four of the 16 pieces.
        api->pacer().setBytesPerSecond(128 * 1024);
        Peer::upload(*drive, node.id);
        ::_exit(0);
    }
    // Only stored here and asserted later, so that the child is killed and reaped even when the
    // wait runs out.
    const bool partWay = eventually([&] { return savedPieces(folder.path() / "Uploads") >= 4; }, 30s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(partWay);
    // False if the child reached its own exit, in which case there was no interrupted upload to
    // resume.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first engine finished before it was killed";
    // Counted again once the child is dead, since more pieces may have been saved between the last
    // poll and the kill.
    const int sent = savedPieces(folder.path() / "Uploads");
    ASSERT_LT(sent, 16);

    // Count the pieces the restarted engine puts into storage.
    service.injectFault({{"method", "PUT"},
                         {"path", "/storage/parts/*"},
                         {"action", "stall"},
                         {"stallMs", 1},
                         {"count", 1000}});
    auto api = client();
    auto drive = ZarvoDrive::create(api, configuration());
    auto node = drive->tree().lookup("big.bin", DriveNode::rootID);
    ASSERT_TRUE(node);
    // The unsent state has to survive the restart, or nothing would tell the new engine to upload.
    ASSERT_TRUE(node->dirty);
    Peer::upload(*drive, node->id);
    auto faults = service.request("GET", "/__test/faults").json();
    ASSERT_EQ(faults["faults"].size(), 1u);
    // Each piece sent uses up one of the fault's 1000 counts. If 5 pieces were saved, 11 are sent
    // and 989 remain, and 1000 - 989 equals 16 - 5. A piece sent twice would break the equality.
    EXPECT_EQ(1000 - faults["faults"][0]["count"].get<int>(), 16 - sent)
        << "only the missing pieces are sent";

    auto after = *drive->tree().node(node->id);
    ASSERT_TRUE(after.remoteID);
    EXPECT_FALSE(after.dirty);
    auto link = api->contentURL(*after.remoteID, {});
    EXPECT_TRUE(api->fetch(link.url, {0, link.item.size}, {}) == bytes);
}

// ---- the whole engine ----

TEST_F(UploadServiceTest, NestedNewFoldersAndTheirFilesReachTheServiceInOrder) {
    auto drive = makeDrive();
    // Everything is created before the engine starts, so it faces the whole nested tree at once
    // and must make A before B, and B before deep.txt.
    const auto a = drive->createFolder("A", DriveNode::rootID);
    const auto b = drive->createFolder("B", a.id);
    const auto f = drive->createFile("deep.txt", b.id);
    drive->opened(f.id, true);
    drive->write(f.id, 0, "deep bytes");
    drive->closed(f.id, false);
    const auto g = drive->createFile("top.txt", DriveNode::rootID);
    drive->opened(g.id, true);
    drive->write(g.id, 0, randomBytes(3 * pieceSize, 30));
    drive->closed(g.id, false);

    drive->start();
    drive->flush(20s);
    ASSERT_TRUE(eventually(
        [&] { return !drive->tree().node(f.id)->dirty && !drive->tree().node(g.id)->dirty; }, 20s));
    drive->stop();

    auto top = onService();
    ASSERT_TRUE(top.count("A"));
    // Each level is listed by the ID found in the level above. The ASSERT before it matters,
    // because indexing the map with a missing name would insert an empty item.
    auto inA = onService(top["A"].id);
    ASSERT_TRUE(inA.count("B"));
    auto inB = onService(inA["B"].id);
    ASSERT_TRUE(inB.count("deep.txt"));
    EXPECT_EQ(stored(inB["deep.txt"].id), "deep bytes");
    EXPECT_TRUE(stored(top["top.txt"].id) == randomBytes(3 * pieceSize, 30));
}

// Written the way a copy writes: created, opened, filled in order from the first byte, closed.
NodeID copyIn(ZarvoDrive& d, const std::string& name, const std::string& bytes) {
    const auto node = d.createFile(name, DriveNode::rootID);
    d.opened(node.id, true);
    // Steps of 100,000 bytes don't line up with the 65,536-byte pieces, so single writes cross
    // piece borders. A copy of 393,221 bytes makes three full writes and one of 93,221; an empty
    // one makes none.
    for (std::size_t at = 0; at < bytes.size(); at += 100'000)
        d.write(node.id, static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, 100'000));
    d.closed(node.id, false);
    return node.id;
}

TEST_F(UploadServiceTest, ACopyInOneGoGoesUpAtItsCloseWithoutTheRest) {
    // A rest this long would outlast the test: only the copy's own rule can send it.
    auto drive = makeDrive([](auto& c) { c.uploadDelay = std::chrono::hours(1); });
    drive->start();
    const std::string bytes = randomBytes(6 * pieceSize + 5, 40);
    const NodeID id = copyIn(*drive, "copied.bin", bytes);
    // Waits for both conditions, because expectUploaded checks the staging file too and doesn't
    // wait for it.
    ASSERT_TRUE(
        eventually([&] { return !drive->tree().node(id)->dirty && !drive->staging().exists(id); }, 20s));
    expectUploaded(*drive, id, bytes);
    drive->stop();
}

TEST_F(UploadServiceTest, AFileWrittenAgainAfterItsPiecesWentUpEndsWithItsLastBytesOnTheService) {
    auto drive = makeDrive([](auto& c) { c.uploadDelay = 100ms; });
    drive->start();
    std::string bytes = randomBytes(16 * pieceSize, 41);
    api->pacer().setBytesPerSecond(256 * 1024);  // the first upload lasts about four seconds
    const NodeID id = copyIn(*drive, "rewritten.bin", bytes);
    // At least 131,072 bytes have gone out by now, so the changes below meet an upload that has
    // already sent part of the old content.
    ASSERT_TRUE(eventually([&] { return Peer::sent(*drive, id) >= 2 * pieceSize; }, 20s));

    // The middle written again, the file cut, then more appended, while the upload runs on.
    drive->opened(id, true);
    const std::string middle(1000, 'm');
    // Starts at byte 327,680, the beginning of the sixth piece. Each change to the file is
    // repeated on bytes, which thus stays the expected content.
    drive->write(id, 5 * pieceSize, middle);
    bytes.replace(5 * pieceSize, middle.size(), middle);
    // Cuts the file to 655,367 bytes, seven past a piece border. The 3,000 bytes appended next
    // bring it to 658,367, so the end of the file no longer matches what the first upload set out
    // to send.
    drive->setSize(id, 10 * pieceSize + 7);
    bytes.resize(10 * pieceSize + 7);
    const std::string tail = randomBytes(3000, 42);
    drive->write(id, 10 * pieceSize + 7, tail);
    bytes += tail;
    drive->closed(id, false);
    api->pacer().setBytesPerSecond(std::nullopt);

    ASSERT_TRUE(
        eventually([&] { return !drive->tree().node(id)->dirty && !drive->staging().exists(id); }, 30s));
    expectUploaded(*drive, id, bytes);
    drive->stop();
}

}  // namespace
}  // namespace zarvo
