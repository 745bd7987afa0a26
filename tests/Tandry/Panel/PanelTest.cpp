/*
 * Checks the text, icons, colours, row order and buttons of the tray panel by calling static
 * functions on hand-built state, with no window on screen. Small helpers build a mounted,
 * signed-in baseline; each test then changes a few fields and reads the result again, so later
 * checks in a test depend on the fields set before them. Time is passed in as an argument, which
 * keeps deadlines and time-left texts repeatable. The tests of upload pauses and the drive icon
 * also write real settings files, in a temporary folder named after the process id.
 */
#include "Platform/Files/Files.hpp"
#include "Tandry/Panel/DriveIcon.hpp"
#include "Tandry/Panel/DriveStatus.hpp"
#include "Tandry/Panel/DropTargets.hpp"
#include "Tandry/Panel/MenuBarIcon.hpp"
#include "Tandry/Panel/MenuBarMenu.hpp"
#include "Tandry/Panel/PanelRows.hpp"
#include "Tandry/Panel/UploadCard.hpp"
#include "Tandry/Panel/WebUploadCard.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>
#include <filesystem>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Kind = DriveController::Status::Kind;
using Color = DriveStatus::Color;
// A fixed moment, 2023-11-14 22:13:20 UTC, used wherever a test needs a "now". Reading the real
// clock would make the results depend on when the tests run.
const Date t0 = Date{} + 1'700'000'000s;

// The text defaults to empty because it is mainly there to show that a failure's own words do not
// change the title.
DriveController::Status drive(Kind kind, std::string text = {}) {
    return {kind, std::move(text)};
}

// ---- Status line ----

TEST(DriveStatusTest, ConnectionStatesComeFirst) {
    struct Case {
        DriveController::Status drive;
        const char* icon;
        Color color;
        const char* title;
    } cases[] = {
        {drive(Kind::failed, "anything at all"), "cancel", Color::red, "Not connected"},
        {drive(Kind::failed), "cancel", Color::red, "Not connected"},
        {drive(Kind::unmounted), "clock", Color::secondary, "Connecting\u2026"},
        {drive(Kind::needsHelperApproval), "alert", Color::orange, "Finish setting up"},
        {drive(Kind::needsExtension), "alert", Color::orange, "Finish setting up"},
        {drive(Kind::needsMacUpdate), "alert", Color::orange, "Update your system"},
        {drive(Kind::ejected), "eject", Color::secondary, "Ejected"},
        {drive(Kind::needsRestart), "alert", Color::orange, "Restart your computer"},
    };
    // Three uploads are pending in every case below, yet none of the titles mentions them: a drive
    // that is not mounted is reported before the status record is looked at.
    drivestatus::Status busy;
    busy.pendingUploads = 3;
    for (const auto& c : cases) {
        const auto s = DriveStatus::make(c.drive, busy, {}, t0);
        EXPECT_EQ(s.icon, c.icon) << c.title;
        EXPECT_EQ(s.color, c.color) << c.title;
        EXPECT_EQ(s.title, c.title);
    }
    // The detail is a fixed sentence, so the raw failure text "boom" does not reach the user.
    EXPECT_EQ(DriveStatus::make(drive(Kind::failed, "boom"), {}, {}, t0).detail,
              "Tandry will try again in a moment.");
    EXPECT_FALSE(DriveStatus::make(drive(Kind::unmounted), {}, {}, t0).detail);
}

// Walks one status record down the priority list for a mounted drive. Fields stay set until a line
// changes them, so moving or dropping a step alters what the later checks see.
TEST(DriveStatusTest, MountedDriveReadsTheStatusRecord) {
    const auto mounted = drive(Kind::mounted);
    // Passes an empty batch, so the upload details seen through this helper start from zero bytes
    // even when uploads are pending.
    auto line = [&](const drivestatus::Status& s) { return DriveStatus::make(mounted, s, {}, t0); };
    drivestatus::Status s;
    // Paused, offline and pending are all true at once here; "Uploads paused" must win. Offline
    // shows up only after the pause is cleared, and uploading only after offline is cleared.
    s.uploadsPaused = true;
    s.offline = true;
    s.pendingUploads = 3;
    EXPECT_EQ(line(s).title, "Uploads paused");
    EXPECT_EQ(line(s).detail, "3 files waiting.");
    s.pendingUploads = 1;
    EXPECT_EQ(line(s).detail, "1 file waiting.");
    s.pendingUploads = 0;
    EXPECT_FALSE(line(s).detail);
    s.uploadsPaused = false;
    s.pendingUploads = 2;
    EXPECT_EQ(line(s).title, "Offline");
    s.offline = false;
    s.pendingUploads = 1;
    UploadBatch batch;
    // A batch learns about uploads only through update(), so it has to see the record before it is
    // passed to make().
    batch.update(s, t0);
    auto uploading = DriveStatus::make(mounted, s, batch, t0);
    EXPECT_EQ(uploading.title, "Uploading 1 file\u2026");
    EXPECT_EQ(uploading.icon, "upload");
    EXPECT_EQ(uploading.detail, "0 of Zero KB \u00b7 Starting\u2026");  // one line, no line feed
    // Both reasons for slow uploads are set. Only the big-files line is added below the progress,
    // and the gentle line appears once bigFilesWaiting is false.
    s.bigFilesWaiting = true;
    s.uploadsGentle = true;
    EXPECT_EQ(line(s).detail,
              "0 of Zero KB \u00b7 Starting\u2026\nLow Data Mode \u00b7 big files wait for Wi-Fi");
    s.bigFilesWaiting = false;
    EXPECT_EQ(line(s).detail,
              "0 of Zero KB \u00b7 Starting\u2026\nUploading gently so your internet stays fast");
    // Clears the upload fields as well, since pending uploads would otherwise be able to hide the
    // encryption titles checked next.
    s = {};
    PrivacyProgress p;
    p.totalItems = 10;
    // 5 of 10 items are done and none wait for space, so the sweep still has work and the title
    // names it. The direction comes from target, which the next step turns to off.
    p.doneItems = 5;
    s.privacy = p;
    EXPECT_EQ(line(s).title, "Encrypting files\u2026");
    s.privacy->target = PrivateFiles::off;
    EXPECT_EQ(line(s).title, "Turning off encryption\u2026");
    s.privacy->doneItems = 8;
    s.privacy->waitingForSpace = 2;  // all accounted for: the sweep no longer runs
    EXPECT_EQ(line(s).title, "2 files wait for free space");
    EXPECT_FALSE(line(s).detail);
    // 9 done plus 1 waiting again makes 10, so the sweep stays idle and only the singular wording
    // changes.
    s.privacy->waitingForSpace = 1;
    s.privacy->doneItems = 9;
    EXPECT_EQ(line(s).title, "1 file waits for free space");
    s.privacy.reset();
    // Lack of space is reported ahead of download progress; the byte counts matter only once this
    // flag is false.
    s.keepWaitingForSpace = true;
    s.keptBytes = 10;
    EXPECT_EQ(line(s).title, "Your computer is nearly full");
    s.keepWaitingForSpace = false;
    // Units are decimal, so 5'300'000 bytes read as 5.3 MB, and the unit is written once for both
    // numbers.
    s.keptBytes = 5'300'000;
    s.keptDownloadedBytes = 1'200'000;
    EXPECT_EQ(line(s).title, "Downloading 1.2 of 5.3 MB");
    // Equal byte counts mean nothing is left to download, so the line drops to "Up to date" even
    // though keptBytes is not zero.
    s.keptDownloadedBytes = s.keptBytes;
    EXPECT_EQ(line(s).title, "Up to date");
    EXPECT_EQ(line({}).color, Color::green);
}

// The first flag asks for an app update and the second for the recovery key. Both are set at first
// and then removed one by one, which shows the order: update, key, drive.
TEST(DriveStatusTest, UpdateNoticeThenKeyNoticeWinOverTheDrive) {
    const auto failed = drive(Kind::failed, "x");
    EXPECT_EQ(DriveStatus::choose(true, true, failed, {}, {}, t0).title, "Update Tandry");
    EXPECT_EQ(DriveStatus::choose(false, true, failed, {}, {}, t0).title, "Needs your recovery key");
    EXPECT_EQ(DriveStatus::choose(false, false, failed, {}, {}, t0).title, "Not connected");
}

// ---- Tray icon ----

MenuBarIcon::Inputs mountedIdle() {
    MenuBarIcon::Inputs in;
    in.drive = drive(Kind::mounted);
    in.phase = AppModel::Phase::signedIn;
    return in;
}

// The defaults describe an upload that is 30% through. Only tests that look at the fraction care
// about the two numbers.
WebUpload web(WebUpload::State state, std::int64_t loaded = 30, std::int64_t total = 100) {
    WebUpload w;
    w.id = "w";
    w.device = "iPhone";
    w.files = 1;
    w.loaded = loaded;
    w.total = total;
    w.state = state;
    return w;
}

// Several cases meet more than one rule on purpose. Offline with two pending uploads must look
// sleepy, not busy, and an unmounted drive looks worried when signed in but plain while launching.
TEST(MenuBarIconTest, LooksFollowTheRulesInOrder) {
    struct Case {
        const char* name;
        // Changes the idle baseline instead of building a full input, so each case shows just the
        // fields that decide its look.
        std::function<void(MenuBarIcon::Inputs&)> set;
        const char* look;
    } cases[] = {
        {"mounted idle", [](auto&) {}, MenuBarIcon::plain},
        {"offline while uploading",
         [](auto& in) {
             in.offline = true;
             in.uploads.status.pendingUploads = 2;
         },
         MenuBarIcon::sleepy},
        {"ejected while signed in", [](auto& in) { in.drive = drive(Kind::ejected); }, MenuBarIcon::sleepy},
        {"signed out",
         [](auto& in) {
             in.phase = AppModel::Phase::signedOut;
             in.drive = drive(Kind::unmounted);
             in.needsAttention = true;
         },
         MenuBarIcon::worried},
        {"error message", [](auto& in) { in.hasErrorMessage = true; }, MenuBarIcon::worried},
        {"failed", [](auto& in) { in.drive = drive(Kind::failed, "x"); }, MenuBarIcon::worried},
        {"unmounted while signed in", [](auto& in) { in.drive = drive(Kind::unmounted); },
         MenuBarIcon::worried},
        {"launching",
         [](auto& in) {
             in.phase = AppModel::Phase::launching;
             in.drive = drive(Kind::unmounted);
         },
         MenuBarIcon::plain},
        {"needs restart", [](auto& in) { in.drive = drive(Kind::needsRestart); }, MenuBarIcon::plain},
        {"uploading", [](auto& in) { in.uploads.status.pendingUploads = 1; }, MenuBarIcon::busy},
        {"web upload adding", [](auto& in) { in.webUploads = {web(WebUpload::State::adding)}; },
         MenuBarIcon::busy},
        {"done moment", [](auto& in) { in.uploads.showsDone = true; }, MenuBarIcon::happy},
        {"web upload done", [](auto& in) { in.webUploads = {web(WebUpload::State::done)}; },
         MenuBarIcon::happy},
        {"web upload paused", [](auto& in) { in.webUploads = {web(WebUpload::State::paused)}; },
         MenuBarIcon::plain},
    };
    for (const auto& c : cases) {
        // A new baseline per case keeps one case's changes from leaking into the next.
        auto in = mountedIdle();
        c.set(in);
        EXPECT_EQ(MenuBarIcon::iconName(in), c.look) << c.name;
    }
}

// The fraction is rounded down to steps of 0.05, and key() turns the step into text with two
// decimals. 30 of 100 bytes gives 0.30.
TEST(MenuBarIconTest, BusyFractionStepsInTwentieths) {
    auto in = mountedIdle();
    in.webUploads = {web(WebUpload::State::adding, 30, 100)};
    EXPECT_EQ(MenuBarIcon::key(MenuBarIcon::stepped(MenuBarIcon::busyFraction(in))), "0.30");
    in.uploads.status.pendingUploads = 1;  // the run wins over the web upload; nothing to send
    EXPECT_EQ(MenuBarIcon::busyFraction(in), 0);
    // Rounding down keeps an unfinished upload from looking complete: 0.999 stays at 0.95, and
    // just an exact 1 fills the icon.
    EXPECT_EQ(MenuBarIcon::stepped(0.999), 0.95);
    EXPECT_EQ(MenuBarIcon::stepped(1), 1);
    EXPECT_EQ(MenuBarIcon::stepped(0.049), 0);
    // 0.35 has no exact binary form, so a careless round-down could land on 0.30. A value already
    // on a step must keep it.
    EXPECT_EQ(MenuBarIcon::key(MenuBarIcon::stepped(0.35)), "0.35");
}

// The cache is a template over the image type, so strings stand in for pictures here and the draw
// callback counts how often real drawing would happen.
TEST(MenuBarIconTest, BusyImageCacheDrawsEachStepOnceAndStaysWithinTheSteps) {
    BusyImageCache<std::string> cache;
    int draws = 0;
    auto draw = [&](double f) {
        ++draws;
        return MenuBarIcon::key(f);
    };
    // 1001 different fractions fall on the steps 0, 0.05 and so on up to 1, which makes 21
    // drawings.
    for (int i = 0; i <= 1000; ++i) cache.image(i / 1000.0, 22, 1.0, draw);
    EXPECT_EQ(draws, 21);
    EXPECT_EQ(cache.size(), 21u);
    // 0.57 rounds down to the 0.55 step, which is already cached, so the draw count must stay at
    // 21.
    EXPECT_EQ(cache.image(0.57, 22, 1.0, draw), "0.55");
    EXPECT_EQ(draws, 21);
    // Another tray size or pixel ratio starts over instead of adding 21 more.
    cache.image(0.5, 22, 2.0, draw);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(draws, 22);
}

// ---- Panel ----

PanelState signedInIdle() {
    // The baseline for the panel tests: signed in, mounted and with 10 of a quota of 100 bytes
    // used, which is far enough from the limit to keep the almost-full row away.
    PanelState s;
    s.phase = AppModel::Phase::signedIn;
    s.drive = drive(Kind::mounted);
    s.account = Account{"a", "a@example.com", 10, 100, 1, std::nullopt, std::nullopt};
    return s;
}

std::vector<std::string> titles(const std::vector<PanelButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.title);
    return out;
}

// needsAttention is set, but the first button is still "Sign In…": setup cannot be finished before
// there is an account. A failed drive adds "Try Again" after it.
TEST(MenuBarMenuTest, SignedOutShowsOnlyTheBottomButtons) {
    PanelState s;
    s.phase = AppModel::Phase::signedOut;
    s.needsAttention = true;
    EXPECT_FALSE(MenuBarMenu::hasActivity(s, t0));
    EXPECT_TRUE(MenuBarMenu::rows(s).empty());
    EXPECT_TRUE(MenuBarMenu::buttonsA(s).empty());
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s)),
              (std::vector<std::string>{"Sign In\u2026", "Settings\u2026", "Quit Tandry"}));
    s.drive = drive(Kind::failed, "x");
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s)),
              (std::vector<std::string>{"Sign In\u2026", "Try Again", "Settings\u2026", "Quit Tandry"}));
}

TEST(MenuBarMenuTest, SignedInAndUpToDateHasNoTopSection) {
    auto s = signedInIdle();
    EXPECT_FALSE(MenuBarMenu::hasActivity(s, t0));
    EXPECT_EQ(titles(MenuBarMenu::buttonsA(s)), (std::vector<std::string>{"Search Tandry", "Open in Files"}));
    EXPECT_EQ(MenuBarMenu::buttonsA(s)[0].shortcut, "Ctrl+Alt+O");
    EXPECT_EQ(titles(MenuBarMenu::buttonsB(s)), (std::vector<std::string>{"Your Account", "Send Feedback"}));
    EXPECT_TRUE(MenuBarMenu::buttonsB(s)[0].external);
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s)),
              (std::vector<std::string>{"Settings\u2026", "Quit Tandry"}));
    // The setup button takes the first place, ahead of Settings, once something needs attention.
    s.needsAttention = true;
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Finish Setting Up\u2026");
}

TEST(MenuBarMenuTest, UploadingShowsTheCardAndNoHeader) {
    auto s = signedInIdle();
    s.sync.pendingUploads = 2;
    // The panel state holds both the raw record and the batch built from it. Tests that set
    // pending uploads feed the batch from the same record, so the two agree.
    s.uploads.update(s.sync, t0);
    EXPECT_FALSE(MenuBarMenu::showsStatusHeader(s, t0));
    EXPECT_TRUE(MenuBarMenu::hasActivity(s, t0));
    EXPECT_EQ(MenuBarMenu::rows(s), std::vector{MenuBarMenu::Row::uploadCard});
    // The upload card replaces the header only while the drive works. Once it is ejected, the
    // header returns although the two uploads are still pending.
    s.drive = drive(Kind::ejected);
    EXPECT_TRUE(MenuBarMenu::showsStatusHeader(s, t0));
}

// The limit includes 90% itself: 90 of 100 bytes shows the notice and 89 does not.
TEST(MenuBarMenuTest, AlmostFullFromNinetyPercentAndNeverWithoutQuota) {
    auto s = signedInIdle();
    s.account->usedBytes = 90;
    EXPECT_TRUE(MenuBarMenu::almostFull(s));
    s.account->usedBytes = 89;
    EXPECT_FALSE(MenuBarMenu::almostFull(s));
    // A quota of zero leaves no share to work out, so even 5 used bytes must not count as almost
    // full.
    s.account->quotaBytes = 0;
    s.account->usedBytes = 5;
    EXPECT_FALSE(MenuBarMenu::almostFull(s));
}

// An item that waits for space counts as handled. 6 done plus 4 waiting covers all 10, so no bar
// is shown; with 3 waiting, one item remains and the bar appears.
TEST(MenuBarMenuTest, PrivacyProgressOnlyWhileItemsRemain) {
    auto s = signedInIdle();
    PrivacyProgress p;
    p.totalItems = 10;
    p.doneItems = 6;
    p.waitingForSpace = 4;
    s.sync.privacy = p;
    EXPECT_FALSE(MenuBarMenu::privacyProgress(s));
    s.sync.privacy->waitingForSpace = 3;
    EXPECT_TRUE(MenuBarMenu::privacyProgress(s));
    // The finished flag wins over the counts: 6 and 3 still leave one item open, yet the bar goes
    // away.
    s.sync.privacy->finished = true;
    EXPECT_FALSE(MenuBarMenu::privacyProgress(s));
}

// Turns on every row condition at once and compares the whole list, so a new row or a changed
// order shows up here. Each web upload gets a row of its own, the paused one included.
TEST(MenuBarMenuTest, RowsInPanelOrder) {
    auto s = signedInIdle();
    s.isDropping = true;
    s.addMessage = "Added 1 item";
    s.stopNotice = "Upload stopped";
    s.failedCopies = {{"/a", t0}};
    s.sync.pendingUploads = 1;
    s.uploads.update(s.sync, t0);
    s.webUploads = {web(WebUpload::State::adding), web(WebUpload::State::paused)};
    PrivacyProgress p;
    p.totalItems = 3;
    s.sync.privacy = p;
    s.account->privateFiles = PrivateFiles::on;
    s.recoverySaved = false;
    s.leftoverBytes = 1;
    s.account->usedBytes = 100;
    using R = MenuBarMenu::Row;
    EXPECT_EQ(MenuBarMenu::rows(s),
              (std::vector<R>{R::dropTargets, R::stopNotice, R::failedCopies, R::uploadCard, R::webUpload,
                              R::webUpload, R::privacyProgress, R::keyReminder, R::stoppedLeftovers,
                              R::almostFull}));
    // A drag and the add message share the top place. The message was set all along and appears
    // only when the drop targets go.
    s.isDropping = false;
    EXPECT_EQ(MenuBarMenu::rows(s)[0], R::addMessage);
    // recoverySaved is still false, but the reminder also needs privacyStepNone to be true.
    s.privacyStepNone = false;
    EXPECT_FALSE(MenuBarMenu::showsKeyReminder(s));
}

TEST(MenuBarMenuTest, ButtonsFollowTheDriveAndTheUpdater) {
    auto s = signedInIdle();
    s.needsAppUpdate = true;
    // With a version ready, the update moves from the bottom buttons to the top of the first
    // group, and the bottom group no longer offers it. Without one, the bottom button takes over
    // again.
    s.readyVersion = "2.1";
    EXPECT_EQ(titles(MenuBarMenu::buttonsA(s))[0], "Restart to Update to 2.1");
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s)),
              (std::vector<std::string>{"Settings\u2026", "Quit Tandry"}));
    s.readyVersion.reset();
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Update Tandry\u2026");
    s = signedInIdle();
    s.drive = drive(Kind::ejected);
    // The "Add Tandry to Files…" button needs a mounted drive as well as this flag being false, so
    // an ejected drive does not show it and the mounted one further down does.
    s.finderActionsOn = false;
    auto a = MenuBarMenu::buttonsA(s);
    EXPECT_EQ(titles(a), (std::vector<std::string>{"Search Tandry", "Open in Files"}));
    EXPECT_TRUE(a[1].enabled);
    // "Open in Files" stays in place but is disabled after a failure, while an ejected drive keeps
    // it enabled.
    s.drive = drive(Kind::failed, "x");
    a = MenuBarMenu::buttonsA(s);
    EXPECT_FALSE(a[1].enabled);
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Try Again");
    s.drive = drive(Kind::mounted);
    EXPECT_EQ(titles(MenuBarMenu::buttonsA(s)).back(), "Add Tandry to Files\u2026");
    // No system update place to open here: the main window's screen says what to do.
    s.drive = drive(Kind::needsMacUpdate);
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Settings\u2026");
    s.needsAttention = true;
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Finish Setting Up\u2026");
    s.needsAttention = false;
    s.drive = drive(Kind::needsRestart);
    EXPECT_EQ(titles(MenuBarMenu::bottomButtons(s))[0], "Restart Computer\u2026");
}

// Both groups are written out, so an id that changes sides fails by name. Actions that open
// another place close the panel; those whose result is seen in the panel, such as pausing or undo,
// leave it open.
TEST(MenuBarMenuTest, OnlyActionsThatLeadAwayCloseThePanel) {
    for (const char* id : {"search", "openInFinder", "finderActions", "account", "feedback", "finishSetup",
                           "settings", "keyReminder", "getMore"})
        EXPECT_TRUE(MenuBarMenu::closesPanel(id)) << id;
    for (const char* id :
         {"restartToUpdate", "updateApp", "softwareUpdate", "tryAgain", "restartMac", "quit", "undo", "ok",
          "putBack", "pauseHour", "pauseTomorrow", "resume", "stopAsk", "keepUploading", "stop", "stopAll",
          "stopWaiting", "toggleMore", "removeWebUpload"})
        EXPECT_FALSE(MenuBarMenu::closesPanel(id)) << id;
}

// ---- Rows ----

TEST(PanelRowsTest, AddMessageMarks) {
    EXPECT_EQ(AddMessageRow::mark("Adding 1 item\u2026"), AddMessageRow::Mark::spinner);
    EXPECT_EQ(AddMessageRow::mark("Added 3 items"), AddMessageRow::Mark::added);
    EXPECT_EQ(AddMessageRow::mark("Couldn\u2019t add that here"), AddMessageRow::Mark::warning);
    EXPECT_EQ(AddMessageRow::mark(""), AddMessageRow::Mark::warning);
}

TEST(PanelRowsTest, CardsTexts) {
    EXPECT_EQ(StoppedLeftoversRow::detail(5'300'000, std::nullopt), "5.3 MB in Downloads");
    // A running put-back, given as done and total, replaces the size text and hides the button, so
    // it cannot be started a second time from the row.
    EXPECT_EQ(StoppedLeftoversRow::detail(1, std::pair{0, 5}), "Putting back 0 of 5\u2026");
    EXPECT_FALSE(StoppedLeftoversRow::showsButton(std::pair{0, 5}));
    // "full" needs the used bytes to reach the quota; 95 of 100 is still "almost full".
    EXPECT_EQ(AlmostFullRow::title(100, 100), "Tandry is full");
    EXPECT_EQ(AlmostFullRow::title(95, 100), "Tandry is almost full");
    EXPECT_EQ(AlmostFullRow::detail(9'500'000'000, 10'000'000'000), "9.5 GB of 10 GB used");
    EXPECT_EQ(KeyReminderRow::tintOpacity(true), 0.14);
    EXPECT_EQ(KeyReminderRow::tintOpacity(false), 0.08);
}

// ---- Drop targets ----

TEST(DropTargetsTest, CountAndNames) {
    EXPECT_EQ(DropTargets::countText(1), "1 item");
    // Zero takes the plural, and 1000 is written without a thousands separator.
    for (long long n : {0LL, 2LL, 1000LL}) EXPECT_EQ(DropTargets::countText(n), std::to_string(n) + " items");
    EXPECT_EQ(DropTargets::title(true), "Release to add");
    EXPECT_EQ(DropTargets::title(false), "Drop to add to Tandry");
    EXPECT_EQ(DropTargets::folderName("/run/Tandry/Photos"), "Photos");
    // For a path that ends in a slash, std::filesystem's filename() is empty, so the name has to
    // come from the part before the slash.
    EXPECT_EQ(DropTargets::folderName("/run/Tandry/Tax papers 2025/"), "Tax papers 2025");
    EXPECT_FALSE(DropTargets::showsFolders({}));
    EXPECT_TRUE(DropTargets::showsFolders({"/run/Tandry/Photos"}));
}

TEST(DropTargetsTest, ATargetGoesToItsFolderTheDriveOrNowhere) {
    const std::vector<std::filesystem::path> folders{"/run/Tandry/Photos", "/run/Tandry/Work"};
    using Into = std::optional<std::filesystem::path>;
    struct Case {
        int target;
        // Two layers of optional keep two meanings apart: an empty outer value refuses the drop,
        // while a set outer value with an empty inner one means the drive itself, with no folder.
        std::optional<Into> into;
    } cases[] = {
        {DropTargets::wholeDrive, Into()},
        {0, Into("/run/Tandry/Photos")},
        {1, Into("/run/Tandry/Work")},
        // The folders changed under the drag: the drop is refused, never sent elsewhere.
        {2, std::nullopt},
        {DropTargets::none, std::nullopt},
        {-7, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DropTargets::destination(folders, c.target), c.into) << c.target;
    // With no folders at all, even index 0 is out of range and must be refused.
    EXPECT_EQ(DropTargets::destination({}, 0), std::nullopt);
}

TEST(PanelRowsTest, PrivacyProgressBarCountAndTimeLeft) {
    PrivacyProgress p;
    p.totalItems = 10;
    p.doneItems = 3;
    // No byte totals are set yet, so progress falls back to items: 3 of 10 gives 0.3. Once
    // totalBytes is known, the count text changes to bytes.
    EXPECT_DOUBLE_EQ(PrivacyProgressRow::fraction(p), 0.3);
    EXPECT_EQ(PrivacyProgressRow::countText(p), "3 of 10");
    p.doneItems = 0;
    EXPECT_EQ(PrivacyProgressRow::barWidth(p, 200), 0);  // no sliver before anything is done
    p.doneItems = 0;
    p.totalBytes = 100'000'000;
    // 10'000 of 100'000'000 bytes on a bar 200 wide would be 0.02 wide, too thin to see, so a
    // started bar gets a width of 4.
    p.doneBytes = 10'000;
    EXPECT_EQ(PrivacyProgressRow::barWidth(p, 200), 4);
    EXPECT_EQ(PrivacyProgressRow::countText(p), "10 KB of 100 MB");
    // A start point pairs a time with the bytes done at that time. Speed is measured from there,
    // so work done earlier does not make the estimate too hopeful.
    const PrivacyProgressRow::Start start{t0, 0};
    // No estimate is given without a start point, after only 29 seconds, or when no bytes have
    // moved since the start. In the last case the speed is zero and the time left could not be
    // worked out.
    EXPECT_FALSE(PrivacyProgressRow::timeLeftText(p, std::nullopt, t0 + 60s));
    EXPECT_FALSE(PrivacyProgressRow::timeLeftText(p, start, t0 + 29s));
    EXPECT_FALSE(PrivacyProgressRow::timeLeftText(p, PrivacyProgressRow::Start{t0, p.doneBytes}, t0 + 60s));
    struct Case {
        double secondsLeft;
        // The texts round to the nearest unit: 90 s is 1.5 minutes and becomes 2, 3570 s is 59.5
        // and becomes 60, and 5400 s is 1.5 hours and becomes 2. From 3600 s on, hours are used.
        const char* text;
    } cases[] = {{0, "about a minute left"},  {89, "about a minute left"},  {90, "about 2 min left"},
                 {3570, "about 60 min left"}, {3600, "about an hour left"}, {5400, "about 2 hours left"},
                 {-50, "about a minute left"}};
    for (const auto& c : cases) {
        // 1,000 bytes a second over 100 s.
        PrivacyProgress q;
        q.doneBytes = 100'000;
        // For 89 s the total is 189'000 bytes, leaving 89'000 at 1'000 a second. The case of -50
        // gives a total of 50'000, below the bytes done, and must still read as a short wait.
        q.totalBytes = q.doneBytes + static_cast<std::int64_t>(c.secondsLeft * 1000);
        EXPECT_EQ(PrivacyProgressRow::timeLeftText(q, start, t0 + 100s), c.text) << c.secondsLeft;
    }
}

// ---- Upload card ----

drivestatus::UploadFile upFile(const std::string& name, bool isNew = true) {
    return {name, "/" + name, 1000, isNew};
}

TEST(UploadCardTest, HeadlineAndWaitingList) {
    drivestatus::Status s;
    s.pendingUploads = 5;
    // A pending count without any file details gives no headline, so callers have to handle the
    // empty result.
    EXPECT_FALSE(UploadCard::headlineFile(s));
    s.waiting = {upFile("a"), upFile("b")};
    EXPECT_EQ(UploadCard::headlineFile(s)->name, "a");
    EXPECT_EQ(UploadCard::waitingRows(s).size(), 1u);  // never repeats the headline file
    // A current file takes the headline from the first waiting one, so both waiting files are now
    // listed.
    s.current = upFile("c");
    EXPECT_EQ(UploadCard::headlineFile(s)->name, "c");
    EXPECT_EQ(UploadCard::waitingRows(s).size(), 2u);
    // 5 pending minus the headline file leaves 4. The next text also takes off the 2 listed rows,
    // which leaves 2 that are not shown.
    EXPECT_EQ(UploadCard::moreButtonText(s), "and 4 more");
    EXPECT_EQ(UploadCard::moreWaitingText(s), "and 2 more waiting");
    // 3 pending are the current file and the 2 listed ones, so nothing is hidden and the text
    // disappears.
    s.pendingUploads = 3;
    EXPECT_FALSE(UploadCard::moreWaitingText(s));
    // The count can reach zero while file details are still present; the result stops at 0 instead
    // of showing -1.
    s.pendingUploads = 0;
    EXPECT_EQ(UploadCard::moreButtonText(s), "and 0 more");
    EXPECT_EQ(UploadCard::stopQuestion(upFile("plan.pdf")), "Stop uploading \u201cplan.pdf\u201d?");
    // A single stoppable file gets no "Stop All"; the button starts at two.
    s.stoppablePaths = {"/a"};
    EXPECT_FALSE(UploadCard::stopAllText(s));
    s.stoppablePaths = {"/a", "/b"};
    EXPECT_EQ(UploadCard::stopAllText(s), "Stop All 2 Uploads");
}

// The first flag stands for a drive of the app's own version. When it is false the plain counter
// stays, whatever the other flags say. An unknown version counts as a mismatch.
TEST(UploadCardTest, TitleControlOffersPauseOnlyToTheSameDriveVersion) {
    using C = UploadCard::TitleControl;
    EXPECT_TRUE(UploadCard::driveMatchesApp("1.2", "1.2"));
    EXPECT_FALSE(UploadCard::driveMatchesApp(std::nullopt, "1.2"));
    EXPECT_FALSE(UploadCard::driveMatchesApp("1.1", "1.2"));
    EXPECT_EQ(UploadCard::titleControl(true, false, false, false), C::counter);
    EXPECT_EQ(UploadCard::titleControl(true, false, false, true), C::resume);
    // Either the second or the third flag is enough to bring up the hover controls.
    EXPECT_EQ(UploadCard::titleControl(true, true, false, false), C::hoverControls);
    EXPECT_EQ(UploadCard::titleControl(true, false, true, false), C::hoverControls);
    EXPECT_EQ(UploadCard::titleControl(false, true, true, false), C::counter);
}

// One batch is carried through all steps, because it remembers the run: with 2 files pending and 1
// finished it still knows the run had 3.
TEST(UploadCardTest, CounterIsAPercentForOneFileAndANumberForSeveral) {
    UploadBatch b;
    drivestatus::Status s;
    s.pendingUploads = 1;
    // 999 of 1000 bytes is 99.9%, shown as 99%. Rounding down keeps 100% for the moment when the
    // file is really done.
    s.currentSent = 999;
    s.bytesLeft = 1;
    b.update(s, t0);
    EXPECT_EQ(UploadCard::counterText(b), "99%");
    s.pendingUploads = 3;
    b.update(s, t0);
    EXPECT_EQ(UploadCard::counterText(b), "1 of 3");
    s.pendingUploads = 2;
    s.finished = {{upFile("a"), t0}};
    b.update(s, t0);
    EXPECT_EQ(UploadCard::counterText(b), "2 of 3");
    s.pendingUploads = 0;
    b.update(s, t0 + 1s);
    EXPECT_EQ(UploadCard::counterText(b), "100%");  // one file done: the done moment is whole
}

TEST(UploadCardTest, DoneRowNamesOneFileOrCountsSeveral) {
    UploadBatch b;
    b.doneCount = 1;
    // The batch is filled by hand here, so only the wording is tested and not how update() counts.
    // With several files done, the last file's name is no longer used.
    b.lastDone = drivestatus::FinishedUpload{upFile("photo.jpg"), t0};
    EXPECT_EQ(UploadCard::doneTitle(b), "photo.jpg");
    EXPECT_EQ(UploadCard::doneIconName(b), "photo.jpg");
    b.doneCount = 3;
    EXPECT_EQ(UploadCard::doneTitle(b), "3 files uploaded");
    EXPECT_EQ(UploadCard::doneIconName(b), "");
}

// Sets the time zone for one scope, so that day and hour texts do not depend on the computer
// running the tests. TZ belongs to the whole process, which is why the destructor puts the earlier
// state back.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        // A variable that was not set before is removed again, since an empty TZ is not the same
        // as a missing one. The tzset call afterwards makes the C library read the change.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(UploadCardTest, PausedTextSaysTomorrowForAnotherDay) {
    LocalZone zone("UTC0");
    // 2023-11-14 23:30 UTC.
    const Date lateEvening = Date{} + 1'700'004'600s;
    EXPECT_EQ(UploadCard::pausedText(std::nullopt, lateEvening), "Paused");
    // 23:30 plus one hour is 00:30 on the next date, so "tomorrow" is added although the pause is
    // short.
    EXPECT_EQ(UploadCard::pausedText(lateEvening + 1h, lateEvening), "Paused until tomorrow, 00:30");
    const Date twoThirty = lateEvening + 3h;  // 02:30 the next day
    // Asked at 02:30, tomorrowMorning gives 08:00 of the same date. The text therefore leaves out
    // "tomorrow": it compares calendar days, not the name of the function.
    const Date morning = UploadSettings::tomorrowMorning(twoThirty);
    EXPECT_EQ(UploadCard::pausedText(morning, twoThirty), "Paused until 08:00");
}

TEST(UploadCardTest, PauseWritesTheDeadlineAndKeepsTheOtherSettings) {
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("panel-pause-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "upload-settings.json";
    UploadSettings before;
    // A setting that has nothing to do with pausing; it must survive each write, which shows that
    // pauseUploads changes the saved settings and does not replace them.
    before.limitMbps = 8;
    before.save(file);
    const Date until = t0 + 3600s;
    EXPECT_EQ(UploadCard::pauseUploads(until, file), until);
    auto read = UploadSettings::load(file);
    EXPECT_EQ(read.pausedUntil, until);
    EXPECT_EQ(read.limitMbps, 8);
    EXPECT_TRUE(read.isPaused(t0));
    // An empty deadline means resume: it is returned as empty and removed from the file.
    EXPECT_FALSE(UploadCard::pauseUploads(std::nullopt, file));
    EXPECT_FALSE(UploadSettings::load(file).pausedUntil);

    // Resume also ends a pause that has no deadline.
    UploadSettings held;
    held.paused = true;
    held.limitMbps = 8;
    held.save(file);
    // Makes sure the file really holds a pause before resuming; otherwise the later check for "not
    // paused" would pass without proving anything.
    ASSERT_TRUE(UploadSettings::load(file).isPaused(t0));
    UploadCard::pauseUploads(std::nullopt, file);
    read = UploadSettings::load(file);
    EXPECT_FALSE(read.isPaused(t0));
    EXPECT_EQ(read.limitMbps, 8);
    std::filesystem::remove_all(folder);
}

// Phones and tablets of either platform share one symbol each, and "browser" gets the computer. Of
// the states tested, only paused reacts to the second flag: true swaps the counter for the remove
// button and highlights the card.
TEST(WebUploadCardTest, DeviceSymbolsAndRightItem) {
    EXPECT_EQ(WebUploadCard::deviceSymbol("Android phone"), "iphone");
    EXPECT_EQ(WebUploadCard::deviceSymbol("iPhone"), "iphone");
    EXPECT_EQ(WebUploadCard::deviceSymbol("Android tablet"), "ipad");
    EXPECT_EQ(WebUploadCard::deviceSymbol("iPad"), "ipad");
    EXPECT_EQ(WebUploadCard::deviceSymbol("browser"), "macbook");
    using S = WebUpload::State;
    using R = WebUploadCard::RightItem;
    EXPECT_EQ(WebUploadCard::rightItem(S::done, true), R::check);
    EXPECT_FALSE(WebUploadCard::highlighted(S::done, true));
    EXPECT_EQ(WebUploadCard::rightItem(S::adding, true), R::counter);
    EXPECT_FALSE(WebUploadCard::highlighted(S::adding, true));
    EXPECT_EQ(WebUploadCard::rightItem(S::paused, true), R::remove);
    EXPECT_TRUE(WebUploadCard::highlighted(S::paused, true));
    EXPECT_EQ(WebUploadCard::rightItem(S::paused, false), R::counter);
}

// ---- Drive icon ----

bool settingsWritten() {
    // Settings are saved through a shared writer, so a test waits here before it reads or replaces
    // the file directly. A false result means that the wait did not succeed.
    return SettingsWriter::shared().drain(std::chrono::minutes(2));  // the bound only guards a hang
}

TEST(DriveIconTest, ChoiceAndAppearanceDecideTheMarker) {
    const auto folder = std::filesystem::temp_directory_path() / ("panel-icon-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    bool dark = false;
    // Starts empty so that a callback that never ran can be told apart from one that sent false.
    std::optional<bool> marker;
    // The icon gets its file, the dark-mode question and the marker action from outside, so no
    // system setting is touched. The lambdas hold references to the locals above, which must
    // outlive the icon.
    DriveIcon icon({folder / "settings.json", [&] { return dark; }, [&](bool on) { marker = on; }});
    using C = DriveIcon::Choice;
    EXPECT_EQ(icon.choice(), C::automatic);
    // An empty name, an unknown name, a value of the wrong type and a file that is not an object
    // all fall back to automatic instead of failing.
    for (const char* text :
         {R"({"driveIcon":""})", R"({"driveIcon":"purple"})", R"({"driveIcon":3})", "[1]"}) {
        files::writeAtomically(folder / "settings.json", text);
        EXPECT_EQ(icon.choice(), C::automatic) << text;
    }
    files::writeAtomically(folder / "settings.json", R"({"sendErrorReports":false})");
    EXPECT_TRUE(icon.setChoice(C::white));
    EXPECT_EQ(marker, true);
    // The new choice can be read back before the wait below; only the direct look at the file
    // needs the writer to be finished.
    EXPECT_EQ(icon.choice(), C::white);
    ASSERT_TRUE(settingsWritten());
    // Other user defaults in the same file stay.
    EXPECT_NE(files::readFile(folder / "settings.json").find("sendErrorReports"), std::string::npos);
    // With dark on, black still sends false, so a fixed choice ignores the appearance. Automatic
    // follows it and sends true.
    dark = true;
    icon.setChoice(C::black);
    EXPECT_EQ(marker, false);
    icon.setChoice(C::automatic);
    EXPECT_EQ(marker, true);
    // Changing the appearance alone tells the icon nothing; apply() has to ask again before the
    // marker changes.
    dark = false;
    EXPECT_FALSE(icon.apply());
    EXPECT_EQ(marker, false);
    // A defaults file that cannot be read back is not overwritten.
    ASSERT_TRUE(settingsWritten());
    files::writeAtomically(folder / "settings.json", "{broken");
    EXPECT_FALSE(icon.setChoice(C::white));
    // Waits once more, so that an unwanted write would already be in the file when it is compared.
    ASSERT_TRUE(settingsWritten());
    EXPECT_EQ(files::readFile(folder / "settings.json"), "{broken");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zarvo
