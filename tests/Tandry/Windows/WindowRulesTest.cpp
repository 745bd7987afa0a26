// The rules behind the main window, its set-up and private-files screens, and the recovery key
// on the clipboard.

#include "Tandry/Panel/DriveStatus.hpp"
#include "Tandry/Panel/MenuBarIcon.hpp"
#include "Tandry/Windows/HomeScreen.hpp"
#include "Tandry/Windows/KeyClipboard.hpp"
#include "Tandry/Windows/MainRoute.hpp"
#include "Tandry/Windows/PrivacyTexts.hpp"
#include "Tandry/Windows/SetupSteps.hpp"
#include "tests/Tandry/AppModel/AppModelSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace zarvo::testing {
namespace {

using Kind = AppModel::DriveStatus::Kind;

// SilentAppModel brings the model together with the executor, service, drive and shell it runs on.
// GoogleTest builds a new fixture for each test, so changes to them do not reach the next one.
class MainRouteTest : public ::testing::Test, protected SilentAppModel {};

TEST_F(MainRouteTest, ChoosesByPhaseThenPrivacyStepThenDrive) {
    struct Case {
        AppModel::Phase phase;
        bool seenWelcome;
        PrivacyStep step;
        bool keyField;
        bool appUpdate;
        Kind drive;
        MainScreen expected;
    };
    using P = AppModel::Phase;
    const PrivacyStep none = PrivacyStep::none();
    // Several rows set more than one reason at once to fix which wins. Launching beats an unlock
    // step, an app update and a missing helper; saving the key beats an app update; an app update
    // beats a system update. A failed, ejected or restart-needing drive has no screen of its own
    // and leads to the home screen.
    const Case cases[] = {
        {P::launching, false, PrivacyStep::unlock(), false, true, Kind::needsHelperApproval,
         MainScreen::launching},
        {P::signedOut, false, none, false, false, Kind::mounted, MainScreen::welcome},
        {P::signedOut, true, none, false, false, Kind::mounted, MainScreen::signIn},
        {P::signedIn, false, PrivacyStep::intro(true), false, false, Kind::mounted, MainScreen::setup},
        {P::signedIn, false, PrivacyStep::intro(false), false, false, Kind::mounted,
         MainScreen::privateIntro},
        {P::signedIn, false, PrivacyStep::saveKey("K"), false, true, Kind::mounted, MainScreen::recoveryKey},
        {P::signedIn, false, PrivacyStep::typeBack("K"), false, false, Kind::mounted, MainScreen::typeBack},
        {P::signedIn, false, PrivacyStep::unlock(), false, false, Kind::mounted, MainScreen::letIn},
        {P::signedIn, false, PrivacyStep::unlock(), true, false, Kind::mounted, MainScreen::unlock},
        {P::signedIn, false, none, false, true, Kind::needsMacUpdate, MainScreen::appUpdate},
        {P::signedIn, false, none, false, false, Kind::needsMacUpdate, MainScreen::systemUpdate},
        {P::signedIn, false, none, false, false, Kind::needsHelperApproval, MainScreen::setup},
        {P::signedIn, false, none, false, false, Kind::needsExtension, MainScreen::setup},
        {P::signedIn, false, none, false, false, Kind::failed, MainScreen::home},
        {P::signedIn, false, none, false, false, Kind::ejected, MainScreen::home},
        {P::signedIn, false, none, false, false, Kind::needsRestart, MainScreen::home},
    };
    // One model serves all rows, so each row must set all the inputs again or it would inherit
    // those of the row before.
    for (const auto& c : cases) {
        model->phase.set(c.phase);
        model->privacy()->setStep(c.step);
        model->privacy()->setShowsKeyField(c.keyField);
        model->needsAppUpdate.set(c.appUpdate);
        model->driveStatus.set({c.drive, "boom"});
        // Compares names instead of enum values so that a failure prints which screen came out.
        EXPECT_EQ(mainScreenName(chooseMainScreen(*model, c.seenWelcome)),
                  std::string(mainScreenName(c.expected)))
            << mainScreenName(c.expected);
    }
}

TEST_F(MainRouteTest, APutOffUnlockStillNeedsAttentionAndTheKeyWhileUnmounted) {
    model->phase.set(AppModel::Phase::signedIn);
    model->account.set(Account{"a", "ada@example.com", 1, 2, 1, PrivateFiles::on, std::nullopt});
    model->driveStatus.set({Kind::unmounted, {}});
    model->privacy()->setStep(PrivacyStep::unlock());
    // Not Now takes the step away from view but remembers it in dismissed. Whatever asks if the
    // key is still needed must therefore look at both, as the checks below show: step is none, yet
    // the drive still waits for the key.
    model->privacy()->notNow();
    EXPECT_EQ(model->privacy()->step.get(), PrivacyStep::none());
    EXPECT_TRUE(model->needsAttention());
    EXPECT_TRUE(model->needsRecoveryKey());
    EXPECT_EQ(driveStatusLine(*model).title, "Needs your recovery key");
    const auto rows = homeSetupRows(*model, DesktopSetup{});
    EXPECT_EQ(rows.back().title, "Enter your recovery key");
    // Moves the remembered step back and forgets it, so the same step is never both current and
    // put off.
    model->privacy()->resumeDismissedStep();
    EXPECT_EQ(model->privacy()->step.get(), PrivacyStep::unlock());
    EXPECT_EQ(model->privacy()->dismissed.get(), std::nullopt);
}

// The panel, the home window and the tray's tooltip show one state in the same words.
TEST_F(MainRouteTest, ThePanelAndTheHomeWindowSayTheSameForEachState) {
    model->phase.set(AppModel::Phase::signedIn);
    drivestatus::Status full;
    // The drive itself is mounted in this state; only the sync status tells that the disk is full,
    // so both have to be set for each row.
    full.keepWaitingForSpace = true;
    struct Case {
        const char* name;
        Kind drive;
        drivestatus::Status sync;
    };
    const Case cases[] = {
        {"failed", Kind::failed, {}},
        {"unmounted", Kind::unmounted, {}},
        {"helper", Kind::needsHelperApproval, {}},
        {"extension", Kind::needsExtension, {}},
        {"system update", Kind::needsMacUpdate, {}},
        {"ejected", Kind::ejected, {}},
        {"restart", Kind::needsRestart, {}},
        {"disk full", Kind::mounted, full},
        {"up to date", Kind::mounted, {}},
    };
    for (const auto& c : cases) {
        model->driveStatus.set({c.drive, "boom"});
        model->sync.set(c.sync);
        // The home window reads its line from the model, while the panel's is made from the values
        // passed in. The same two values go to both, so a difference can only come from the
        // wording or the choice of state. The DriveStatus used for the panel is a different type
        // from AppModel::DriveStatus, which holds the raw state.
        const auto home = driveStatusLine(*model);
        const auto panel = DriveStatus::make(model->driveStatus.get(), c.sync, {}, Date{});
        EXPECT_EQ(home.title, panel.title) << c.name;
        EXPECT_EQ(home.detail, panel.detail) << c.name;
        EXPECT_EQ(MenuBarIcon::stateText(*model, Date{}), home.title) << c.name << ": the tray's tooltip";
    }
}

TEST_F(MainRouteTest, TheDriveWaitsForTheRecoveryKeyEvenWhenTheUnlockWasPutOff) {
    std::vector<std::string> reports;
    auto options = optionsWithSilentClient();
    options.report = [&reports](const DiagnosticReport& r) { reports.push_back(r.message); };
    // The model is replaced because the report callback is part of the options it is made with.
    // The new one runs on the same executor and drive, so drain() and drive.mounts still apply to
    // it.
    model = AppModel::make(executor, service, drive, shell, options);
    model->phase.set(AppModel::Phase::signedIn);
    model->account.set(Account{"a", "ada@example.com", 1, 2, 1, PrivateFiles::on, std::nullopt});
    model->driveStatus.set({Kind::unmounted, {}});

    struct Case {
        bool putOff;
        std::string report;
    };
    // Both passes must refuse to mount. Only the report differs, so that a log shows whether the
    // user had put the unlock off.
    for (const auto& c : {Case{false, "connect: waits for the recovery key"},
                          Case{true, "connect: waits for the recovery key (put off with Not Now)"}}) {
        reports.clear();
        model->privacy()->setStep(PrivacyStep::unlock());
        if (c.putOff) model->privacy()->notNow();
        bool finished = false;
        model->connectIfReady([&finished] { finished = true; });
        // Runs the queued work to its end on this thread, so the checks below need no waiting.
        executor.drain();
        // The callback comes even if no connection was tried; a caller waiting for it would
        // otherwise hang.
        EXPECT_TRUE(finished);
        EXPECT_EQ(drive.mounts, 0) << c.report;
        // Compares the whole list, so a second report for the same attempt would fail as well.
        EXPECT_EQ(reports, std::vector<std::string>{c.report});
        EXPECT_TRUE(model->needsRecoveryKey());
    }

    // Once the key is given the drive connects.
    model->privacy()->setStep(PrivacyStep::none());
    // The last pass ended with the unlock put off. Resuming leaves nothing put off but can make
    // the unlock current again, hence the second setStep(none) after it.
    model->privacy()->resumeDismissedStep();
    model->privacy()->setStep(PrivacyStep::none());
    model->connectIfReady();
    executor.drain();
    EXPECT_EQ(drive.mounts, 1);
    EXPECT_FALSE(model->needsRecoveryKey());
}

TEST(SetupStepsTest, EachMissingPieceIsTheActiveStepWithWhatToRun) {
    struct Case {
        Kind drive;
        DesktopSetup desktop;
        PrivacyStep step;
        int activeStep;  // 0: none
        std::string detailHas;
    };
    // The flags stand, in this order, for the helper answering, the FUSE module, the FUSE package
    // and the file manager extension. The rows below set one of them to false to bring up the
    // matching command.
    const DesktopSetup ready{true, true, true, true};
    // The drive's state and the desktop's flags can each make a step active: step 2 comes up for a
    // helper that needs approval and also for one that does not answer, but with different
    // commands. With the extension missing, step 4 is active until there is an intro step to take;
    // then step 5 is active in its place. With everything ready and no step pending, no step is
    // active.
    const Case cases[] = {
        {Kind::needsHelperApproval, ready, PrivacyStep::none(), 2, helperCommand},
        {Kind::unmounted, {false, true, true, true}, PrivacyStep::none(), 2, helperRestartCommand},
        {Kind::needsExtension, ready, PrivacyStep::none(), 3, reinstallCommand},
        {Kind::unmounted, {true, false, true, true}, PrivacyStep::none(), 3, fuseModuleCommand},
        {Kind::unmounted, {true, true, false, true}, PrivacyStep::none(), 3, fusePackageCommand},
        {Kind::mounted, {true, true, true, false}, PrivacyStep::none(), 4, extensionCommand},
        {Kind::mounted, {true, true, true, false}, PrivacyStep::intro(true), 5, "backup"},
        {Kind::mounted, ready, PrivacyStep::none(), 0, ""},
    };
    for (const auto& c : cases) {
        const auto steps = setupSteps({c.drive, {}}, c.step, std::nullopt, true, c.desktop);
        int active = 0;
        for (const auto& s : steps) {
            // A finished step leaves nothing to run.
            if (s.done && s.detail) {
                EXPECT_EQ(s.detail->find("Run:"), std::string::npos) << *s.detail;
            }
            // Only the active step may offer a button, so the user has one thing to do at a time.
            if (!s.active) {
                EXPECT_FALSE(s.button) << s.title;
                continue;
            }
            // Still 0 here means that no earlier step in the list was active.
            EXPECT_EQ(active, 0) << "two active steps";
            active = s.number;
            // Must be an ASSERT, since the next line dereferences the detail.
            ASSERT_TRUE(s.detail);
            EXPECT_NE(s.detail->find(c.detailHas), std::string::npos) << *s.detail;
            EXPECT_TRUE(s.button);
        }
        EXPECT_EQ(active, c.activeStep) << static_cast<int>(c.drive);
    }
    const auto noAccount = setupSteps({Kind::mounted, {}}, PrivacyStep::none(), std::nullopt, false, ready);
    EXPECT_EQ(noAccount.front().detail, std::nullopt);
    EXPECT_EQ(noAccount.size(), 4u);
}

TEST(SetupStepsTest, ProbeFindsFuseAndTheFileManagerExtension) {
    char pattern[] = "/tmp/zarvo-setup-probe-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "ext");
    std::filesystem::create_directories(root / "proc");
    // Every place the probe looks at is moved under the temporary root, so what is installed or
    // running on the test machine has no influence.
    DesktopSetup::Places places{
        root / "helper.sock", root / "fuse", (root / "bin").string(), {root / "ext"}, root / "proc"};
    EXPECT_EQ(DesktopSetup::probe(places), (DesktopSetup{false, false, false, false}));
    // A real listening socket is needed, as the probe asks whether somebody answers and not
    // whether the file exists.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path, which holds 108 bytes on Linux. This one has 41
    // characters and the closing zero.
    std::strcpy(address.sun_path, (root / "helper.sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nobody accepts here, so connections made by the probe pile up in the queue. A backlog of 4
    // covers the four probes before the close; more probes need a larger one.
    ASSERT_EQ(::listen(listener, 4), 0);
    files::writeAtomically(root / "fuse", "", 0600);
    files::writeAtomically(root / "bin" / "fusermount3", "", 0755);
    // Only the module the package installs counts, and a file manager already running must have loaded it.
    files::writeAtomically(root / "ext" / "libtandry-files.so", "", 0644);
    // A library with another name in the right folder does not count.
    EXPECT_FALSE(DesktopSetup::probe(places).fileManagerExtension);
    files::writeAtomically(root / "ext" / "libzarvo-finder.so", "", 0644);
    // No file manager is running under the fake proc, so the installed file alone is enough.
    EXPECT_EQ(DesktopSetup::probe(places), (DesktopSetup{true, true, true, true}));
    // Stands for a running process with the id 4242, described by comm and maps as Linux does it
    // under /proc.
    const auto nautilus = root / "proc" / "4242";
    std::filesystem::create_directories(nautilus);
    files::writeAtomically(nautilus / "comm", "nautilus\n", 0644);
    files::writeAtomically(nautilus / "maps", "7f00-7f01 r-xp 0 08:01 1 /usr/lib/libgtk-4.so.1\n", 0644);
    // The file is installed, but this process does not have it among its mapped libraries, so it
    // would not show the extension until restarted.
    EXPECT_FALSE(DesktopSetup::probe(places).fileManagerExtension);
    // The mapped path lies outside the temporary ext folder and still counts, so the match goes by
    // the library's name and not by its full path.
    files::writeAtomically(nautilus / "maps",
                           "7f00-7f01 r-xp 0 08:01 1 /usr/lib/libgtk-4.so.1\n"
                           "7f02-7f03 r-xp 0 08:01 2 /usr/lib/nautilus/extensions-4/libzarvo-finder.so\n",
                           0644);
    EXPECT_TRUE(DesktopSetup::probe(places).fileManagerExtension);
    ::close(listener);
    EXPECT_FALSE(DesktopSetup::probe(places).helperAnswers);  // the socket file stays, nobody listens
    std::filesystem::remove_all(root);
}

TEST(PrivacyTextsTest, KeyShowsOnTwoLinesAndTheLetInLineFollowsTheAsk) {
    const std::string key = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-JJJJ-KKKK-MMMM-NNNN-PPPP";
    // Of 13 groups the first line takes 7 and keeps its closing dash, so that the reader sees the
    // key goes on. Four groups stay on one line, and five split into 3 and 2 after the doubled
    // dash is reduced to one.
    EXPECT_EQ(splitForDisplay(key), "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-\nHHHH-JJJJ-KKKK-MMMM-NNNN-PPPP");
    EXPECT_EQ(splitForDisplay("AAAA-BBBB-CCCC-DDDD"), "AAAA-BBBB-CCCC-DDDD");
    EXPECT_EQ(splitForDisplay("AAAA--BBBB-CCCC-DDDD-EEEE"), "AAAA-BBBB-CCCC-\nDDDD-EEEE");

    // No ask yet reads as waiting. Asking again is offered after a denial but not while an answer
    // is still due, and a failure shows its own message unchanged.
    EXPECT_EQ(letInState(std::nullopt).text, "Waiting for your other computer or phone\u2026");
    EXPECT_FALSE(letInState(DeviceAsk::State::waiting()).asksAgain);
    EXPECT_TRUE(letInState(DeviceAsk::State::denied()).asksAgain);
    EXPECT_EQ(letInState(DeviceAsk::State::failed("Too many")).text, "Too many");
    EXPECT_EQ(letInState(DeviceAsk::State::done()).text, "Opening your files\u2026");
    // No alert at all comes back for an account without keys, so callers must check the result
    // before reading the action.
    EXPECT_FALSE(lostKeyAlert(StartFresh::Case::noKeys));
    EXPECT_EQ(lostKeyAlert(StartFresh::Case::tooManyFiles)->action, "Send Feedback");
    EXPECT_FALSE(hasKeyText(" \n\t"));
    EXPECT_TRUE(hasKeyText(" a "));
}

TEST(PrivacyTextsTest, TheUnlockHintNamesOnlyWhatTheAppOffers) {
    const std::string hint = unlockHint;
    // Nothing writes a text file of the key, and there is no system password app to send it to.
    EXPECT_EQ(hint.find(".txt"), std::string::npos);
    EXPECT_EQ(hint.find("Passwords"), std::string::npos);
    EXPECT_NE(hint.find("PDF"), std::string::npos);
    EXPECT_NE(hint.find("printed"), std::string::npos);
    EXPECT_NE(hint.find("password manager"), std::string::npos);
}

TEST(HomeScreenTest, RecoveryKeyPathsAreShownUntilAcknowledged) {
    const std::vector<std::string> paths = {"Docs/Tandry Recovery Key.pdf", "Old/key.pdf"};
    EXPECT_EQ(unseenRecoveryKeyPaths(paths, ""), paths);
    // Acknowledged paths are kept as one text with a path on each line. Blank lines, as in this
    // starting value, are dropped and do not turn into empty paths.
    const auto seen = acknowledgeRecoveryKeyPaths(paths, "\n\n");
    EXPECT_EQ(seen, "Docs/Tandry Recovery Key.pdf\nOld/key.pdf");
    EXPECT_TRUE(unseenRecoveryKeyPaths(paths, seen + "\n").empty());
    // Only the path not yet in the text is left, so a new file brings the notice back without
    // repeating the old one.
    EXPECT_EQ(unseenRecoveryKeyPaths({"Docs/Tandry Recovery Key.pdf", "New.pdf"}, seen),
              std::vector<std::string>{"New.pdf"});
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // beginning of the text. The quoted name there is the file's alone, without its folder.
    EXPECT_EQ(
        recoveryKeyInsideText("Docs/Tandry Recovery Key.pdf").rfind("\u201cTandry Recovery Key.pdf\u201d", 0),
        0u);
}

// A clipboard whose contents the test (the "user") can change too.
class FakeBoard : public KeyClipboard::Board {
  public:
    void putSecret(const std::string& text) override {
        contents = text;
        secret = true;
        ++changes;
    }
    std::optional<std::string> text() override { return contents; }
    // Goes up with each change whoever makes it, even when the text stays equal. That is how a
    // copy by the user can be told from the app's own.
    std::uint64_t changeCount() override { return changes; }
    void clear() override {
        contents.reset();
        secret = false;
        ++changes;
        ++clears;
    }
    void userCopies(const std::string& text) {
        contents = text;
        secret = false;
        ++changes;
    }
    std::optional<std::string> contents;
    // True only while the contents came through putSecret(), so a test can tell that the key was
    // not put there as ordinary text.
    bool secret = false;
    std::uint64_t changes = 0;
    int clears = 0;
};

TEST(KeyClipboardTest, TheKeyGoesAfterItsTimeOrAtQuitOnlyWhileStillThere) {
    const std::string key = "KEY-ONE";
    struct Case {
        const char* name;
        std::function<void(KeyClipboard&, FakeBoard&, ManualExecutor&)> act;
        std::optional<std::string> left;
    };
    // Each row acts after one copy of the key and names what must be left. Equal text is not
    // enough to clear the board: in the fourth row the user copied the same key again, so it is
    // theirs and stays. In the last row 60 + 61 = 121 s have passed since the first press but only
    // 61 s since the second, so the first timer must not clear the newer copy.
    const Case cases[] = {
        {"left alone: gone after its time",
         [](KeyClipboard&, FakeBoard&, ManualExecutor& e) { e.advance(KeyClipboard::holdTime); },
         std::nullopt},
        {"not before its time", [](KeyClipboard&, FakeBoard&, ManualExecutor& e) { e.advance(119s); },
         std::string("KEY-ONE")},
        {"the user copied something else",
         [](KeyClipboard&, FakeBoard& b, ManualExecutor& e) {
             b.userCopies("mine");
             e.advance(KeyClipboard::holdTime);
         },
         std::string("mine")},
        {"the same text copied again by the user",
         [key](KeyClipboard&, FakeBoard& b, ManualExecutor& e) {
             b.userCopies(key);
             e.advance(KeyClipboard::holdTime);
         },
         std::string("KEY-ONE")},
        {"quit clears it at once", [](KeyClipboard& c, FakeBoard&, ManualExecutor&) { c.quitting(); },
         std::nullopt},
        {"quit leaves the user's copy",
         [](KeyClipboard& c, FakeBoard& b, ManualExecutor&) {
             b.userCopies("mine");
             c.quitting();
         },
         std::string("mine")},
        {"two presses: the second copy's time counts",
         [key](KeyClipboard& c, FakeBoard&, ManualExecutor& e) {
             e.advance(60s);
             c.copy(key);
             e.advance(61s);
         },
         std::string("KEY-ONE")},
    };
    for (const auto& c : cases) {
        // Time moves only through advance(), so two minutes pass at once. The clipboard is
        // declared after the executor and the board, and so is released before them.
        ManualExecutor executor;
        FakeBoard board;
        auto clipboard = KeyClipboard::make(executor, board);
        clipboard->copy(key);
        EXPECT_TRUE(board.secret) << c.name;
        c.act(*clipboard, board, executor);
        EXPECT_EQ(board.contents, c.left) << c.name;
    }
}

}  // namespace
}  // namespace zarvo::testing
