/*
 * Pins down how the drive's line gets into a GTK bookmarks text, where each line is a URI with an
 * optional label after a space. cleaned() turns one text into another and is checked by comparing
 * strings. putBackIfMissing() works on a real file in a temporary directory, and its result tells
 * whether it wrote anything.
 */
#include "Tandry/Sidebar/FinderSidebar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace zarvo {
namespace {

TEST(FinderSidebarTest, KeepsOneEntryForTheDriveAndAppendsAMissingOne) {
    const std::filesystem::path drive = "/home/ada/Volumes/Tandry";
    const std::string entry = "file:///home/ada/Volumes/Tandry Tandry\n";
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Duplicates are found by path, not by label: a trailing slash still means the drive, while a
    // deeper path such as Tandry/Photos is a bookmark of its own.
    const Case cases[] = {
        {"empty", "", entry},
        {"others kept, drive appended at the end", "file:///home/ada/Music\nsftp://host/x Work\n",
         "file:///home/ada/Music\nsftp://host/x Work\n" + entry},
        {"one entry left as it is", "file:///home/ada/Volumes/Tandry Drive\n",
         "file:///home/ada/Volumes/Tandry Drive\n"},
        {"the one named Tandry stays",
         "file:///home/ada/Volumes/Tandry\nfile:///home/ada/Volumes/Tandry "
         "Tandry\nfile:///home/ada/Volumes/Tandry/ Old\n",
         entry},
        {"none named Tandry: the first stays",
         "file:///home/ada/Volumes/Tandry A\nfile:///home/ada/Volumes/Tandry B\n",
         "file:///home/ada/Volumes/Tandry A\n"},
        {"a folder inside the drive is not the drive", "file:///home/ada/Volumes/Tandry/Photos\n",
         "file:///home/ada/Volumes/Tandry/Photos\n" + entry},
    };
    for (const auto& c : cases) EXPECT_EQ(FinderSidebar::cleaned(c.before, drive), c.after) << c.what;
    // A space in the path becomes %20, because a plain space would end the URI and start the
    // label.
    EXPECT_EQ(FinderSidebar::cleaned("", "/tmp/a b/Tandry"), "file:///tmp/a%20b/Tandry Tandry\n");
    EXPECT_EQ(FinderSidebar::cleaned("file:///tmp/a%20b/Tandry\n", "/tmp/a b/Tandry"),
              "file:///tmp/a%20b/Tandry\n");
}

TEST(FinderSidebarTest, TheBookmarksAreLeftAloneWhileTheDriveIsNotMounted) {
    char pattern[] = "/tmp/zarvo-sidebar-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto file = dir / "gtk-3.0" / "bookmarks";
    EXPECT_FALSE(FinderSidebar::putBackIfMissing(file, "/v/Tandry", false));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(FinderSidebar::putBackIfMissing(file, "/v/Tandry", true));
    // The entry from the call before is found, so nothing is written a second time.
    EXPECT_FALSE(FinderSidebar::putBackIfMissing(file, "/v/Tandry", true));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file:///v/Tandry Tandry\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvo
