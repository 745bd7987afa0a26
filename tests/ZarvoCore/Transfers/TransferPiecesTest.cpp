// The transfer side's small pieces: pacer, paced body, stall watch, resumable state, resume
// keys, digests and upload settings.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"
#include "ZarvoCore/Transfers/PacedBody.hpp"
#include "ZarvoCore/Transfers/SentBytesDelegate.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"
#include "ZarvoCore/Transfers/UploadPacer.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

// Process id plus a static counter gives every instance its own folder, both within one run and
// between test processes running at the same time. A test declares it before whatever uses the
// folder, so the folder is removed last.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("tandry-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Serves bytes from memory and notes what was asked of it, so a test can check the size of the
// requests as well as the result. `maxRead` caps each answer below the requested length, which
// imitates a source that returns short reads.
class MemorySource final : public BlobSource {
  public:
    explicit MemorySource(std::string bytes, std::size_t maxRead = SIZE_MAX)
        : bytes_(std::move(bytes)), maxRead_(maxRead) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    const std::filesystem::path& file() const override { return file_; }
    std::string read(std::int64_t offset, std::int64_t length) override {
        // The requested length is noted before the end check and the cap, so `reads` shows what
        // the body asked for, not what it got.
        reads.push_back(length);
        // `substr` throws when the offset lies beyond the string, so a read at or past the end
        // answers with an empty string, the sign that the source has no more.
        if (offset >= size()) return {};
        return bytes_.substr(static_cast<std::size_t>(offset),
                             std::min<std::size_t>(static_cast<std::size_t>(length), maxRead_));
    }
    std::vector<std::int64_t> reads;

  private:
    std::string bytes_;
    std::size_t maxRead_;
    std::filesystem::path file_ = "/nonexistent";
};

// Pulls until `fill` returns 0. That happens both when the body is complete and when it ended
// early, so tests of an early end also look at `remaining()`. The buffer is larger than 16384
// bytes, so it is not what limits the size of the source reads.
std::string drain(PacedBody& body) {
    std::string out;
    char buf[100000];
    for (std::size_t n; (n = body.fill(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

}  // namespace

// The manual clock is never moved here, so a pacer that waited would hang the test instead of
// passing it slowly.
TEST(UploadPacerTest, WithoutARateOnlyCounts) {
    ManualClock clock;
    UploadPacer pacer(std::nullopt, clock);
    pacer.take(1'000'000'000);
    EXPECT_EQ(pacer.bytesTaken(), 1'000'000'000);
    EXPECT_EQ(clock.sleepers(), 0u);
}

// A call waits for the time booked by earlier calls, not for its own bytes. The first call books 0
// to 131,072,000 ns and returns at once; the second may go when that slot ends.
TEST(UploadPacerTest, BooksEachCallAfterTheOnesBefore) {
    ManualClock clock;
    UploadPacer pacer(125'000, clock);
    pacer.take(16384);  // the first call after a quiet spell goes at once
    std::atomic<int> done{0};
    std::jthread second([&] {
        pacer.take(16384);
        done = 1;
    });
    // The clock may move only once the second call is asleep on it. Moved earlier, the time would
    // pass before the call worked out its wait, and the nanosecond check below would mean nothing.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(131'071'999ns);
    // Real time, so that a thread woken a nanosecond too early would have the chance to set `done`
    // before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);
    clock.advance(1ns);  // 16384 bytes at 125,000 B/s book 131,072,000 ns
    second.join();
    EXPECT_EQ(done.load(), 1);

    clock.advance(10s);  // no credit builds up while nothing is taken
    // The second call had booked up to 262,144,000 ns, and the ten seconds put the clock well past
    // that. This call runs on the test's own thread, so a wait here would never end.
    pacer.take(16384);
    EXPECT_EQ(clock.sleepers(), 0u);
}

// Two rates can be set, and the smaller one counts: 500 out of 1000 and 500. A rate of 0 means no
// pacing; taken as a tiny rate it would hold the five million bytes below far beyond the one
// second allowed.
TEST(UploadPacerTest, SmallerRatePacesAndNonPositiveRateNeverWaits) {
    UploadPacer pacer(1000);
    pacer.setAutomaticBytesPerSecond(500);
    EXPECT_EQ(pacer.effectiveBytesPerSecond(), 500);
    pacer.setBytesPerSecond(0);
    EXPECT_EQ(pacer.effectiveBytesPerSecond(), 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) pacer.take(1'000'000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The body covers 40,000 bytes from offset 100,000, so an offset mistake would show as an 'a' in
// the output. The length splits into 16384 + 16384 + 7232, and the pacer must have counted exactly
// that sum.
TEST(PacedBodyTest, ReadsInSixteenKiBUnitsThroughThePacer) {
    auto source = std::make_shared<MemorySource>(std::string(100'000, 'a') + std::string(40'000, 'b'));
    UploadPacer pacer;
    PacedBody body(source, 100'000, 40'000, pacer);
    EXPECT_EQ(drain(body), std::string(40'000, 'b'));
    EXPECT_EQ(source->reads, (std::vector<std::int64_t>{16384, 16384, 7232}));
    EXPECT_EQ(pacer.bytesTaken(), 40'000);

    PacedBody empty(source, 0, 0, pacer);
    EXPECT_EQ(drain(empty), "");
}

// A read shorter than asked is not the end: with answers capped at 1000 bytes the body has to keep
// asking until all 50,000 have come.
TEST(PacedBodyTest, ShortReadsGoOnAndAnEmptyReadEndsTheBody) {
    auto shortReads = std::make_shared<MemorySource>(std::string(50'000, 'x'), 1000);
    UploadPacer pacer;
    PacedBody body(shortReads, 0, 50'000, pacer);
    EXPECT_EQ(drain(body).size(), 50'000u);

    auto tooShort = std::make_shared<MemorySource>(std::string(10'000, 'x'));
    PacedBody cut(tooShort, 0, 50'000, pacer);
    EXPECT_EQ(drain(cut).size(), 10'000u);
    // The source had 10,000 of the promised 50,000 bytes. What remains above zero is how a caller
    // tells a body that was cut off from one that is complete.
    EXPECT_GT(cut.remaining(), 0);
}

// At 1000 bytes a second the first 16384 bytes go at once and the next read has to wait. The clock
// never moves, so the stop request is the one thing that can end that wait; if the body ignored
// it, `join` would hang.
TEST(PacedBodyTest, StoppingEndsTheBody) {
    auto source = std::make_shared<MemorySource>(std::string(1 << 20, 'x'));
    ManualClock clock;
    UploadPacer pacer(1000, clock);
    std::stop_source stop;
    PacedBody body(source, 0, 1 << 20, pacer, stop.get_token());
    std::jthread reader([&] { drain(body); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    stop.request_stop();
    reader.join();
    EXPECT_GT(body.remaining(), 0);
}

// The stall time runs from the last sent bytes on the awake clock. 59 s is still below the limit
// of 60 s, and reaching exactly 60 s counts as stalled.
TEST(SentBytesDelegateTest, StallsOnlyWhileBytesRemainAndNotAsleep) {
    ManualClock clock;
    Progress piece(1000);
    SentBytesDelegate watch(piece, 1000, clock);
    watch.sent(400);
    EXPECT_EQ(piece.completedUnitCount(), 400);
    clock.advanceAsleep(2h);  // time asleep is not stalled time
    EXPECT_TRUE(watch.keepGoing(60s));
    clock.advance(59s);
    EXPECT_TRUE(watch.keepGoing(60s));
    clock.advance(1s);
    EXPECT_FALSE(watch.keepGoing(60s));
    EXPECT_TRUE(watch.stalled());

    Progress whole(10);
    SentBytesDelegate done(whole, 10, clock);
    // More bytes reported than the piece holds: progress stops at the piece's 10 units, and the
    // body counts as fully sent.
    done.sent(12);
    EXPECT_EQ(whole.completedUnitCount(), 10);
    clock.advance(1h);  // a fully sent body waiting for its answer is never stalled
    EXPECT_TRUE(done.keepGoing(60s));
}

TEST(UploadStateStoreTest, SavesLoadsAndRemovesByKeyDigest) {
    TempDir dir;
    UploadStateStore store{dir.path / "Uploads"};
    const auto file = store.fileURL("key|1|2.0");
    EXPECT_EQ(file.filename().string().size(), 64u + 5u);
    EXPECT_EQ(file.filename().string().substr(64), ".json");
    EXPECT_EQ(store.fileURL("key|1|2.0"), file);
    EXPECT_NE(store.fileURL("key|1|2.5"), file);

    EXPECT_FALSE(store.load("key|1|2.0"));
    store.remove("key|1|2.0");  // nothing there: no failure
    // Pieces 1 and 3 are stored and 2 is missing, so the gap has to survive the round trip. The
    // etags contain quotes, which the JSON must escape. Three pieces of 65536 cover 150000 bytes,
    // with the last starting at 131072.
    PendingUpload p{"blob", 65536, 3, 150000, {{1, "\"e1\""}, {3, "\"e3\""}}, false};
    store.save(p, "key|1|2.0");  // creates the folder
    EXPECT_EQ(store.load("key|1|2.0"), p);
    store.remove("key|1|2.0");
    EXPECT_FALSE(store.load("key|1|2.0"));

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load. The folder exists because `save` made it above.
    auto write = [&](const std::string& text) { std::ofstream(file) << text; };
    // Damaged state has to read as no state instead of throwing: first an etag key that is no
    // number, then a file without the "completed" field.
    write(R"({"blobKey":"b","partSize":1,"partCount":1,"size":1,"etags":{"one":"x"},"completed":false})");
    EXPECT_FALSE(store.load("key|1|2.0"));
    write(R"({"blobKey":"b","partSize":1,"partCount":1,"size":1,"etags":{}})");
    EXPECT_FALSE(store.load("key|1|2.0"));
}

TEST(UploadStateStoreTest, StateWhosePiecesDoNotLayOutTheBlobReadsAsNone) {
    TempDir dir;
    UploadStateStore store{dir.path / "Uploads"};
    // The rows write their files directly instead of through `save`, and an output stream does not
    // create missing folders.
    std::filesystem::create_directories(store.directory);
    struct Case {
        const char* what;
        std::int64_t partSize;
        long long partCount;
        std::int64_t size;
        const char* etags;
        bool accepted;
    };
    // Accepted state has a positive piece size and count, a size that fits into the pieces, a last
    // piece that does not start past the end, and etag numbers from 1 to the count. With pieces of
    // 100, 3 hold 250 or 300 but not 301, while a fourth would start at 300, past 250. In the
    // overflow row 2^62 times 8 is 2^65, which does not fit 64 bits, so the product cannot simply
    // be compared with the size.
    const Case cases[] = {
        {"pieces covering the size, the last short", 100, 3, 250, R"({"1":"a","3":"c"})", true},
        {"exact pieces", 100, 3, 300, "{}", true},
        {"an empty blob in one piece", 100, 1, 0, "{}", true},
        {"piece 0", 100, 3, 250, R"({"0":"x"})", false},
        {"a negative piece number", 100, 3, 250, R"({"-2":"x"})", false},
        {"a piece past the count", 100, 3, 250, R"({"4":"x"})", false},
        {"pieces short of the size", 100, 3, 301, "{}", false},
        {"a last piece that starts past the end", 100, 4, 250, "{}", false},
        {"no pieces", 100, 0, 0, "{}", false},
        {"a negative count", 100, -1, 250, "{}", false},
        {"a zero piece size", 0, 3, 250, "{}", false},
        {"a negative piece size", -100, 3, 250, "{}", false},
        {"a negative size", 100, 1, -5, "{}", false},
        {"a layout whose product overflows", std::int64_t{1} << 62, 8, 1, "{}", false},
        {"the largest count", 1, 2147483647, 2147483647, "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening the stream truncates the file, so each row replaces the state of the row before
        // under the same key.
        std::ofstream(store.fileURL("k"))
            << R"({"blobKey":"b","partSize":)" << c.partSize << R"(,"partCount":)" << c.partCount
            << R"(,"size":)" << c.size << R"(,"etags":)" << c.etags << R"(,"completed":false})";
        EXPECT_EQ(store.load("k").has_value(), c.accepted);
    }
}

TEST(UploadStateStoreTest, PruningRemovesOnlyStateUntouchedForAWeek) {
    TempDir dir;
    UploadStateStore store{dir.path / "Uploads"};
    const PendingUpload p{"blob", 100, 1, 50, {}, false};
    store.save(p, "old");
    store.save(p, "young");
    // File times use the file clock, whose epoch may differ from the system clock's, so the ages
    // are set on this clock although `pruneStale` is given system time.
    const auto now = std::filesystem::file_time_type::clock::now();
    // One hour past the week and one hour short of it, so the limit is tested from both sides.
    std::filesystem::last_write_time(store.fileURL("old"), now - std::chrono::hours(24 * 7 + 1));
    std::filesystem::last_write_time(store.fileURL("young"), now - std::chrono::hours(24 * 7 - 1));
    const auto leftover = store.directory / ".x.json.tmp-1-0-ab";
    const auto other = store.directory / "notes.txt";
    // Both files are a month old, so the name decides: the temporary file goes, while a file that
    // does not look like the store's stays.
    for (const auto& f : {leftover, other}) {
        std::ofstream(f) << "x";
        std::filesystem::last_write_time(f, now - std::chrono::hours(24 * 30));
    }
    store.pruneStale(std::chrono::system_clock::now());
    EXPECT_FALSE(store.load("old"));
    EXPECT_EQ(store.load("young"), p);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));
    UploadStateStore{dir.path / "missing"}.pruneStale(
        std::chrono::system_clock::now());  // no folder: nothing
}

TEST(UploadStateStoreTest, AClientPrunesItsStoreWhenItStarts) {
    TempDir dir;
    UploadStateStore store{dir.path / "Uploads"};
    store.save(PendingUpload{"blob", 100, 1, 50, {}, false}, "k");
    ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(24 * 8));  // a week and a day on
    ZarvoAPI::Options options;
    options.uploadsDirectory = store.directory;
    options.clock = &clock;
    // Constructing the client is the whole test; no request is made. The clock set ahead makes the
    // state saved a moment ago look eight days old.
    ZarvoAPI api(
        *Url::parse("http://127.0.0.1:9"), nullptr, [] { return std::optional<std::string>(); }, options);
    EXPECT_FALSE(store.load("k"));
}

TEST(TransferRecordsTest, ResumeKeyDigestAndStorageAnswers) {
    TempDir dir;
    auto path = dir.path / "f";
    std::ofstream(path) << "hello";
    auto key = transfer::resumeKey("client", path);
    // The second field is the file's size, 5 bytes for "hello", so state saved for a file is not
    // found again once its size has changed.
    EXPECT_EQ(key.rfind("client|5|", 0), 0u);
    EXPECT_NE(key.find('.'), std::string::npos);
    EXPECT_THROW(transfer::resumeKey("c", dir.path / "missing"), std::system_error);

    MemorySource empty("");
    EXPECT_EQ(transfer::pieceDigest(empty, 0, 0), "1B2M2Y8AsgTpgAmY7PhCfg==");
    MemorySource hello("hello world");
    EXPECT_EQ(transfer::pieceDigest(hello, 0, 5), "XUFAKrxLKna5cZ2REBfFkg==");  // MD5("hello")

    transfer::checkStorageAnswer(200);
    transfer::checkStorageAnswer(299);
    // 199 and 300 lie just outside the accepted range of 200 to 299, and 0 must fail as well. The
    // status appears both in the error's code and in its text.
    for (long status : {0L, 199L, 300L, 403L}) {
        try {
            transfer::checkStorageAnswer(status);
            FAIL();
        } catch (const APIError& e) {
            EXPECT_EQ(e, APIError::server(static_cast<int>(status), "storage",
                                          "Storage transfer failed (" + std::to_string(status) + ")."));
        }
    }
    EXPECT_THROW(FileBlobSource(dir.path / "missing"), std::system_error);
    FileBlobSource source(path);
    std::ofstream(path, std::ios::app) << " grows";
    EXPECT_EQ(source.size(), 5);  // the size when opened
    // The size is fixed at opening while reads go to the file as it is now, so a read past that
    // size returns the appended bytes. Callers have to limit themselves to `size()`.
    EXPECT_EQ(source.read(3, 100), "lo grows");
}

TEST(UploadSettingsTest, FileRoundTripAndDefaults) {
    TempDir dir;
    auto file = dir.path / "upload-settings.json";
    EXPECT_EQ(UploadSettings::load(file), UploadSettings{});
    UploadSettings s;
    s.pausedUntil = Date(std::chrono::seconds(1'800'000'000));
    s.limitMbps = 3;
    s.save(file);
    EXPECT_EQ(UploadSettings::load(file), s);
    // 3 Mbit/s is 3,000,000 / 8 = 375,000 bytes a second.
    EXPECT_EQ(s.bytesPerSecond(), 375'000);
    EXPECT_TRUE(s.isPaused(Date(std::chrono::seconds(1'700'000'000))));
    // The end time itself is no longer part of the pause.
    EXPECT_FALSE(s.isPaused(*s.pausedUntil));
    std::ofstream(file) << R"({"pausedUntil": 5, "limitMbps": 3})";  // no "paused": defaults
    EXPECT_EQ(UploadSettings::load(file), UploadSettings{});
}

TEST(UploadSettingsTest, WhatIsWrittenAsAPausePausesTheReader) {
    TempDir dir;
    auto file = dir.path / "upload-settings.json";
    const Date now(std::chrono::seconds(1'700'000'000));
    struct Case {
        bool paused;
        std::optional<Date> until;
        bool pauses;
    };
    // When an end time is present it alone decides, and the pause lasts while now is before it;
    // the `paused` flag counts only without one. Every row goes through the file, since the
    // process that pauses need not be the one that reads.
    for (const auto& c : {
             Case{false, std::nullopt, false},
             Case{true, std::nullopt, true},  // no end time: paused until resumed
             Case{false, now + std::chrono::seconds(1), true},
             Case{true, now + std::chrono::seconds(1), true},
             Case{true, now, false},  // a timed pause that is over ends the open one too
             Case{false, now - std::chrono::seconds(1), false},
         }) {
        SCOPED_TRACE(testing::Message() << c.paused << " " << c.until.has_value());
        UploadSettings written;
        written.paused = c.paused;
        written.pausedUntil = c.until;
        written.save(file);
        EXPECT_EQ(UploadSettings::load(file).isPaused(now), c.pauses);
    }
}

TEST(UploadSettingsTest, ANegativeLimitIsNoLimit) {
    TempDir dir;
    auto file = dir.path / "upload-settings.json";
    // The second value is the smallest 64-bit integer, where negating or scaling would overflow,
    // so the sign has to be checked before any arithmetic.
    for (const char* limit : {"-1", "-9223372036854775808"}) {
        SCOPED_TRACE(limit);
        std::ofstream(file) << R"({"paused": true, "pausedUntil": 5, "limitMbps": )" << limit << "}";
        const UploadSettings s = UploadSettings::load(file);
        EXPECT_FALSE(s.limitMbps);
        EXPECT_FALSE(s.bytesPerSecond());
        EXPECT_TRUE(s.paused) << "the rest of the file still counts";
        EXPECT_TRUE(s.pausedUntil);
    }
    // A limit set in code does not pass through `load`, so `bytesPerSecond` has to refuse negative
    // values by itself.
    UploadSettings made;
    made.limitMbps = std::numeric_limits<std::int64_t>::min();
    EXPECT_FALSE(made.bytesPerSecond());
}

TEST(UploadSettingsTest, TomorrowMorning) {
    // The expected times are local times, so the zone is fixed, and `tzset` makes the C library
    // take it up before `mktime` runs.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto at = [](int day, int h, int m, int s) {
        std::tm t{};
        t.tm_year = 2025 - 1900;
        t.tm_mon = 5;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        // -1 lets `mktime` work out whether summer time applies. It also normalises the date,
        // which is why day 31 of June can be used below.
        t.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&t));
    };
    // Four in the morning is the dividing line: up to 03:59:59 the night still belongs to the day
    // before and the answer is 8:00 the same day; from 04:00:00 on it is 8:00 the next day.
    EXPECT_EQ(UploadSettings::tomorrowMorning(at(10, 2, 30, 0)), at(10, 8, 0, 0));
    EXPECT_EQ(UploadSettings::tomorrowMorning(at(10, 3, 59, 59)), at(10, 8, 0, 0));
    EXPECT_EQ(UploadSettings::tomorrowMorning(at(10, 4, 0, 0)), at(11, 8, 0, 0));
    EXPECT_EQ(UploadSettings::tomorrowMorning(at(10, 8, 0, 0)), at(11, 8, 0, 0));
    EXPECT_EQ(UploadSettings::tomorrowMorning(at(30, 23, 0, 0)), at(31, 8, 0, 0));  // 1 July
    unsetenv("TZ");
    tzset();
}
