// The user's settings file through every part of the app that writes it: a file that can't be
// read back is left byte for byte as it was, and a readable one keeps the keys the writer doesn't
// own.

#include "AppModelSupport.hpp"

#include "Tandry/Panel/DriveIcon.hpp"
#include "Tandry/Privacy/SettingsFileFlags.hpp"
#include "Tandry/Settings/GeneralSettings.hpp"
#include "Tandry/Settings/SettingsTabs.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
  protected:
    // The members, container among them, are built before this body runs, so ScopedContainer is in
    // place when the variable is read. The variable has to be set, since a null pointer can't be
    // made into a path.
    SettingsFileTest() {
        folder = fs::path(std::getenv("ZARVO_CONTAINER")).parent_path();
        file = folder / "config" / "Tandry" / "settings.json";
        fs::create_directories(file.parent_path());
    }

    // One writer of the file and the key it writes.
    struct Writer {
        const char* what;
        const char* key;
        // Called with the settings file's path. It may return before the value is on the disk, so
        // a test calls settingsWritten() before it looks at the file.
        std::function<void(const fs::path&)> write;
    };

    // Both table tests run every case against each of these, so a new writer of the settings file
    // gets both checks from one entry here. The first entry holds this for the folder, so the list
    // must not outlive the fixture.
    std::vector<Writer> writers() {
        return {
            {"the general settings", "sendErrorReports",
             [this](const fs::path& f) {
                 GeneralSettings::Options options;
                 options.userDefaults = f;
                 options.autostartFile = folder / "autostart" / "tandry.desktop";
                 // The GeneralSettings object is gone at the end of this statement, which may be
                 // before its write lands; the write has to get through without it.
                 GeneralSettings(options).setSendsErrorReports(false);
             }},
            {"the settings tab", "settingsTab",
             [](const fs::path& f) {
                 UserDefaults defaults(f);
                 SettingsTabs::select(defaults, "storage");
             }},
            {"the drive icon", "driveIcon",
             [](const fs::path& f) {
                 // The two callbacks are stubs: the first answers false and the second drops its
                 // argument, so the settings file is the only thing left to check.
                 DriveIcon icon({f, [] { return false; }, [](bool) {}});
                 icon.setChoice(DriveIcon::Choice::white);
             }},
            {"the saved recovery key", "recoverySaved.acct-1",
             [](const fs::path& f) { SettingsFileFlags(f).setRecoverySaved("acct-1", true); }},
            {"the failed-copy notice", "failedCopiesTold",
             [](const fs::path& f) {
                 // The executor and fakes are declared ahead of the model, so this function lets
                 // go of the model before they are destroyed.
                 ManualExecutor executor;
                 FakeService service;
                 FakeDrive drive;
                 FakeShell shell;
                 AppModel::Options options;
                 options.tokens =
                     std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
                 options.userDefaults = f;
                 auto model = AppModel::make(executor, service, drive, shell, options);
                 auto status = statusWith(0);
                 // The failed copy in the status is what makes the model write its key. The status
                 // has to be written before readStatus(), and drain() then runs the work queued on
                 // the executor.
                 status.failedCopies =
                     std::vector<drivestatus::FailedCopy>{{"Photos/a.jpg", std::chrono::system_clock::now()}};
                 writeStatus(status);
                 model->readStatus();
                 executor.drain();
             }},
        };
    }

    ScopedContainer container;
    fs::path folder;
    fs::path file;
};

TEST_F(SettingsFileTest, AFileThatCantBeReadBackIsNeverOverwritten) {
    // The padding alone is 1,048,576 characters, so with the keys around it the text is over 1
    // MiB. It is still valid JSON, which leaves the size as the only reason to refuse it.
    const std::string big = R"({"driveIcon":"black","pad":")" + std::string(1 << 20, 'x') + "\"}";
    // The 100,000 opening brackets are matched by as many closing ones, so the text is well formed
    // and only its depth stands in the way.
    const std::string deep =
        R"({"driveIcon":"black","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"a stray comma", R"({"sendErrorReports":false,"driveIcon":"black",})"},
        {"over the size limit", big},
        {"nested 100,000 deep", deep},
        {"an array", R"(["driveIcon","black"])"},
        {"a string", R"("driveIcon")"},
        {"null", "null"},
        {"a number", "7"},
        {"not UTF-8", "{\"driveIcon\":\"\xff\"}"},
        {"cut short", R"({"driveIcon":"bla)"},
    };
    for (const auto& c : cases) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(c.what) + ", written by " + w.what);
            // Put back for every pair, 9 texts by 5 writers, so one writer's damage can't hide in
            // the next one's run.
            files::writeAtomically(file, c.text, files::privateFileMode);
            w.write(file);
            // Without this wait the comparison below could pass just because the write hasn't been
            // tried yet.
            ASSERT_TRUE(settingsWritten());
            // Compared inside EXPECT_TRUE, so a failure doesn't print a text of a million
            // characters.
            EXPECT_TRUE(files::readFile(file) == c.text) << "the file changed";
            // Readers take the defaults.
            EXPECT_EQ(UserDefaults(file).stringValue("driveIcon"), std::nullopt);
            // Several of the texts name black, yet the choice is automatic: nothing is picked out
            // of a file that doesn't read as a whole.
            EXPECT_EQ(DriveIcon({file, [] { return false; }, [](bool) {}}).choice(),
                      DriveIcon::Choice::automatic);
            EXPECT_EQ(SettingsFileFlags(file).flag("sendErrorReports"), std::nullopt);
        }
    }
}

TEST_F(SettingsFileTest, AWriteKeepsEveryOtherKey) {
    // Holds driveIcon and sendErrorReports too, so some writers replace a key that is already
    // there while others add a new one.
    const auto others = json::parse(R"({"other":1,"nested":{"a":[1,2.5,"x"]},"driveIcon":"black",)"
                                    R"("sendErrorReports":true,"failedCopiesSeen":17})");
    struct Case {
        const char* what;
        // No value means no file is made at all, which is a different start from a file with
        // nothing in it.
        std::optional<std::string> text;
        json::Json kept;
    } cases[] = {
        {"no file yet", std::nullopt, json::Json::object()},
        {"an empty file", "", json::Json::object()},
        {"other settings", json::write(others), others},
    };
    for (const auto& c : cases) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(c.what) + ", written by " + w.what);
            // The file left by the previous writer has to go, or the case without a file would
            // start with one. Removing a missing file is no error.
            fs::remove(file);
            if (c.text) files::writeAtomically(file, *c.text, files::privateFileMode);
            w.write(file);
            ASSERT_TRUE(settingsWritten());
            auto doc = json::parse(files::readFile(file));
            // Has to come before the erase: a writer that wrote nothing would otherwise pass,
            // because the key is taken out of both sides.
            ASSERT_TRUE(doc.contains(w.key)) << doc.dump();
            doc.erase(w.key);
            auto expected = c.kept;
            // The writer's own key may be in the starting text with an older value, as driveIcon
            // is with black, so it is left out of the comparison on this side as well.
            expected.erase(w.key);
            EXPECT_EQ(doc, expected);
        }
    }
}

// The window never waits on the disk: every reader in the app sees a change at once, the writes
// come after on the settings writer, and the last value of a key is the one left on disk.
TEST_F(SettingsFileTest, AChangeReadsBackAtOnceWhileTheDiskStandsStillAndTheLastValueLands) {
    files::writeAtomically(file, R"({"kept":1,"gone":true,"settingsTab":"general"})", files::privateFileMode);
    const std::string before = files::readFile(file);
    // Has to exist before the first change below; from here until release() the writes wait.
    HeldSettingsWriter held;
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.set("settingsTab", "account"));
    SettingsTabs::select(defaults, "storage");
    EXPECT_TRUE(defaults.remove("gone"));
    // Removing a key that isn't there counts as done, not as a failure.
    EXPECT_TRUE(defaults.remove("never there"));
    SettingsFileFlags(file).setRecoverySaved("acct-1", true);
    // These readers are new objects, so a waiting value is found by the file's path and not only
    // in the object that set it.
    EXPECT_EQ(UserDefaults(file).stringValue("settingsTab"), "storage");
    EXPECT_EQ(UserDefaults(file).boolValue("gone"), std::nullopt);
    EXPECT_EQ(UserDefaults(file).integerValue("kept"), 1);
    EXPECT_TRUE(SettingsFileFlags(file).recoverySaved("acct-1"));
    EXPECT_EQ(files::readFile(file), before) << "written on the caller's thread";

    held.release();
    ASSERT_TRUE(settingsWritten());  // as the app does when it quits
    EXPECT_EQ(json::parse(files::readFile(file)),
              json::parse(R"({"kept":1,"settingsTab":"storage","recoverySaved.acct-1":true})"));
    EXPECT_EQ(UserDefaults(file).stringValue("settingsTab"), "storage");
}

// A write the disk refuses is logged and the value reads as not saved; a caller that waits for
// the write hears of it.
TEST_F(SettingsFileTest, AWriteThatFailsLeavesTheValueUnsaved) {
    // A plain file in the place of the parent folder makes the write fail for any user, root
    // included, which permission bits would not do.
    const fs::path blocked = folder / "blocked";
    files::writeAtomically(blocked, "a file where the settings folder would be", files::privateFileMode);
    UserDefaults defaults(blocked / "settings.json");
    EXPECT_FALSE(defaults.setAndWait("serverAddress", "https://other.example"));
    EXPECT_EQ(defaults.stringValue("serverAddress"), std::nullopt);
    EXPECT_TRUE(defaults.set("driveIcon", "white"));  // taken; its write fails on the writer
    ASSERT_TRUE(settingsWritten());
    // Before the wait a pending value would be read back; once its write has failed it is dropped,
    // and the reader is left with what the disk holds, here nothing.
    EXPECT_EQ(defaults.stringValue("driveIcon"), std::nullopt);

    UserDefaults writable(file);
    EXPECT_TRUE(writable.setAndWait("serverAddress", "https://other.example"));
    // Read straight from the disk without settingsWritten(), since setAndWait() returns only after
    // the write is done.
    EXPECT_EQ(json::parse(files::readFile(file))["serverAddress"], "https://other.example");
    EXPECT_TRUE(writable.removeAndWait("serverAddress"));
    EXPECT_FALSE(json::parse(files::readFile(file)).contains("serverAddress"));
}

}  // namespace
}  // namespace zarvo::testing
