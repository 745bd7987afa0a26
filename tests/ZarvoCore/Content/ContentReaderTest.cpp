/*
 * Checks what a read returns and which requests it costs: exact ranges, whole pieces, shared
 * fetches, stale versions, refused links and retries. Reads go through a fake remote that logs
 * requests and can fail or hold them, and through a real piece store whose contents are checked
 * afterwards. Concurrency tests close a gate, start readers on other threads, wait until a fetch
 * is held, and then open it. The retry tests step a manual clock through each pause, so they can
 * check its exact length.
 */
#include "ZarvoCore/Content/ContentReader.hpp"

#include "ReaderFixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace zarvo::testing;

TEST_F(ContentReaderTest, EmptyReadsSendNothingAndReadsStopAtTheEnd) {
    auto file = addFile("f", 3 * MiB);
    // A read that starts at the end of the file, or has length 0, is answered without asking for a
    // link.
    EXPECT_EQ(reader->read(file, 3 * MiB, 10), "");
    EXPECT_EQ(reader->read(file, 5, 0), "");
    EXPECT_TRUE(remote.fetchLog().empty());
    EXPECT_EQ(remote.linkRequests(), 0);
    EXPECT_EQ(reader->read(file, 3 * MiB - 10, 100), expected(3 * MiB, 3 * MiB - 10, 3 * MiB));
}

TEST_F(ContentReaderTest, SmallRandomReadIsOneExactRequest) {
    auto file = addFile("f", 10 * MiB);
    // 2,097,152 bytes is exactly 2 MiB, which still goes out as one exact request. The next test
    // asks for one byte more and gets pieces.
    EXPECT_EQ(reader->read(file, 3 * MiB + 5, 2'097'152), expected(10 * MiB, 3 * MiB + 5, 5 * MiB + 5));
    reader->waitForReadAheadForTesting();
    auto log = remote.fetchLog();
    ASSERT_GE(log.size(), 1u);
    // Read-ahead may add requests of its own in a file this big, so only the first entry is
    // compared.
    EXPECT_EQ(log[0].range, (ByteRange{3 * MiB + 5, 5 * MiB + 5}));
}

TEST_F(ContentReaderTest, LargerReadGoesByPieces) {
    auto file = addFile("f", 5 * MiB);  // under 8 MiB: no read-ahead either
    // The range ends at 3 MiB + 6, so it touches pieces 1, 2 and 3, the last for just 6 bytes. All
    // three are fetched whole and cached.
    EXPECT_EQ(reader->read(file, MiB + 5, 2'097'153), expected(5 * MiB, MiB + 5, 3 * MiB + 6));
    std::set<std::int64_t> lowers;
    for (const auto& f : remote.fetchLog()) lowers.insert(f.range.lower);
    EXPECT_EQ(lowers, (std::set<std::int64_t>{MiB, 2 * MiB, 3 * MiB}));
    for (std::int64_t i = 1; i <= 3; ++i) EXPECT_TRUE(store.contains({"f", 1, i}));
}

TEST_F(ContentReaderTest, ExactReadKeepsOnlyTheWholePiecesItCovers) {
    auto file = addFile("f", 10'000'000);
    // Covers bytes 1,500,000 to 3,500,000. Piece 2, from 2,097,152 to 3,145,728, lies wholly
    // inside, while pieces 1 and 3 are covered only in part and cannot be cached.
    reader->read(file, 1'500'000, 2'000'000);
    EXPECT_FALSE(store.contains({"f", 1, 1}));
    EXPECT_TRUE(store.contains({"f", 1, 2}));
    EXPECT_FALSE(store.contains({"f", 1, 3}));
    EXPECT_EQ(store.get({"f", 1, 2}), expected(10'000'000, 2 * MiB, 3 * MiB));
}

TEST_F(ContentReaderTest, ConcurrentReadersOfAPieceShareOneFetch) {
    auto file = addFile("f", 3 * MiB);
    // A read of the whole small file goes by pieces; two of them at once.
    remote.closeGate();
    auto a = std::async(std::launch::async, [&] { return reader->read(file, 0, 3 * MiB); });
    ASSERT_TRUE(remote.waitForWaiting(1));
    auto b = std::async(std::launch::async, [&] { return reader->read(file, 0, 3 * MiB); });
    // Gives the second reader time to reach the fetch already in flight before the gate opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    remote.openGate();
    EXPECT_EQ(a.get(), pattern(3 * MiB));
    EXPECT_EQ(b.get(), pattern(3 * MiB));
    std::map<std::int64_t, int> perPiece;
    for (const auto& f : remote.fetchLog()) ++perPiece[f.range.lower];
    for (const auto& [lower, count] : perPiece) EXPECT_EQ(count, 1) << lower;
    // The two readers share the link as well as the pieces.
    EXPECT_EQ(remote.linkRequests(), 1);
}

TEST_F(ContentReaderTest, RandomReadWaitsForPiecesAlreadyInFlight) {
    auto file = addFile("f", 4 * MiB);
    remote.closeGate();
    auto first = std::async(std::launch::async, [&] { return reader->piece(file, 2, false); });
    ASSERT_TRUE(remote.waitForWaiting(1));
    // A small read would normally be an exact request of its own. Piece 2 is already on its way
    // and holds these bytes, so the read waits for it and the log stays at one fetch.
    auto second = std::async(std::launch::async, [&] { return reader->read(file, 2 * MiB + 10, 100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    remote.openGate();
    EXPECT_EQ(second.get(), expected(4 * MiB, 2 * MiB + 10, 2 * MiB + 110));
    first.get();
    EXPECT_EQ(remote.fetchLog().size(), 1u);
}

// A read waiting for a piece that read-ahead fetches has its bytes as soon as they arrive, not
// once the piece's write to the cache is over.
TEST_F(ContentReaderTest, WaitingReadsHaveTheirBytesBeforeThePieceIsCached) {
    auto file = addFile("f", 4 * MiB);
    remote.closeGate();
    auto ahead = std::async(std::launch::async, [&] { return reader->piece(file, 2, true); });
    ASSERT_TRUE(remote.waitForWaiting(1));
    // Closed only once the fetch is held, so that the piece's bytes can arrive while its write to
    // the cache cannot finish.
    setCacheGate(false);
    auto waiting = std::async(std::launch::async, [&] { return reader->read(file, 2 * MiB + 10, 100); });
    // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard. It is
    // declared after the futures and thus destroyed before them. A future from std::async blocks
    // in its destructor, so the gate has to open first or a failed assertion would hang.
    std::shared_ptr<void> reopen(nullptr, [this](void*) { setCacheGate(true); });  // also on a failure
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    remote.openGate();
    // Makes sure the write is being held, so that the read finishing next proves it did not wait
    // for the cache.
    ASSERT_TRUE(waitForCacheWrites(1));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), expected(4 * MiB, 2 * MiB + 10, 2 * MiB + 110));
    setCacheGate(true);
    EXPECT_EQ(ahead.get(), expected(4 * MiB, 2 * MiB, 3 * MiB));
    EXPECT_TRUE(store.contains({"f", 1, 2}));
    EXPECT_EQ(remote.fetchLog().size(), 1u);
}

TEST_F(ContentReaderTest, NewerVersionOnTheServerMakesTheReadStale) {
    auto file = addFile("f", MiB, 3);
    // The read asks for version 3 while the server's links are for 4. The read fails instead of
    // returning bytes of another version.
    remote.linkVersion["f"] = 4;
    auto isStale = [](const DriveError& e) { return e.kind() == DriveError::Case::stale; };
    EXPECT_TRUE(throwsWith<DriveError>([&] { reader->read(file, 0, 100); }, isStale));
    // Every link request that receives the newer link says so (the exact try and the pieces).
    ASSERT_GE(newer.size(), 1u);
    for (const auto& item : newer) EXPECT_EQ(item.contentVersion, 4);
    // A link for the wrong version is not kept.
    EXPECT_FALSE(reader->linkForTesting("f"));

    const auto told = newer.size();
    // An older version on the server is just as stale for the reader, but it is not reported as a
    // newer one.
    remote.linkVersion["f"] = 2;
    EXPECT_TRUE(throwsWith<DriveError>([&] { reader->read(file, 0, 100); }, isStale));
    EXPECT_EQ(newer.size(), told);
}

TEST_F(ContentReaderTest, RefusedLinksAreRenewedABoundedNumberOfTimes) {
    auto file = addFile("f", 3 * MiB);
    auto expired = [] { return std::make_exception_ptr(DriveRemoteError::urlExpired()); };
    // A piece: two renewals, then the refusal stands.
    remote.failNextFetches({expired(), expired(), expired()});
    EXPECT_THROW(reader->piece(file, 0, false), DriveRemoteError);
    EXPECT_EQ(remote.fetchLog().size(), 3u);
    EXPECT_EQ(remote.linkRequests(), 3);

    // An exact fetch renews once, then falls back to pieces, which succeed.
    remote.failNextFetches({expired(), expired()});
    EXPECT_EQ(reader->read(file, MiB + 7, 10), expected(3 * MiB, MiB + 7, MiB + 17));
    auto log = remote.fetchLog();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[3].range, (ByteRange{MiB + 7, MiB + 17}));
    EXPECT_EQ(log[4].range, (ByteRange{MiB + 7, MiB + 17}));
    EXPECT_EQ(log[5].range, (ByteRange{MiB, 2 * MiB}));
}

TEST_F(ContentReaderTest, CachedPieceOfTheWrongLengthIsAMiss) {
    auto file = addFile("f", 2 * MiB + 100);
    store.put({"f", 1, 1}, "short");                // a whole piece's place holding 5 bytes
    store.put({"f", 1, 2}, std::string(200, 'x'));  // the last piece is 100 bytes
    // The expected length of a piece follows from the file size: 1 MiB for piece 1 and 100 bytes
    // for piece 2. Both cached pieces differ from that, so they are fetched again and overwritten.
    EXPECT_EQ(reader->read(file, MiB, MiB + 100), expected(2 * MiB + 100, MiB, 2 * MiB + 100));
    EXPECT_EQ(store.get({"f", 1, 1}), expected(2 * MiB + 100, MiB, 2 * MiB));
    EXPECT_EQ(store.get({"f", 1, 2}), expected(2 * MiB + 100, 2 * MiB, 2 * MiB + 100));
}

TEST_F(ContentReaderTest, ShortAnswersNeverReachTheCallerAsData) {
    auto file = addFile("f", 3 * MiB);
    {
        std::lock_guard g(remote.lock);
        remote.shortAnswers = true;
    }
    auto isIO = [](const DriveError& e) { return e.kind() == DriveError::Case::ioFailed; };
    EXPECT_TRUE(throwsWith<DriveError>([&] { reader->read(file, 0, 3 * MiB); }, isIO));
    // A truncated piece must not enter the cache, where later reads could find it.
    EXPECT_FALSE(store.contains({"f", 1, 0}));
}

TEST_F(ContentReaderTest, ReadAllCopiesTheWholeFile) {
    auto file = addFile("f", 9 * MiB + 3);
    const fs::path out = folder / "copy";
    {
        // The inner scope closes the file before it is read back.
        auto copy = zarvo::files::OpenFile::create(out, zarvo::files::OpenFile::Access::readWrite);
        reader->readAll(file, copy);
        // A file of size 0 adds nothing and leaves the copy made just before unchanged.
        reader->readAll(FileRef{"empty", 1, 0}, copy);
    }
    EXPECT_EQ(testing::readFile(out), pattern(9 * MiB + 3));
}

// MARK: Retries on a driven clock

class ContentReaderRetryTest : public ContentReaderTest {
  protected:
    // Selects the manual clock, which the unchecked cast in manual() depends on.
    ContentReaderRetryTest() : ContentReaderTest(true) {}
    ManualClock& manual() { return static_cast<ManualClock&>(clock); }

    // Runs a piece fetch that fails `failures` times and checks that it pauses exactly `pauses`
    // (in milliseconds) between its requests; returns the fetch's outcome for the caller.
    std::future<std::string> expectPauses(std::function<std::exception_ptr()> failure, int failures,
                                          const std::vector<std::int64_t>& pauses) {
        auto file = addFile("r", MiB);
        std::vector<std::exception_ptr> errors;
        for (int i = 0; i < failures; ++i) errors.push_back(failure());
        remote.failNextFetches(errors);
        auto fetch = std::async(std::launch::async, [this, file] { return reader->piece(file, 0, false); });
        // Each round waits for the request to be logged and the fetch to be asleep, then stops 1
        // ms short of the pause. For 300 ms it advances 299, checks that no request went out, and
        // advances the last one.
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_TRUE(remote.waitForFetches(i + 1));
            EXPECT_TRUE(manual().waitForSleepers(1)) << "no pause after request " << i + 1;
            manual().advance(std::chrono::milliseconds(pauses[i] - 1));
            // Real time for a request sent too early to reach the log, since the fetch runs on
            // another thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(remote.fetchLog().size(), i + 1) << "the pause after request " << i + 1 << " was short";
            manual().advance(std::chrono::milliseconds(1));
            EXPECT_TRUE(remote.waitForFetches(i + 2)) << "no request after the pause " << i + 1;
        }
        EXPECT_EQ(fetch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // One request more than there are pauses: the fetch neither stopped early nor went on
        // after the last one.
        EXPECT_EQ(remote.fetchLog().size(), pauses.size() + 1);
        // An exception thrown by the fetch is stored in the future and comes out when the caller
        // calls get().
        return fetch;
    }
};

TEST_F(ContentReaderRetryTest, ServerErrorsAreRetriedThreeTimes) {
    auto unavailable = [] { return std::make_exception_ptr(APIError::server(503, "storage", std::nullopt)); };
    // Four failures cover the first request and three retries. The pause grows by 300 ms each
    // time.
    auto fetch = expectPauses(unavailable, 4, {300, 600, 900});
    EXPECT_THROW(fetch.get(), APIError);
}

TEST_F(ContentReaderRetryTest, NotFoundIsNotRetried) {
    auto notFound = [] { return std::make_exception_ptr(APIError::server(404, "storage", std::nullopt)); };
    // Only one failure is queued, so a retry would have succeeded. The exception shows that none
    // was made.
    auto fetch = expectPauses(notFound, 1, {});
    EXPECT_THROW(fetch.get(), APIError);
}

TEST_F(ContentReaderRetryTest, OfflineIsRetriedTwice) {
    auto offline = [] { return std::make_exception_ptr(APIError(APIError::Case::offline)); };
    // Three failures cover the first request and two retries, one retry fewer than for server
    // errors.
    auto fetch = expectPauses(offline, 3, {300, 600});
    EXPECT_THROW(fetch.get(), APIError);
}

TEST_F(ContentReaderRetryTest, ShortAnswersAreRetriedThenFail) {
    {
        std::lock_guard g(remote.lock);
        remote.shortAnswers = true;
    }
    // No failures are queued, because the remote cuts each answer short by itself. Short answers
    // have a schedule of their own, with pauses growing by 200 ms.
    auto fetch = expectPauses([] { return std::exception_ptr(); }, 0, {200, 400, 600});
    EXPECT_THROW(fetch.get(), DriveError);
}

TEST_F(ContentReaderRetryTest, RecoversWhenTheServerComesBack) {
    auto busy = [] { return std::make_exception_ptr(APIError::server(429, "storage", std::nullopt)); };
    // Two failures are queued, so the third request succeeds after pauses of 300 and 600 ms, and
    // the piece is cached as usual.
    auto fetch = expectPauses(busy, 2, {300, 600});
    EXPECT_EQ(fetch.get(), pattern(MiB));
    EXPECT_TRUE(store.contains({"r", 1, 0}));
}

}  // namespace
}  // namespace zarvo
