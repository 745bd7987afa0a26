/*
 * Exercises an on-disk store of file pieces, keyed by item, version and index, in a real temporary
 * folder, while free disk space and time come from fixture fields that a test can set. Stores are
 * opened through makeStore, which waits for the start-up count of pieces on disk unless a test
 * passes a hook that holds the count back. The tests then put, read, evict and remove, and compare
 * the store's index and byte totals with the files. Stores opened one after another in a test
 * share a cache folder, so a later one counts what an earlier one left.
 */
#include "ZarvoCore/Content/ChunkStore.hpp"

#include "TestFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::bytesOf;
using testing::readFile;
using testing::TestFolder;
using testing::writeFile;

constexpr std::int64_t MiB = 1 << 20;

// Limits scaled down so that one byte stands for one MiB of the real defaults.
ChunkStore::Limits scaledDefaults() {
    ChunkStore::Limits l;
    // 50 * 1024 bytes therefore stand for 50 GiB. Pieces of a few bytes stay far below that, so in
    // most tests eviction starts when `free` is lowered, not because the cache is full.
    l.maxBytes = 50 * 1024;
    l.minFreeBytes = 10 * 1024;
    l.streamingBytes = 512;
    l.criticalFreeBytes = 2 * 1024;
    l.lastResortBytes = 128;
    l.outOfSpaceFreeBytes = 512;
    return l;
}

class ChunkStoreTest : public ::testing::Test {
  protected:
    TestFolder folder;
    // Half the largest value keeps the free-space limits out of play until a test lowers it, and
    // leaves headroom for sums. It is atomic because the store may ask for it from the counting
    // thread while the test sets it.
    std::atomic<std::int64_t> free{std::numeric_limits<std::int64_t>::max() / 2};
    std::atomic<double> clock{1000};
    std::vector<std::string> traces;
    std::mutex traceLock;

    // The callbacks capture the fixture's address, so a store built with them must be destroyed
    // before the fixture is.
    ChunkStore::Environment environment(std::function<void()> countStarts = {}) {
        ChunkStore::Environment env;
        env.freeSpace = [this] { return free.load(); };
        // Hands out the old value and then adds one: 1000, 1001 and so on. Successive uses get
        // different times, so the least-recently-used order has no ties.
        env.now = [this] { return clock.fetch_add(1); };
        env.trace = [this](const std::string& line) {
            std::lock_guard g(traceLock);
            traces.push_back(line);
        };
        env.countStarts = std::move(countStarts);
        return env;
    }

    std::unique_ptr<ChunkStore> makeStore(ChunkStore::Limits limits = scaledDefaults(),
                                          std::function<void()> countStarts = {}) {
        // Must be worked out before the hook is moved into the environment, because a moved-from
        // std::function can no longer be relied on to say whether it was set.
        const bool gated = static_cast<bool>(countStarts);
        auto store =
            std::make_unique<ChunkStore>(folder / "Cache", MiB, limits, environment(std::move(countStarts)));
        // A gated count cannot finish before the test releases it, so waiting here would hang.
        // Without a gate the wait gives tests a complete index.
        if (!gated) store->waitUntilIndexed();
        return store;
    }

    fs::path cache() const { return folder / "Cache"; }
};

// Holds the start-up count until released, so that tests can act during it.
struct CountGate {
    std::promise<void> release;
    // Initialised from `release`, so it has to be declared after it. A shared future can be copied
    // into the hook and waited on more than once.
    std::shared_future<void> released = release.get_future().share();
    std::function<void()> hook() {
        // The hook carries its own copy of the future rather than a reference to the gate. After
        // the release, further waits return at once.
        auto f = released;
        return [f] { f.wait(); };
    }
};

TEST_F(ChunkStoreTest, PieceLivesInTheHashedItemFolderBesideItsIdFile) {
    auto store = makeStore();
    store->put({"abc", 3, 0}, std::string("piece"));
    // The outer folder is named after the first two characters of the item folder. Inside, a
    // piece's file name is its version and index joined by a dash, here "3-0".
    const fs::path item = cache() / "ba" / "ba7816bf8f01cfea414140de5dae2223";
    EXPECT_EQ(readFile(item / "3-0"), "piece");
    EXPECT_EQ(readFile(item / "id"), "abc");
    EXPECT_EQ(store->url({"abc", 3, 0}), item / "3-0");
    // Cached contents are the user's: only the owner may look in.
    EXPECT_EQ(fs::status(item).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(item / "3-0").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Taken before the second put, so that an unchanged time shows that another piece of the same
    // item leaves the id file alone.
    const auto idWritten = fs::last_write_time(item / "id");
    store->put({"abc", 3, 1}, std::string("second"));
    EXPECT_EQ(fs::last_write_time(item / "id"), idWritten);
    // "piece" is 5 bytes and "second" 6, which makes 11. The 3 bytes of the id file are not
    // counted.
    EXPECT_EQ(store->usedBytes(), 11);
    EXPECT_EQ(store->get({"abc", 3, 1}), std::string("second"));
    EXPECT_TRUE(store->contains({"abc", 3, 0}));
    EXPECT_FALSE(store->contains({"abc", 4, 0}));
}

TEST_F(ChunkStoreTest, AfterTheCountAnUnindexedFileOnDiskIsAMiss) {
    auto store = makeStore();
    // Writes behind the store's back. Once the count is over the index decides what exists, so the
    // file is not found even though it lies at the right path.
    writeFile(store->url({"x", 1, 0}), "stray");
    EXPECT_FALSE(store->get({"x", 1, 0}));
    EXPECT_FALSE(store->contains({"x", 1, 0}));
}

TEST_F(ChunkStoreTest, EvictsLeastRecentlyUsedUnkeptPiecesByFreeSpace) {
    // 4 GiB of unkept and 1 GiB of kept pieces, one byte standing for 4 MiB.
    const ChunkStore::Limits quarter{12800, 2560, 128, 512, 32, 128};
    struct Case {
        std::int64_t free;
        std::int64_t unkeptLeft;
    };
    // 64 free is below the 128 of outOfSpaceFreeBytes, so nothing unkept stays. 256 is below the
    // 512 of criticalFreeBytes and leaves the 32 of lastResortBytes. 768 is above that but below
    // the 2560 of minFreeBytes, and leaves the 128 of streamingBytes.
    for (const Case& c : {Case{64, 0}, Case{256, 32}, Case{768, 128}}) {
        SCOPED_TRACE(c.free);
        // The low value of the previous case would otherwise make the store evict pieces while
        // they are still being put.
        free = std::numeric_limits<std::int64_t>::max() / 2;
        // The previous case's pieces would be counted by the new store and spoil the totals.
        fs::remove_all(cache());
        auto store = makeStore(quarter);
        store->setKept({"kept"});
        for (int i = 0; i < 256; ++i) store->put({"kept", 1, i}, std::string("k"));
        for (int i = 0; i < 1024; ++i) store->put({"item", 1, i}, std::string("u"));
        ASSERT_EQ(store->usedBytes(), 1280);
        free = c.free;
        store->trim();
        std::int64_t unkept = 0, kept = 0;
        std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
        for (const auto& [key, entry] : store->entriesForTesting()) {
            if (key.remoteID == "kept") {
                ++kept;
            } else {
                ++unkept;
                // Pieces were put in index order, so a lower index means an older piece. With 32
                // left, indices 992 to 1023 survive and the smallest is 1024 - 32 = 992.
                oldest = std::min(oldest, key.index);
            }
        }
        EXPECT_EQ(kept, 256);
        EXPECT_EQ(unkept, c.unkeptLeft);
        if (c.unkeptLeft > 0) {
            EXPECT_EQ(oldest, 1024 - c.unkeptLeft);  // the most recently used stay
        }
        EXPECT_EQ(store->usedBytes(), 256 + c.unkeptLeft);
        EXPECT_EQ(store->keptTotalForTesting(), 256);
        EXPECT_FALSE(fs::exists(store->url({"item", 1, 0})));
    }
}

TEST_F(ChunkStoreTest, CacheOverItsSizeLosesOnlyTheExcessOldestFirst) {
    // One byte stands for one GiB: 60 "GiB" unkept with plenty of room loses its oldest 10.
    ChunkStore::Limits limits{50, 10, 0, 2, 0, 0};
    auto store = makeStore(limits);
    free = 10'000;
    for (int i = 0; i < 50; ++i) store->put({"a", 1, i}, std::string("x"));
    EXPECT_EQ(store->usedBytes(), 50);
    // Filling to exactly 50 evicted nothing. Lowering the size limit to 40 trims within setLimits,
    // without a call to trim: 50 - 40 = 10 bytes go, which are indices 0 to 9.
    store->setLimits({40, 10, 0, 2, 0, 0});
    EXPECT_EQ(store->usedBytes(), 40);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(store->contains({"a", 1, i})) << i;
    EXPECT_TRUE(store->contains({"a", 1, 10}));

    // A read makes a piece recent again.
    EXPECT_TRUE(store->get({"a", 1, 10}));
    // Brings the total to 41, so one piece has to go. Piece 10 was the oldest until it was read,
    // which leaves 11 as the next to be dropped.
    store->put({"a", 1, 99}, std::string("x"));
    EXPECT_TRUE(store->contains({"a", 1, 10}));
    EXPECT_FALSE(store->contains({"a", 1, 11}));
}

TEST_F(ChunkStoreTest, KeptPiecesAreNeverEvictedEvenWhenTheDiskIsFull) {
    auto store = makeStore();
    store->setKept({"k"});
    for (int i = 0; i < 10; ++i) store->put({"k", 2, i}, std::string("abc"));
    // Below the 512 of outOfSpaceFreeBytes, the level at which unkept pieces are dropped
    // altogether. The ten kept pieces of 3 bytes stay.
    free = 100;
    store->trim();
    EXPECT_EQ(store->usedBytes(), 30);
    EXPECT_EQ(store->entriesForTesting().size(), 10u);

    // Once no longer kept, they go.
    store->setKept({});
    EXPECT_EQ(store->usedBytes(), 0);
    EXPECT_EQ(readFile(cache() / "kept.json"), "[]");
}

TEST_F(ChunkStoreTest, RemoveKeepsOneVersionOrDropsAll) {
    auto store = makeStore();
    for (int v : {6, 7, 8}) store->put({"doc", v, 0}, std::string("v"));
    // The second argument is the version to keep, not the one to drop: 6 and 8 go and 7 stays.
    store->remove("doc", 7);
    EXPECT_FALSE(store->contains({"doc", 6, 0}));
    EXPECT_TRUE(store->contains({"doc", 7, 0}));
    EXPECT_FALSE(store->contains({"doc", 8, 0}));
    store->remove("doc");
    EXPECT_EQ(store->usedBytes(), 0);
    // Dropping an item deletes its pieces but leaves its folder and id file in place.
    EXPECT_TRUE(fs::exists(store->itemFolder("doc") / "id"));
    EXPECT_FALSE(fs::exists(store->url({"doc", 7, 0})));
}

TEST_F(ChunkStoreTest, StoredBytesCountsOnlyTheGivenVersions) {
    auto store = makeStore();
    store->put({"a", 1, 0}, std::string("1234"));
    store->put({"a", 2, 0}, std::string("12"));
    store->put({"b", 5, 0}, std::string("123"));
    // Version 2 of "a" gives 2 bytes and version 5 of "b" gives 3. The 4 bytes of "a" version 1
    // are not asked for, and "c", which has no pieces, adds nothing.
    EXPECT_EQ(store->storedBytes({{"a", 2}, {"b", 5}, {"c", 1}}), 5);
}

TEST_F(ChunkStoreTest, RemoveRecentDropsUnkeptPiecesAndReportsTheirBytes) {
    auto store = makeStore();
    store->setKept({"k"});
    store->put({"k", 1, 0}, std::string("kkk"));
    store->put({"u", 1, 0}, std::string("uuuu"));
    store->put({"v", 1, 0}, std::string("vv"));
    // The result is the number of bytes dropped, 4 + 2 = 6. The kept piece's 3 bytes stay in both
    // totals.
    EXPECT_EQ(store->removeRecent(), 6);
    EXPECT_EQ(store->usedBytes(), 3);
    EXPECT_EQ(store->keptTotalForTesting(), 3);
    EXPECT_TRUE(store->contains({"k", 1, 0}));
}

TEST_F(ChunkStoreTest, ClearAndRepairRebuildTheFolder) {
    auto store = makeStore();
    store->setKept({"k"});
    store->put({"k", 1, 0}, std::string("kkk"));
    // Clearing takes kept pieces and kept.json too, yet the store still remembers which items are
    // kept.
    store->clear();
    EXPECT_EQ(store->usedBytes(), 0);
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_FALSE(fs::exists(cache() / "kept.json"));

    fs::remove_all(cache());
    // Returns true when the folder had to be made again. The second call finds it in place and
    // returns false.
    EXPECT_TRUE(store->repairIfRemoved());
    EXPECT_EQ(readFile(cache() / "kept.json"), "[\"k\"]");  // the kept set survived in memory
    EXPECT_FALSE(store->repairIfRemoved());
}

TEST_F(ChunkStoreTest, KeptSetIsReadBackAtStart) {
    {
        // The scope closes this store before the next one opens the folder, so the second can
        // learn the kept set only from disk.
        auto store = makeStore();
        store->setKept({"one", "two"});
        store->put({"one", 1, 0}, std::string("abc"));
    }
    auto store = makeStore();
    EXPECT_EQ(store->keptTotalForTesting(), 3);
    // Room for nothing unkept: the piece survives only if the kept set was really read back.
    free = 1;
    store->trim();
    EXPECT_TRUE(store->contains({"one", 1, 0}));
}

TEST_F(ChunkStoreTest, FreeSpaceProbes) {
    EXPECT_EQ(ChunkStore::clearableSpace(folder.path()), 0);
    EXPECT_GT(ChunkStore::systemFreeSpace(folder.path()), 0);
    // A path that cannot be measured reports the largest value, so a failed probe does not look
    // like a full disk.
    EXPECT_EQ(ChunkStore::systemFreeSpace(folder / "missing/deeper"),
              std::numeric_limits<std::int64_t>::max());
}

// MARK: Start-up count

TEST_F(ChunkStoreTest, CountOfAnEmptyCacheWritesItsLine) {
    auto store = makeStore();
    EXPECT_FALSE(store->isIndexing());
    ASSERT_EQ(traces.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The elapsed time that follows differs from run to run and is not compared.
    EXPECT_EQ(traces[0].rfind("cache: counted 0 pieces, 0.0 GB in ", 0), 0u) << traces[0];
    EXPECT_NE(traces[0].find(" s (disk free: "), std::string::npos);
}

TEST_F(ChunkStoreTest, CountTakesPiecesOfEarlierRunsSkipsOtherNamesAndDropsCutWrites) {
    {
        auto store = makeStore();
        store->put({"doc", 3, 4}, std::string("34"));
    }
    // A throwaway store in another folder tells how the item's folder is named. Opening one on the
    // cache itself would run its count before the files below are planted.
    const fs::path item =
        ChunkStore(folder / "Other", MiB, scaledDefaults(), environment()).itemFolder("doc");
    const fs::path real = cache() / item.parent_path().filename() / item.filename();
    for (const char* name : {"3-x", "3", "3-4-5"}) writeFile(real / name, "zz");
    writeFile(real / ".3-4.tmp-12-0-ab", "half");  // a piece write cut short by a crash
    // Piece names that read as a key but are not how that key is written: never found or freed.
    const char* notCanonical[] = {"03-0", "+3-0", "3-+1", "3-01", "-3-2", "3--2", "-3-4"};
    for (const char* name : notCanonical) writeFile(real / name, "zzzz");
    auto store = makeStore();
    auto entries = store->entriesForTesting();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, (ChunkKey{"doc", 3, 4}));
    EXPECT_EQ(entries.begin()->second.size, 2);
    EXPECT_EQ(store->usedBytes(), 2);
    for (const char* name : {"3-x", "3", "3-4-5", "id", "3-4"}) EXPECT_TRUE(fs::exists(real / name)) << name;
    // Unlike the foreign names above, these are deleted. "03-0" reads as version 3, index 0, but
    // that key's file is "3-0", so its bytes would take up disk space that no key leads to.
    for (const char* name : notCanonical) EXPECT_FALSE(fs::exists(real / name)) << name;
    EXPECT_FALSE(fs::exists(real / ".3-4.tmp-12-0-ab"));
    // Earlier stores in this test traced lines of their own, so the last line is the one to check.
    EXPECT_EQ(traces.back().rfind("cache: counted 1 pieces, 0.0 GB in ", 0), 0u) << traces.back();
}

TEST_F(ChunkStoreTest, CountDeletesOldFoldersWithoutIdAndSparesYoungOnes) {
    writeFile(cache() / "aa" / "olditem" / "1-0", "x");
    // The folder's age comes from real file times, so the fixture's clock has to be set relative
    // to the real one.
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Makes the folder look two hours old, which is past the age limit. The ten minutes used below
    // are within it.
    clock = wall + 2 * 3600;
    makeStore();
    EXPECT_FALSE(fs::exists(cache() / "aa" / "olditem"));

    writeFile(cache() / "aa" / "younger" / "1-0", "x");
    clock = wall + 600;
    auto store = makeStore();
    EXPECT_TRUE(fs::exists(cache() / "aa" / "younger" / "1-0"));
    // The young folder stays on disk, but without an id file its piece cannot be matched to an
    // item and is not indexed.
    EXPECT_TRUE(store->entriesForTesting().empty());
}

class ChunkStoreCountTest : public ChunkStoreTest {
  protected:
    // Leaves pieces of earlier runs on disk for the next store's count.
    void seed(const std::vector<ChunkKey>& keys) {
        // Closed when the function returns, so the next store knows these pieces only from their
        // files.
        auto store = makeStore();
        for (const auto& key : keys) store->put(key, std::string("seed"));
    }
};

TEST_F(ChunkStoreCountTest, ReadDuringTheCountKeepsItsOwnLastUse) {
    seed({{"a", 1, 0}, {"a", 1, 1}});
    CountGate gate;
    auto store = makeStore(scaledDefaults(), gate.hook());
    EXPECT_TRUE(store->isIndexing());
    clock = 5'000'000'000;
    EXPECT_EQ(store->get({"a", 1, 0}), std::string("seed"));  // read from disk during the count
    EXPECT_TRUE(store->contains({"a", 1, 1}));
    gate.release.set_value();
    store->waitUntilIndexed();
    auto entries = store->entriesForTesting();
    ASSERT_EQ(entries.size(), 2u);
    // The read took exactly this time from the clock, and the count must not replace it with the
    // older one it finds on disk. The other piece was only asked about, not read, and keeps an
    // earlier time.
    EXPECT_EQ(entries.at({"a", 1, 0}).lastUsed, 5'000'000'000);
    EXPECT_LT(entries.at({"a", 1, 1}).lastUsed, 5'000'000'000);
    EXPECT_EQ(store->usedBytes(), 8);
}

TEST_F(ChunkStoreCountTest, RemoveDuringTheCountWins) {
    seed({{"a", 4, 0}, {"a", 5, 0}, {"a", 5, 1}, {"b", 1, 0}, {"c", 1, 0}});
    CountGate gate;
    auto store = makeStore(scaledDefaults(), gate.hook());
    store->remove("a", 5);
    store->remove("b");
    // Files go at once, although the index is not complete yet.
    EXPECT_FALSE(fs::exists(store->url({"a", 4, 0})));
    EXPECT_TRUE(fs::exists(store->url({"a", 5, 1})));
    gate.release.set_value();
    store->waitUntilIndexed();
    auto entries = store->entriesForTesting();
    // Of the five seeded pieces, version 4 of "a" and the one of "b" are gone. Three of 4 bytes
    // each make 12.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries.count({"a", 5, 0}));
    EXPECT_TRUE(entries.count({"a", 5, 1}));
    EXPECT_TRUE(entries.count({"c", 1, 0}));
    EXPECT_EQ(store->usedBytes(), 12);
}

TEST_F(ChunkStoreCountTest, ClearDuringTheCountKeepsOnlyLaterPieces) {
    seed({{"a", 1, 0}, {"b", 1, 0}});
    CountGate gate;
    auto store = makeStore(scaledDefaults(), gate.hook());
    // The count starts after this and must not bring the seeded pieces back, while the piece put
    // next has to survive it.
    store->clear();
    store->put({"new", 1, 0}, std::string("n"));
    gate.release.set_value();
    store->waitUntilIndexed();
    auto entries = store->entriesForTesting();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count({"new", 1, 0}));
}

TEST_F(ChunkStoreCountTest, RemoveRecentDuringTheCountIsReplayedAfterIt) {
    {
        auto store = makeStore();
        store->setKept({"k"});
        store->put({"k", 1, 0}, std::string("kk"));
        store->put({"u", 1, 0}, std::string("uu"));
    }
    CountGate gate;
    auto store = makeStore(scaledDefaults(), gate.hook());
    store->put({"w", 1, 0}, std::string("w"));
    // While the count is held only "w" is known, so 1 byte is reported. The 2 bytes of "u" are
    // dropped once the count has found them.
    EXPECT_EQ(store->removeRecent(), 1);
    gate.release.set_value();
    store->waitUntilIndexed();
    auto entries = store->entriesForTesting();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count({"k", 1, 0}));
    EXPECT_EQ(store->keptTotalForTesting(), 2);
    EXPECT_FALSE(fs::exists(store->url({"u", 1, 0})));
}

TEST_F(ChunkStoreCountTest, EvictionDuringTheCountIsNotUndone) {
    seed({{"a", 1, 0}});
    CountGate gate;
    // Only the size limit of 1 byte is in play. Both 4-byte pieces exceed it, the new one and the
    // seeded one.
    ChunkStore::Limits limits{1, 0, 0, 0, 0, 0};
    auto store = makeStore(limits, gate.hook());
    store->put({"b", 1, 0}, std::string("bbbb"));  // over the limit: evicted at once
    EXPECT_FALSE(store->contains({"b", 1, 0}));
    gate.release.set_value();
    store->waitUntilIndexed();
    // The counted piece is then trimmed too, by the count's own trim.
    EXPECT_TRUE(store->entriesForTesting().empty());
}

TEST_F(ChunkStoreCountTest, WaitUntilIndexedAfterTheCountReturnsAtOnce) {
    auto store = makeStore();
    store->waitUntilIndexed();
    store->waitUntilIndexed();
    EXPECT_FALSE(store->isIndexing());
}

}  // namespace
}  // namespace zarvo
