/*
 * Checks what the settings tabs show and store: upload limit, open at login, error reports, drive
 * icon, cache size, encryption and sign-out. Most tests change a value through a tab's object,
 * check that it shows at once, wait with settingsWritten(), then look at the disk or build a
 * second object that has to read the same state. Results that come back to the main thread run
 * only when the ManualExecutor is drained. Tests that need an account use an AppModel over fakes,
 * or one whose client gives no answer, and drive it by writing a drive status or setting its
 * observables.
 */
#include "AppModelSupport.hpp"

#include "Tandry/Settings/AccountSettings.hpp"
#include "Tandry/Settings/GeneralSettings.hpp"
#include "Tandry/Settings/PrivacySettings.hpp"
#include "Tandry/Settings/SettingsTabs.hpp"
#include "Tandry/Settings/StorageSettings.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;

// Reads the disk itself and not through UserDefaults, so a value still waiting for the writer
// doesn't show here. Call settingsWritten() first after a queued change.
json::Json fileJson(const fs::path& file) {
    return json::parse(files::readFile(file, 1 << 20));
}

class SettingsTest : public ::testing::Test {
  protected:
    SettingsTest() {
        folder = fs::path(std::getenv("ZARVO_CONTAINER")).parent_path();
        options.userDefaults = folder / "config" / "Tandry" / "settings.json";
        options.autostartFile = folder / "config" / "autostart" / "tandry.desktop";
        // Notes the marker's state at the moment of the call. Looking after the test's steps would
        // not show whether the marker was removed before or after reporting was started.
        options.crashReporting = [this](bool on) {
            crashCalls.push_back({on, SharedContainer::errorReportsOff()});
        };
        // What a finished write reports back waits here until drain(), so a test can look at the
        // state before and after it.
        options.main = &executor;
    }
    // A new object for each call, so the tests compare GeneralSettings with the stored value and
    // not with a copy of its own.
    UserDefaults defaults() const { return UserDefaults(options.userDefaults); }

    ScopedContainer container;
    ManualExecutor executor;
    fs::path folder;
    GeneralSettings::Options options;
    struct CrashCall {
        bool on;
        bool markerPresent;
    };
    std::vector<CrashCall> crashCalls;
};

TEST_F(SettingsTest, TheUploadLimitWritesOnlyItsKeyAndKeepsAPause) {
    UploadSettings paused;
    // Two hours ahead, so the pause can't run out while the test is running.
    paused.pausedUntil = std::chrono::system_clock::now() + std::chrono::hours(2);
    paused.save();
    const auto pause = UploadSettings::load().pausedUntil;  // as the file's precision keeps it
    ASSERT_TRUE(pause);
    GeneralSettings general(options);
    EXPECT_EQ(general.uploadLimit.get(), 0);
    // Index 0 is the choice without a limit, which is also what a file without the key reads as.
    EXPECT_EQ(general.uploadLimitIndex(), 0u);

    general.setUploadLimit(20);
    ASSERT_TRUE(settingsWritten());
    EXPECT_EQ(UploadSettings::load().limitMbps, 20);
    EXPECT_EQ(UploadSettings::load().pausedUntil, pause);
    EXPECT_EQ(fileJson(SharedContainer::uploadSettingsFile())["limitMbps"], 20);

    // "As fast as possible" removes the key rather than storing 0.
    general.setUploadLimit(0);
    ASSERT_TRUE(settingsWritten());
    const auto doc = fileJson(SharedContainer::uploadSettingsFile());
    EXPECT_FALSE(doc.contains("limitMbps")) << doc.dump();
    EXPECT_EQ(UploadSettings::load().pausedUntil, pause);

    // A limit that is not offered shows no choice and stays stored.
    UploadSettings odd;
    odd.limitMbps = 30;
    odd.save();
    GeneralSettings again(options);
    EXPECT_EQ(again.uploadLimit.get(), 30);
    EXPECT_EQ(again.uploadLimitIndex(), std::nullopt);
    // Building GeneralSettings and asking for the index must not write; otherwise opening the tab
    // would replace a limit the user set elsewhere.
    EXPECT_EQ(UploadSettings::load().limitMbps, 30);
}

TEST_F(SettingsTest, OpenAtLoginWritesTheAutostartFileAndRemembersATurnOff) {
    GeneralSettings general(options);
    EXPECT_FALSE(general.openAtLogin.get());
    general.setOpenAtLogin(true);
    ASSERT_TRUE(settingsWritten());
    EXPECT_TRUE(fs::exists(options.autostartFile));
    EXPECT_NE(files::readFile(options.autostartFile, 4096).find("Exec=tandry"), std::string::npos);
    // The stored key is the reverse of the switch: turning it on stores false and turning it off
    // stores true.
    EXPECT_EQ(defaults().boolValue("userTurnedOffOpenAtLogin"), false);
    EXPECT_TRUE(GeneralSettings(options).openAtLogin.get());

    general.setOpenAtLogin(false);
    ASSERT_TRUE(settingsWritten());
    EXPECT_FALSE(fs::exists(options.autostartFile));
    EXPECT_EQ(defaults().boolValue("userTurnedOffOpenAtLogin"), true);

    // A failed change leaves the switch on the real state and the default alone.
    fs::create_directories(options.autostartFile.parent_path());
    ::chmod(options.autostartFile.parent_path().c_str(), 0500);
    // Root can write in spite of mode 0500, so the change would succeed there and the block is
    // skipped. The mode is put back afterwards so that the folder can be used and removed again.
    if (::access(options.autostartFile.parent_path().c_str(), W_OK) != 0) {
        general.setOpenAtLogin(true);
        EXPECT_TRUE(general.openAtLogin.get()) << "the switch follows the click at once";
        ASSERT_TRUE(settingsWritten());
        // The order matters: settingsWritten() lets the write fail, and only then is there a
        // result for drain() to bring back to the switch.
        executor.drain();
        EXPECT_FALSE(general.openAtLogin.get());
        // Still true from the turn-off above. Had the failed turn-on been recorded, the default
        // would say false while no autostart file exists.
        EXPECT_EQ(defaults().boolValue("userTurnedOffOpenAtLogin"), true);
    }
    ::chmod(options.autostartFile.parent_path().c_str(), 0700);
}

TEST_F(SettingsTest, TurningOffOpenAtLoginHidesASystemWideEntry) {
    // A package puts an entry in the system's autostart folder; only an entry of the user's own that
    // hides it turns it off for this user.
    const auto system = folder / "xdg" / "autostart" / "tandry.desktop";
    fs::create_directories(system.parent_path());
    files::writeAtomically(system, "[Desktop Entry]\nType=Application\nName=Tandry\nExec=tandry\n", 0644);
    // The first path doesn't exist, so the search has to go on to the second one to find the
    // entry.
    options.systemAutostartFiles = {folder / "missing" / "autostart" / "tandry.desktop", system};
    options.autostartCommand = "/opt/tandry/bin/tandry";

    GeneralSettings general(options);
    // There is no entry of the user's own yet, so the switch takes its state from the system's.
    EXPECT_TRUE(general.openAtLogin.get());
    general.setOpenAtLogin(false);
    EXPECT_FALSE(general.openAtLogin.get());
    ASSERT_TRUE(settingsWritten());
    EXPECT_FALSE(GeneralSettings(options).openAtLogin.get());
    // Deleting the user's file would not be enough here, because the system's entry would then
    // count again. Turning off writes a file that hides it.
    EXPECT_NE(files::readFile(options.autostartFile, 4096).find("Hidden=true"), std::string::npos);

    general.setOpenAtLogin(true);
    ASSERT_TRUE(settingsWritten());
    EXPECT_TRUE(GeneralSettings(options).openAtLogin.get());
    // The line break at the end makes this match the whole command, with no arguments after it.
    EXPECT_NE(files::readFile(options.autostartFile, 4096).find("Exec=/opt/tandry/bin/tandry\n"),
              std::string::npos);

    // A system entry turned off in itself needs nothing of the user's.
    files::writeAtomically(system, "[Desktop Entry]\nType=Application\nName=Tandry\nHidden=true\n", 0644);
    general.setOpenAtLogin(false);
    ASSERT_TRUE(settingsWritten());
    // With the system's entry hidden, the user's file has nothing left to override, so turning off
    // deletes it instead of writing Hidden=true.
    EXPECT_FALSE(fs::exists(options.autostartFile));
    EXPECT_FALSE(GeneralSettings(options).openAtLogin.get());
}

TEST_F(SettingsTest, ErrorReportsTurnOffAtOnceAndTheMarkerGoesBeforeTheyStartAgain) {
    GeneralSettings general(options);
    EXPECT_TRUE(general.sendsErrorReports.get());
    general.setSendsErrorReports(false);
    // Checked before settingsWritten(): the new value reads back while its write may still be
    // waiting.
    EXPECT_EQ(defaults().boolValue("sendErrorReports"), false);
    ASSERT_EQ(crashCalls.size(), 1u) << "reports stop at once, not after the write";
    ASSERT_TRUE(settingsWritten());
    EXPECT_TRUE(SharedContainer::errorReportsOff());
    general.setSendsErrorReports(true);
    EXPECT_EQ(defaults().boolValue("sendErrorReports"), true);
    // Turning on differs from turning off: the marker has to be removed from the disk first, so
    // the second call to crashReporting is expected only after this wait.
    ASSERT_TRUE(settingsWritten());
    EXPECT_FALSE(SharedContainer::errorReportsOff());
    ASSERT_EQ(crashCalls.size(), 2u);
    EXPECT_FALSE(crashCalls[0].on);
    EXPECT_TRUE(crashCalls[1].on);
    EXPECT_FALSE(crashCalls[1].markerPresent) << "the start would be refused";

    // Stored as something else than a Bool: reports stay on.
    auto d = defaults();
    d.set("sendErrorReports", "no");
    EXPECT_TRUE(GeneralSettings(options).sendsErrorReports.get());
    // The number 0 is not taken for false; only a stored false turns the reports off.
    d.set("sendErrorReports", 0);
    EXPECT_TRUE(GeneralSettings(options).sendsErrorReports.get());
}

TEST_F(SettingsTest, TheDriveIconChoiceIsStoredAndSetsTheWhiteMarker) {
    bool dark = false;
    // Holds dark by reference, so changing the variable below reaches the GeneralSettings already
    // built. The variable is declared first and outlives it.
    options.darkAppearance = [&] { return dark; };
    GeneralSettings general(options);
    EXPECT_EQ(general.driveIcon.get(), DriveIconChoice::automatic);
    general.setDriveIcon(DriveIconChoice::white);
    EXPECT_EQ(defaults().stringValue("driveIcon"), "white");
    ASSERT_TRUE(settingsWritten());
    EXPECT_TRUE(SharedContainer::driveIconWhite());
    dark = true;
    // Dark is true now, yet black clears the marker: an explicit choice wins over the appearance.
    // Back on automatic, the same dark setting brings the marker up again.
    general.setDriveIcon(DriveIconChoice::black);
    ASSERT_TRUE(settingsWritten());
    EXPECT_FALSE(SharedContainer::driveIconWhite());
    general.setDriveIcon(DriveIconChoice::automatic);
    ASSERT_TRUE(settingsWritten());
    EXPECT_TRUE(SharedContainer::driveIconWhite());
    EXPECT_EQ(GeneralSettings(options).driveIcon.get(), DriveIconChoice::automatic);
    auto d = defaults();
    d.set("driveIcon", "");
    EXPECT_EQ(GeneralSettings(options).driveIcon.get(), DriveIconChoice::automatic);
}

// The tab shows each click at once while the disk stands still; quitting right after waits for
// the writes, so nothing the user set is lost.
TEST_F(SettingsTest, ChangesMadeJustBeforeQuittingAreOnTheDiskAfterTheQuit) {
    GeneralSettings general(options);
    // Made after GeneralSettings and before the first change, so everything set below piles up
    // behind the held writer.
    HeldSettingsWriter held;
    general.setUploadLimit(10);
    // Two limits in a row for the same key: 5 shows at once and has to be the one on the disk,
    // whatever becomes of the 10.
    general.setUploadLimit(5);
    general.setOpenAtLogin(true);
    general.setDriveIcon(DriveIconChoice::white);
    general.setSendsErrorReports(false);
    StorageSettings::save(CacheLimit::gb10);
    EXPECT_EQ(general.uploadLimit.get(), 5);
    EXPECT_TRUE(general.openAtLogin.get());
    EXPECT_EQ(general.driveIcon.get(), DriveIconChoice::white);
    EXPECT_FALSE(general.sendsErrorReports.get());
    EXPECT_EQ(defaults().stringValue("driveIcon"), "white");
    // The file is made by the writer, which is held, so finding it here would mean the click
    // itself had waited on the disk.
    EXPECT_FALSE(fs::exists(options.autostartFile)) << "written on the main thread";
    EXPECT_FALSE(SharedContainer::driveIconWhite()) << "written on the main thread";

    held.release();
    // Waits up to two minutes for the queue to empty. It has to follow release(), since a held
    // writer gets nothing done.
    ASSERT_TRUE(SettingsWriter::shared().drain(std::chrono::minutes(2)));  // the app's quit
    EXPECT_EQ(UploadSettings::load().limitMbps, 5);
    EXPECT_TRUE(fs::exists(options.autostartFile));
    EXPECT_TRUE(SharedContainer::driveIconWhite());
    EXPECT_TRUE(SharedContainer::errorReportsOff());
    // 10 GiB: 10 × 1,073,741,824 bytes.
    EXPECT_EQ(fileJson(SharedContainer::cacheSettingsFile())["maxBytes"], 10'737'418'240LL);
    const auto stored = fileJson(options.userDefaults);
    EXPECT_EQ(stored["driveIcon"], "white");
    EXPECT_EQ(stored["sendErrorReports"], false);
    // Stored because the switch was turned on, so three keys from separate calls end up together
    // in one file.
    EXPECT_EQ(stored["userTurnedOffOpenAtLogin"], false);
    EXPECT_TRUE(GeneralSettings(options).openAtLogin.get());
}

TEST_F(SettingsTest, TheCacheChoiceReadsBackAgainstThisComputersDefault) {
    constexpr std::int64_t gib = 1'073'741'824;
    struct Case {
        std::optional<std::int64_t> stored;
        std::optional<std::int64_t> capacity;
        CacheLimit expected;
    } cases[] = {
        {std::nullopt, 53'687'091'200, CacheLimit::automatic},
        {10 * gib, 53'687'091'200, CacheLimit::automatic},  // a 50 GiB disk's default
        {50 * gib, 268'435'456'005, CacheLimit::automatic},
        {50 * gib, 214'748'364'800, CacheLimit::gb50},
        {50 * gib, std::nullopt, CacheLimit::automatic},
        {7 * gib, std::nullopt, CacheLimit::automatic},
        {25 * gib, std::nullopt, CacheLimit::gb25},
        {100 * gib, std::nullopt, CacheLimit::gb100},
    };
    for (const auto& c : cases) {
        CacheSettings::save(c.stored);
        EXPECT_EQ(StorageSettings::current(c.capacity), c.expected)
            << c.stored.value_or(-1) << " on " << c.capacity.value_or(-1);
    }
    // A size outside the table stays stored until the user picks.
    CacheSettings::save(7 * gib);
    // The result is not needed: the call is here to show that reading 7 GiB as automatic doesn't
    // write automatic back.
    StorageSettings::current(std::nullopt);
    // No wait is needed after CacheSettings::save(), which writes before it returns.
    // StorageSettings::save() goes through the settings writer, so the checks below wait.
    EXPECT_EQ(fileJson(SharedContainer::cacheSettingsFile())["maxBytes"], 7 * gib);

    StorageSettings::save(CacheLimit::gb25);
    ASSERT_TRUE(settingsWritten());
    EXPECT_EQ(fileJson(SharedContainer::cacheSettingsFile())["maxBytes"], 26'843'545'600LL);
    StorageSettings::save(CacheLimit::automatic);
    ASSERT_TRUE(settingsWritten());
    // Automatic is stored as a missing key, not as a number, so the size can follow the disk it is
    // read on.
    EXPECT_FALSE(fileJson(SharedContainer::cacheSettingsFile()).contains("maxBytes"));

    EXPECT_EQ(title(CacheLimit::automatic), "Automatic");
    EXPECT_EQ(title(CacheLimit::gb5), "5 GB");
    // The title says GB but the size is counted in binary units: 5 × 1,073,741,824 bytes.
    EXPECT_EQ(bytes(CacheLimit::gb5), 5'368'709'120LL);
    EXPECT_EQ(cacheLimitFromRaw(25), CacheLimit::gb25);
    EXPECT_EQ(cacheLimitFromRaw(7), std::nullopt);
}

TEST_F(SettingsTest, RemovingRecentFilesLeavesOneMarkerAndWaitsForASignIn) {
    // Asked twice to show that a request still waiting to be handled is no error for the next one.
    // The marker carries no content; that it exists is the whole message.
    AppModel::requestClearRecentFiles();
    AppModel::requestClearRecentFiles();
    EXPECT_TRUE(fs::is_regular_file(SharedContainer::clearCacheRequest()));
    EXPECT_EQ(fs::file_size(SharedContainer::clearCacheRequest()), 0u);
    EXPECT_FALSE(StorageSettings::canFreeUp(AppModel::Phase::launching));
    EXPECT_FALSE(StorageSettings::canFreeUp(AppModel::Phase::signedOut));
    EXPECT_TRUE(StorageSettings::canFreeUp(AppModel::Phase::signedIn));
    drivestatus::Status sync;
    sync.cacheBytes = 2'500'000'000;
    // Usage is shown in decimal units, 2,500,000,000 / 1,000,000,000 = 2.5, unlike the limits,
    // which are binary.
    EXPECT_EQ(StorageSettings::usingNowText(sync), "2.5 GB");
}

TEST(GeneralSettingsTest, TheSearchKeyHelpNamesThisDesktopsKeyboardSettingsAndTheCommand) {
    struct Case {
        const char* desktop;
        const char* says;
    };
    // The desktop may be a list with colons between the names, as in ubuntu:GNOME, and a name has
    // to match a whole entry. Whatever the desktop, the help also has to give the command itself.
    const Case cases[] = {
        {"GNOME", "Settings › Keyboard"},
        {"ubuntu:GNOME", "Settings › Keyboard"},
        {"KDE", "System Settings › Shortcuts"},
        {"sway", "bindsym Ctrl+Alt+o exec tandry --toggle-search"},
        // A name only inside another is not that desktop.
        {"GNOME-Flashback-KDEish", "your desktop’s keyboard settings"},
        {"", "your desktop’s keyboard settings"},
    };
    for (const auto& c : cases) {
        const auto help = GeneralSettings::searchShortcutHelp(c.desktop);
        EXPECT_NE(help.find(c.says), std::string::npos) << c.desktop << ": " << help;
        EXPECT_NE(help.find(GeneralSettings::searchCommand), std::string::npos) << c.desktop << ": " << help;
    }
}

TEST(PrivacySettingsTest, TheStatusRowFollowsTheAccountAndTheDrivesProgress) {
    auto account = [](std::optional<PrivateFiles> p) {
        Account a;
        a.id = "u";
        a.privateFiles = p;
        return std::optional<Account>(a);
    };
    // Each case sets only the fields it is about; the rest keep the defaults of PrivacyProgress.
    auto progress = [](PrivateFiles target, auto change) {
        PrivacyProgress p;
        p.target = target;
        change(p);
        return std::optional<PrivacyProgress>(p);
    };
    const auto on = account(PrivateFiles::on);
    const auto off = account(PrivateFiles::off);
    using S = PrivacySettings::Status;
    // The account decides the direction and the record only fills in the progress. So an account
    // that is off with a record of turning on reads as turning off, and its 4 items give no
    // percentage.
    struct Case {
        const char* name;
        std::optional<Account> account;
        std::optional<PrivacyProgress> progress;
        // The row's text, then a flag that is true only for the finished encryption, then the
        // problem to show below it.
        S expected;
    } cases[] = {
        {"no account, no record", std::nullopt, std::nullopt, {"Encryption is off"}},
        {"on, no record", on, std::nullopt, {"Encrypting files\u2026"}},
        {"on, finished",
         on,
         progress(PrivateFiles::on, [](auto& p) { p.finished = true; }),
         {"All files encrypted", true}},
        {"off, finished",
         off,
         progress(PrivateFiles::off, [](auto& p) { p.finished = true; }),
         {"Encryption is off"}},
        {"off, record of turning on",
         off,
         progress(PrivateFiles::on, [](auto& p) { p.totalItems = 4; }),
         {"Turning off\u2026"}},
        {"bytes",
         on,
         progress(PrivateFiles::on,
                  [](auto& p) {
                      p.totalItems = 10;
                      p.doneItems = 3;
                      p.totalBytes = 1000;
                      // Bytes are used before items: 337 of 1000 is 33.7, cut to 33%, where the
                      // items would give 30%.
                      p.doneBytes = 337;
                  }),
         {"Encrypting files\u2026 33%"}},
        {"items when no bytes",
         off,
         progress(PrivateFiles::off,
                  [](auto& p) {
                      p.totalItems = 3;
                      // There are no bytes to go by, so the items count: 2 of 3 is 66.6…, cut to
                      // 66% and not rounded up.
                      p.doneItems = 2;
                  }),
         {"Turning off\u2026 66%"}},
        {"more done than total",
         on,
         progress(PrivateFiles::on,
                  [](auto& p) {
                      p.totalItems = 10;
                      p.totalBytes = 10;
                      // 20 of 10 bytes would be 200%; the number shown stops at 100.
                      p.doneBytes = 20;
                  }),
         {"Encrypting files\u2026 100%"}},
        {"waiting items count as done",
         on,
         progress(PrivateFiles::on,
                  [](auto& p) {
                      p.totalItems = 10;
                      p.doneItems = 6;
                      p.waitingForSpace = 2;
                      // 6 done and 2 + 2 waiting make all 10, so nothing is left to work on and
                      // the row says what it waits for. With both kinds waiting, free space on
                      // this computer is named first.
                      p.waitingForStorage = 2;
                  }),
         {"2 files wait for free space"}},
        {"one waits for storage",
         on,
         progress(PrivateFiles::on,
                  [](auto& p) {
                      p.ended = true;
                      p.waitingForStorage = 1;
                  }),
         {"1 file waits: your Tandry storage is full"}},
        {"needs keys",
         on,
         progress(PrivateFiles::on,
                  [](auto& p) {
                      p.ended = true;
                      p.needsKeys = true;
                      // Missing keys come before waiting files: the row asks for the recovery key
                      // and leaves the 3 files out.
                      p.waitingForSpace = 3;
                  }),
         {"This computer needs your recovery key"}},
        {"nothing to count", on, progress(PrivateFiles::on, [](auto&) {}), {"Encrypting files\u2026"}},
        {"problem",
         off,
         progress(PrivateFiles::off,
                  [](auto& p) {
                      p.ended = true;
                      // A problem doesn't replace the row's text. It goes into the third field,
                      // with the direction still shown in the first.
                      p.problem = "Waiting for the internet";
                  }),
         {"Turning off\u2026", false, std::string("Waiting for the internet")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrivacySettings::statusText(c.account, c.progress), c.expected) << c.name;
}

TEST_F(SettingsTest, TheEncryptionTabExistsOnlyForAccountsThatKnowItAndTheStoredTabSurvives) {
    auto d = defaults();
    EXPECT_EQ(SettingsTabs::selected(d, std::nullopt), "general");
    SettingsTabs::select(d, "privacy");
    Account plain;
    // This account has neither beta nor a privateFiles value, so it has no encryption tab and the
    // stored choice falls back to general for display only.
    EXPECT_EQ(SettingsTabs::selected(d, plain), "general");
    EXPECT_EQ(d.stringValue("settingsTab"), "privacy") << "reading never writes";
    EXPECT_EQ(SettingsTabs::tabs(plain).size(), 3u);
    Account beta = plain;
    beta.beta = true;
    // The same stored value counts again as soon as the account has the tab, which works only
    // because the fallback above was not saved.
    EXPECT_EQ(SettingsTabs::selected(d, beta), "privacy");
    Account turnedOff = plain;
    // Any privateFiles value, off included, is enough for the tab to be there, without beta.
    turnedOff.privateFiles = PrivateFiles::off;
    EXPECT_EQ(SettingsTabs::tabs(turnedOff)[2], (SettingsTabs::Tab{"Encryption", "lock", "privacy"}));
    SettingsTabs::select(d, "bogus");
    // An id that isn't known is stored and handed back as it is, so whoever uses the selection has
    // to cope with one that matches no tab.
    EXPECT_EQ(SettingsTabs::selected(d, beta), "bogus");
}

class AccountSettingsTest : public ::testing::Test {
  protected:
    AccountSettingsTest() {
        tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
        AppModel::Options options;
        options.clock = &clock;
        options.appVersion = "1.0 (1)";
        options.webURL = *Url::parse("https://tandry.example/");
        options.tokens = tokens;
        // Kept short because these are real milliseconds in a test that has to wait them out.
        options.stoppedStatusWait = 300ms;
        options.stoppedStatusPoll = 5ms;
        options.folderRefreshPause = 10ms;
        options.report = [](const DiagnosticReport&) {};
        model = AppModel::make(executor, service, drive, shell, options);
    }
    // Runs while the members still exist: the loops are told to stop first, then drain() runs what
    // is already queued while the fakes it may use are there.
    ~AccountSettingsTest() override {
        model->stopLoops();
        executor.drain();
    }

    ScopedContainer container;
    ManualClock clock;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<TokenStore> tokens;
    // Declared last, so the fixture lets go of the model before the executor and the fakes it was
    // made with.
    std::shared_ptr<AppModel> model;
};

TEST_F(AccountSettingsTest, SignOutWhileUploadsArePendingShowsTheRefusalUntilTheNextTry) {
    // All three have to be in place before start(): a saved token, a last user who is the
    // service's own account, and a status with no uploads pending. The test needs a signed-in
    // model to begin with.
    tokens->save("token");
    SharedContainer::setLastUserID(service.account.id);
    writeStatus(statusWith(0));
    model->start();
    executor.drain();
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedIn);

    AccountSettings tab(model);
    std::vector<bool> busy;
    std::vector<std::optional<std::string>> problems;
    // The lists hold changes only: observing doesn't report the current value, or busy would begin
    // with a false.
    tab.signingOut.observe([&](bool b) { busy.push_back(b); });
    tab.signOutProblem.observe([&](const auto& p) { problems.push_back(p); });
    // One upload is pending from here on, so the sign-out below has to be refused.
    writeStatus(statusWith(1));
    tab.signOut();
    executor.drain();
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_FALSE(tab.signingOut.get());
    EXPECT_EQ(tab.signOutProblem.get(),
              "Tandry is still uploading 1 file. Please wait until it\u2019s done, then sign out.");
    EXPECT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    // The refusal comes before the drive is touched, so the user's files stay available while the
    // upload goes on.
    EXPECT_EQ(drive.unmounts, 0);

    writeStatus(statusWith(3));
    tab.signOut();
    executor.drain();
    // Refusal, cleared, refusal. The first try adds no empty entry, as there was no problem to
    // clear yet.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[1], std::nullopt) << "a new try clears the last problem";
    EXPECT_EQ(problems[2],
              "Tandry is still uploading 3 files. Please wait until it\u2019s done, then sign out.");

    tab.openAccountPage();
    ASSERT_FALSE(shell.pages.empty());
    EXPECT_EQ(shell.pages.back().toString(), "https://tandry.example/app/settings");
}

}  // namespace
}  // namespace zarvo::testing

namespace zarvo::testing {
namespace {

// The Encryption tab over a model whose private-files model has a client that never answers.
class EncryptionTabTest : public ::testing::Test, protected SilentAppModel {
  protected:
    // The executor belongs to the base class and is still there in this body, so work a test left
    // queued runs before anything is destroyed.
    ~EncryptionTabTest() override { executor.drain(); }

    void signedInWith(std::optional<PrivateFiles> privateFiles) {
        // Set directly on the model, without a sign-in, so a test can switch the account between
        // two checks.
        model->account.set(Account{"acct-1", "ada@example.com", 10, 100, 1, privateFiles, std::nullopt});
    }

    int mainOpened = 0;
};

TEST_F(EncryptionTabTest, TheControlsFollowTheAccountAndTheModelsWork) {
    PrivacySettings tab(model, [this] { ++mainOpened; });
    EXPECT_FALSE(tab.switchEnabled()) << "no account";
    EXPECT_FALSE(tab.newKeyEnabled());
    signedInWith(PrivateFiles::off);
    EXPECT_TRUE(tab.switchEnabled());
    EXPECT_FALSE(tab.newKeyEnabled()) << "a new key only while encryption is on";
    signedInWith(PrivateFiles::on);
    EXPECT_TRUE(tab.switchOn());
    EXPECT_TRUE(tab.newKeyEnabled());
    // Set by hand to stand for work in progress. It blocks both controls although the account,
    // with encryption on, would allow them.
    model->privacy()->busy.set(true);
    EXPECT_FALSE(tab.switchEnabled());
    EXPECT_FALSE(tab.newKeyEnabled());
    tab.askNewKey();
    EXPECT_FALSE(tab.confirmNewKey.get()) << "nothing starts while the model works";
}

TEST_F(EncryptionTabTest, TurningOffAsksFirstAndAFailureShowsTheModelsError) {
    signedInWith(PrivateFiles::on);
    PrivacySettings tab(model, [this] { ++mainOpened; });
    // Turning off only opens the question; the model is not asked for anything until turnOff().
    tab.flip(false);
    EXPECT_TRUE(tab.confirmOff.get());
    EXPECT_TRUE(tab.switchOn()) << "the switch stays on until the account says otherwise";
    tab.dismiss();
    EXPECT_FALSE(tab.confirmOff.get());
    EXPECT_FALSE(model->privacy()->busy.get()) << "cancelling changes nothing";

    tab.flip(false);
    // Closes the question and marks the model busy before the executor has run anything, so a
    // second click finds the switch disabled.
    tab.turnOff();
    EXPECT_FALSE(tab.confirmOff.get());
    EXPECT_TRUE(model->privacy()->busy.get());
    EXPECT_FALSE(tab.switchEnabled());
    // The failure comes in with this drain. It ends the work and leaves the account as it was,
    // which is why the switch is still on.
    executor.drain();
    EXPECT_FALSE(model->privacy()->busy.get());
    EXPECT_TRUE(tab.error().has_value()) << "the service could not be reached";
    EXPECT_TRUE(tab.switchOn());
    EXPECT_EQ(mainOpened, 0);
}

TEST_F(EncryptionTabTest, TurningOnAndANewKeyShowAStepThatWaitsInTheMainWindow) {
    signedInWith(PrivateFiles::off);
    PrivacySettings tab(model, [this] { ++mainOpened; });
    tab.flip(true);  // this computer holds no keys: the model has nothing to do
    executor.drain();
    EXPECT_EQ(mainOpened, 0) << "no step waits";
    // Puts a step in place by hand, since this client gives no answer that would lead to one. The
    // same flip that opened nothing above now opens the main window.
    model->privacy()->setStep(PrivacyStep::unlock());
    tab.flip(true);
    executor.drain();
    EXPECT_EQ(mainOpened, 1);

    signedInWith(PrivateFiles::on);
    tab.askNewKey();
    EXPECT_TRUE(tab.confirmNewKey.get());
    // Confirming closes the question and again brings up the main window, so the count goes from 1
    // to 2; asking alone doesn't open it.
    tab.makeNewKey();
    executor.drain();
    EXPECT_FALSE(tab.confirmNewKey.get());
    EXPECT_EQ(mainOpened, 2);
}

}  // namespace
}  // namespace zarvo::testing
