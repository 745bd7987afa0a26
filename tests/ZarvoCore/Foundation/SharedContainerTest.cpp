/*
 * Tests the folder that holds the drive's shared state: where it is, who may read it, and how the
 * small state files in it are read and written. The fixture points ZARVO_CONTAINER at a "box"
 * folder inside a temporary one but does not create it, so tests can tell whether a call made it.
 * Permissions are checked by walking the whole tree and listing whatever lets the group or others
 * in. Content is checked by reading the files directly, past the class under test.
 */
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include "Platform/Files/Files.hpp"
#include "TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using zarvo::testing::ScopedEnv;
using zarvo::testing::TempFolder;

class SharedContainerTest : public ::testing::Test {
  protected:
    // root is declared before env_, so its path exists when the variable is set, and the variable
    // is put back before the folder goes away.
    SharedContainerTest() : env_("ZARVO_CONTAINER", (root.path() / "box").c_str()) {}

    // Writes a state file directly, to stand for content that the setters would not produce.
    void put(const char* name, const std::string& text) {
        files::createDirectories(container());
        files::writeAtomically(container() / name, text);
    }
    std::filesystem::path container() const { return root.path() / "box"; }

    TempFolder root;

  private:
    ScopedEnv env_;
};

TEST_F(SharedContainerTest, LocationFollowsTheOverrideThenTheDataFolder) {
    EXPECT_EQ(SharedContainer::url(), container());
    EXPECT_FALSE(std::filesystem::exists(container()));  // finding it creates nothing
    EXPECT_EQ(SharedContainer::treeFile(), container() / "Drive" / "tree.json");
    EXPECT_EQ(SharedContainer::statusFile(), container() / "drive-status.json");
    EXPECT_EQ(SharedContainer::stoppedHandOver(), container() / "Stopped uploads");

    // Takes the override away, so XDG_DATA_HOME decides; with that cleared too, the path falls
    // back to .local/share below HOME. The guards undo themselves in reverse order at the end of
    // the test.
    ScopedEnv none("ZARVO_CONTAINER", nullptr);
    ScopedEnv data("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(SharedContainer::url(), std::filesystem::path("/data/home/Zarvo"));
    ScopedEnv noData("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(SharedContainer::url(), std::filesystem::path("/home/someone/.local/share/Zarvo"));
}

// Every folder and file below `root` whose mode lets the group or others in, with its mode.
std::vector<std::string> openToOthers(const std::filesystem::path& root) {
    std::vector<std::string> open;
    auto check = [&](const std::filesystem::path& p) {
        struct stat st {};
        // Links are left out because their own mode is open to everyone on Linux and grants
        // nothing. The mode is printed in decimal, so a container with 0755 is reported as "box
        // 493".
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
            open.push_back(p.lexically_relative(root.parent_path()).string() + " " +
                           std::to_string(st.st_mode & 07777));
    };
    // The iterator does not yield the folder it starts from, so that one is checked separately. It
    // does not follow links to folders either.
    check(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
    return open;
}

TEST_F(SharedContainerTest, SetUpMakesTheContainerTheUsersAloneWhateverWasThere) {
    const auto outside = root.path() / "outside.txt";
    struct Case {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"no container yet", [] {}},
        {"left wide by an earlier writer",
         [&] {
             // With a umask of 0 the wide modes below take effect in full; a usual 022 would
             // narrow 0777 to 0755.
             const mode_t old = ::umask(0);
             files::createDirectories(container() / "Drive" / "Cache" / "ab", 0755);
             files::createDirectories(container() / "Reports", 0777);
             files::writeAtomically(container() / "drive-status.json", "{}", 0644);
             files::writeAtomically(container() / "account-id", "someone", 0664);
             files::writeAtomically(container() / "Drive" / "tree.json", "{}", 0644);
             files::writeAtomically(container() / "Drive" / "Cache" / "ab" / "piece", "x", 0666);
             ::chmod(container().c_str(), 0755);
             ::umask(old);
             // A link inside leads out of the container: what it points at is not the drive's.
             files::writeAtomically(outside, "not ours", 0644);
             // chmod follows links, so tightening each entry without sparing links would change
             // the file outside. The end of the test checks that it still has 0644.
             std::filesystem::create_symlink(outside, container() / "Reports" / "link");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a container, so the first one also shows that prepare creates
        // it.
        std::filesystem::remove_all(container());
        c.before();
        EXPECT_TRUE(SharedContainer::prepare());
        EXPECT_TRUE(std::filesystem::is_directory(SharedContainer::driveDirectory()));
        EXPECT_EQ(openToOthers(container()), std::vector<std::string>{});
        // Files keep their owner's bits.
        struct stat st {};
        // Only the second case writes this file. Its 0664 must become 0600: the bits of group and
        // others go, the owner's read and write stay.
        if (::stat((container() / "account-id").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SharedContainerTest, StateFilesAndMarkersAreWrittenForTheUserAlone) {
    // Under this umask a file created with a default of 0666 would end up as 0644, so the writers
    // have to ask for a private mode themselves. The umask is put back before the check, so a
    // failure cannot carry it into later tests.
    const mode_t old = ::umask(022);
    SharedContainer::setLastUserID("someone");
    SharedContainer::setPrivateFiles(PrivateFiles::on);
    SharedContainer::setDriveIconWhite(true);
    // Comes after the setters because it does not create the container itself.
    SharedContainer::requestCacheClear();
    ::umask(old);
    EXPECT_EQ(openToOthers(container()), std::vector<std::string>{});
}

// Spaces and line ends around the word are dropped, but case counts and a stray byte inside spoils
// it. Anything unknown reads as no value, not as off.
TEST_F(SharedContainerTest, PrivateFilesStateReadsOnlyOnOrOff) {
    struct Case {
        std::string text;
        std::optional<PrivateFiles> expected;
    };
    const Case cases[] = {
        {"on", PrivateFiles::on}, {"on\n", PrivateFiles::on}, {"  off \n", PrivateFiles::off},
        {"ON", std::nullopt},     {"yes", std::nullopt},      {"", std::nullopt},
        {"o\xffn", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put("private-files", c.text);
        EXPECT_EQ(SharedContainer::privateFiles(), c.expected);
    }
}

TEST_F(SharedContainerTest, WritingCreatesThePrivateContainerFirst) {
    SharedContainer::setPrivateFiles(PrivateFiles::off);
    EXPECT_EQ(files::readFile(container() / "private-files"), "off");
    struct stat st {};
    ASSERT_EQ(::stat(container().c_str(), &st), 0);
    // The container is made private by the first write, without a call to prepare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Setting no value removes the file.
    SharedContainer::setPrivateFiles(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(container() / "private-files"));
}

// The value it holds already is not written again (the app sets it after every account refresh);
// another value, or the same word written by hand with a line end, is.
TEST_F(SharedContainerTest, PrivateFilesSetToWhatItSaysIsNotRewritten) {
    const auto marker = container() / "private-files";
    // Shows whether the file was replaced: a new file put in its place has another inode number. 0
    // stands for no file.
    auto inode = [&] {
        struct stat st {};
        return ::stat(marker.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    SharedContainer::setPrivateFiles(PrivateFiles::on);
    const auto first = inode();
    ASSERT_NE(first, 0u);
    SharedContainer::setPrivateFiles(PrivateFiles::on);
    EXPECT_EQ(inode(), first);
    SharedContainer::setPrivateFiles(PrivateFiles::off);
    EXPECT_EQ(files::readFile(marker), "off");
    // This text already reads as off, so a setter that compared the parsed values would leave the
    // line end in place. The comparison has to be on the exact text.
    files::writeAtomically(marker, "off\n");
    SharedContainer::setPrivateFiles(PrivateFiles::off);
    EXPECT_EQ(files::readFile(marker), "off");
}

// The new value is written only if the file still reads as the expected one. With "on" in the file
// and none expected, "off" is refused and "on" stays; "maybe" reads as none, so there the write
// goes through.
TEST_F(SharedContainerTest, SavePrivateFilesIsACompareAndSet) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file
        std::optional<PrivateFiles> expected;
        std::optional<PrivateFiles> value;
        std::string after;  // "" means no file
    };
    const Case cases[] = {
        {"no file, expecting none", std::nullopt, std::nullopt, PrivateFiles::off, "off"},
        {"garbage reads as none", "maybe", std::nullopt, PrivateFiles::off, "off"},
        {"file says on, expecting none", "on", std::nullopt, PrivateFiles::off, "on"},
        {"file says on, expecting on", "on", PrivateFiles::on, PrivateFiles::off, "off"},
        {"file says off, expecting on", "off", PrivateFiles::on, PrivateFiles::on, "off"},
        {"clearing when still on", "on", PrivateFiles::on, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, since a case without a file writes none.
        files::removeIfPresent(container() / "private-files");
        if (c.file) put("private-files", *c.file);
        SharedContainer::savePrivateFiles(c.value, c.expected);
        EXPECT_EQ(files::tryReadFile(container() / "private-files").value_or(""), c.after);
    }
}

TEST_F(SharedContainerTest, AccountIdIsTrimmedAndEmptyMeansNone) {
    // Clearing an id that is not there must not create the container as a side effect.
    SharedContainer::setLastUserID(std::nullopt);  // nothing there: nothing happens
    EXPECT_FALSE(std::filesystem::exists(container()));
    put("account-id", " \n\t ");
    EXPECT_FALSE(SharedContainer::lastUserID().has_value());
    put("account-id", "user-42\n");
    EXPECT_EQ(SharedContainer::lastUserID(), std::optional<std::string>("user-42"));
    SharedContainer::setLastUserID("user-43");
    EXPECT_EQ(files::readFile(container() / "account-id"), "user-43");
}

// A marker is on when its file exists, so switching it off removes the file, and the contents stay
// empty.
TEST_F(SharedContainerTest, MarkersArePresenceOnly) {
    EXPECT_FALSE(SharedContainer::driveIconWhite());
    EXPECT_FALSE(SharedContainer::requestCacheClear());  // no container folder: not created here
    SharedContainer::setDriveIconWhite(true);
    SharedContainer::setErrorReportsOff(true);
    EXPECT_TRUE(SharedContainer::driveIconWhite());
    EXPECT_TRUE(SharedContainer::errorReportsOff());
    EXPECT_EQ(files::readFile(container() / "no-error-reports"), "");
    SharedContainer::setDriveIconWhite(false);
    EXPECT_FALSE(SharedContainer::driveIconWhite());
    // Succeeds now because the setters above created the container.
    EXPECT_TRUE(SharedContainer::requestCacheClear());
    EXPECT_TRUE(std::filesystem::exists(container() / "clear-recent-files"));
    const auto signedOut = SharedContainer::newSignedOutDirectory().filename().string();
    EXPECT_EQ(signedOut.rfind("Signed out ", 0), 0u);
    // The prefix has 11 characters, so the whole name must have 47.
    EXPECT_EQ(signedOut.size(), std::string("Signed out ").size() + 36);
}

}  // namespace
}  // namespace zarvo
