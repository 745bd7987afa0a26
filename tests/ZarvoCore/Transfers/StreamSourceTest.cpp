// The source of a file uploaded while it is written: readiness of pieces, the writer's
// throttle on a driven clock, release of confirmed ranges, rewrites, memory mode, the ends,
// and the fresh start of a sealed stream whose sent piece was written again.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Content/LockedBlobSource.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t MiB = StreamSource::MiB;
constexpr std::int64_t GiB = StreamSource::GiB;

class StreamSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("tandry-stream-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = folder / "staged";
        std::ofstream(path).close();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::shared_ptr<StreamSource> make(std::int64_t size, StreamSource::Limits limits) {
        return std::make_shared<StreamSource>(
            path, size, limits, [this] { return free.load(); }, clock);
    }
    // Small limits that make the rules visible on a few bytes.
    static StreamSource::Limits small() {
        StreamSource::Limits l(8 * MiB);
        l.keepHead = 4;
        l.step = 2;
        l.lag = 2;
        l.window = 8;
        l.minWindow = 4;
        l.reserve = 0;
        l.keepFree = 1000;
        l.memoryWindow = 6;
        return l;
    }
    void writeFile(std::int64_t offset, const std::string& bytes) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Writes into the file and tells the source, as the engine's write path does.
    void write(StreamSource& s, std::int64_t offset, const std::string& bytes) {
        writeFile(offset, bytes);
        s.wrote(offset, offset + static_cast<std::int64_t>(bytes.size()));
    }

    ManualClock clock;
    std::atomic<std::int64_t> free{100};
    std::filesystem::path folder;
    std::filesystem::path path;
};

// Moves the clock once a sleeper waits, then waits until it woke, so every step is seen.
bool step(ManualClock& clock, Clock::Duration d) {
    if (!clock.waitForSleepers(1, 2s)) return false;
    clock.advance(d);
    for (int i = 0; i < 20 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
    return true;
}

template <typename F>
bool finishesSoon(std::future<F>& f) {
    return f.wait_for(2s) == std::future_status::ready;
}
template <typename F>
bool stillWaiting(std::future<F>& f) {
    return f.wait_for(50ms) == std::future_status::timeout;
}

}  // namespace

TEST_F(StreamSourceTest, LimitsFollowThePieceSize) {
    struct Case {
        std::int64_t piece, window, minWindow, memoryWindow;
    };
    for (const auto& c :
         {Case{8 * MiB, 64 * MiB, 20 * MiB, 64 * MiB}, Case{64 * MiB, 256 * MiB, 24 * MiB, 64 * MiB},
          Case{std::numeric_limits<std::int64_t>::max() / 2, 256 * MiB, 24 * MiB, 64 * MiB}}) {
        StreamSource::Limits l(c.piece);
        EXPECT_EQ(l.window, c.window) << c.piece;
        EXPECT_EQ(l.minWindow, c.minWindow) << c.piece;
        EXPECT_EQ(l.memoryWindow, c.memoryWindow) << c.piece;
        EXPECT_EQ(l.keepHead, 8 * MiB);
        EXPECT_EQ(l.keepFree, 10 * GiB);
    }
}

TEST_F(StreamSourceTest, WindowFollowsFreeSpace) {
    auto s = make(100 * GiB, StreamSource::Limits(8 * MiB));
    struct Case {
        std::int64_t free, held;
        std::optional<std::int64_t> window;
    };
    for (const auto& c :
         {Case{20 * GiB, 0, 10 * GiB}, Case{1 * GiB, 0, 64 * MiB}, Case{80 * MiB, 0, std::nullopt},
          Case{80 * MiB, 10 * MiB, 26 * MiB},
          Case{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
               std::numeric_limits<std::int64_t>::max()}}) {
        EXPECT_EQ(s->allowedWindow(c.held, c.free), c.window) << c.free << " " << c.held;
    }
    s->setInMemory(true);
    EXPECT_EQ(s->allowedWindow(0, 0), 64 * MiB);
}

TEST_F(StreamSourceTest, PiecesBecomeReadableAsTheirBytesArrive) {
    auto s = make(16, small());
    write(*s, 8, "");  // an empty write changes nothing
    auto reader = std::async(std::launch::async, [&] { s->waitReadable(0, 8, {}); });
    write(*s, 4, "4567");
    EXPECT_EQ(s->front(), 0);
    EXPECT_TRUE(stillWaiting(reader));
    write(*s, 0, "0123");
    EXPECT_EQ(s->front(), 8);
    ASSERT_TRUE(finishesSoon(reader));
    reader.get();
    EXPECT_EQ(s->read(0, 8), "01234567");

    // The last piece waits for the close even when its bytes are all there.
    write(*s, 8, "89abcdef");
    auto last = std::async(std::launch::async, [&] { s->waitReadable(8, 8, {}); });
    EXPECT_TRUE(stillWaiting(last));
    s->close();
    ASSERT_TRUE(finishesSoon(last));
    last.get();
    EXPECT_EQ(s->read(8, 100), "89abcdef");
}

TEST_F(StreamSourceTest, CloseFailsReadersWhoseBytesNeverCame) {
    auto s = make(16, small());
    write(*s, 0, "0123");
    auto reader = std::async(std::launch::async, [&] { s->waitReadable(4, 4, {}); });
    EXPECT_TRUE(stillWaiting(reader));
    s->close();
    ASSERT_TRUE(finishesSoon(reader));
    try {
        reader.get();
        FAIL() << "no error";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.kind(), DriveError::Case::ioFailed);
    }
    EXPECT_THROW(s->waitReadable(8, 4, {}), DriveError);
}

TEST_F(StreamSourceTest, CancelledReaderLeavesTheStreamAsItWas) {
    auto s = make(16, small());
    std::stop_source stop;
    auto reader = std::async(std::launch::async, [&] { s->waitReadable(0, 4, stop.get_token()); });
    EXPECT_TRUE(stillWaiting(reader));
    stop.request_stop();
    ASSERT_TRUE(finishesSoon(reader));
    EXPECT_THROW(reader.get(), CancellationError);
    write(*s, 0, "0123");
    s->waitReadable(0, 4, {});
}

TEST_F(StreamSourceTest, ReleaseFollowsTheConfirmedPrefixBehindTheFront) {
    StreamSource::Limits l = small();
    l.keepHead = 2;
    l.step = 4;
    l.lag = 4;
    auto s = make(40, l);
    free = 10;  // not roomy: the rest of the file does not fit with keepFree to spare
    write(*s, 0, std::string(32, 'x'));
    // No head piece announced yet.
    EXPECT_EQ(s->confirmUploaded(0, 8), std::nullopt);
    s->waitReadable(0, 8, {});
    // A prefix not starting at 0 gives nothing.
    auto t = make(40, l);
    write(*t, 0, std::string(32, 'x'));
    t->waitReadable(0, 8, {});
    EXPECT_EQ(t->confirmUploaded(8, 16), std::nullopt);

    s->waitReadable(8, 8, {});
    s->waitReadable(16, 8, {});
    // Confirmed [0, 24): the head piece [0, 8) stays; the end keeps `lag` (4) behind the front (32)
    // and is rounded down to the step.
    EXPECT_EQ(s->confirmUploaded(8, 24), (ByteRange{8, 24}));
    s->confirmUploaded(0, 8);
    EXPECT_EQ(s->releasable(10), (ByteRange{8, 24}));
    s->release(20);
    EXPECT_EQ(s->released(), 20);
    EXPECT_EQ(s->releasable(10), (ByteRange{20, 24}));
    s->release(24);
    EXPECT_EQ(s->releasable(10), std::nullopt);
    // A roomy disk releases nothing.
    EXPECT_EQ(s->releasable(1'000'000), std::nullopt);
}

TEST_F(StreamSourceTest, ReleaseEndRoundsToTheStepUnlessItReachesTheEnd) {
    StreamSource::Limits l(8 * MiB);
    auto s = make(12 * MiB, l);
    free = 0;
    const std::string chunk(MiB / 2, 'y');
    for (std::int64_t at = 0; at < 12 * MiB; at += MiB / 2) write(*s, at, chunk);
    s->waitReadable(0, 8 * MiB, {});
    // Confirmed 10.5 MiB with the front at 12 MiB and a margin of 1 MiB... capped at the lag:
    // the end is min(10.5, 12 - 16) before the close: nothing.
    EXPECT_EQ(s->confirmUploaded(0, 10 * MiB + MiB / 2), std::nullopt);
    s->close();
    // Closed: the end is the confirmed prefix, rounded down to whole MiB; never below the head.
    EXPECT_EQ(s->releasable(0), (ByteRange{8 * MiB, 10 * MiB}));
    s->confirmUploaded(0, 12 * MiB);
    EXPECT_EQ(s->releasable(0), (ByteRange{8 * MiB, 12 * MiB}));
    EXPECT_EQ(s->keptHeadEnd(), 8 * MiB);
}

TEST_F(StreamSourceTest, RewriteOfAStartedPieceIsResentOnceAndFreezesRelease) {
    auto s = make(16, small());
    free = 0;
    write(*s, 0, "0123456789abcdef");
    s->waitReadable(0, 4, {});
    s->waitReadable(4, 4, {});
    s->waitReadable(8, 4, {});
    write(*s, 9, "Z");
    auto changed = s->changedSinceRead();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (ByteRange{9, 10}));
    EXPECT_TRUE(s->changedSinceRead().empty());
    // The rewrite lies past the kept head: nothing more is released.
    s->close();
    EXPECT_EQ(s->confirmUploaded(0, 16), std::nullopt);
    // A write into a piece never handed out is no rewrite.
    auto t = make(16, small());
    write(*t, 0, "0123");
    t->waitReadable(0, 4, {});
    write(*t, 4, "4567");
    EXPECT_TRUE(t->changedSinceRead().empty());
}

TEST_F(StreamSourceTest, WriteChecks) {
    StreamSource::Limits l = small();
    l.keepHead = 2;
    l.step = 1;
    l.lag = 1;
    auto s = make(16, l);
    free = 0;
    write(*s, 0, std::string(12, 'a'));
    s->waitReadable(0, 4, {});
    s->waitReadable(4, 4, {});
    s->confirmUploaded(0, 8);
    s->release(6);  // kept head [0, 4), released [4, 6)
    struct Case {
        std::int64_t a, b;
        StreamSource::WriteCheck check;
    };
    using W = StreamSource::WriteCheck;
    for (const auto& c :
         {Case{4, 5, W::touchesReleased}, Case{0, 4, W::fits}, Case{3, 5, W::touchesReleased},
          Case{6, 8, W::touchesReleased},  // the started piece [4, 8) overlaps the released span
          Case{8, 10, W::fits}, Case{5, 5, W::fits}, Case{12, 17, W::beyondSize}}) {
        EXPECT_EQ(s->checkWrite(c.a, c.b), c.check) << c.a << "-" << c.b;
    }
    s->markBroken();
    EXPECT_EQ(s->checkWrite(4, 5), W::fits);
    s->waitToWrite(1'000'000, {});  // no throttle once broken
}

TEST_F(StreamSourceTest, WriterWaitsForRoomAndWakesOnRelease) {
    StreamSource::Limits l = small();  // window 8, keepHead 4
    free = 100;                        // window = min(8, 100 - 0 + held)
    auto s = make(64, l);
    write(*s, 0, std::string(12, 'a'));
    s->waitToWrite(12, {});  // 12 - base 4 = 8 fits
    auto writer = std::async(std::launch::async, [&] { s->waitToWrite(20, {}); });
    EXPECT_TRUE(stillWaiting(writer));
    s->release(12);
    ASSERT_TRUE(finishesSoon(writer));
    writer.get();
}

TEST_F(StreamSourceTest, WriterGivesUpAfterTheUploadStalls) {
    StreamSource::Limits l = small();
    auto s = make(64, l);
    write(*s, 0, std::string(12, 'a'));
    std::atomic<bool> failed{false};
    auto writer = std::async(std::launch::async, [&] {
        try {
            s->waitToWrite(30, {});
        } catch (const DriveError& e) {
            failed = e.kind() == DriveError::Case::noSpace;
        }
    });
    // Each turn waits at most 5 s; after 600 s without progress the writer fails.
    for (int i = 0; i < 121 && writer.wait_for(0ms) != std::future_status::ready; ++i) {
        step(clock, 5s);
    }
    ASSERT_TRUE(finishesSoon(writer));
    EXPECT_TRUE(failed);
    EXPECT_GE(clock.monotonicNow() - Clock::MonotonicInstant{}, 600s);
}

TEST_F(StreamSourceTest, TooFullDiskFailsTheWriterAfterItsPatience) {
    auto s = make(64, small());
    free = 0;  // window = min(8, 0 + held 0) < minWindow 4
    std::atomic<bool> failed{false};
    auto writer = std::async(std::launch::async, [&] {
        try {
            s->waitToWrite(8, {});
        } catch (const DriveError& e) {
            failed = e.kind() == DriveError::Case::noSpace;
        }
    });
    int turns = 0;
    while (writer.wait_for(0ms) != std::future_status::ready && turns < 100) {
        if (step(clock, 1s)) ++turns;
    }
    ASSERT_TRUE(finishesSoon(writer));
    EXPECT_TRUE(failed);
    EXPECT_GE(turns, 60);
    EXPECT_LE(turns, 62);

    // Room that returns in time lets the writer go on.
    auto t = make(64, small());
    free = 0;
    auto waiting = std::async(std::launch::async, [&] { t->waitToWrite(8, {}); });
    ASSERT_TRUE(clock.waitForSleepers(1, 2s));
    free = 100;
    clock.advance(1s);
    ASSERT_TRUE(finishesSoon(waiting));
    waiting.get();
}

TEST_F(StreamSourceTest, MemoryModeServesHeldBytesOverTheFile) {
    auto s = make(12, small());
    write(*s, 0, "abcd");
    s->setInMemory(true);
    EXPECT_TRUE(s->prefersParts());
    const std::string held = "EFGH";
    s->writeToMemory({reinterpret_cast<const std::uint8_t*>(held.data()), held.size()}, 6);
    s->wrote(6, 10);
    EXPECT_TRUE(s->everHeldMemory());
    // Exactly `count` bytes: the file (zeros past its end) with memory laid over it.
    EXPECT_EQ(s->read(0, 12), std::string("abcd\0\0EFGH\0\0", 12));
    EXPECT_EQ(s->read(8, 100), std::string("GH\0\0", 4));
    // The memory window bounds the writer.
    EXPECT_EQ(s->allowedWindow(0, 0), 6);
    s->release(8);
    EXPECT_EQ(s->read(6, 4), std::string("\0\0GH", 4));
}

TEST_F(StreamSourceTest, FinishAndFailSettleTheOutcomeOnce) {
    auto s = make(8, small());
    s->finish();
    s->fail(std::make_exception_ptr(DriveError(DriveError::Case::noSpace)));
    s->waitFinished({});
    EXPECT_THROW(s->waitClosed({}), DriveError);

    auto t = make(8, small());
    auto reader = std::async(std::launch::async, [&] { t->waitReadable(0, 4, {}); });
    auto finisher = std::async(std::launch::async, [&] { t->waitFinished({}); });
    auto closer = std::async(std::launch::async, [&] { t->waitClosed({}); });
    EXPECT_TRUE(stillWaiting(finisher));
    t->fail(std::make_exception_ptr(DriveError(DriveError::Case::stale)));
    t->finish();
    for (auto* f : {&reader, &finisher, &closer}) {
        ASSERT_TRUE(finishesSoon(*f));
        EXPECT_THROW(f->get(), DriveError);
    }
    EXPECT_THROW(t->waitFinished({}), DriveError);
}

// ---- Sealed streams ----

namespace {

// What a sealing uploader would do with each piece: "seal" it under the attempt's secrets.
// Records every (secrets, piece) sealed with the bytes it held.
struct SealLedger {
    std::mutex lock;
    std::map<std::pair<int, std::int64_t>, std::string> sealed;
    bool reusedWithOtherBytes = false;
    void seal(int secrets, std::int64_t piece, const std::string& bytes) {
        std::lock_guard g(lock);
        auto [it, added] = sealed.emplace(std::make_pair(secrets, piece), bytes);
        if (!added && it->second != bytes) reusedWithOtherBytes = true;
    }
};

}  // namespace

TEST_F(StreamSourceTest, SealedStreamStartsOverWithFreshSecretsWhenASentPieceIsRewritten) {
    auto s = make(12, small());
    s->markSealed();
    write(*s, 0, "aaaabbbbcccc");
    s->close();
    SealLedger ledger;
    int secrets = 0;
    int forgotten = 0;
    bool rewrote = false;
    // A fake private upload: each attempt takes new secrets and seals the pieces in order; during
    // the first attempt the writer changes the piece it already sent.
    uploadSealedStream(
        *s,
        [&] {
            const int mine = ++secrets;
            for (std::int64_t at = 0; at < 12; at += 4) {
                s->waitReadable(at, 4, {});
                ledger.seal(mine, at, s->read(at, 4));
                if (!rewrote) {
                    rewrote = true;
                    ASSERT_EQ(s->checkWrite(1, 2), StreamSource::WriteCheck::fits);
                    write(*s, 1, "X");
                }
            }
            for (auto& r : s->changedSinceRead())
                ledger.seal(mine, r.lower / 4 * 4, s->read(r.lower / 4 * 4, 4));
        },
        [&] { ++forgotten; });
    EXPECT_EQ(secrets, 2);
    EXPECT_EQ(forgotten, 1);
    EXPECT_FALSE(ledger.reusedWithOtherBytes);
    EXPECT_EQ(ledger.sealed.at({2, 0}), "aXaa");
    EXPECT_FALSE(s->startOverPending());
}

TEST_F(StreamSourceTest, SealedStreamRefusesAReadOnceItMustStartOver) {
    auto s = make(12, small());
    s->markSealed();
    write(*s, 0, "aaaabbbb");
    s->waitReadable(0, 4, {});
    auto reader = std::async(std::launch::async, [&] { s->waitReadable(8, 4, {}); });
    EXPECT_TRUE(stillWaiting(reader));
    EXPECT_EQ(s->checkWrite(2, 3), StreamSource::WriteCheck::fits);
    EXPECT_TRUE(s->startOverPending());
    ASSERT_TRUE(finishesSoon(reader));
    EXPECT_THROW(reader.get(), StreamSource::StartOver);
    EXPECT_THROW(s->read(0, 4), StreamSource::StartOver);
    EXPECT_THROW(s->changedSinceRead(), StreamSource::StartOver);
    s->startAgain();
    EXPECT_EQ(s->read(0, 4), "aaaa");
}

TEST_F(StreamSourceTest, SealedStreamRefusesRewritesOnceBytesWereReleased) {
    StreamSource::Limits l = small();
    l.keepHead = 2;
    l.step = 1;
    l.lag = 1;
    auto s = make(16, l);
    s->markSealed();
    free = 0;
    write(*s, 0, std::string(12, 'a'));
    s->waitReadable(0, 4, {});
    s->waitReadable(4, 4, {});
    s->confirmUploaded(0, 8);
    s->release(6);
    // The head piece can't be sent again with fresh secrets: the released bytes are gone.
    EXPECT_EQ(s->checkWrite(0, 1), StreamSource::WriteCheck::touchesReleased);
    EXPECT_FALSE(s->startOverPending());
    EXPECT_THROW(s->startAgain(), DriveError);
}

TEST_F(StreamSourceTest, SealedStreamKeepsEveryByteWhileTheFileFitsAboveTheReserve) {
    // A disk short of `keepFree` (1000) but with room for the file (16) above the reserve (10):
    // a plain stream gives confirmed bytes back, a sealed one keeps them so it can start over,
    // and lets its writer run to the end of the file. Once the rest no longer fits, it gives
    // bytes back as a plain stream does.
    const struct Case {
        const char* what;
        bool sealed;
        std::int64_t free;
        bool releases;
        std::optional<std::int64_t> window;
    } cases[] = {
        {"plain", false, 100, true, 8},
        {"sealed, the file fits", true, 100, false, 90},
        {"sealed, the rest fits just", true, 14, false, 4},
        {"sealed, the rest doesn't fit", true, 13, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSource::Limits l = small();
        l.keepHead = 2;
        l.step = 1;
        l.lag = 1;
        l.reserve = 10;
        auto s = make(16, l);
        if (c.sealed) s->markSealed();
        free = c.free;
        write(*s, 0, std::string(12, 'a'));
        s->waitReadable(0, 4, {});
        s->waitReadable(4, 4, {});
        EXPECT_EQ(s->confirmUploaded(0, 8).has_value(), c.releases);
        EXPECT_EQ(s->allowedWindow(0, c.free), c.window);
        if (!c.releases) {
            // The sent head piece written again: the upload starts over from every byte.
            EXPECT_EQ(s->checkWrite(0, 1), StreamSource::WriteCheck::fits);
            EXPECT_TRUE(s->startOverPending());
            s->startAgain();
            EXPECT_EQ(s->read(0, 12), std::string(12, 'a'));
        }
    }
}

TEST_F(StreamSourceTest, SealedViewOfAStreamNeverReusesANonceForNewBytes) {
    constexpr std::int64_t plain = LockedBlobSource::plainPiece;
    auto s = make(3 * plain, StreamSource::Limits(8 * MiB));
    write(*s, 0, std::string(static_cast<std::size_t>(3 * plain), 'p'));
    s->close();
    // Every sealing of a piece under a key and nonce, with the bytes it gave.
    std::map<std::pair<std::string, std::int64_t>, std::string> sealed;
    bool reused = false;
    int attempts = 0;
    bool rewrote = false;
    uploadSealedStream(
        *s,
        [&] {
            ++attempts;
            auto secrets = FileSecrets::fresh();
            const std::string key(secrets.key.begin(), secrets.key.end());
            auto view = std::make_shared<LockedBlobSource>(s, secrets);
            for (std::int64_t n = 0; n < 3; ++n) {
                const std::int64_t at = n * LockedBlobSource::sealedPiece;
                view->waitReadable(at, LockedBlobSource::sealedPiece, {});
                const auto bytes = view->read(at, LockedBlobSource::sealedPiece);
                auto [it, added] = sealed.emplace(std::make_pair(key, n), bytes);
                if (!added && it->second != bytes) reused = true;
                if (!rewrote) {  // the writer changes the piece that was just sealed and sent
                    rewrote = true;
                    ASSERT_EQ(s->checkWrite(10, 11), StreamSource::WriteCheck::fits);
                    write(*s, 10, "Q");
                }
            }
            // As the piece upload does: pieces written again are read (sealed) and sent again.
            for (const auto& r : view->changedSinceRead()) {
                const std::int64_t at =
                    r.lower / LockedBlobSource::sealedPiece * LockedBlobSource::sealedPiece;
                const auto bytes = view->read(at, LockedBlobSource::sealedPiece);
                auto [it, added] =
                    sealed.emplace(std::make_pair(key, at / LockedBlobSource::sealedPiece), bytes);
                if (!added && it->second != bytes) reused = true;
            }
        },
        [] {});
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(reused);
    EXPECT_EQ(sealed.size(), 4u);  // piece 0 of the abandoned attempt, then all three afresh
}
