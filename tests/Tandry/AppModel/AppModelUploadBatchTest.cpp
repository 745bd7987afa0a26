#include "AppModelSupport.hpp"

#include <gtest/gtest.h>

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
    model->readStatus();
    EXPECT_FALSE(model->uploads.get().showsDone);
    EXPECT_EQ(changes, before + 1);
    model->readStatus();
    EXPECT_EQ(changes, before + 1);
}

}  // namespace
}  // namespace zarvo::testing
