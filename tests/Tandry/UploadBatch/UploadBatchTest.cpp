/*
 * Checks the wording of byte progress and the way a run of uploads is followed from one status to
 * the next. Each update() gets the whole current status and the time, and the batch works out from
 * these when a run starts, which finished uploads belong to it and when it ends. sent(), total(),
 * fraction() and the texts are then read from that state. Updates must come in time order, since
 * each one is judged against what the batch kept from those before.
 */
#include "Tandry/UploadBatch/ByteProgressText.hpp"
#include "Tandry/UploadBatch/UploadBatch.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

TEST(ByteProgressTextTest, WritesTheUnitOnceWhenBothShareIt) {
    // Zero and negative amounts show as a bare 0. Otherwise the first unit is dropped only if both
    // units read the same: 1.2 MB of 5.3 MB becomes "1.2 of 5.3 MB", but "byte" and "bytes"
    // differ, so 1 of 3 keeps both.
    struct Case {
        std::int64_t done, total;
        const char* text;
    } cases[] = {
        {0, 5'300'000, "0 of 5.3 MB"},
        {-7, 5'300'000, "0 of 5.3 MB"},
        {1'200'000, 5'300'000, "1.2 of 5.3 MB"},
        {512'000, 5'300'000, "512 KB of 5.3 MB"},
        {9'000'000, 5'300'000, "9 of 5.3 MB"},  // nothing clamped
        {0, 0, "0 of Zero KB"},
        {512, 0, "512 bytes of Zero KB"},
        {2, 3, "2 of 3 bytes"},
        {1, 3, "1 byte of 3 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(byteProgressText(c.done, c.total), c.text) << c.done << " " << c.total;
}

// A fixed moment: the tests pass the time in, so none of them has to wait.
const Date t0 = Date{} + 1'700'000'000s;

drivestatus::UploadFile file(const std::string& name, std::int64_t size) {
    return {name, "/" + name, size, true};
}

// The finished list is the full list at that moment, not just what is new, which is why the tests
// below repeat earlier entries. A count above 0 starts or continues a run, and 0 ends it.
drivestatus::Status pending(std::int64_t count, std::vector<drivestatus::FinishedUpload> finished = {}) {
    drivestatus::Status s;
    s.pendingUploads = count;
    s.finished = std::move(finished);
    return s;
}

TEST(UploadBatchTest, IdleStatusChangesOnlyTheStatus) {
    UploadBatch b;
    auto s = pending(0);
    s.usedBytes = 5;
    b.update(s, t0);
    UploadBatch expected;
    expected.status = s;
    EXPECT_EQ(b, expected);
    EXPECT_FALSE(b.showsDone);
}

TEST(UploadBatchTest, CountsEachFinishedUploadOfTheRunOnce) {
    UploadBatch b;
    // Listed before the run began: never counted, whatever its time.
    const drivestatus::FinishedUpload before{file("old", 10), t0 + 5s};
    b.update(pending(0, {before}), t0);
    b.update(pending(3, {before}), t0);
    ASSERT_TRUE(b.startedAt);
    // The start is set one second before the update that noticed the run, so that a small upload
    // finished just before that update is not lost.
    EXPECT_EQ(*b.startedAt, t0 - 1s);
    const drivestatus::FinishedUpload a{file("a", 100), t0 + 2s};
    // Finished within the second before the run was noticed and not listed before: counts.
    const drivestatus::FinishedUpload early{file("early", 7), t0 - 500ms};
    // Two seconds before t0 is earlier than the start at t0 - 1s, so this one stays out even
    // though it was not listed before.
    const drivestatus::FinishedUpload tooEarly{file("late", 1), t0 - 2s};
    b.update(pending(2, {before, a, early, tooEarly}), t0 + 3s);
    b.update(pending(2, {before, a, early, tooEarly}), t0 + 4s);
    // Only a and early count, 100 + 7 = 107 bytes, and the repeated update adds nothing. The last
    // one done is a by its finish time, although early comes after it in the list.
    EXPECT_EQ(b.doneCount, 2);
    EXPECT_EQ(b.doneBytes, 107);
    ASSERT_TRUE(b.lastDone);
    EXPECT_EQ(b.lastDone->file.name, "a");
}

TEST(UploadBatchTest, EqualFinishTimesMakeTheLaterEntryLastDone) {
    UploadBatch b;
    b.update(pending(2), t0);
    b.update(pending(1, {{file("x", 1), t0 + 1s}, {file("y", 1), t0 + 1s}}), t0 + 1s);
    EXPECT_EQ(b.lastDone->file.name, "y");
}

TEST(UploadBatchTest, RunEndsInADoneMomentOfFourSeconds) {
    UploadBatch b;
    b.update(pending(1), t0);
    b.update(pending(0, {{file("a", 10), t0 + 1s}}), t0 + 2s);
    ASSERT_TRUE(b.doneAt);
    EXPECT_TRUE(b.showsDone);
    EXPECT_EQ(b.fraction(), 1);
    // The run ended at t0 + 2s, so the done moment covers 5.9 s and is over at exactly 6 s.
    b.update(pending(0, {{file("a", 10), t0 + 1s}}), t0 + 5900ms);
    EXPECT_TRUE(b.showsDone);
    b.update(pending(0, {{file("a", 10), t0 + 1s}}), t0 + 6s);
    EXPECT_FALSE(b.showsDone);
    EXPECT_TRUE(b.startedAt && b.doneAt);  // stays done until the next run
    EXPECT_EQ(b.fraction(), 0);
}

TEST(UploadBatchTest, RunWithNothingFinishedEndsIdle) {
    UploadBatch b;
    b.update(pending(2), t0);
    // With no finished upload there is nothing to report as done, so the start is cleared again
    // instead of a done time being set.
    b.update(pending(0), t0 + 1s);
    EXPECT_FALSE(b.startedAt);
    EXPECT_FALSE(b.doneAt);
    EXPECT_FALSE(b.showsDone);
}

TEST(UploadBatchTest, NewRunWithinTheDoneMomentRestartsTheCounts) {
    UploadBatch b;
    const drivestatus::FinishedUpload a{file("a", 10), t0 + 1s};
    b.update(pending(1), t0);
    b.update(pending(0, {a}), t0 + 2s);
    ASSERT_TRUE(b.showsDone);
    // The new run starts at t0 + 2s. The entry a was already listed and finished at t0 + 1s, so it
    // must not be counted again.
    b.update(pending(1, {a}), t0 + 3s);
    EXPECT_FALSE(b.showsDone);
    EXPECT_FALSE(b.doneAt);
    EXPECT_EQ(b.doneCount, 0);
    EXPECT_EQ(*b.startedAt, t0 + 2s);
}

TEST(UploadBatchTest, FractionAndTimeLeft) {
    UploadBatch b;
    auto s = pending(1);
    b.update(s, t0);
    EXPECT_EQ(b.fraction(), 0);  // nothing sent, nothing left
    EXPECT_EQ(b.timeLeft(t0), "Starting\u2026");
    s.currentSent = 300;
    s.bytesLeft = 700;
    s.bytesPerSecond = 1024;  // not above 1024
    b.update(s, t0 + 1s);
    // The share is sent / (sent + left): 300 / (300 + 700).
    EXPECT_DOUBLE_EQ(b.fraction(), 0.3);
    EXPECT_EQ(b.timeLeft(t0 + 1s), "Starting\u2026");
    s.bytesPerSecond = 2000;
    s.bytesLeft = 100'000;
    b.update(s, t0 + 2s);
    EXPECT_EQ(b.timeLeft(t0 + 2s), "50 s left");  // the drive's speed in the first 10 s
    // After 10 s the run's average: 300 bytes in 20 s leave 100,000 bytes for 6,667 s.
    EXPECT_EQ(b.timeLeft(t0 + 19s), "2 h left");
    s.currentSent = 5000;
    s.bytesLeft = 0;
    b.update(s, t0 + 3s);
    EXPECT_EQ(b.fraction(), 1);
    EXPECT_EQ(b.progressText(t0 + 3s), "5 of 5 KB \u00b7 Almost done");
    s.offline = true;
    b.update(s, t0 + 3s);
    EXPECT_EQ(b.progressText(t0 + 3s), "Offline \u00b7 5 of 5 KB");
}

TEST(UploadBatchTest, SumsOfHugeAmountsSaturate) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* what;
        std::vector<std::int64_t> finishedSizes;
        std::int64_t currentSent, bytesLeft;
        std::int64_t sent, total;
        double fraction;
    } cases[] = {
        {"finished sizes past the end", {most / 2 + 1, most / 2 + 1}, 0, 0, most, most, 1},
        {"sent and left past the end", {10}, most - 5, most, most, most, 1},
        {"below the start", {-5}, least, 100, least, least + 100, 0},
        {"left below the start", {}, 0, least, 0, least, 0},
    };
    // Each step of a sum is clamped on its own. In the third case -5 + least stops at least, and
    // adding the 100 left gives least + 100; one exact sum would give least + 95. In the first
    // case the two sizes add up to one more than the largest value and stop there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBatch b;
        b.update(pending(1), t0);
        auto s = pending(1);
        for (std::size_t i = 0; i < c.finishedSizes.size(); ++i)
            s.finished.push_back({file("f" + std::to_string(i), c.finishedSizes[i]), t0 + 1s});
        s.currentSent = c.currentSent;
        s.bytesLeft = c.bytesLeft;
        b.update(s, t0 + 20s);
        EXPECT_EQ(b.sent(), c.sent);
        EXPECT_EQ(b.total(), c.total);
        EXPECT_EQ(b.fraction(), c.fraction);
        EXPECT_FALSE(b.progressText(t0 + 20s).empty());
    }
}

}  // namespace
}  // namespace zarvo
