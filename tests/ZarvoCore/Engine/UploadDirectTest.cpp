// Direct transfers: which copies stream, a large copy that frees its uploaded ranges behind it,
// a copy whose upload expires after bytes were given back, and copies cut off by a restart.

#include "DevServiceProcess.hpp"
#include "EngineFixture.hpp"
#include "UploadsTestPeer.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Peer = UploadsTestPeer;
using testing::eventually;
using testing::ScratchFolder;

constexpr std::int64_t MiB = 1'048'576;
constexpr std::int64_t GiB = 1024 * MiB;
constexpr NodeID root = DriveNode::rootID;

// Fills the string eight bytes at a time from a generator seeded by the caller, so the same seed
// gives the same contents on every run. A tail shorter than eight bytes stays zero: with a size of
// 20 the steps at 0 and 8 are filled and the last four bytes are not.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

// ---- which copies stream ----

TEST(DirectTransferChoiceTest, PreallocationStreamsOnlyNewEmptyFilesOfTheRightSize) {
    // inMemory has three answers: none means that preallocate leaves the item to the ordinary
    // upload, false that it streams through the staged file, true that it streams without one. The
    // rows pair up to show what decides. 10 MiB is below the 128 MiB minimum, yet it streams with
    // 9 GiB free and not with 20 GiB, while 200 MiB streams with either 50 GiB or 1 GiB and the
    // free space picks the way.
    const struct Case {
        const char* what;
        std::int64_t free;
        std::int64_t offset;
        std::int64_t length;
        std::int64_t minSize;
        // Runs after the staged file exists and before the announcement, so it can spoil exactly
        // one condition for streaming. An empty function means that the row changes nothing.
        std::function<void(ZarvoDrive&, NodeID)> before;
        std::optional<bool> inMemory;  // none: stays staged
    } cases[] = {
        {"200 MiB with 50 GiB free", 50 * GiB, 0, 200 * MiB, 128 * MiB, {}, false},
        {"200 MiB with 1 GiB free", 1 * GiB, 0, 200 * MiB, 128 * MiB, {}, true},
        {"10 MiB with 9 GiB free", 9 * GiB, 0, 10 * MiB, 128 * MiB, {}, true},
        {"10 MiB with 20 GiB free", 20 * GiB, 0, 10 * MiB, 128 * MiB, {}, std::nullopt},
        {"not from offset 0", 50 * GiB, 4096, 200 * MiB, 128 * MiB, {}, std::nullopt},
        {"nothing announced", 50 * GiB, 0, 0, 128 * MiB, {}, std::nullopt},
        {"direct transfers off", 1 * GiB, 0, 200 * MiB, 0, {}, std::nullopt},
        {"already on the service", 50 * GiB, 0, 200 * MiB, 128 * MiB,
         [](ZarvoDrive& d, NodeID id) { d.tree().update(id, [](DriveNode& n) { n.remoteID = "r"; }); },
         std::nullopt},
        {"bytes already written", 50 * GiB, 0, 200 * MiB, 128 * MiB,
         [](ZarvoDrive& d, NodeID id) { d.staging().write(id, 0, "x"); }, std::nullopt},
        {"a name that stays local", 50 * GiB, 0, 200 * MiB, 128 * MiB,
         [](ZarvoDrive& d, NodeID id) { d.tree().update(id, [](DriveNode& n) { n.name = ".DS_Store"; }); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        // Nothing listens there: the transfers started here only wait and retry.
        auto api = std::make_shared<ZarvoAPI>(*Url::parse("http://127.0.0.1:9"), http::Session::make(),
                                              [] { return std::optional<std::string>("t"); });
        ZarvoDrive::Configuration config(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        config.directTransferMinSize = c.minSize;
        // Copies the number into the function, so the drive does not depend on the row it came
        // from.
        config.freeSpace = [free = c.free] { return free; };
        auto drive = ZarvoDrive::create(api, config);
        auto node = drive->tree().add("copy.bin", root, false);
        drive->staging().create(node.id);
        if (c.before) c.before(*drive, node.id);
        drive->preallocate(node.id, c.offset, c.length);
        // Both ways of streaming count as being copied in; the stream note checked below is what
        // tells them apart.
        EXPECT_EQ(drive->isBeingCopiedIn(node.id), c.inMemory.has_value());
        auto note = drive->staging().streamNote(node.id);
        EXPECT_EQ(note.has_value(), c.inMemory.has_value());
        // The expectations above let the test go on after a mismatch, so the note is tested again
        // before it is read.
        if (c.inMemory && note) {
            EXPECT_EQ(note->size, c.length);
            EXPECT_EQ(note->released, 0);
            EXPECT_FALSE(note->closed);
            // A note for a stream through the staged file leaves inMemory unset instead of storing
            // false, so a row's false is compared with none and its true with true.
            EXPECT_EQ(note->inMemory, *c.inMemory ? std::optional<bool>(true) : std::nullopt);
            // A second announcement changes nothing.
            auto before = drive->stream(node.id);
            drive->preallocate(node.id, 0, c.length);
            // Equal results mean that the running stream was kept and not replaced by a new one.
            EXPECT_EQ(drive->stream(node.id), before);
        }
        drive->stop();
    }
}

// ---- a stream that failed ----

TEST(DirectTransferChoiceTest, AFailedStreamIsNotTriedAgain) {
    // The two rounds differ in whether 2 of the 4 MiB were released before the failure. Once they
    // are, the disk no longer holds the whole file, so the item is removed and reported as a
    // failed copy. With nothing released the item stays and becomes an ordinary upload.
    for (bool gaveBytesBack : {false, true}) {
        SCOPED_TRACE(gaveBytesBack ? "bytes were given back" : "the file is whole on disk");
        ScratchFolder folder;
        auto api = std::make_shared<ZarvoAPI>(*Url::parse("http://127.0.0.1:9"), http::Session::make(),
                                              [] { return std::optional<std::string>("t"); });
        ZarvoDrive::Configuration config(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        // The 4 MiB copy has to be above this minimum, because 50 GiB free gives no other reason
        // to stream it.
        config.directTransferMinSize = MiB;
        config.freeSpace = [] { return 50 * GiB; };
        StreamLimits limits;
        limits.retryBase = 10ms;
        config.streamLimits = limits;
        auto drive = ZarvoDrive::create(api, config);
        auto node = drive->tree().add("copy.bin", root, false);
        drive->staging().create(node.id);
        drive->preallocate(node.id, 0, 4 * MiB);
        // The test holds the stream itself, so it can play both sides: release() stands for
        // confirmed ranges and fail() for a writer that gave up. The release has to come first,
        // since the failure is judged by what was already given back.
        auto source = drive->stream(node.id);
        ASSERT_TRUE(source);
        if (gaveBytesBack) source->release(2 * MiB);
        // The writer's side gave up (a wait for space or progress ran out).
        source->fail(std::make_exception_ptr(DriveError(DriveError::Case::noSpace)));
        // The failure is settled on another thread, so the end of the stream is polled for. The
        // checks of the tree right after it do not wait, so the item's fate must be decided by the
        // time the stream is gone.
        ASSERT_TRUE(eventually([&] { return !drive->isBeingCopiedIn(node.id); }, 10s));
        if (gaveBytesBack) {
            EXPECT_FALSE(drive->tree().node(node.id)) << "its bytes are lost";
            const auto copies = drive->status().failedCopies;
            ASSERT_TRUE(copies && copies->size() == 1u);
            EXPECT_EQ(copies->front().path, "copy.bin");
        } else {
            ASSERT_TRUE(drive->tree().node(node.id)) << "it uploads the ordinary way";
            EXPECT_FALSE(drive->staging().streamNote(node.id));
            // The record may come a moment after the stream is gone, and the upload tick may be
            // mid-attempt (which clears the due time until it fails and schedules a retry): wait
            // for a record that is due.
            EXPECT_TRUE(eventually(
                [&] {
                    // Asks for the record anew in each poll, since an earlier answer would not
                    // show a retry scheduled later.
                    const auto w = Peer::writes(*drive, node.id);
                    return w && w->uploadAfter;
                },
                10s));
        }
        drive->stop();
    }
}

// ---- recovery decisions ----

TEST(InterruptedCopyTest, RecoveryResumesOnlyWholeClosedCopiesOnDisk) {
    // A note lists the size first, then the bytes given back, and ends with closed and inMemory. A
    // copy with released bytes is resumed if it was closed and the staged file has the full size:
    // 4 MiB passes and 4 MiB - 1 is dropped. The last row sets released to 1 for a size of 0,
    // which keeps it apart from the rows with nothing given back, and its missing staged file does
    // not count against it.
    const struct Case {
        const char* what;
        Staging::StreamNote note;
        std::int64_t staged;  // -1: no staged file
        // dropped removes the item with its staged file, note and stream state; ordinary keeps the
        // item and its staged file but removes the note and schedules an upload; resumed brings
        // the stream back and keeps note and state.
        enum { dropped, ordinary, resumed } outcome;
    } cases[] = {
        {"through memory, even when closed", {4 * MiB, 2 * MiB, MiB, true, true}, 4 * MiB, Case::dropped},
        {"nothing given back, still open", {4 * MiB, 0, MiB, false, std::nullopt}, 3 * MiB, Case::ordinary},
        {"nothing given back, closed", {4 * MiB, 0, MiB, true, std::nullopt}, 4 * MiB, Case::ordinary},
        {"bytes given back, never closed",
         {4 * MiB, 2 * MiB, MiB, false, std::nullopt},
         4 * MiB,
         Case::dropped},
        {"closed and whole", {4 * MiB, 2 * MiB, MiB, true, std::nullopt}, 4 * MiB, Case::resumed},
        {"closed, one byte short", {4 * MiB, 2 * MiB, MiB, true, std::nullopt}, 4 * MiB - 1, Case::dropped},
        {"closed, empty, no staged file", {0, 1, 0, true, std::nullopt}, -1, Case::resumed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        ZarvoAPI::Options options;
        // Gives the client a folder for upload state, so the test can plant a saved upload and
        // look for it afterwards.
        options.uploadsDirectory = folder.path() / "Uploads";
        auto api = std::make_shared<ZarvoAPI>(
            *Url::parse("http://127.0.0.1:9"), http::Session::make(),
            [] { return std::optional<std::string>("t"); }, options);
        ZarvoDrive::Configuration config(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        config.freeSpace = [] { return 50 * GiB; };
        auto drive = ZarvoDrive::create(api, config);
        auto node = drive->tree().add("copy.bin", root, false);
        drive->tree().update(node.id, [](DriveNode& n) { n.dirty = true; });
        // node is a copy from before the update, so it is read again; otherwise the recovery would
        // be handed an item that is not dirty.
        node = *drive->tree().node(node.id);
        if (c.staged >= 0) {
            drive->staging().create(node.id);
            // Sets the length without writing contents, which is enough here because the rows
            // differ in the file's size and not in its bytes.
            drive->staging().truncate(node.id, c.staged);
        }
        // The note is saved as well as passed in below, so that the checks can see whether the
        // recovery removed it or left it in place.
        drive->staging().saveStreamNote(c.note, node.id);
        // What the remote keeps to resume the stream.
        api->uploadState().save(PendingUpload{"blob", MiB, 4, 4 * MiB, {}, false}, "stream|" + node.clientID);

        // Called directly on a drive that was never started, so the decision is made before the
        // call returns and the checks below need no waiting.
        Peer::recoverInterruptedCopy(*drive, node, c.note);

        switch (c.outcome) {
            case Case::dropped:
                EXPECT_FALSE(drive->tree().node(node.id));
                EXPECT_FALSE(drive->staging().exists(node.id));
                EXPECT_FALSE(drive->staging().streamNote(node.id));
                EXPECT_FALSE(api->uploadState().load("stream|" + node.clientID))
                    << "the stream state is forgotten";
                break;
            case Case::ordinary:
                ASSERT_TRUE(drive->tree().node(node.id));
                EXPECT_TRUE(drive->tree().node(node.id)->dirty);
                EXPECT_TRUE(drive->staging().exists(node.id));
                EXPECT_FALSE(drive->staging().streamNote(node.id));
                EXPECT_FALSE(drive->isBeingCopiedIn(node.id));
                // The record must exist before its due time is read in the next line.
                ASSERT_TRUE(Peer::writes(*drive, node.id));
                EXPECT_TRUE(Peer::writes(*drive, node.id)->uploadAfter);
                break;
            case Case::resumed:
                EXPECT_TRUE(drive->isBeingCopiedIn(node.id));
                EXPECT_TRUE(drive->staging().streamNote(node.id));
                // The saved state has to survive here, since the resumed stream continues from it.
                EXPECT_TRUE(api->uploadState().load("stream|" + node.clientID));
                break;
        }
        drive->stop();
    }
}

// ---- against the service ----

testing::DevServiceOptions serviceOptions() {
    testing::DevServiceOptions o;
    o.testFaults = true;
    // Parts of 1 MiB make the number of pieces easy to foresee: the 16 MiB copy of the kill test
    // is 16 parts, and that test counts them.
    o.extraArgs = {"--part-size", std::to_string(MiB)};
    return o;
}

// Everything one test needs to talk to the service. client() and configuration() name the same
// folders at every call, so a second client and drive find the upload state, the tree and the
// staged files that the first ones left, as after a restart.
struct DirectSetup {
    DirectSetup() : service(serviceOptions()), token(service.signIn()) {}

    std::shared_ptr<ZarvoAPI> client() {
        return testing::serviceClient(service, folder.path() / "Uploads",
                                      [t = token] { return std::optional<std::string>(t); });
    }

    // Copies of 1 MiB and more stream; the disk looks short enough that confirmed ranges are
    // freed at once, and the writer may run at most 8 MiB ahead of them.
    ZarvoDrive::Configuration configuration() {
        ZarvoDrive::Configuration c(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
        c.directTransferMinSize = MiB;
        // Short enough for freeing at once, yet the copies must still go through the staged file:
        // the kill test expects a resume, and a copy sent through memory is dropped by the
        // recovery.
        c.freeSpace = [] { return 3 * GiB; };
        StreamLimits limits;
        // With 24 MiB to write, a window of 8 MiB is filled three times over, so those copies
        // cannot finish unless the upload confirms ranges while the writer is still running.
        limits.window = 8 * MiB;
        limits.lag = MiB;
        limits.keepHead = MiB;
        limits.minWindow = 2 * MiB;
        limits.memoryWindow = 8 * MiB;
        limits.step = MiB;
        limits.patience = 30s;
        limits.retryBase = 50ms;
        c.streamLimits = limits;
        return c;
    }

    // Asks through a client of its own, so the answer is what the service holds and not what the
    // drive under test believes. Items are keyed by name, so of two with the same name the later
    // one stays.
    std::map<std::string, RemoteItem> onService() {
        auto other = client();
        std::map<std::string, RemoteItem> byName;
        for (auto& item : other->children(RemoteItem::rootID, std::nullopt, 500, {}).items)
            byName[item.name] = item;
        return byName;
    }
    // Fetches the whole item, from 0 to the size the service reports, so comparing the result with
    // the source finds a short file as well as wrong bytes.
    std::string stored(const std::string& id) {
        auto other = client();
        auto link = other->contentURL(id, {});
        return other->fetch(link.url, {0, link.item.size}, {});
    }

    // Declared before the token because members are initialised in this order and the sign-in
    // needs a running service.
    testing::DevServiceProcess service;
    std::string token;
    ScratchFolder folder;
};

// Writes `bytes` as a copy does: announce, write in 256 KiB steps, close. Stops at the first
// failed write and answers whether every write went through.
bool copyIn(ZarvoDrive& d, NodeID id, const std::string& bytes,
            std::function<void(std::int64_t)> after = {}) {
    // The order matters: the item is opened and its full size announced before the first byte,
    // since bytes already written would keep it from streaming.
    d.opened(id, true);
    d.preallocate(id, 0, static_cast<std::int64_t>(bytes.size()));
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += 256 * 1024) {
        try {
            // substr cuts the last step to what is left, so sizes that are no multiple of 256 KiB
            // work too. 24 MiB makes 96 writes.
            d.write(id, static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, 256 * 1024));
        } catch (...) {
            // A failed write becomes the return value, so callers that expect a failure can go on
            // and look at the drive afterwards.
            ok = false;
        }
        // Runs after a failed write too, and gets the offset where the step began: at 2 MiB, 2.25
        // MiB have been written. It runs on the writer's thread, so a callback that waits holds
        // the copy up.
        if (after) after(static_cast<std::int64_t>(at));
    }
    // A copy that failed is left open, because closing it would mark it as complete.
    if (ok) d.closed(id, false);
    return ok;
}

// Counts the blocks the file really occupies, in units of 512 bytes. Ranges that were freed drop
// out of this figure while the file's length stays the same, so the length could not show them.
// Answers -1 if stat fails.
std::int64_t allocatedBytes(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

TEST(DirectTransferServiceTest, ALargeCopyIsUploadedWhileWrittenWithItsUploadedRangesFreed) {
    DirectSetup setup;
    auto drive = ZarvoDrive::create(setup.client(), setup.configuration());
    drive->start();
    const std::string bytes = randomBytes(24 * MiB, 1);
    auto node = drive->createFile("big.bin", root);
    ASSERT_TRUE(drive->staging().exists(node.id));

    std::int64_t mostReleased = 0;
    std::int64_t leastAllocatedLate = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(copyIn(*drive, node.id, bytes, [&](std::int64_t at) {
        // There may be no note at a given moment, and it goes when the transfer ends, so the
        // highest value seen during the copy is kept.
        if (auto note = drive->staging().streamNote(node.id))
            mostReleased = std::max(mostReleased, note->released);
        // From 16 MiB on, a staged file with nothing freed would occupy at least 16 MiB, clearly
        // above the 12 MiB allowed below. Earlier readings would be small in any case and prove
        // nothing.
        if (at >= 16 * MiB)
            leastAllocatedLate = std::min(leastAllocatedLate, allocatedBytes(drive->staging().url(node.id)));
    }));
    // The last step can only be written once about 16 MiB are confirmed, so 4 MiB leaves ample
    // room for a note that lags behind.
    EXPECT_GE(mostReleased, 4 * MiB) << "uploaded ranges were given back during the copy";
    // The window of 8 MiB and the head of 1 MiB make 9 MiB, and the bound leaves 3 MiB over.
    EXPECT_LE(leastAllocatedLate, 12 * MiB) << "the staged file held no more than the window and its head";

    // copyIn returns when the writer has closed the file, while the end of the upload is still
    // under way.
    ASSERT_TRUE(eventually([&] { return !drive->isBeingCopiedIn(node.id); }, 30s));
    auto after = drive->tree().node(node.id);
    ASSERT_TRUE(after && after->remoteID);
    EXPECT_FALSE(after->dirty);
    // The staged copy goes once the record of the upload is on disk, just after the transfer ends.
    EXPECT_TRUE(eventually(
        [&] { return !drive->staging().exists(node.id) && !drive->staging().streamNote(node.id); }, 10s));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 24 MiB of random bytes.
    EXPECT_TRUE(setup.stored(*after->remoteID) == bytes);
    drive->stop();
    EXPECT_TRUE(std::filesystem::is_empty(setup.folder.path() / "Uploads"))
        << "the stream state is forgotten";
}

TEST(DirectTransferServiceTest, ACopyStoppedAndResumedWhileWrittenGetsItsTransferBack) {
    DirectSetup setup;
    auto drive = ZarvoDrive::create(setup.client(), setup.configuration());
    drive->start();
    const std::string bytes = randomBytes(24 * MiB, 5);
    auto node = drive->createFile("resumed.bin", root);
    bool stopped = false;
    ASSERT_TRUE(copyIn(*drive, node.id, bytes, [&](std::int64_t at) {
        // Lets the stop happen once, after the first 2 MiB. The writer stands still meanwhile,
        // because this callback runs between two of its writes.
        if (stopped || at < 2 * MiB) return;
        // Waits for a running transfer first; without one the stop would have nothing to end and
        // the next wait would pass at once.
        ASSERT_TRUE(eventually([&] { return drive->status().current.has_value(); }, 30s));
        drive->setStopped({"resumed.bin"});
        ASSERT_TRUE(eventually([&] { return !drive->status().current.has_value(); }, 30s))
            << "the stop ends the transfer";
        drive->setStopped({});
        stopped = true;
    })) << "the writer never runs out of room once the copy is resumed";
    // A failed ASSERT in the callback leaves only the callback and not the test. The flag is set
    // as its last step, so this line catches a stop or resume that did not go through.
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(eventually([&] { return !drive->isBeingCopiedIn(node.id); }, 60s));
    const auto after = drive->tree().node(node.id);
    ASSERT_TRUE(after && after->remoteID);
    EXPECT_TRUE(setup.stored(*after->remoteID) == bytes);
    drive->stop();
}

TEST(DirectTransferServiceTest, AnUploadThatExpiresAfterBytesWereFreedRecordsAFailedCopy) {
    DirectSetup setup;
    auto drive = ZarvoDrive::create(setup.client(), setup.configuration());
    drive->start();
    const std::string bytes = randomBytes(24 * MiB, 2);
    auto node = drive->createFile("lost.bin", root);
    bool expired = false;
    // The answer is ignored on purpose: once the upload is lost a later write may fail or still go
    // through, and the outcome for the item must be the same.
    copyIn(*drive, node.id, bytes, [&](std::int64_t) {
        if (expired) return;
        auto note = drive->staging().streamNote(node.id);
        // Expiring the upload before bytes were freed would test something else, as the whole file
        // would still be on disk.
        if (!note || note->released < 2 * MiB) return;
        // The service drops the unfinished upload.
        setup.service.advanceClock(std::int64_t{3} * 24 * 3600 * 1000);
        // The clock has just moved on by three days, 259,200,000 ms. The sweep has to follow it,
        // since before that the upload would not have run out yet.
        setup.service.request("POST", "/__test/sweep");
        expired = true;
    });
    ASSERT_TRUE(expired);
    ASSERT_TRUE(eventually([&] { return !drive->tree().node(node.id); }, 30s))
        << "the item whose bytes are lost goes";
    const auto copies = drive->status().failedCopies;
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 1u);
    EXPECT_EQ(copies->front().path, "lost.bin");
    EXPECT_FALSE(drive->isBeingCopiedIn(node.id));
    // The staged copy and its note go right after the item leaves the list.
    EXPECT_TRUE(eventually(
        [&] { return !drive->staging().exists(node.id) && !drive->staging().streamNote(node.id); }, 30s))
        << "nothing is resumed at the next start";
    drive->stop();
    // Checks the service as well as the drive: a file with missing ranges must not appear there
    // under this name.
    EXPECT_FALSE(setup.onService().count("lost.bin"));
    EXPECT_TRUE(std::filesystem::is_empty(setup.folder.path() / "Uploads"))
        << "the stream state is forgotten";
}

// Counts the finished pieces recorded in the first state file that has an etags list, which suits
// tests with a single upload at a time. Files that cannot be read as JSON are passed over, and 0
// means that no such record was found.
int savedPieces(const std::filesystem::path& uploads) {
    std::error_code ec;
    // With an error code a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ec)) {
        try {
            auto j = nlohmann::json::parse(testing::readBytes(entry.path()));
            if (j.contains("etags")) return static_cast<int>(j["etags"].size());
        } catch (...) {
        }
    }
    return 0;
}

TEST(DirectTransferServiceTest, ACopyCutOffByAKillResumesOrIsDroppedWhenItsUploadExpired) {
    for (bool expireMeanwhile : {false, true}) {
        SCOPED_TRACE(expireMeanwhile ? "the upload expired meanwhile" : "the upload is still there");
        DirectSetup setup;
        const std::string bytes = randomBytes(16 * MiB, 3);
        // The child runs the copy, so that SIGKILL can end it without stop() or destructors, as a
        // crash would. The fork comes before this round creates a client or drive here, because
        // only the calling thread lives on in a child.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto api = setup.client();
            auto drive = ZarvoDrive::create(api, setup.configuration());
            auto node = drive->createFile("resumed.bin", root);
            // Puts the new item on disk before the copy starts; otherwise the drive created after
            // the kill might not find it by name.
            drive->tree().save(true);
            // Slows the upload down so that the kill can fall between closing the file and the
            // last piece. The writer is at most 8 MiB ahead, which at 2 MiB per second leaves up
            // to about four seconds.
            api->pacer().setBytesPerSecond(2 * MiB);
            // Returns with part of the file still to be sent. The child then just waits for its
            // end, and leaves by _exit so that it does not run destructors for objects copied from
            // the parent, such as the service.
            copyIn(*drive, node.id, bytes);
            ::sleep(60);
            ::_exit(0);
        }
        // Ends the child if an assertion leaves the test early. On the usual path it has already
        // been killed and waited for further down.
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reaper{child};
        // This is the folder of staged files, searched below for the one ending in .stream.
        const auto note = setup.folder.path() / "Drive" / "Staging";
        const bool cut = eventually(
            [&] {
                std::error_code ec;
                for (const auto& e : std::filesystem::directory_iterator(note, ec)) {
                    if (e.path().extension() != ".stream") continue;
                    auto n = Staging::StreamNote::decode(testing::readBytes(e.path()));
                    // Both conditions steer the recovery: an open copy with freed ranges would be
                    // dropped, and a closed one with nothing freed would upload the ordinary way.
                    // A note that does not decode is passed over and read again in the next poll.
                    if (n && n->closed && n->released >= 2 * MiB) return true;
                }
                return false;
            },
            40s);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(cut) << "the copy was closed and partly freed before the kill";
        // Counted once the child is gone, so no further piece can be recorded after the count.
        const int sent = savedPieces(setup.folder.path() / "Uploads");
        ASSERT_GT(sent, 0);
        // With all 16 pieces sent nothing would be left to resume, and with none a full upload
        // could not be told from a resumed one.
        ASSERT_LT(sent, 16);
        if (expireMeanwhile) {
            setup.service.advanceClock(std::int64_t{3} * 24 * 3600 * 1000);
            setup.service.request("POST", "/__test/sweep");
        }
        // Serves as a counter: a stall of 1 ms hardly delays a part, but each PUT it applies to
        // uses up one of the 1000. If 10 pieces were sent before the kill, 6 more leave a count of
        // 994.
        setup.service.injectFault({{"method", "PUT"},
                                   {"path", "/storage/parts/*"},
                                   {"action", "stall"},
                                   {"stallMs", 1},
                                   {"count", 1000}});

        auto drive = ZarvoDrive::create(setup.client(), setup.configuration());
        // Looked up before start(), because the started drive may remove the item in the round
        // where the upload expired.
        auto node = drive->tree().lookup("resumed.bin", root);
        ASSERT_TRUE(node);
        drive->start();
        if (!expireMeanwhile) {
            // The item is checked for existence too, so that a dropped copy does not count as a
            // finished one.
            ASSERT_TRUE(eventually(
                [&] { return drive->tree().node(node->id) && !drive->tree().node(node->id)->dirty; }, 30s));
            const auto items = setup.onService();
            ASSERT_TRUE(items.count("resumed.bin"));
            EXPECT_TRUE(setup.stored(items.at("resumed.bin").id) == bytes);
            auto faults = setup.service.request("GET", "/__test/faults").json();
            EXPECT_EQ(1000 - faults["faults"][0]["count"].get<int>(), 16 - sent) << "only the missing pieces";
        } else {
            // Starting the upload again would need bytes already given back: the copy is lost and
            // said so, never committed with holes.
            ASSERT_TRUE(eventually([&] { return !drive->tree().node(node->id); }, 30s));
            const auto copies = drive->status().failedCopies;
            ASSERT_TRUE(copies && !copies->empty());
            EXPECT_EQ(copies->front().path, "resumed.bin");
            EXPECT_FALSE(setup.onService().count("resumed.bin"));
        }
        drive->stop();
    }
}

}  // namespace
}  // namespace zarvo
