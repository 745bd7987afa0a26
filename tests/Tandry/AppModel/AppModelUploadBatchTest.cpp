/*
 * Writes drive statuses to the file, has the model read them, and checks the upload run it keeps
 * in uploads as well as how often that run is published. One test follows a run through its done
 * moment, which ends by the clock even if the file stays the same. The other feeds in counts at
 * the limits of 64 bits and expects the last good status and run to stay.
 */
#include "AppModelSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarvo::testing {
namespace {

// The model folds every reread of drive-status.json into its upload run.
class AppModelUploadBatchTest : public ::testing::Test {
  protected:
    AppModelUploadBatchTest() {
        AppModel::Options options;
        options.clock = &clock;
        options.appVersion = "1.0 (1)";
        options.tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
        model = AppModel::make(executor, service, drive, shell, options);
        // Counts publications and not reads, so a test can tell a read that changed nothing from
        // one that did.
        model->uploads.observe([this](const UploadBatch&) { ++changes; });
    }
    ~AppModelUploadBatchTest() override {
        model->stopLoops();
        executor.drain();
    }

    ScopedContainer container;
    ManualClock clock;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<AppModel> model;
    int changes = 0;
};

TEST_F(AppModelUploadBatchTest, RunShowsItsDoneMomentAndEndsItWithoutANewStatus) {
    auto s = statusWith(3);
    writeStatus(s);
    model->readStatus();
    EXPECT_TRUE(model->uploads.get().startedAt);
    EXPECT_EQ(model->uploads.get().status.pendingUploads, 3);

    s.pendingUploads = 0;
    s.finished = {{{"a.txt", "/a.txt", 5, true}, clock.now()}};
    writeStatus(s);
    model->readStatus();
    EXPECT_TRUE(model->uploads.get().showsDone);
    EXPECT_EQ(model->uploads.get().doneCount, 1);

    // The file stays as it is: the done moment still ends after 4 s.
    const int before = changes;
    clock.advance(std::chrono::seconds(2));
    model->readStatus();
    EXPECT_EQ(changes, before);  // an unchanged status publishes nothing
    clock.advance(std::chrono::seconds(2));
    // 2 + 2 = 4 s after the file finished. The file is unchanged, yet this read has to look at the
    // clock too, or the done moment would stay. It publishes once, and the read after it not
    // again.
    model->readStatus();
    EXPECT_FALSE(model->uploads.get().showsDone);
    EXPECT_EQ(changes, before + 1);
    model->readStatus();
    EXPECT_EQ(changes, before + 1);
}

TEST_F(AppModelUploadBatchTest, AStatusWithCountsNoDriveHoldsLeavesTheRunAsItWas) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    const Date now = clock.now();
    auto good = statusWith(2);
    good.bytesLeft = 5000;
    good.currentSent = 1000;
    good.finished = {{{"a.txt", "a.txt", 700, true}, now}};
    writeStatus(good);
    model->readStatus();
    const auto sync = model->sync.get();
    const auto uploads = model->uploads.get();
    // The 700 bytes of a.txt are in the run, so the comparisons below are made with a run that
    // holds something to lose.
    ASSERT_EQ(uploads.doneBytes, 700);

    struct Case {
        const char* what;
        std::function<void(drivestatus::Status&)> change;
    } cases[] = {
        {"bytes left", [&](auto& s) { s.bytesLeft = most; }},
        {"bytes sent now", [&](auto& s) { s.currentSent = most - 10; }},
        {"finished sizes whose sum is past the end",
         [&](auto& s) {
             // most / 2 + 1 is 2^62. Each size is valid alone, while two of them make 2^63, one
             // more than most, so checking sizes one by one is not enough.
             s.finished.push_back({{"b.txt", "b.txt", most / 2 + 1, true}, now});
             s.finished.push_back({{"c.txt", "c.txt", most / 2 + 1, true}, now});
         }},
        {"pending uploads", [&](auto& s) { s.pendingUploads = most; }},
        {"negative bytes left", [&](auto& s) { s.bytesLeft = least; }},
        {"a negative finished size",
         [&](auto& s) {
             s.finished.push_back({{"d.txt", "d.txt", least, true}, now});
         }},
        {"a waiting file",
         [&](auto& s) {
             s.waiting = {{"w.txt", "w.txt", most, true}};
         }},
        {"kept bytes",
         [&](auto& s) {
             // Again a valid value alone: only the sum, most + 1, leaves the range.
             s.keptBytes = most;
             s.keptDownloadedBytes = 1;
         }},
        {"private files progress",
         [&](auto& s) {
             PrivacyProgress p;
             p.doneBytes = most;
             p.totalBytes = most;
             // Far more items done than the total of 3, besides the byte counts at the limit.
             p.doneItems = most;
             p.totalItems = 3;
             s.privacy = p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a copy of the good status, so its one change is the sole reason to
        // turn it down.
        auto s = good;
        c.change(s);
        writeStatus(s);
        model->readStatus();
        // The status is dropped as a whole and not clamped: neither the model's status nor its run
        // takes over a part of it.
        EXPECT_EQ(model->sync.get(), sync);
        EXPECT_EQ(model->uploads.get(), uploads);
        EXPECT_EQ(model->uploads.get().progressText(now), uploads.progressText(now));
    }
}

}  // namespace
}  // namespace zarvo::testing
