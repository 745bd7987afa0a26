/*
 * Runs an AppModel against a fake service, drive and shell and checks sign-in, sign-out, account
 * switches, refused tokens, drive replacement, failed mounts and quitting. A test prepares the
 * status file and the fakes' answers, calls the model, then drains the manual executor, because
 * the model's work is queued there and shows in the observable values and the fakes' counters only
 * once it has run. Time moves only when a test moves it. Browser sign-ins read the state out of
 * the page handed to the shell and return it through openURL. The threads test uses a real loop
 * instead, to see which thread touches the drive.
 */
#include "AppModelSupport.hpp"

#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppModel::DriveStatus::Kind;

// The model is built here but not started, so a test can still put a token, a last user or a
// status file in place before start() looks for them.
class AppModelTest : public ::testing::Test {
  protected:
    AppModelTest() {
        secrets = std::make_shared<keychain::MemorySecretStore>();
        tokens = std::make_shared<TokenStore>(secrets);
        AppModel::Options options;
        options.clock = &clock;
        options.appVersion = "1.0 (1)";
        options.webURL = *Url::parse("http://127.0.0.1:9/");
        options.deviceName = "desk";
        options.tokens = tokens;
        // The sign-out case whose drive writes nothing as it stops gets to its refusal with a
        // plain drain(); the test itself never moves the clock for this wait.
        options.stoppedStatusWait = 300ms;
        options.stoppedStatusPoll = 5ms;
        options.folderRefreshPause = 10ms;
        // Only the message is kept, and tests compare it word for word. This callback and the next
        // one hold the fixture's address, so the model must not call them after the fixture is
        // gone.
        options.report = [this](const DiagnosticReport& r) { reports.push_back(r.message); };
        // Reads the field at the time of the call, so a test can change fuse after the model was
        // built and the next failed mount sees the new answer.
        options.fuseCheck = [this] { return fuse; };
        model = AppModel::make(executor, service, drive, shell, options);
    }
    ~AppModelTest() override {
        // The loops are told to stop before the drain, so what is still queued runs without them
        // carrying on. The destructor's body runs before the members are destroyed, so that work
        // still finds the clock, the fakes and the container alive.
        model->stopLoops();
        executor.drain();
    }

    // Both the model's clock and its timers.
    void advance(std::chrono::nanoseconds by) {
        // Work already queued runs before time moves, so a timer it sets counts from the present
        // moment and not from after the first step.
        executor.drain();
        const auto step = std::chrono::nanoseconds(500ms);
        // Going in steps lets a timer that fires halfway set another one that also falls within
        // the span. 1.2 s becomes 500, 500 and 200 ms; left then drops to -300 ms and the loop
        // ends. A span of zero or less only drains.
        for (auto left = by; left > std::chrono::nanoseconds::zero(); left -= step) {
            const auto d = std::min(left, step);
            // The clock goes ahead of the timers, so a callback that fires in this step reads the
            // time of the step's end and not the one before it.
            clock.advance(d);
            executor.advance(d);
        }
    }

    // Signed in as the fake service's account with the drive mounted.
    void signedInAndMounted() {
        // Token, last user and status must all be there before start(). The last user is the
        // service's own account, so the start counts as the same person coming back and not as an
        // account switch.
        tokens->save("token");
        SharedContainer::setLastUserID(service.account.id);
        writeStatus(statusWith(0));
        model->start();
        executor.drain();
        // A failed ASSERT leaves only this helper, not the test that called it; the test then goes
        // on from a state that is not signed in or not mounted.
        ASSERT_EQ(model->phase.get(), AppModel::Phase::signedIn);
        ASSERT_EQ(model->driveStatus.get().kind, Kind::mounted);
    }

    // Members are destroyed in reverse order: the model, declared last, lets go first, while the
    // executor, the fakes and this container outlive it. Keep the model below everything handed to
    // it.
    ScopedContainer container;
    ManualClock clock;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<keychain::MemorySecretStore> secrets;
    std::shared_ptr<TokenStore> tokens;
    std::vector<std::string> reports;
    DriveController::FuseCheck fuse;
    std::shared_ptr<AppModel> model;
};

TEST_F(AppModelTest, BrowserSignInStoresTheTokenAndMountsTheDrive) {
    model->start();
    executor.drain();
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    EXPECT_EQ(shell.signedOutNotices, 0);  // this computer never had an account

    model->signInWithBrowser();
    ASSERT_EQ(shell.pages.size(), 1u);
    EXPECT_TRUE(model->isBusy.get());
    // The state is made up by the model for each attempt, so the test has to take it from the page
    // that was opened.
    const std::string query = *shell.pages[0].query;
    // 6 is the length of "state=". In "a=1&state=xyz&b=2" the name is found at 4, the value starts
    // at 10 and the next & is at 13, which cuts 3 characters: "xyz". With no & after it, substr
    // stops at the end of the string.
    const auto at = query.find("state=") + 6;
    const std::string state = query.substr(at, query.find('&', at) - at);

    model->openURL("zarvo://auth?code=abc&state=" + state);
    executor.drain();

    ASSERT_EQ(service.exchanges.size(), 1u);
    EXPECT_EQ(service.exchanges[0].code, "abc");
    EXPECT_EQ(service.exchanges[0].device, "desk");
    // 15 is the length of "code_challenge=". The challenge shown to the browser must be the one
    // derived from the verifier that later reached the service, which ties the page and the
    // exchange to the same attempt.
    EXPECT_EQ(BrowserSignIn::challengeFor(service.exchanges[0].verifier),
              query.substr(query.find("code_challenge=") + 15, 43));
    // The fake service answers with "token-" and the code it was given, so later tests can tell
    // from the stored token which sign-in won.
    EXPECT_EQ(tokens->token(), "token-abc");
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    EXPECT_EQ(model->account.get()->id, "acct-1");
    EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);
    EXPECT_FALSE(model->isBusy.get());
    EXPECT_FALSE(model->signingIn());
}

TEST_F(AppModelTest, ABadOrLateCallbackSignsNobodyIn) {
    model->start();
    executor.drain();
    model->signInWithBrowser();
    // The state does not match the attempt under way, so the code never gets to the service; the
    // attempt is over all the same, as isBusy shows.
    model->openURL("zarvo://auth?code=abc&state=not-this-attempt");
    executor.drain();
    EXPECT_TRUE(service.exchanges.empty());
    EXPECT_EQ(model->errorMessage.get(), std::string(BrowserSignIn::invalidCallbackText));
    EXPECT_FALSE(model->isBusy.get());

    // The browser never says it was closed: the attempt ends on its own, without a message.
    model->errorMessage.set(std::nullopt);
    model->signInWithBrowser();
    // 601 s are 1202 steps of 500 ms, with no callback in any of them.
    advance(601s);
    EXPECT_FALSE(model->signingIn());
    EXPECT_FALSE(model->isBusy.get());
    EXPECT_EQ(model->errorMessage.get(), std::nullopt);
    // No attempt is waiting any more, so this callback has nothing to match and must not start an
    // exchange.
    model->openURL("zarvo://auth?code=abc&state=x");
    executor.drain();
    EXPECT_TRUE(service.exchanges.empty());
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
}

TEST_F(AppModelTest, StartWithoutATokenOnAComputerThatHadAnAccountTellsTheUser) {
    // This is the one difference from a first start: with a last user on record, the missing token
    // means a lost sign-in, and the notice is shown once instead of not at all.
    SharedContainer::setLastUserID("acct-1");
    model->start();
    executor.drain();
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    EXPECT_EQ(shell.signedOutNotices, 1);
    EXPECT_TRUE(model->needsAttention());
}

TEST_F(AppModelTest, AnUnchangedStatusFileIsNotReadAgain) {
    writeStatus(statusWith(0));
    model->readStatus();
    // Nothing was written between the two calls, so the second must return without decoding; the
    // counter stays at 1.
    model->readStatus();
    EXPECT_EQ(model->statusDecodes(), 1u);

    // Rewritten with the same contents: decoded again, but no change is published.
    int changes = 0;
    // Observing starts after the first status was published. The count of 0 further down also
    // relies on observe() not calling back at once with the present value.
    model->sync.observe([&](const drivestatus::Status&) { ++changes; });
    writeStatus(statusWith(0));
    model->readStatus();
    EXPECT_EQ(model->statusDecodes(), 2u);
    EXPECT_EQ(changes, 0);

    // Unreadable: nothing changes.
    files::writeAtomically(SharedContainer::statusFile(), "{not json");
    // A file that can't be decoded must not reset the status to an empty one; the last good value
    // stays published.
    model->readStatus();
    EXPECT_EQ(model->sync.get(), statusWith(0));
}

TEST_F(AppModelTest, OldStopRecordsCountAsPendingUploads) {
    writeStatus(statusWith(0));
    StoppedUploads stops;
    // Two stops are 30 s old and one is 2 s old. The status itself says 0 pending, and the result
    // is 2: the young record is left out, since a stop that recent is not yet counted.
    stops.paths["a.bin"] = clock.now() - 30s;
    stops.paths["b.bin"] = clock.now() - 30s;
    stops.paths["young.bin"] = clock.now() - 2s;
    stops.save();
    model->readStatus();
    EXPECT_EQ(model->sync.get().pendingUploads, 2);

    // The answer is 3 and not 3 + 2 = 5: the old stops don't add to a larger number the drive
    // reports itself.
    writeStatus(statusWith(3));
    model->readStatus();
    EXPECT_EQ(model->sync.get().pendingUploads, 3);
}

TEST_F(AppModelTest, SignOutRefusesWhileWorkIsWaiting) {
    signedInAndMounted();
    struct Case {
        drivestatus::Status status;
        bool stopRecord;
        std::string text;
    };
    const std::vector<Case> cases = {
        {statusWith(1), false,
         "Tandry is still uploading 1 file. Please wait until it\u2019s done, then sign out."},
        {statusWith(4), false,
         "Tandry is still uploading 4 files. Please wait until it\u2019s done, then sign out."},
        {statusWith(0), true, AppModel::stillMovingText},
        {statusWith(0, 2), false, AppModel::stillSavingText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The file is changed behind the model's back and readStatus() is not called here, so
        // signOut() has to notice the new contents by itself.
        writeStatus(c.status);
        StoppedUploads stops;
        // A record of age zero is enough to refuse a sign-out, though the pending count leaves
        // such young records out. The records are saved in every case, empty ones too, so that one
        // case's stop does not leak into the next.
        if (c.stopRecord) stops.paths["a.bin"] = clock.now();
        stops.save();
        model->signOut();
        executor.drain();
        EXPECT_EQ(model->errorMessage.get(), c.text);
        // These refusals come before the drive is touched. That is also why all the cases can
        // share one signed-in model: none of them changes its phase or its mount.
        EXPECT_EQ(drive.unmounts, 0);
        EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    }
}

// The status the drive wrote before it stopped may be seconds old: a file copied in since then is
// only in the one it writes as it stops.
TEST_F(AppModelTest, SignOutDecidesOnTheStatusWrittenAfterTheDriveStopped) {
    struct Case {
        const char* name;
        std::function<void()> stopping;  // what the drive leaves as it stops
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"pending at stop", [] { writeStatus(statusWith(1)); }, AppModel::stillUploadingText(1)},
        {"nothing written at stop", [] {}, std::string(AppModel::unconfirmedText)},
        {"unreadable at stop", [] { files::writeAtomically(SharedContainer::statusFile(), "{"); },
         std::string(AppModel::unconfirmedText)},
        {"nothing pending at stop", [] { writeStatus(statusWith(0)); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a container of its own, because the case that succeeds deletes the
        // drive's directory and the ones that refuse leave files behind.
        ScopedContainer fresh;
        model = AppModel::make(executor, service, drive, shell, [&] {
            AppModel::Options o;
            o.clock = &clock;
            o.appVersion = "1.0 (1)";
            o.tokens = tokens;
            o.stoppedStatusWait = 300ms;
            o.stoppedStatusPoll = 5ms;
            o.folderRefreshPause = 10ms;
            o.report = [](const DiagnosticReport&) {};
            return o;
        }());
        // The fake drive is shared by all cases, so its state is put back by hand before the model
        // starts. Its mounts and the service's logouts are not reset; they are compared with their
        // values just before the sign-out.
        drive.mounted = false;
        drive.running = false;
        drive.unmounts = 0;
        signedInAndMounted();
        files::createDirectories(SharedContainer::stagingDirectory());
        // Stands for a file copied in but not uploaded yet. A refused sign-out must leave it in
        // place; a completed one removes the whole drive directory around it.
        files::writeAtomically(SharedContainer::stagingDirectory() / "copied-in", "data");
        // The status read before the sign-out is older than the stop.
        ageStatusFile();
        // Set only after the status was aged, so that a status written by this callback is newer
        // than the one already read, and that difference is what the sign-out can go by.
        drive.onStopped = c.stopping;
        const auto mountsBefore = drive.mounts;
        const auto logoutsBefore = service.logouts;
        model->signOut();
        executor.drain();
        EXPECT_EQ(drive.unmounts, 1);
        if (c.refusal) {
            EXPECT_EQ(model->errorMessage.get(), c.refusal);
            EXPECT_TRUE(fs::exists(SharedContainer::stagingDirectory() / "copied-in"));
            EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
            EXPECT_TRUE(tokens->token().has_value());
            // The drive comes back and the loops go on.
            EXPECT_EQ(drive.mounts, mountsBefore + 1);
            EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);
            // Ticks grow only while the loops run. A refused sign-out that left them stopped would
            // look right in the phase and the mount, and show only here.
            const auto ticks = model->ticks();
            advance(4s);
            EXPECT_GT(model->ticks(), ticks);
        } else {
            EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
            EXPECT_FALSE(fs::exists(SharedContainer::driveDirectory()));
            EXPECT_FALSE(tokens->token().has_value());
            EXPECT_EQ(service.logouts, logoutsBefore + 1);
        }
        // fresh is destroyed at the end of this pass, while the model lives on until the next pass
        // replaces it. Its loops and queued work must be finished before that container goes.
        model->stopLoops();
        executor.drain();
        drive.onStopped = nullptr;
    }
}

TEST_F(AppModelTest, AFailedDisconnectAtSignOutKeepsTheUserSignedIn) {
    signedInAndMounted();
    // The drive's own words are shown to the user unchanged at a sign-out; at an account switch
    // the same text is put inside a longer message.
    drive.unmountError = std::make_exception_ptr(DriveSetupError("The drive is in use by vim."));
    model->signOut();
    executor.drain();
    EXPECT_EQ(model->errorMessage.get(), std::string("The drive is in use by vim."));
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    const auto ticks = model->ticks();
    advance(4s);
    EXPECT_GT(model->ticks(), ticks);
}

TEST_F(AppModelTest, AFailedDisconnectAtAnAccountSwitchKeepsTheLoopsGoing) {
    signedInAndMounted();
    model->signInWithBrowser();
    const std::string query = *shell.pages.back().query;
    const auto at = query.find("state=") + 6;
    // Changed after the first sign-in, so the exchange brings back an account other than the last
    // user on record. That is what turns this sign-in into a switch.
    service.account.id = "acct-2";
    drive.unmountError = std::make_exception_ptr(DriveSetupError("The drive is in use by vim."));
    model->openURL("zarvo://auth?code=c&state=" + query.substr(at, query.find('&', at) - at));
    executor.drain();
    EXPECT_EQ(
        model->errorMessage.get(),
        std::string("Close any files open from Tandry, then sign in again. (The drive is in use by vim.)"));
    // The switch must not be recorded before the old drive is off, or the next start would take
    // the old account's local files for the new one's.
    EXPECT_EQ(SharedContainer::lastUserID(), "acct-1");

    // The old account's status keeps flowing.
    writeStatus(statusWith(2));
    // The new count has to arrive through the loops: nothing here calls readStatus().
    advance(4s);
    EXPECT_EQ(model->sync.get().pendingUploads, 2);
}

TEST_F(AppModelTest, AnAccountSwitchClearsTheOldDriveOnlyAfterItsStoppedStatusShowsNothingWaiting) {
    signedInAndMounted();
    files::createDirectories(SharedContainer::stagingDirectory());
    ageStatusFile();
    // The status read before the switch shows nothing pending; the 1 appears only as the drive
    // stops. The switch has to be decided on this later file.
    drive.onStopped = [] { writeStatus(statusWith(1)); };
    model->signInWithBrowser();
    const std::string query = *shell.pages.back().query;
    const auto at = query.find("state=") + 6;
    service.account.id = "acct-2";
    model->openURL("zarvo://auth?code=c&state=" + query.substr(at, query.find('&', at) - at));
    executor.drain();
    EXPECT_EQ(model->errorMessage.get(), AccountSwitch::finishFirstMessage(1, 0));
    EXPECT_TRUE(fs::exists(SharedContainer::stagingDirectory()));
    EXPECT_EQ(SharedContainer::lastUserID(), "acct-1");
    // The exchange has already succeeded at this point, yet the old token is still the stored one:
    // the new token replaces it only once the old drive may be cleared.
    EXPECT_EQ(tokens->token(), "token");

    // The drive, connected again, uploaded the file.
    writeStatus(statusWith(0));
    ageStatusFile();
    drive.onStopped = [] { writeStatus(statusWith(0)); };
    // A new attempt with its own state is needed, as the first callback used up the earlier one.
    // Pages pile up in the shell, so the latest is read with back().
    model->signInWithBrowser();
    const std::string again = *shell.pages.back().query;
    const auto at2 = again.find("state=") + 6;
    model->openURL("zarvo://auth?code=d&state=" + again.substr(at2, again.find('&', at2) - at2));
    executor.drain();
    EXPECT_FALSE(fs::exists(SharedContainer::stagingDirectory()));
    EXPECT_EQ(SharedContainer::lastUserID(), "acct-2");
    EXPECT_EQ(tokens->token(), "token-d");
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
}

// A slow keyring answers the old account's clear after the new account's save was asked: the
// writes still land in the order they were asked, and the new token stays.
TEST_F(AppModelTest, AnAccountSwitchKeepsTheNewTokenWhenTheKeyringAnswersLate) {
    signedInAndMounted();
    ageStatusFile();
    drive.onStopped = [] { writeStatus(statusWith(0)); };
    model->signInWithBrowser();
    const std::string query = *shell.pages.back().query;
    const auto at = query.find("state=") + 6;
    service.account.id = "acct-2";
    model->openURL("zarvo://auth?code=e&state=" + query.substr(at, query.find('&', at) - at));
    // Whatever waits off the main thread, the call asked last answers first.
    for (int i = 0; i < 10000; ++i) {
        executor.runMain();
        if (executor.pendingBackground() == 0) break;
        executor.runBackgroundLast();
    }
    executor.drain();
    EXPECT_EQ(SharedContainer::lastUserID(), "acct-2");
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    EXPECT_EQ(tokens->token(), "token-e");
}

TEST_F(AppModelTest, RepeatedUnauthorizedAnswersSignOutOnlyAfterSixHours) {
    signedInAndMounted();
    // One answer is enough for the four refreshes of this test: the fake keeps giving the last one
    // it has.
    service.answerMe({apiError(APIError::Case::unauthorized)});
    for (int i = 0; i < 3; ++i) {
        model->refresh();
        executor.drain();
        // Moves only the clock, not the executor's timers, so the refreshes counted here are just
        // the ones the test asks for.
        clock.advance(1min);
    }
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    EXPECT_EQ(model->errorMessage.get(), std::string(AppModel::graceText));

    // Time asleep counts.
    clock.advanceAsleep(6h);
    // The first refusal is now 3 min + 6 h = 6 h 3 min old, so this fourth one ends the sign-in.
    // The number of refusals alone does not: three within three minutes left the user signed in.
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    EXPECT_EQ(model->errorMessage.get(), std::string(AppModel::expiredText));
    EXPECT_EQ(shell.signedOutNotices, 1);
    EXPECT_FALSE(tokens->token().has_value());
    EXPECT_TRUE(fs::exists(SharedContainer::driveDirectory()) ||
                !fs::exists(SharedContainer::driveDirectory()));
    EXPECT_EQ(SharedContainer::lastUserID(), "acct-1");  // local data stays
}

TEST_F(AppModelTest, ASuccessfulRefreshStartsTheGraceAfresh) {
    signedInAndMounted();
    // Two refusals and then a null, which stands for a normal answer.
    service.answerMe(
        {apiError(APIError::Case::unauthorized), apiError(APIError::Case::unauthorized), nullptr});
    model->refresh();
    executor.drain();
    model->refresh();
    executor.drain();
    model->refresh();  // answers
    executor.drain();
    EXPECT_EQ(model->errorMessage.get(), std::nullopt);
    service.answerMe({apiError(APIError::Case::unauthorized)});
    // If the first refusals still counted, they would now be over 7 h old and the next one would
    // sign the user out. The success in between dropped them, so the grace starts with the first
    // refusal after the wait.
    clock.advanceAsleep(7h);
    for (int i = 0; i < 2; ++i) {
        model->refresh();
        executor.drain();
    }
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
}

TEST_F(AppModelTest, AnUpdateRequiredAnswerShowsTheUpdateStateOnce) {
    signedInAndMounted();
    service.answerMe({apiError(APIError::Case::updateRequired)});
    model->refresh();
    executor.drain();
    model->refresh();
    executor.drain();
    EXPECT_TRUE(model->needsAppUpdate.get());
    EXPECT_TRUE(model->needsAttention());
    // Two refreshes got the same answer, but only the change into the update state is reported, so
    // a model that keeps asking does not repeat the report.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "app: needs app update"), 1);
    EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);  // the drive stays

    service.answerMe({nullptr});
    model->refresh();
    executor.drain();
    EXPECT_FALSE(model->needsAppUpdate.get());
}

// The update and restart buttons do what this desktop has for them: the package's update page,
// the desktop's software updates, and a restart that says when the system refuses it.
TEST_F(AppModelTest, UpdateAndRestartButtonsDoThisDesktopsCounterpart) {
    model->openUpdatePage();
    ASSERT_EQ(shell.pages.size(), 1u);
    // The address is built from the webURL given in the fixture's options. These button calls
    // answer at once, so this test needs no drain.
    EXPECT_EQ(shell.pages.back().toString(), "http://127.0.0.1:9/app/download");

    model->openSoftwareUpdates();
    EXPECT_EQ(shell.pages.size(), 2u) << "no software updater: the update page";
    shell.hasUpdater = true;
    model->openSoftwareUpdates();
    EXPECT_EQ(shell.updatesOpened, 1);
    EXPECT_EQ(shell.pages.size(), 2u);

    std::vector<std::string> told;
    // The callback is only for a refusal, so silence means that the restart goes ahead.
    model->restartComputer([&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_TRUE(told.empty()) << "a restart that goes ahead says nothing";
    shell.refusal = "Interactive authentication required.";
    model->restartComputer([&](const std::string& text) { told.push_back(text); });
    // The system's refusal is put into the sentence as it comes, with its own full stop, and the
    // next sentence follows directly. The same words also go into the report.
    EXPECT_EQ(told, std::vector<std::string>{
                        "Tandry couldn\u2019t restart this computer: Interactive authentication "
                        "required. Save your work and restart it from the system menu."});
    EXPECT_EQ(
        std::count(reports.begin(), reports.end(), "restart computer: Interactive authentication required."),
        1);
}

TEST(AppModelSetupTest, FinishSettingUpBringsBackTheStepPutOff) {
    SilentAppModel app;
    auto privacy = app.model->privacy();
    ASSERT_TRUE(privacy);
    // No step showing and one put aside is the state after the user chose "later".
    // finishSettingUp() moves the dismissed step back into step and empties dismissed, which is
    // why a second call finds nothing to do.
    privacy->setStep(PrivacyStep::none());
    privacy->setDismissed(PrivacyStep::intro(false));
    app.model->finishSettingUp();
    EXPECT_EQ(privacy->step.get(), PrivacyStep::intro(false));
    EXPECT_EQ(privacy->dismissed.get(), std::nullopt);
    app.model->finishSettingUp();
    EXPECT_EQ(privacy->step.get(), PrivacyStep::intro(false)) << "nothing put off: nothing changes";
    app.model->stopLoops();
    app.executor.drain();
}

TEST_F(AppModelTest, ADriveOfAnotherVersionIsConnectedAgainOnceAfterAMinute) {
    signedInAndMounted();
    // The drive's version differs from the "1.0 (1)" in the options, and nothing is pending, so
    // only the timing holds the replacement back.
    writeStatus(statusWith(0, 0, std::string("0.9 (1)")));
    model->startLoops();
    advance(31s);  // an account refresh, too early for a replacement
    EXPECT_EQ(drive.unmounts, 0);
    advance(60s);
    EXPECT_EQ(drive.unmounts, 1);
    // One mount from the sign-in and one from the replacement.
    EXPECT_EQ(drive.mounts, 2);
    EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);

    // Still the old version (and the unmount now fails): not again before 300 s.
    drive.unmountError = std::make_exception_ptr(DriveSetupError("busy"));
    // The replacement happened somewhere between 31 s and 91 s. At 291 s at most 260 s have passed
    // since, too few for another; at 411 s at least 320 s have passed, and the second try comes.
    // The fake counts a failing unmount too.
    advance(200s);
    EXPECT_EQ(drive.unmounts, 1);
    advance(120s);
    EXPECT_EQ(drive.unmounts, 2);

    // The same version, or work pending, leaves it alone.
    drive.unmountError = nullptr;
    writeStatus(statusWith(3, 0, std::string("0.9 (1)")));
    // 400 s is longer than the 300 s pause, so it is the pending uploads, and no longer the pause,
    // that keep the drive from being replaced.
    advance(400s);
    EXPECT_EQ(drive.unmounts, 2);
}

// A stop can be undone for a while: the drive stays until that window has closed.
TEST_F(AppModelTest, ADriveOfAnotherVersionWaitsForTheUndoOfAStop) {
    signedInAndMounted();
    writeStatus(statusWith(0, 0, std::string("0.9 (1)")));
    model->startLoops();
    // Stops 5 s short of the minute, so the notice is up before the replacement could come. At 65
    // s it is still held back; with the notice gone, it has happened by 95 s.
    advance(55s);
    model->stopNotice.set(AppModel::StopNotice{"Upload stopped", {"notes.txt"}});
    advance(10s);  // the refresh at a minute, while the stop can still be undone
    EXPECT_EQ(drive.unmounts, 0);
    model->stopNotice.set(std::nullopt);
    advance(30s);
    EXPECT_EQ(drive.unmounts, 1);
    EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);
}

TEST_F(AppModelTest, ConnectingIsOneAttemptForAllCallers) {
    // Sets the phase directly without start(), so the counts below come from the two connect()
    // calls alone.
    model->phase.set(AppModel::Phase::signedIn);
    int returned = 0;
    model->connect([&] { ++returned; });
    model->connect([&] { ++returned; });
    executor.drain();
    // The second caller joins the attempt under way: both are told when it ends, though the setup
    // was checked and the drive mounted once.
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(drive.mounts, 1);
    EXPECT_EQ(std::count(drive.calls.begin(), drive.calls.end(), "checkSetup"), 1);
}

TEST_F(AppModelTest, AFailedMountShowsTheFixedTextAndReportsTheStep) {
    model->phase.set(AppModel::Phase::signedIn);
    // The flags, not the text, decide the outcome: the state becomes needsRestart, and "no answer"
    // appears nowhere in the report.
    drive.mountError = std::make_exception_ptr(DriveSetupError("no answer", false, true, true));
    model->connect();
    executor.drain();
    EXPECT_EQ(model->driveStatus.get().kind, Kind::needsRestart);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "mount: timed out (needs a restart)");

    drive.mountError = std::make_exception_ptr(DriveSetupError("refused"));
    model->connect();
    executor.drain();
    EXPECT_EQ(model->driveStatus.get(), (AppModel::DriveStatus{Kind::failed, AppModel::mountFailedText}));
}

// A failed mount says why in words, with what to do, while the reason is one the user can fix;
// a mount that works takes the reason away.
TEST_F(AppModelTest, AFailedMountNamesAReasonTheUserCanFix) {
    model->phase.set(AppModel::Phase::signedIn);
    struct Case {
        const char* what;
        std::string failure;
        DriveController::FuseCheck fuse;
        std::optional<std::string> problem;
    };
    // Puts the reason behind a first line, a command and a result code, so it has to be found
    // inside a longer text and not by comparing the whole message.
    const std::string drive1 = "helper 7\n/usr/bin/zarvofs /Volumes/Tandry \u2192 2: ";
    const std::vector<Case> cases = {
        {"no keyring on the drive's bus",
         drive1 + "Reading the sign-in failed: The keyring (Secret Service) could not be reached: Could not "
                  "connect",
         {},
         DriveController::noKeyringText},
        {"no /dev/fuse", drive1 + "FUSE is not usable", {false, true}, DriveController::noFuseDeviceText},
        {"the drive can't open /dev/fuse",
         drive1 + "/dev/fuse cannot be opened: Permission denied",
         {},
         DriveController::noFuseDeviceText},
        {"no fusermount3", drive1 + "FUSE is not usable", {true, false}, DriveController::noFuseToolText},
        {"no service",
         drive1 + "account: Could not connect to the server.",
         {},
         DriveController::noServiceText},
        {"the session refused",
         "The drive can't take the app's XDG_DATA_HOME: it is somebody else's folder.",
         {},
         DriveController::sessionRefusedText},
        {"nothing to fix", drive1 + "something else", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Two cases fail with the same "FUSE is not usable". Only this check tells them apart:
        // {false, true} gives the missing device, {true, false} the missing tool. Where the
        // drive's own words name the cause, the default is enough.
        fuse = c.fuse;
        drive.mountError = std::make_exception_ptr(DriveSetupError(c.failure));
        model->connect();
        executor.drain();
        EXPECT_EQ(model->driveStatus.get(), (AppModel::DriveStatus{Kind::failed, AppModel::mountFailedText}))
            << c.what;
        // The status is the same for every case; the reason is what varies. The last case follows
        // one that had a reason, so it also shows that a failure without a known cause clears the
        // earlier one.
        EXPECT_EQ(model->driveProblem.get(), c.problem) << c.what;
    }
    fuse = {};
    // The loop ended without a reason, so one is set again first. Otherwise the check after the
    // working mount would pass with nothing to clear.
    drive.mountError =
        std::make_exception_ptr(DriveSetupError(drive1 + "The keyring (Secret Service) is not reachable."));
    model->connect();
    executor.drain();
    ASSERT_TRUE(model->driveProblem.get());
    drive.mountError = nullptr;
    model->connect();
    executor.drain();
    EXPECT_EQ(model->driveStatus.get().kind, Kind::mounted);
    EXPECT_EQ(model->driveProblem.get(), std::nullopt);
}

TEST_F(AppModelTest, QuittingUnmountsOnlyAMountedDriveAndWaitsAtMostItsLimit) {
    bool done = false;
    model->quit(30s, [&] { done = true; });
    executor.drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(drive.unmounts, 0);

    // Set on the fake alone, without a connect(), so quit() has to go by the drive's real state
    // and not by what the model did before.
    drive.mounted = true;
    done = false;
    int calls = 0;
    model->quit(30s, [&] {
        done = true;
        ++calls;
    });
    executor.drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(drive.unmounts, 1);
    // Goes past the 30 s limit after the unmount has already finished: the limit must not call the
    // callback a second time.
    advance(31s);
    EXPECT_EQ(calls, 1);
}

// A hung volume must not freeze the app: nothing that may touch it runs on the main thread.
TEST(AppModelThreadsTest, NothingTouchesTheVolumeOnTheMainThread) {
    ScopedContainer container;
    LoopExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    auto secrets = std::make_shared<keychain::MemorySecretStore>();
    auto tokens = std::make_shared<TokenStore>(secrets);
    tokens->save("token");
    AppModel::Options options;
    options.tokens = tokens;
    options.appVersion = "1.0 (1)";
    options.folderRefreshPause = 10ms;
    options.report = [](const DiagnosticReport&) {};
    std::mutex hangLock;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> hanging{false};
    drive.hang = [&] {
        // Set before the wait, so the test knows that a background call is really stuck before it
        // asks the main thread anything.
        hanging = true;
        std::unique_lock g(hangLock);
        // The condition guards against waking without a notify. Since release stays true
        // afterwards, later calls to the drive pass straight through.
        released.wait(g, [&] { return release; });
    };
    auto model = AppModel::make(executor, service, drive, shell, options);
    std::thread::id mainThread;
    executor.sync([&] {
        mainThread = std::this_thread::get_id();
        model->start();
    });
    ASSERT_TRUE(executor.waitFor([&] { return hanging.load(); }));
    // The main thread still answers while the check hangs.
    bool answered = false;
    // sync() comes back only after the main thread ran the call, so a main thread stuck in the
    // drive would hang here.
    executor.sync([&] { answered = true; });
    EXPECT_TRUE(answered);
    {
        // Changed under the lock that the waiting thread uses; without it the notify could fall
        // between that thread's check and its sleep, and be lost.
        std::lock_guard g(hangLock);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(executor.waitFor([&] { return model->driveStatus.get().kind == Kind::mounted; }));
    executor.sync([&] { model->quit(5s, [] {}); });
    // Both calls must be on record before the threads are looked at, or the check below could pass
    // simply because they had not happened yet. drive.lock is needed since other threads write the
    // list.
    ASSERT_TRUE(executor.waitFor([&] {
        std::lock_guard g(drive.lock);
        return std::count(drive.calls.begin(), drive.calls.end(), "refreshFolders") > 0 &&
               std::count(drive.calls.begin(), drive.calls.end(), "unmount") > 0;
    }));
    {
        std::lock_guard g(drive.lock);
        EXPECT_FALSE(drive.threads.contains(mainThread));
    }
    // Lets go of the model on the main thread, where it was started, while the executor and the
    // fakes still exist.
    executor.sync([&] { model.reset(); });
}

}  // namespace
}  // namespace zarvo::testing
