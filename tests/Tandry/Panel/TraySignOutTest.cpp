// Signing out from the tray menu over the real app model: it asks first, as the Account settings
// do, and a refused sign-out says why instead of nothing.

#include "Tandry/Panel/TraySignOut.hpp"
#include "Tandry/Settings/AccountSettings.hpp"
#include "tests/Tandry/AppModel/AppModelSupport.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

// Builds a signed-in AppModel over fakes for the service, the drive and the shell. The executor is
// driven by hand, so each test calls executor.drain() before it looks at what a sign-out did.
class TraySignOutTest : public ::testing::Test {
  protected:
    // The token and the last user id are stored before start(), so the model finds a session to
    // resume and is signed in once the executor is drained. The first test asserts this before it
    // goes on.
    TraySignOutTest() {
        auto options = optionsWithSilentClient();
        options.tokens = tokens;
        // Short waits keep a sign-out that looks for the stopped drive's status from slowing the
        // tests.
        options.stoppedStatusWait = 300ms;
        options.stoppedStatusPoll = 5ms;
        model = AppModel::make(executor, service, drive, shell, options);
        tokens->save("token");
        SharedContainer::setLastUserID(service.account.id);
        writeStatus(statusWith(0));
        // The drive leaves an idle status as it stops.
        drive.onStopped = [] { writeStatus(statusWith(0)); };
        model->start();
        executor.drain();
    }
    ~TraySignOutTest() override {
        // Loops stop first, so the drain only has to finish what is already queued. The fakes are
        // members and outlive this body, so that work can still use them.
        model->stopLoops();
        executor.drain();
    }
    // The first callback records the question and gives the fixed answer; the second collects what
    // the user is told. Both capture the fixture, so the result must not outlive the test.
    TraySignOut signOut(bool answer) {
        return TraySignOut(model, {[this, answer](const std::string& title, const std::string& message,
                                                  const std::string& confirm) {
                                       asked.push_back(title + " | " + message + " | " + confirm);
                                       return answer;
                                   },
                                   [this](const std::string& text) { told.push_back(text); }});
    }

    ScopedContainer container;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<TokenStore> tokens =
        std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    std::shared_ptr<AppModel> model;
    std::vector<std::string> asked, told;
};

const std::string question = std::string(AccountSettings::confirmTitle) + " | " +
                             AccountSettings::confirmMessage + " | " + AccountSettings::confirmButton;

TEST_F(TraySignOutTest, AsksFirstAndSignsOutOnlyWhenTheUserAgrees) {
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    auto no = signOut(false);
    no.run();
    executor.drain();
    EXPECT_EQ(asked, std::vector<std::string>{question});
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    EXPECT_EQ(drive.unmounts, 0);

    auto yes = signOut(true);
    yes.run();
    executor.drain();
    // The vector is kept across both runs: one question from the refusal, one from the agreement.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    EXPECT_TRUE(told.empty());
}

TEST_F(TraySignOutTest, ARefusalWhileUploadingIsToldInTheModelsWords) {
    struct Case {
        drivestatus::Status status;
        std::string text;
    };
    // One file and three files check the singular and the plural. The last case has no uploads
    // pending, only the second count, and gets the other text.
    const Case cases[] = {
        {statusWith(1), "Tandry is still uploading 1 file. Please wait until it\u2019s done, then sign out."},
        {statusWith(3),
         "Tandry is still uploading 3 files. Please wait until it\u2019s done, then sign out."},
        {statusWith(0, 2), AppModel::stillSavingText},
    };
    for (const auto& c : cases) {
        // Each case leaves the model signed in, so the next starts from the same state once the
        // old text is cleared.
        told.clear();
        writeStatus(c.status);
        auto yes = signOut(true);
        yes.run();
        executor.drain();
        EXPECT_EQ(told, std::vector<std::string>{c.text});
        EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
        EXPECT_EQ(drive.unmounts, 0);
    }
}

}  // namespace
}  // namespace zarvo::testing
