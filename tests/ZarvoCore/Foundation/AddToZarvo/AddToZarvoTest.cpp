/*
 * Checks the code that adds dropped files to a drive folder: choosing a name that is still free,
 * planning copy steps from sources, carrying them out with successes and failures kept apart, and
 * listing recent folders. The rules about names, order and limits run as tables against
 * FakeFileManager, which keeps only a set of paths in memory. What depends on a real file system,
 * such as permissions, times, links, sockets and path lengths, runs in DiskFolder, which gives
 * each test its own temporary tree. There, sources mostly lie under root/src and the copies go to
 * root/drive.
 */
#include "ZarvoCore/Foundation/AddToZarvo/AddToZarvo.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using zarvo::AddToZarvo;
using Step = AddToZarvo::Step;
using Child = AddToZarvo::FileManager::Child;
using namespace std::chrono_literals;

namespace {

// A file system of names only: what exists, which copies fail, what a folder lists.
class FakeFileManager : public AddToZarvo::FileManager {
  public:
    // Grows with each successful copyItem, so a later exists() sees what was copied before.
    std::set<fs::path> existing;
    std::set<fs::path> failingSources;
    // Starts as nullopt, which stands for a folder that cannot be listed, as opposed to an empty
    // one.
    std::optional<std::vector<Child>> listing;
    std::vector<Step> copies;

    bool exists(const fs::path& path) override { return existing.count(path) > 0; }
    void copyItem(const fs::path& from, const fs::path& to) override {
        // Thrown before anything is recorded, so a failing source leaves neither a step in copies
        // nor a new name in existing.
        if (failingSources.count(from)) throw std::system_error(std::make_error_code(std::errc::io_error));
        copies.push_back({from, to});
        existing.insert(to);
    }
    // The path is ignored: one listing answers for whatever folder is asked about.
    std::optional<std::vector<Child>> children(const fs::path&) override { return listing; }
};

class DiskFolder : public ::testing::Test {
  protected:
    // The process id and the test name go into the path, so tests running in parallel processes do
    // not share a tree. A tree left over under the same name is removed first, since stale files
    // would change which names are free.
    void SetUp() override {
        root = fs::temp_directory_path() / ("zarvo-add-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "drive");
        drive = root / "drive";
    }
    void TearDown() override {
        // The error_code overload reports a failure here instead of throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Creates the parent folders as needed and replaces the contents of a file that is already
    // there.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    fs::path root;
    fs::path drive;
};

// Keeps only the last component, in the same order, so expectations need not spell out the
// temporary root.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

}  // namespace

// The number goes before the last extension, starts at 2 and takes the first gap: with "Photo.jpg"
// and "Photo 3.jpg" taken, the answer is "Photo 2.jpg". A dot at the very start or the very end
// does not begin an extension, so ".bashrc" and "name." get the number at their end.
TEST(AddToZarvoTest, FreeNames) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        const char* free;
    } cases[] = {
        {"Photo.jpg", {}, "Photo.jpg"},
        {"Photo.jpg", {"Photo.jpg"}, "Photo 2.jpg"},
        {"Photo.jpg", {"Photo.jpg", "Photo 2.jpg"}, "Photo 3.jpg"},
        {"Photo.jpg", {"Photo.jpg", "Photo 3.jpg"}, "Photo 2.jpg"},
        {"Notes", {"Notes"}, "Notes 2"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
        {".bashrc", {".bashrc"}, ".bashrc 2"},
        {"name.", {"name."}, "name. 2"},
    };
    for (const auto& c : cases) {
        auto got = AddToZarvo::freeName(
            c.name, [&](std::string_view n) { return c.taken.count(std::string(n)) > 0; });
        EXPECT_EQ(got, c.free) << c.name;
    }
}

TEST(AddToZarvoTest, Plans) {
    struct Case {
        const char* what;
        std::vector<fs::path> sources;
        std::set<fs::path> existing;
        std::vector<Step> plan;
    } cases[] = {
        {"nothing dropped", {}, {}, {}},
        {"a name taken in the folder and by an earlier step",
         {"/x/a.txt", "/y/a.txt"},
         {"/t/a.txt"},
         {{"/x/a.txt", "/t/a 2.txt"}, {"/y/a.txt", "/t/a 3.txt"}}},
        {"already in the target", {"/t/a.txt", "/x/b.txt"}, {"/t/a.txt"}, {{"/x/b.txt", "/t/b.txt"}}},
        {"two folders of one name",
         {"/x/Photos", "/y/Photos"},
         {},
         {{"/x/Photos", "/t/Photos"}, {"/y/Photos", "/t/Photos 2"}}},
        {"paths are standardized",
         {"/x/../y/./Photos/", "/t/sub/../c.txt"},
         {},
         {{"/y/Photos", "/t/Photos"}}},
        {"a folder inside the target is still added", {"/t/sub/d.txt"}, {}, {{"/t/sub/d.txt", "/t/d.txt"}}},
    };
    for (const auto& c : cases) {
        FakeFileManager fm;
        fm.existing = c.existing;
        // The target has a trailing slash on purpose. fs::path holds "/t/" and "/t" to be
        // different, and the slash must not hide that /t/a.txt is already in the target.
        EXPECT_EQ(AddToZarvo::plan(c.sources, "/t/", fm), c.plan) << c.what;
        EXPECT_TRUE(fm.copies.empty()) << "planning touches nothing";
    }
}

TEST(AddToZarvoTest, AFailedCopyIsNamedAndTheOthersGoOn) {
    FakeFileManager fm;
    fm.failingSources = {"/x/two.txt"};
    auto result = AddToZarvo::copy({"/x/one.txt", "/x/two.txt", "/x/three.txt"}, "/t", fm);
    // added and originals run in parallel: entry i of one is the copy of entry i of the other. The
    // failed source is missing from both, so the third source moves up to index 1.
    EXPECT_EQ(result.added, (std::vector<fs::path>{"/t/one.txt", "/t/three.txt"}));
    EXPECT_EQ(result.originals, (std::vector<fs::path>{"/x/one.txt", "/x/three.txt"}));
    // Failures are given by file name alone, without the folder.
    EXPECT_EQ(result.failed, std::vector<std::string>{"two.txt"});
}

// Sorting comes before the limit: dates 1, 2, 3 with limit 2 give c and b, not the first two
// listed. Equal dates keep their listing order, which is why b stays ahead of a, so the sort has
// to be stable. A limit of zero or less gives an empty list.
TEST(AddToZarvoTest, RecentFoldersOrder) {
    // Offsets in seconds from one fixed instant; a larger number is newer.
    auto at = [](int seconds) { return zarvo::Date(std::chrono::seconds(1'700'000'000 + seconds)); };
    struct Case {
        const char* what;
        std::optional<std::vector<Child>> listing;
        int limit;
        std::vector<std::string> folders;
    } cases[] = {
        {"newest first, equal dates in listing order, no date last",
         std::vector<Child>{{"old", true, at(1)},
                            {"undated", true, std::nullopt},
                            {"b", true, at(5)},
                            {"a", true, at(5)},
                            {"new", true, at(9)}},
         10,
         {"new", "b", "a", "old", "undated"}},
        {"the limit",
         std::vector<Child>{{"a", true, at(1)}, {"b", true, at(2)}, {"c", true, at(3)}},
         2,
         {"c", "b"}},
        {"limit zero", std::vector<Child>{{"a", true, at(1)}}, 0, {}},
        {"negative limit", std::vector<Child>{{"a", true, at(1)}}, -1, {}},
        {"files and housekeeping names are left out",
         std::vector<Child>{{"file.txt", false, at(9)},
                            {"~$lock", true, at(8)},
                            {"Icon\r", true, at(7)},
                            {"Work", true, at(1)}},
         4,
         {"Work"}},
        {"a folder that cannot be listed", std::nullopt, 4, {}},
    };
    for (const auto& c : cases) {
        FakeFileManager fm;
        fm.listing = c.listing;
        EXPECT_EQ(names(AddToZarvo::recentFolders("/drive", c.limit, fm)), c.folders) << c.what;
    }
}

// Each source tests one kind of entry: a file whose name is taken, a folder with depth and a link
// inside, and a link that leads nowhere.
TEST_F(DiskFolder, CopiesFilesFoldersAndLinksAsTheyAre) {
    write(root / "src/notes.txt", "hello");
    write(root / "src/Project/a.txt", "a");
    write(root / "src/Project/deep/b.txt", "b");
    // The link's text is relative. Comparing that text after the copy shows that the link itself
    // was copied, neither followed nor rewritten to a full path.
    fs::create_symlink("a.txt", root / "src/Project/link-to-a");
    // Following this link would fail, so it can only be copied as a link.
    fs::create_symlink("/nonexistent/target", root / "src/dangling");
    fs::permissions(root / "src/notes.txt", fs::perms(0640));
    // Two days back, so a copy stamped with the time of copying could not pass for one that kept
    // its date.
    const auto old = fs::last_write_time(root / "src/notes.txt") - std::chrono::hours(48);
    fs::last_write_time(root / "src/notes.txt", old);
    write(drive / "notes.txt", "already here");

    auto result =
        AddToZarvo::copy({root / "src/notes.txt", root / "src/Project", root / "src/dangling"}, drive);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(names(result.added), (std::vector<std::string>{"notes 2.txt", "Project", "dangling"}));

    EXPECT_EQ(read(drive / "notes.txt"), "already here");
    EXPECT_EQ(read(drive / "notes 2.txt"), "hello");
    EXPECT_EQ(fs::status(drive / "notes 2.txt").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(drive / "notes 2.txt"), old);
    EXPECT_EQ(read(drive / "Project/deep/b.txt"), "b");
    // Fatal on failure, because read_symlink throws on anything that is not a link.
    ASSERT_TRUE(fs::is_symlink(drive / "Project/link-to-a"));
    EXPECT_EQ(fs::read_symlink(drive / "Project/link-to-a"), "a.txt");
    ASSERT_TRUE(fs::is_symlink(drive / "dangling"));
    EXPECT_EQ(fs::read_symlink(drive / "dangling"), "/nonexistent/target");
    EXPECT_EQ(read(root / "src/notes.txt"), "hello") << "sources stay";
}

TEST_F(DiskFolder, SocketsInAFolderAreLeftOut) {
    write(root / "src/Repo/file.txt", "x");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto socketPath = (root / "src/Repo/daemon.sock").string();
    // Strictly less leaves room in sun_path for the terminating null that strcpy writes as well.
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the socket's entry from the folder; only unlinking
    // would. The copy therefore still meets it.
    close(s);

    // The same socket is given twice: within its folder, where it is skipped without a failure,
    // and by itself, where it is reported.
    auto result = AddToZarvo::copy({root / "src/Repo", root / "src/Repo/daemon.sock"}, drive);
    EXPECT_EQ(names(result.added), std::vector<std::string>{"Repo"});
    EXPECT_EQ(result.failed, std::vector<std::string>{"daemon.sock"}) << "on its own it is refused";
    EXPECT_TRUE(fs::exists(drive / "Repo/file.txt"));
    // symlink_status does not follow links, so even a dangling link under this name would fail the
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive / "Repo/daemon.sock")));
}

TEST_F(DiskFolder, AFolderIsNeverCopiedIntoItself) {
    write(drive / "Photos/x.jpg", "x");
    write(drive / "Photos/Album/y.jpg", "y");
    // The folder itself, a folder inside it, and that inner folder spelled with "..", which a
    // plain comparison of the text could misjudge.
    struct Case {
        fs::path target;
    } cases[] = {{drive / "Photos"}, {drive / "Photos/Album"}, {drive / "Photos/Album/../Album"}};
    for (const auto& c : cases) {
        auto result = AddToZarvo::copy({drive / "Photos"}, c.target);
        EXPECT_TRUE(result.added.empty()) << c.target;
        EXPECT_EQ(result.failed, std::vector<std::string>{"Photos"}) << c.target;
    }
    // The refusals must come before any folder is made, or be cleaned up after.
    EXPECT_FALSE(fs::exists(drive / "Photos/Photos"));
    EXPECT_FALSE(fs::exists(drive / "Photos/Album/Photos"));

    // A sibling whose name starts alike is not inside.
    fs::create_directories(drive / "Photos 2019");
    auto result = AddToZarvo::copy({drive / "Photos"}, drive / "Photos 2019");
    EXPECT_EQ(names(result.added), std::vector<std::string>{"Photos"});
}

TEST_F(DiskFolder, AFailedFolderCopyLeavesNothingBehind) {
    // The copy's paths get longer than the system allows deep inside the folder: the failure
    // comes after the copy has begun, whoever runs the test.
    fs::path deep = root / "s";
    // 200 characters stay under the usual limit of 255 for one name, so only the length of the
    // whole path can fail.
    const std::string component(200, 'd');
    while ((deep / component).string().size() < 3900) deep /= component;
    write(deep / "f.txt", "f");
    write(root / "s/first.txt", "1");
    // The long name adds 241 characters to each copied path. With a root of 57 characters, deep
    // ends at 59 + 19 * 201 = 3878, so f.txt has a source path of 3884 and a copy path of 4125,
    // past the 4096 that Linux allows.
    const fs::path target = root / std::string(240, 't');
    fs::create_directories(target);

    // first.txt is also given by itself: it has a short path and must still be copied after the
    // folder before it failed.
    auto result = AddToZarvo::copy({root / "s", root / "s/first.txt"}, target);
    EXPECT_EQ(result.failed, std::vector<std::string>{"s"});
    EXPECT_EQ(names(result.added), std::vector<std::string>{"first.txt"});
    EXPECT_FALSE(fs::exists(target / "s")) << "the half-made copy is removed";
}

// The limit of 4 is above the three expected folders, so whatever is missing was filtered out and
// not cut off. The hidden entries and the file have age 0 and would otherwise come first.
TEST_F(DiskFolder, RecentFoldersOfARealFolder) {
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        bool folder;
        int ageHours;
    } entries[] = {
        {"Older", true, 10},   {"Newest", true, 1},    {".hidden", true, 0},
        {".Trashes", true, 0}, {"file.txt", false, 0}, {"Middle", true, 5},
    };
    for (const auto& e : entries) {
        const auto path = drive / e.name;
        if (e.folder) {
            fs::create_directories(path);
        } else {
            write(path, "x");
        }
        // Set last, because creating the entry or writing to it would stamp it with the current
        // time.
        fs::last_write_time(path, now - std::chrono::hours(e.ageHours));
    }
    // Points at the newest folder, so a listing that followed links would show it near the top.
    fs::create_symlink(drive / "Newest", drive / "link-to-folder");

    auto folders = AddToZarvo::recentFolders(drive, 4);
    EXPECT_EQ(names(folders), (std::vector<std::string>{"Newest", "Middle", "Older"}));
    // Results are full paths inside the listed folder, which names() hides above.
    EXPECT_EQ(folders.front(), drive / "Newest");
    EXPECT_TRUE(AddToZarvo::recentFolders(root / "missing", 4).empty());
}
