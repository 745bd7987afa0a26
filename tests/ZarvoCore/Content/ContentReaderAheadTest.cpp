/*
 * Checks what the content reader fetches before anyone asks for it: the pieces following a read,
 * and the download links of listed files. A fake remote logs requests and can hold chosen ones at
 * a gate, so a test can look at fetches in flight. Read-ahead tests read, wait for read-ahead to
 * settle, and compare the stream's window and the fetched pieces. Link tests run on a hand-driven
 * clock, so debounces and expiry happen when a test advances it. Remote fields that a test touches
 * directly are guarded by the remote's lock.
 */
#include "ReaderFixture.hpp"

#include <algorithm>
#include <future>
#include <set>

namespace zarvo {
namespace {

using namespace zarvo::testing;

// Returns the pieces fetched for one file, judged by each request's range. Requests that start off
// a piece boundary are left out: one from 3 MiB + 5 is ignored, while one for 2 MiB to 3 MiB gives
// 2. An exact read of one whole piece counts as well. Being a set, the result does not show
// repeated fetches.
std::set<std::int64_t> fetchedPieces(FakeRemote& remote, const std::string& id) {
    std::set<std::int64_t> out;
    for (const auto& f : remote.fetchLog()) {
        if (f.id == id && f.range.lower % MiB == 0 && f.range.count() <= MiB) out.insert(f.range.lower / MiB);
    }
    return out;
}

// Both ends are included: range(4, 5) is {4, 5}.
std::set<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::set<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.insert(i);
    return out;
}

using ReadAheadTest = ContentReaderTest;

TEST_F(ReadAheadTest, StreamWindowsGrowFourfoldUpTo64Pieces) {
    auto file = addFile("s", 20 * MiB);
    // The first read has window 0 but still brings pieces 1 and 2. The second, continuing it, gets
    // window 4 and reaches pieces 2 to 5, the third gets 16 and reaches 3 to 18. The fourth gets
    // 64, which the file cuts off at its last piece, 19.
    const std::int64_t windows[] = {0, 4, 16, 64};
    const std::set<std::int64_t> fetched[] = {range(0, 2), range(0, 5), range(0, 18), range(0, 19)};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reader->read(file, i * MiB, MiB), expected(20 * MiB, i * MiB, (i + 1) * MiB));
        reader->waitForReadAheadForTesting();
        EXPECT_EQ(reader->streamForTesting("s")->window, windows[i]);
        EXPECT_EQ(fetchedPieces(remote, "s"), fetched[i]);
    }
    for (std::int64_t i = 0; i < 20; ++i) EXPECT_TRUE(store.contains({"s", 1, i}));
}

TEST_F(ReadAheadTest, AReaderStartingElsewhereNeedsOneMoreContinuedRead) {
    auto file = addFile("s", 4 * MiB);  // small: no read-ahead until a stream shows
    std::vector<std::int64_t> windows;
    // Each read starts where the one before ended. A stream from offset 0 gets window 4 on its
    // second read, whereas this one, begun at 100, gets it on the third.
    for (std::int64_t offset : {std::int64_t(100), 100 + MiB / 2, 100 + MiB, 100 + 3 * MiB / 2}) {
        reader->read(file, offset, MiB / 2);
        reader->waitForReadAheadForTesting();
        windows.push_back(reader->streamForTesting("s")->window);
    }
    EXPECT_EQ(windows, (std::vector<std::int64_t>{0, 0, 4, 16}));
}

TEST_F(ReadAheadTest, RandomReadsGetTwoPiecesOnlyInBigFiles) {
    auto small = addFile("small", 5 * MiB);
    reader->read(small, 3 * MiB + 5, 100);
    auto big = addFile("big", 20 * MiB);
    reader->read(big, 3 * MiB + 5, 100);
    auto tail = addFile("tail", 20 * MiB);
    reader->read(tail, 19 * MiB + 5, 100);
    reader->waitForReadAheadForTesting();
    // The reads themselves start off a piece boundary, so fetchedPieces shows only read-ahead. The
    // big file was read in piece 3 and gets 4 and 5, and the tail was read in its last piece, 19,
    // which has nothing after it.
    EXPECT_TRUE(fetchedPieces(remote, "small").empty());
    EXPECT_EQ(fetchedPieces(remote, "big"), range(4, 5));
    EXPECT_TRUE(fetchedPieces(remote, "tail").empty());
    EXPECT_EQ(reader->streamForTesting("small")->window, 0);
}

TEST_F(ReadAheadTest, SkippingAheadKeepsTheStreamOnlyWhenThePieceBeforeIsThere) {
    auto file = addFile("s", 40 * MiB);
    reader->read(file, 0, MiB);
    reader->read(file, MiB, MiB);  // window 4: pieces 2..5 ahead
    reader->waitForReadAheadForTesting();
    reader->read(file, 5 * MiB, MiB);  // skipped a piece, but piece 4 is cached
    reader->waitForReadAheadForTesting();
    EXPECT_EQ(reader->streamForTesting("s")->window, 16);
    reader->read(file, 30 * MiB, MiB);  // piece 29 is not there: the stream is lost
    reader->waitForReadAheadForTesting();
    // The record starts over at the end of the last read, 30 + 1 = 31 MiB, with window 0.
    EXPECT_EQ(reader->streamForTesting("s"), (ContentReader::StreamRecord{31 * MiB, 0, false}));
}

TEST_F(ReadAheadTest, AJumpCancelsReadAheadNobodyWaitsFor) {
    auto file = addFile("j", 20 * MiB);
    {
        std::lock_guard g(remote.lock);
        // The gate stops only fetches that start in pieces 1 and 2, so the exact read of piece 0
        // and the later jump pass while it is closed.
        remote.holds = [](ByteRange r) { return r.lower >= MiB && r.lower < 3 * MiB; };
    }
    remote.closeGate();
    reader->read(file, 0, MiB);  // the exact read passes; pieces 1 and 2 wait ahead
    ASSERT_TRUE(remote.waitForWaiting(2));
    auto joined = std::async(std::launch::async, [&] { return reader->piece(file, 2, false); });
    // Joining happens on another thread, so this polls for some seconds until just one fetch is
    // left that nobody waits for. Jumping earlier could cancel piece 2 as well.
    for (int i = 0; i < 5000 && reader->aheadOnlyForTesting() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(reader->aheadOnlyForTesting(), 1u);  // the read joined piece 2's fetch
    EXPECT_EQ(reader->read(file, 10 * MiB + 5, 100), expected(20 * MiB, 10 * MiB + 5, 10 * MiB + 105));
    {
        std::unique_lock g(remote.lock);
        remote.changed.wait_for(g, std::chrono::seconds(10), [&] { return remote.cancelledFetches == 1; });
        EXPECT_EQ(remote.cancelledFetches, 1);  // piece 1; piece 2 has a reader waiting
    }
    remote.openGate();
    EXPECT_EQ(joined.get(), expected(20 * MiB, 2 * MiB, 3 * MiB));
    reader->waitForReadAheadForTesting();
    // The cancelled fetch left nothing in the cache.
    EXPECT_FALSE(store.contains({"j", 1, 1}));
}

TEST_F(ReadAheadTest, AStreamsFirstPiecesSetOffBesideItsFirstExactFetch) {
    auto file = addFile("head", 20 * MiB);
    {
        std::lock_guard g(remote.lock);
        // Holds only the exact fetch of the first piece. Read-ahead of pieces 1 and 2 passes the
        // closed gate.
        remote.holds = [](ByteRange r) { return r.lower == 0; };
    }
    remote.closeGate();
    auto first = std::async(std::launch::async, [&] { return reader->read(file, 0, MiB); });
    ASSERT_TRUE(remote.waitForWaiting(1));
    // The exact fetch of the first piece is still held: the next two are cached meanwhile, and
    // the read of the next piece that follows takes the cached one instead of fetching again.
    reader->waitForReadAheadForTesting();
    EXPECT_TRUE(store.contains({"head", 1, 1}));
    EXPECT_TRUE(store.contains({"head", 1, 2}));
    EXPECT_EQ(reader->read(file, MiB, MiB), expected(20 * MiB, MiB, 2 * MiB));
    remote.openGate();
    EXPECT_EQ(first.get(), expected(20 * MiB, 0, MiB));
    // The second read may have set off more read-ahead that still adds to the log, so the lock is
    // held while the log is searched.
    std::lock_guard g(remote.lock);
    EXPECT_EQ(std::count_if(remote.fetches.begin(), remote.fetches.end(),
                            [](const auto& f) { return f.id == "head" && f.range.lower == MiB; }),
              1);
}

TEST_F(ReadAheadTest, AtMostSixReadAheadFetchesRunAtOnce) {
    std::vector<FileRef> files;
    // Seven files with two pieces ahead each want 14 fetches, well over the limit of six.
    for (int i = 0; i < 7; ++i) files.push_back(addFile("f" + std::to_string(i), 8 * MiB));
    {
        std::lock_guard g(remote.lock);
        remote.holds = [](ByteRange r) { return r.lower >= MiB; };
    }
    remote.closeGate();
    for (const auto& f : files) reader->read(f, 0, MiB);
    ASSERT_TRUE(remote.waitForWaiting(6));
    // Gives a seventh fetch time to show up if the limit were not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard g(remote.lock);
        EXPECT_EQ(remote.waiting, 6);
    }
    EXPECT_EQ(reader->prefetchingForTesting(), 6);
    remote.openGate();
    reader->waitForReadAheadForTesting();
    // The fetches over the limit were put off, not dropped: each file ends up with pieces 0 to 2.
    for (const auto& f : files) EXPECT_EQ(fetchedPieces(remote, f.remoteID), range(0, 2)) << f.remoteID;
    std::lock_guard g(remote.lock);
    EXPECT_EQ(remote.maxWaiting, 6);
}

// MARK: Links ahead of reads

class LinksTest : public ContentReaderTest {
  protected:
    // The flag makes the base fixture run on a ManualClock, which the unchecked cast in manual()
    // depends on.
    LinksTest() : ContentReaderTest(true) {}
    ManualClock& manual() { return static_cast<ManualClock&>(clock); }

    std::vector<FileRef> files(int count, const std::string& prefix = "l", std::int64_t size = 10) {
        std::vector<FileRef> out;
        for (int i = 0; i < count; ++i) out.push_back(addFile(prefix + std::to_string(i), size));
        return out;
    }
    bool waitForBatches(std::size_t n) {
        // Batches can be sent from another thread, so this polls in real time, for about 4 seconds
        // at most. The manual clock does not move meanwhile.
        for (int i = 0; i < 2000; ++i) {
            if (remote.batchLog().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Queues one outcome for each coming batch: true refuses it with a 429 and false, a null
    // exception, lets it succeed.
    void answerWith429(std::vector<bool> pattern) {
        std::lock_guard g(remote.lock);
        for (bool tooMany : pattern) {
            remote.batchFailures.push_back(
                tooMany ? std::make_exception_ptr(APIError::server(429, "rate_limited", std::nullopt))
                        : nullptr);
        }
    }
};

TEST_F(LinksTest, CallsWithinTheDebounceMakeOneBatch) {
    auto all = files(3);
    reader->prepareSoon({all[0]});
    reader->prepareSoon({all[1]});
    // The debounce has to be asleep on the manual clock before time is advanced, or the advance
    // would pass without waking it.
    ASSERT_TRUE(manual().waitForSleepers(1));
    reader->prepareSoon({all[2]});
    manual().advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(waitForBatches(1));
    remote.waitForFetches(1);
    EXPECT_EQ(remote.batchLog()[0], (std::vector<std::string>{"l0", "l1", "l2"}));
    auto warm = remote.fetchLog();
    ASSERT_EQ(warm.size(), 1u);
    // The batch is followed by a single one-byte read, however many links it brought.
    EXPECT_EQ(warm[0].range, (ByteRange{0, 1}));
    ASSERT_TRUE(reader->linkForTesting("l1"));
}

TEST_F(LinksTest, GatheringStopsAt200AndFreshLinksAreSkipped) {
    auto many = files(250);
    reader->prepareSoon(many);
    ASSERT_TRUE(manual().waitForSleepers(1));
    manual().advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(remote.batchLog()[0].size(), 200u);

    // Every gathered link is fresh now: nothing more is gathered for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<FileRef> first(many.begin(), many.begin() + 200);
    reader->prepareSoon(first);
    reader->prepare(first);
    // Goes past the 300 ms debounce. The short real sleep after it lets a batch that should not
    // exist reach the log.
    manual().advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(remote.batchLog().size(), 1u);
}

TEST_F(LinksTest, PrepareSendsOneBatchOf200) {
    // Needs no clock: the batch has been sent when the call returns. Of 450 files the first 200
    // are taken and the rest are not sent in a further batch.
    reader->prepare(files(450));
    ASSERT_EQ(remote.batchLog().size(), 1u);
    EXPECT_EQ(remote.batchLog()[0].size(), 200u);
}

TEST_F(LinksTest, WarmUpReadsOneByteOfTheFirstNonEmptyFile) {
    reader->prepare(files(3, "empty", 0));
    // Empty files have no byte to read, so links alone are fetched.
    EXPECT_TRUE(remote.fetchLog().empty());
    auto mixed = files(2, "e", 0);
    auto full = files(2, "full", 100);
    mixed.insert(mixed.end(), full.begin(), full.end());
    reader->prepare(mixed);
    auto log = remote.fetchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, "full0");
    EXPECT_EQ(log[0].range, (ByteRange{0, 1}));
}

TEST_F(LinksTest, KeepLinksReadyRenewsInBatchesAndStopsAtTheServersPause) {
    auto all = files(450);
    reader->keepLinksReady(all);
    auto batches = remote.batchLog();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 200u);
    EXPECT_EQ(batches[1].size(), 200u);
    EXPECT_EQ(batches[2].size(), 50u);

    // 50 minutes on, every link is within 900 s of its end: all are due again.
    manual().advance(std::chrono::minutes(50));
    // The first renewal batch succeeds and the second is refused, so the log grows from 3 to 5.
    answerWith429({false, true});
    reader->keepLinksReady(all);
    EXPECT_EQ(remote.batchLog().size(), 5u);  // the third batch is not sent

    // Paused for 10 s: no batches, but a read still gets its own link.
    reader->prepare(all);
    reader->keepLinksReady(all);
    reader->prepareSoon(all);
    EXPECT_EQ(remote.batchLog().size(), 5u);
    const int single = remote.linkRequests();
    EXPECT_EQ(reader->read(all[449], 0, 10), expected(10, 0, 10));
    EXPECT_EQ(remote.linkRequests(), single + 1);

    // The pause is over. 200 links were renewed before the refusal and the read got one more, so
    // 249 are still due, and prepare sends one batch of at most 200.
    manual().advance(std::chrono::seconds(10));
    reader->prepare(all);
    EXPECT_EQ(remote.batchLog().size(), 6u);
}

// Every listed file gets a link ahead of reads; the table keeps the newest few thousand instead of
// one for every file ever listed.
TEST_F(LinksTest, TheLinksTableDropsTheOldestPastItsBound) {
    auto old = files(4000, "old");
    reader->keepLinksReady(old);
    // Makes the first links clearly older than the next ones, so they are the ones to go when the
    // table overflows.
    manual().advance(std::chrono::minutes(10));
    auto recent = files(2000, "new");
    reader->keepLinksReady(recent);

    auto kept = [&](const std::vector<FileRef>& refs) {
        return std::count_if(refs.begin(), refs.end(), [&](const FileRef& f) {
            return reader->linkForTesting(f.remoteID).has_value();
        });
    };
    EXPECT_EQ(kept(recent), 2000);
    EXPECT_GT(kept(old), 0);
    EXPECT_LE(kept(old) + kept(recent), static_cast<std::ptrdiff_t>(ContentReader::keptLinks));

    // Expired links go first, and a dropped link is fetched again when read.
    manual().advance(std::chrono::minutes(55));
    // Together with the 2000 recent links this makes keptLinks + 1, so the table overflows even
    // without any old link left in it.
    auto more = files(ContentReader::keptLinks - 1999, "more");
    reader->keepLinksReady(more);
    EXPECT_EQ(kept(old), 0);
    const int single = remote.linkRequests();
    EXPECT_EQ(reader->read(old[0], 0, 10), expected(10, 0, 10));
    EXPECT_EQ(remote.linkRequests(), single + 1);
}

TEST_F(LinksTest, ALinkNearItsEndIsRenewedAheadButStillServesReads) {
    auto all = files(1);
    reader->prepare(all);
    ASSERT_EQ(remote.batchLog().size(), 1u);
    // Ten minutes are enough for prepare and for reads, but less than the 900 s that
    // keepLinksReady wants, so only that call renews the link.
    manual().advance(std::chrono::minutes(40));  // 10 minutes left
    reader->prepareSoon(all);
    reader->prepare(all);
    EXPECT_EQ(remote.batchLog().size(), 1u);
    const int single = remote.linkRequests();
    reader->read(all[0], 0, 5);
    EXPECT_EQ(remote.linkRequests(), single);
    reader->keepLinksReady(all);
    EXPECT_EQ(remote.batchLog().size(), 2u);
    EXPECT_EQ(reader->linkForTesting("l0")->expires, clock.now() + ContentURL::trustedFor);
}

TEST_F(LinksTest, ALinkForAnotherVersionIsRenewed) {
    auto file = addFile("v", 10, 2);
    reader->prepare({file});
    // The link held is for version 2 and has not expired, but it cannot serve version 3, so a
    // second batch goes out.
    reader->prepare({FileRef{"v", 3, 10}});
    EXPECT_EQ(remote.batchLog().size(), 2u);
}

}  // namespace
}  // namespace zarvo
