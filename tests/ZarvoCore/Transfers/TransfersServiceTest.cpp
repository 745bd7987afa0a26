// The transfer side against the local service: bytes stored as sent, pieces resumed, small
// files batched, conflict copies, ranged reads.

#include "Platform/Clock/Cancellation.hpp"
#include "ServiceFixture.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <future>
#include <thread>

using namespace zarvo;
using namespace zarvo::testing;
using namespace std::chrono_literals;

namespace {

// A file source that fails to read past a limit, as an upload killed midway would stop.
class FailingSource final : public BlobSource {
  public:
    FailingSource(std::filesystem::path file, std::int64_t failFrom)
        : inner_(std::move(file)), failFrom_(failFrom) {}
    std::int64_t size() const override { return inner_.size(); }
    const std::filesystem::path& file() const override { return inner_.file(); }
    std::string read(std::int64_t offset, std::int64_t length) override {
        // The end of the range is checked before anything is read, so a read that would cross the
        // limit fails whole, while one that ends exactly at it still succeeds.
        if (offset + length > failFrom_) throw std::runtime_error("killed");
        return inner_.read(offset, length);
    }

  private:
    FileBlobSource inner_;
    std::int64_t failFrom_;
};

// Counts the pieces whose bytes were read (by piece start offset).
class CountingSource final : public BlobSource {
  public:
    explicit CountingSource(std::filesystem::path file) : inner_(std::move(file)) {}
    std::int64_t size() const override { return inner_.size(); }
    const std::filesystem::path& file() const override { return inner_.file(); }
    // Pieces can be read from several threads, so the lock guards the set and also puts the reads
    // themselves in sequence.
    std::string read(std::int64_t offset, std::int64_t length) override {
        std::lock_guard g(lock);
        // Rounds down to the start of the 65536-byte piece: a read at 81920 counts for 65536. A
        // piece is read in several smaller reads, and the set keeps it as one entry.
        offsets.insert(offset - offset % 65536);
        return inner_.read(offset, length);
    }
    std::mutex lock;
    std::set<std::int64_t> offsets;

  private:
    FileBlobSource inner_;
};

}  // namespace

// Follows one folder and one file through create, list, move, trash, restore and share. The steps
// build on each other, so their order matters.
TEST(TransfersServiceTest, ItemEndpointsRoundTrip) {
    ServiceFixture f;
    auto& api = *f.api;
    auto account = api.me({});
    EXPECT_EQ(account.email, f.service.email());

    auto folder = api.createFolder("Photos", RemoteItem::rootID, "c-folder", {});
    EXPECT_TRUE(folder.isFolder());
    // The client's id makes creation repeatable: the same call with "c-folder" answers with the
    // first folder instead of failing or making a second one.
    EXPECT_EQ(api.createFolder("Photos", RemoteItem::rootID, "c-folder", {}).id,
              folder.id);  // returns the existing one

    auto file =
        api.uploadNewFile(f.file("a.txt", 1000), "a.txt", folder.id, "c-a", Date(1700000000s), nullptr, {});
    EXPECT_EQ(file.size, 1000);
    // The service keeps milliseconds: 1,700,000,000 s becomes 1,700,000,000,000.
    EXPECT_EQ(file.modifiedAt, 1700000000000);
    EXPECT_FALSE(file.link.value_or(false));
    EXPECT_EQ(f.stored(file.id), ServiceFixture::read(f.folder / "a.txt"));

    auto page = api.children(folder.id, std::nullopt, 100, {});
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].id, file.id);

    auto moved = api.move(file.id, "b.txt", RemoteItem::rootID, {});
    EXPECT_EQ(moved.name, "b.txt");
    EXPECT_EQ(moved.parentId, RemoteItem::rootID);
    EXPECT_EQ(api.item(file.id, {}).name, "b.txt");

    auto changes = api.changes(0, {});
    EXPECT_FALSE(changes.items.empty());

    // Removing moves the item to the trash: looking it up then fails, but restoring its trash
    // entry brings back an item with the same id.
    api.remove(file.id, std::nullopt, {});
    EXPECT_THROW(api.item(file.id, {}), APIError);
    auto trash = api.trash({});
    ASSERT_FALSE(trash.empty());
    EXPECT_EQ(api.restore(trash[0].id, {}).id, file.id);

    // Asking for a link does not create one; the answer stays empty until `share` is called.
    auto link = api.shareLink(folder.id, {});
    EXPECT_FALSE(link);
    auto shared = api.share(folder.id, {});
    EXPECT_EQ(shared.itemId, folder.id);
    EXPECT_EQ(api.shareLinks({}).size(), 1u);
    api.stopSharing(folder.id, {});
    EXPECT_TRUE(api.shareLinks({}).empty());
}

TEST(TransfersServiceTest, SignInThroughTheClientAndWrongPasswords) {
    ServiceFixture f;
    auto signIn = f.api->login(f.service.email(), f.service.password(), {});
    EXPECT_FALSE(signIn.token.empty());
    EXPECT_EQ(signIn.account.email, f.service.email());
    // A wrong password must arrive as its own kind of error, which a caller can tell from a failed
    // request.
    try {
        f.api->login(f.service.email(), "wrong password!", {});
        FAIL();
    } catch (const APIError& e) {
        EXPECT_EQ(e.kind(), APIError::Case::invalidCredentials);
    }
}

TEST(TransfersServiceTest, SinglePutAndPieceUploadsStoreTheSourceBytes) {
    ServiceFixture f;
    // The last size takes more pieces than one batch of links holds.
    for (std::size_t size : {std::size_t(0), std::size_t(40000), std::size_t(65536), std::size_t(300001),
                             std::size_t(45 * 65536 + 7)}) {
        const std::string name = "f" + std::to_string(size);
        // The size also serves as the seed for the contents, so the files differ in more than
        // their length.
        auto path = f.file(name, size, static_cast<unsigned>(size));
        Progress progress(100);
        std::vector<ByteRange> parts;
        std::mutex partsLock;
        auto source = std::make_shared<FileBlobSource>(path);
        auto blob = f.api->uploadBlob(source, std::optional<std::string>("k" + name), &progress, std::nullopt,
                                      [&](ByteRange r) {
                                          // Pieces can finish on different threads, so the ranges
                                          // are collected under a lock.
                                          std::lock_guard g(partsLock);
                                          parts.push_back(r);
                                      },
                                      {});
        auto item = f.api->commitNew(blob, WireName::plain(name), RemoteItem::rootID, "c" + name, Date(1s),
                                     std::nullopt, {});
        EXPECT_EQ(item.size, static_cast<std::int64_t>(size));
        EXPECT_EQ(f.stored(item.id), ServiceFixture::read(path)) << size;
        // Progress has to reach its full 100 units even for the empty file, where no bytes are
        // sent that could move it.
        EXPECT_EQ(progress.completedUnitCount(), 100) << size;
        // The confirmed ranges must add up to the size: a piece left out would make the sum too
        // small, and one confirmed twice too large.
        std::int64_t covered = 0;
        for (auto& r : parts) covered += r.count();
        EXPECT_EQ(covered, static_cast<std::int64_t>(size));
    }
}

TEST(TransfersServiceTest, AKilledPieceUploadResumesWithOnlyTheMissingPieces) {
    ServiceFixture f;
    auto path = f.file("big.bin", 10 * 65536 + 123);
    // The key combines the caller's id with the file, so the second client below finds the first
    // one's state without being handed anything else.
    const std::string key = ZarvoAPI::resumeKey("client-1", path);
    // The first run dies reading past piece 6: pieces below it may be stored, the rest not.
    auto dying = std::make_shared<FailingSource>(path, 6 * 65536);
    EXPECT_ANY_THROW(
        f.api->uploadBlob(dying, std::optional<std::string>(key), nullptr, std::nullopt, {}, {}));
    auto saved = f.api->uploadState().load(key);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->etags.empty());
    // Pieces 7 to 11 need bytes beyond the limit and cannot have been stored. How many of the
    // first six were done when the failure struck depends on timing, so the test fixes a range
    // instead of a number.
    EXPECT_LE(saved->etags.size(), 6u);

    // A new client (as after a restart) resumes from the saved state.
    auto again = f.makeClient();
    auto counting = std::make_shared<CountingSource>(path);
    auto blob = again->uploadBlob(counting, std::optional<std::string>(key), nullptr, std::nullopt, {}, {});
    // Piece numbers start at 1, so piece n begins at (n - 1) * 65536. No saved piece may have been
    // read again.
    for (const auto& [n, etag] : saved->etags) EXPECT_FALSE(counting->offsets.count((n - 1) * 65536)) << n;
    // Ten full pieces and one of 123 bytes make 11. If 4 were saved, exactly 7 are read now;
    // together with the check above, nothing is repeated and nothing skipped.
    EXPECT_EQ(counting->offsets.size(), 11u - saved->etags.size());
    auto item = again->commitNew(blob, WireName::plain("big.bin"), RemoteItem::rootID, "client-1", Date(1s),
                                 std::nullopt, {});
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(path));
}

TEST(TransfersServiceTest, NewFileKeepsItsStateUntilTheCommitSucceeds) {
    ServiceFixture f;
    auto path = f.file("c.bin", 4 * 65536 + 1);
    const std::string key = ZarvoAPI::resumeKey("client-c", path);
    // The pattern matches the batch path as well as the single one, so a failed batch cannot be
    // rescued by the single commits that follow it. Five failures are enough to bring the error
    // through to the caller.
    f.service.injectFault(
        {{"method", "POST"}, {"path", "/items*"}, {"action", "status"}, {"status", 500}, {"count", 5}});
    EXPECT_THROW(f.api->uploadNewFile(path, "c.bin", RemoteItem::rootID, "client-c", Date(1s), nullptr, {}),
                 APIError);
    // All pieces are stored by now and only the commit failed. Dropping the state here would force
    // the next try to send the whole file again.
    EXPECT_TRUE(std::filesystem::exists(f.api->uploadState().fileURL(key)));
    f.service.clearFaults();
    // From here on the counts cover the second run alone.
    f.resetCounts();
    auto item = f.api->uploadNewFile(path, "c.bin", RemoteItem::rootID, "client-c", Date(1s), nullptr, {});
    EXPECT_EQ(f.count("POST uploads"), 0);  // resumed: no new reservation
    EXPECT_FALSE(std::filesystem::exists(f.api->uploadState().fileURL(key)));
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(path));
}

TEST(TransfersServiceTest, StateThatOutlivedItsCommitIsDroppedAndTheUploadRestartsOnce) {
    ServiceFixture f;
    auto path = f.file("done.bin", 4 * 65536 + 1);
    const std::string bytes = ServiceFixture::read(path);
    // The two contents cases replace the bytes of this item; the other two create files of their
    // own.
    auto target =
        f.api->uploadNewFile(f.file("t", 10), "target.bin", RemoteItem::rootID, "t", Date(1s), nullptr, {});
    // Each entry point and the caller's key it derives its stored key from.
    struct Case {
        const char* what;
        std::string key;
        // Held as a function because the call may run only after the loop has prepared the
        // leftover state for its key.
        std::function<std::string()> upload;  // the id holding the new bytes
    };
    int n = 0;
    const Case cases[] = {
        {"a new file", "new-1",
         [&] {
             return f.api->uploadNewFile(path, "new.bin", RemoteItem::rootID, "new-1", Date(1s), nullptr, {})
                 .id;
         }},
        {"a file with a key", "file-1",
         [&] {
             return f.api
                 ->uploadFile(path, "file.bin", RemoteItem::rootID, std::nullopt, std::nullopt, std::nullopt,
                              std::string("file-1"), false, nullptr, {})
                 .id;
         }},
        {"new contents", "contents-1",
         [&] {
             // The item is fetched at the time of the call so that the version is current; an
             // outdated one would lead to a conflict copy instead of a save.
             auto current = f.api->item(target.id, {});
             return f.api
                 ->uploadContents(target.id, path, current.contentVersion, Date(2s), "Mac", "contents-1",
                                  nullptr, {})
                 .current()
                 .id;
         }},
        {"saved contents", "save-1",
         [&] {
             return f.api
                 ->saveContents(target.id, path, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "Mac", std::string("save-1"), nullptr, {})
                 .current()
                 .id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A first run uploaded and committed the blob but died before removing its state.
        const std::string stored = ZarvoAPI::resumeKey(c.key, path);
        auto blob = f.api->uploadBlob(std::make_shared<FileBlobSource>(path),
                                      std::optional<std::string>(stored), nullptr, std::nullopt, {}, {});
        const std::string first = "first-" + std::to_string(n++);
        // `uploadBlob` and `commitNew` leave the state in place; removing it is up to the calls
        // that join the two steps. So the state now names a blob that another item has already
        // used.
        f.api->commitNew(blob, WireName::plain(first), RemoteItem::rootID, first, Date(1s), std::nullopt, {});
        ASSERT_TRUE(f.api->uploadState().load(stored));
        // The state counts as complete, so a resuming upload has nothing to send and goes straight
        // to the commit. The trouble therefore shows up there, not during the transfer.
        ASSERT_TRUE(f.api->uploadState().load(stored)->completed);

        f.resetCounts();
        std::string id;
        ASSERT_NO_THROW(id = c.upload());
        EXPECT_EQ(f.stored(id), bytes);
        EXPECT_FALSE(f.api->uploadState().load(stored));
        // A reservation can go out singly or in a batch, so both are counted. Exactly one means
        // the old blob was tried without a reservation and the upload then started over a single
        // time.
        EXPECT_EQ(f.count("POST uploads") + f.count("POST uploads/batch"), 1) << "one fresh reservation";
    }
}

TEST(TransfersServiceTest, ThousandSmallFilesGoUpInFewBatchedRequests) {
    ServiceFixture f;
    constexpr int files = 1000;
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(f.file("s" + std::to_string(i), 4096, static_cast<unsigned>(i)));
    // Every file arrives at once (as a folder dropped on the drive): reservations and commits
    // are gathered into batches of up to 100.
    std::barrier start(files), commit(files);
    std::atomic<int> done{0};
    {
        // The threads join when this block closes, so all the work is finished before anything is
        // counted.
        std::vector<std::jthread> workers;
        for (int i = 0; i < files; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            workers.emplace_back([&, i] {
                auto source = std::make_shared<FileBlobSource>(paths[static_cast<std::size_t>(i)]);
                start.arrive_and_wait();
                auto blob = f.api->uploadBlob(source, std::nullopt, nullptr, std::nullopt, {}, {});
                commit.arrive_and_wait();
                f.api->commitNew(blob, WireName::plain("s" + std::to_string(i)), RemoteItem::rootID,
                                 "cs" + std::to_string(i), Date(1s), std::nullopt, {});
                done.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(done.load(), files);
    const int batched = f.count("POST uploads/batch") + f.count("POST items/batch");
    // At 100 entries a batch, 1000 files need at least 10 batches of reservations and 10 of
    // commits.
    EXPECT_GE(batched, 20);
    // Twenty full batches when every caller meets the gather window; on a loaded machine some
    // straggle into later ones, still far from one request per file.
    EXPECT_LE(batched, 200) << f.count("POST uploads/batch") << " reservation and "
                            << f.count("POST items/batch") << " commit batches";
    // Not one file may have fallen back to a request of its own.
    EXPECT_EQ(f.count("POST uploads") + f.count("POST items"), 0);
    EXPECT_FALSE(f.api->batchesUnsupported());
    // The page limit lies above the number of files, so one page shows them all.
    auto page = f.api->children(RemoteItem::rootID, std::nullopt, 2000, {});
    EXPECT_EQ(page.items.size(), static_cast<std::size_t>(files));
}

TEST(TransfersServiceTest, ACallerThatStopsWhileItsCommitBatchGathersIsLeftOutOfIt) {
    ServiceFixture f;
    // Blobs made by an ordinary client; the commits go through a client whose gather window
    // moves only when the test moves it.
    auto blobA = f.api->uploadBlob(std::make_shared<FileBlobSource>(f.file("a", 100, 1)), std::nullopt,
                                   nullptr, std::nullopt, {}, {});
    auto blobB = f.api->uploadBlob(std::make_shared<FileBlobSource>(f.file("b", 100, 2)), std::nullopt,
                                   nullptr, std::nullopt, {}, {});
    // Declared before the client that holds its address, so that it outlives it.
    ManualClock clock;
    ZarvoAPI::Options options;
    options.clock = &clock;
    auto api = f.makeClient(options);
    f.resetCounts();

    std::stop_source stopA;
    std::promise<std::string> outcomeA, outcomeB;
    // Turns every outcome into a string, errors included, so the promise is fulfilled whichever
    // way the call ends and the test can compare plain text.
    auto commit = [&](const std::string& blob, const std::string& name, std::stop_token stop,
                      std::promise<std::string>& outcome) {
        try {
            outcome.set_value(api->commitNew(blob, WireName::plain(name), RemoteItem::rootID, name, Date(1s),
                                             std::nullopt, stop)
                                  .name);
        } catch (const CancellationError&) {
            outcome.set_value("cancelled");
        } catch (const std::exception& e) {
            outcome.set_value(std::string("failed: ") + e.what());
        }
    };
    std::jthread first([&] { commit(blobA, "a.txt", stopA.get_token(), outcomeA); });
    ASSERT_TRUE(clock.waitForSleepers(1));  // the batch the first call opened is gathering
    std::jthread second([&] { commit(blobB, "b.txt", {}, outcomeB); });
    std::this_thread::sleep_for(200ms);  // the second call joins that batch
    // Declared after the two threads and therefore destroyed before them. Their own stop on
    // destruction would not help, since `commit` uses the tokens passed to it; without this
    // advance a failed assertion would leave the join waiting for a clock that no longer moves.
    struct LetTheBatchGo {               // on any way out, before the callers are joined
        ManualClock& clock;
        ~LetTheBatchGo() { clock.advance(1s); }
    } letGo{clock};

    // The caller whose call opened the batch stops: it leaves at once and takes its commit out;
    // the batch goes on for the other.
    stopA.request_stop();
    auto a = outcomeA.get_future();
    // The clock has not moved since the batch opened, so an answer now shows that the stopped
    // caller does not sit out the gather window.
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(a.get(), "cancelled");

    // Moves the clock past the gather window, which sends the batch with the one commit left in
    // it.
    clock.advance(25ms);
    auto b = outcomeB.get_future();
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(b.get(), "b.txt");
    // One batch request: the stop neither sent the batch early nor made the second caller open
    // another.
    EXPECT_EQ(f.count("POST items/batch"), 1);
    auto page = f.api->children(RemoteItem::rootID, std::nullopt, 100, {});
    ASSERT_EQ(page.items.size(), 1u) << "nothing is made for the caller that stopped";
    EXPECT_EQ(page.items[0].name, "b.txt");
}

TEST(TransfersServiceTest, BatchesFallBackPerEntryAndStopForGoodOnNotFound) {
    ServiceFixture f;
    auto path = f.file("x", 100);
    // A refused batch (400) is repeated one entry at a time; the next uploads are batched again.
    f.service.injectFault(
        {{"method", "POST"}, {"path", "/items/batch"}, {"action", "status"}, {"status", 400}, {"count", 1}});
    f.api->uploadNewFile(path, "x1", RemoteItem::rootID, "x1", Date(1s), nullptr, {});
    // The single request is the repeat of the refused entry. A 400 may be due to one bad entry, so
    // it says nothing against batching as such.
    EXPECT_EQ(f.count("POST items"), 1);
    EXPECT_FALSE(f.api->batchesUnsupported());

    // A 404 means that the service has no such endpoint. Trying again would cost a wasted request
    // for every upload, so the client stops batching.
    f.service.injectFault({{"method", "POST"},
                           {"path", "/uploads/batch"},
                           {"action", "status"},
                           {"status", 404},
                           {"count", 1}});
    f.api->uploadNewFile(path, "x2", RemoteItem::rootID, "x2", Date(1s), nullptr, {});
    EXPECT_TRUE(f.api->batchesUnsupported());
    f.resetCounts();
    f.api->uploadNewFile(path, "x3", RemoteItem::rootID, "x3", Date(1s), nullptr, {});
    // The 404 came from the reservations alone, yet commits are no longer batched either: the
    // switch covers both and stays on for this client.
    EXPECT_EQ(f.count("POST uploads/batch") + f.count("POST items/batch"), 0);
    EXPECT_EQ(f.count("POST uploads"), 1);
    EXPECT_EQ(f.count("POST items"), 1);
}

TEST(TransfersServiceTest, AVersionConflictMakesANamedConflictCopy) {
    ServiceFixture f;
    auto v1 = f.file("Report.pdf", 500, 1);
    auto item = f.api->uploadNewFile(v1, "Report.pdf", RemoteItem::rootID, "r", Date(1s), nullptr, {});
    auto v2 = f.file("v2", 600, 2);
    // The save names the version it is based on, here still the current one, so the item takes the
    // new bytes in place.
    auto saved =
        f.api->uploadContents(item.id, v2, item.contentVersion, Date(2s), "Office iMac", "r2", nullptr, {});
    ASSERT_EQ(saved.kind, SaveResult::Kind::saved);
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(v2));

    // Another save based on the first version: the service has moved on.
    auto v3 = f.file("v3", 700, 3);
    // `item` still carries the version from the first upload, which the save above has replaced.
    // The new bytes must not be lost, so they go into a copy, and `current()` reports the item as
    // it stands on the service.
    auto result =
        f.api->uploadContents(item.id, v3, item.contentVersion, Date(3s), "Office iMac", "r3", nullptr, {});
    ASSERT_EQ(result.kind, SaveResult::Kind::conflict);
    EXPECT_EQ(result.current().id, item.id);
    // The addition goes before the extension, so the copy still opens as the same type of file.
    EXPECT_EQ(result.copy->name, "Report (Conflict from Office iMac).pdf");
    EXPECT_EQ(f.stored(result.copy->id), ServiceFixture::read(v3));
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(v2));  // nothing of the other side overwritten

    auto v4 = f.file("v4", 800, 4);
    auto second =
        f.api->uploadContents(item.id, v4, item.contentVersion, Date(4s), "Office iMac", "r4", nullptr, {});
    ASSERT_EQ(second.kind, SaveResult::Kind::conflict);
    // The first copy already has the plain name, so the next one gets a number inside the
    // brackets.
    EXPECT_EQ(second.copy->name, "Report (Conflict from Office iMac 2).pdf");
}

TEST(TransfersServiceTest, SavingContentsFromABlobSourceRenamesOrNamesTheCopyByTheCallersRule) {
    ServiceFixture f;
    auto item =
        f.api->uploadNewFile(f.file("a", 300, 1), "a.txt", RemoteItem::rootID, "a", Date(1s), nullptr, {});
    auto folder = f.api->createFolder(WireName::plain("Box"), RemoteItem::rootID, std::nullopt, false, {});
    // Four full pieces and 7 bytes, enough to go up in pieces.
    auto v2 = f.file("v2", 4 * 65536 + 7, 2);
    std::vector<int> attempts;
    // Notes every call, so the test can tell when the rule is asked and with which attempt number.
    const ConflictName rule = [&](const RemoteItem& current, int attempt) {
        attempts.push_back(attempt);
        return WireName::plain("copy of " + current.name);
    };
    // New bytes, new name and new folder travel in one save.
    auto saved = f.api->saveContents(item.id, std::make_shared<FileBlobSource>(v2), item.contentVersion,
                                     WireName::plain("b.txt"), folder.id, Date(5s), std::nullopt,
                                     std::string("save-b"), rule, nullptr, {});
    ASSERT_EQ(saved.kind, SaveResult::Kind::saved);
    EXPECT_EQ(saved.current().name, "b.txt");
    EXPECT_EQ(saved.current().parentId, folder.id);
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(v2));
    // The key in the call was "save-b", so this is where its state would be; a successful save has
    // to clear it.
    EXPECT_FALSE(f.api->uploadState().load(ZarvoAPI::resumeKey("save-b", v2)));
    // Without a conflict there is no copy to name, so the rule is not asked.
    EXPECT_TRUE(attempts.empty());

    // Based on the old version: the caller's rule names the copy.
    auto v3 = f.file("v3", 500, 3);
    auto conflict =
        f.api->saveContents(item.id, std::make_shared<FileBlobSource>(v3), item.contentVersion, std::nullopt,
                            std::nullopt, Date(6s), std::nullopt, std::nullopt, rule, nullptr, {});
    ASSERT_EQ(conflict.kind, SaveResult::Kind::conflict);
    // The rule is given the item as it is on the service, already renamed to "b.txt", not the
    // older `item` held here. The copy also lands in the folder the item was moved to.
    EXPECT_EQ(conflict.copy->name, "copy of b.txt");
    EXPECT_EQ(conflict.copy->parentId, folder.id);
    EXPECT_EQ(f.stored(conflict.copy->id), ServiceFixture::read(v3));
    // Attempts count from 1, and one was enough because the name was free.
    EXPECT_EQ(attempts, std::vector<int>{1});
}

TEST(TransfersServiceTest, RangedReadsAndRefusedLinks) {
    ServiceFixture f;
    auto path = f.file("r.bin", 5000);
    auto item = f.api->uploadNewFile(path, "r.bin", RemoteItem::rootID, "r", Date(1s), nullptr, {});
    const auto bytes = ServiceFixture::read(path);
    auto link = f.api->contentURL(item.id, {});
    // The upper bound is not included: {100, 200} gives 100 bytes. A range reaching past the end
    // is cut to what exists, 10 bytes from 4990, and one that starts beyond the end gives an empty
    // string, not an error.
    EXPECT_EQ(f.api->fetch(link.url, {100, 200}, {}), bytes.substr(100, 100));
    EXPECT_EQ(f.api->fetch(link.url, {4990, 6000}, {}), bytes.substr(4990));
    EXPECT_EQ(f.api->fetch(link.url, {6000, 7000}, {}), "");
    // A refused link gives an error type of its own, so a caller can fetch a new link instead of
    // treating the item as lost.
    f.service.injectFault({{"method", "GET"}, {"path", "/storage/*"}, {"action", "expire"}, {"count", 1}});
    EXPECT_THROW(f.api->fetch(link.url, {0, 10}, {}), DriveRemoteError);
    // An unknown id is left out of the answer without failing the rest, so the result can be
    // shorter than the request and must not be matched to it by position.
    auto links = f.api->contentURLs({item.id, "missing-id"}, {});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(f.api->fetch(links[0].url, {0, 10}, {}), bytes.substr(0, 10));
}

TEST(TransfersServiceTest, StoragePutsRetryTransientFailures) {
    ServiceFixture f;
    auto path = f.file("t.bin", 3 * 65536);
    // Two failures followed by a normal answer: the upload has to get past them without the caller
    // noticing.
    f.service.injectFault(
        {{"method", "PUT"}, {"path", "/storage/*"}, {"action", "status"}, {"status", 503}, {"count", 2}});
    auto item = f.api->uploadNewFile(path, "t.bin", RemoteItem::rootID, "t", Date(1s), nullptr, {});
    EXPECT_EQ(f.stored(item.id), ServiceFixture::read(path));

    // A hundred failures outlast the retries. The caller then gets the storage's own status, not a
    // general message about having given up.
    f.service.injectFault(
        {{"method", "PUT"}, {"path", "/storage/*"}, {"action", "status"}, {"status", 503}, {"count", 100}});
    try {
        f.api->uploadNewFile(f.file("u.bin", 100), "u.bin", RemoteItem::rootID, "u", Date(1s), nullptr, {});
        FAIL();
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError::server(503, "storage", std::string("Storage transfer failed (503).")));
    }
}

TEST(TransfersServiceTest, DownloadWritesAWholeNewFile) {
    ServiceFixture f;
    auto path = f.file("d.bin", 70000);
    auto item = f.api->uploadNewFile(path, "d.bin", RemoteItem::rootID, "d", Date(1s), nullptr, {});
    auto into = f.folder / "downloads";
    std::filesystem::create_directories(into);
    // Two downloads of one item into one folder must give two files; the second may not overwrite
    // the first.
    auto [file1, record] = f.api->download(item.id, into, nullptr, {});
    auto [file2, record2] = f.api->download(item.id, into, nullptr, {});
    EXPECT_NE(file1, file2);
    EXPECT_EQ(record.id, item.id);
    EXPECT_EQ(ServiceFixture::read(file1), ServiceFixture::read(path));
    EXPECT_THROW(f.api->download("nope", into, nullptr, {}), APIError);
    // Still two entries: the failed download above left no empty or partial file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(into), {}), 2);
}
