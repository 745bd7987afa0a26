// The rules the module and the agent share: drive paths, badge changes and the menu table.

#include "ZarvoFinder/Logic/Badges.hpp"
#include "ZarvoFinder/Logic/FinderMenu.hpp"
#include "ZarvoFinder/Logic/FinderPaths.hpp"

#include <gtest/gtest.h>

using namespace zarvo::finder;

// Feeds literal inputs to the plain functions behind badges and menus and compares whole results.
// Paths come first because the badge maps are keyed by them: drivePath cuts the mount point off
// and composes the name, and pathOfURI turns a file URI into a path. badgesOf and badgeChanges
// then work on such maps, and menuItems turns a kind of menu and four facts about the selection
// into titled actions. The tests share no state and can run in any order.
TEST(FinderPathsTest, DrivePathOfFilesOnTheDriveOnly) {
    const std::filesystem::path mount = "/Volumes/Tandry";
    const struct {
        const char* file;
        // nullopt means the path names no item of the drive, which includes the mount point
        // itself, also when reached as "a/..". "/Volumes/TandryX/a" shares the mount point's text
        // but not its last component, so a plain prefix comparison would fail that row.
        std::optional<std::string> expected;
    } cases[] = {
        {"/Volumes/Tandry/Photos/2024/Beach.jpg", "Photos/2024/Beach.jpg"},
        {"/Volumes/Tandry/a/./b/../c.txt", "a/c.txt"},
        {"/Volumes/Tandry//a//", "a"},
        {"/Volumes/Tandry/Cafe\u0301.txt", "Caf\u00e9.txt"},  // decomposed in, composed out
        {"/Volumes/Tandry", std::nullopt},
        {"/Volumes/Tandry/", std::nullopt},
        {"/Volumes/Tandry/a/..", std::nullopt},
        {"/Volumes/TandryX/a", std::nullopt},
        {"/Volumes/Other/a", std::nullopt},
        {"relative/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(drivePath(c.file, mount), c.expected) << c.file;
}

TEST(FinderPathsTest, FileURIsArePercentDecoded) {
    // The two escapes C3 A9 together make one é, so decoding has to work on bytes and not on
    // characters.
    EXPECT_EQ(pathOfURI("file:///Volumes/Tandry/My%20File%C3%A9.txt"),
              std::filesystem::path("/Volumes/Tandry/My Fileé.txt"));
    EXPECT_EQ(pathOfURI("file://localhost/tmp/a"), std::filesystem::path("/tmp/a"));
    EXPECT_EQ(pathOfURI("sftp://host/tmp/a"), std::nullopt);
    // An escape cut off after one digit rejects the whole URI instead of passing through as text.
    EXPECT_EQ(pathOfURI("file:///tmp/a%2"), std::nullopt);
    // A decoded zero byte would end the path early in any C call, here at "/tmp/a", so the URI
    // names no path at all.
    EXPECT_EQ(pathOfURI("file:///tmp/a%00b"), std::nullopt);
}

TEST(BadgesTest, PendingWinsAndOnlyChangesAreSent) {
    // "both.txt" is finished and pending at once, as when a file changes again after its upload.
    // The pending state has to win.
    const auto first = badgesOf({"a.txt", "both.txt"}, {"both.txt", "b.txt"});
    EXPECT_EQ(first, (BadgeMap{{"a.txt", "uploaded"}, {"b.txt", "uploading"}, {"both.txt", "uploading"}}));

    // b finishes, a leaves both lists, c is new: one change each, nothing for both.txt.
    const auto next = badgesOf({"b.txt"}, {"both.txt", "c.txt"});
    // An empty badge tells the receiver to take the old one away; without that entry "a.txt" would
    // keep its mark.
    EXPECT_EQ(badgeChanges(first, next),
              (std::vector<BadgeChange>{{"a.txt", ""}, {"b.txt", "uploaded"}, {"c.txt", "uploading"}}));
    EXPECT_TRUE(badgeChanges(next, next).empty());
    // A status path in decomposed form meets the composed name.
    EXPECT_EQ(badgesOf({}, {"Cafe\u0301.txt"}).count("Caf\u00e9.txt"), 1u);
    EXPECT_EQ(badgeLabel("uploaded"), "In the cloud");
    EXPECT_EQ(emblemName("uploading"), "emblem-zarvo-uploading");
}

TEST(FinderMenuTest, ItemsFollowKindAndSelection) {
    using A = MenuAction;
    const struct {
        const char* what;
        MenuKind kind;
        // Judging by the rows, the first fact brings "Request Files…", a second above 0 brings the
        // keep item and the third its check mark. The fourth decides on sharing: 0 offers none, 1
        // the singular title, 2 the plural.
        MenuFacts facts;
        std::vector<MenuItem> expected;
    } cases[] = {
        {"background", MenuKind::container, {}, {{"Request Files…", A::requestFiles}}},
        {"sidebar", MenuKind::sidebar, {true, 1, false, 1}, {}},
        {"toolbar", MenuKind::toolbar, {true, 1, false, 1}, {}},
        {"one uploaded file",
         MenuKind::items,
         {false, 1, false, 1},
         {{"Keep on This Computer", A::toggleKeep},
          {"Copy Share Link", A::copyShareLink},
          {"Stop Sharing", A::stopSharing}}},
        {"one kept folder",
         MenuKind::items,
         {true, 1, true, 1},
         {{"Request Files…", A::requestFiles},
          {"✓ Keep on This Computer", A::toggleKeep},
          {"Copy Share Link", A::copyShareLink},
          {"Stop Sharing", A::stopSharing}}},
        {"two, one uploaded",
         MenuKind::items,
         {false, 1, false, 2},
         {{"Keep on This Computer", A::toggleKeep},
          {"Copy Share Links", A::copyShareLink},
          {"Stop Sharing", A::stopSharing}}},
        {"never uploaded",
         MenuKind::items,
         {false, 0, false, 2},
         {{"Copy Share Links", A::copyShareLink}, {"Stop Sharing", A::stopSharing}}},
        {"the root only",
         MenuKind::items,
         {true, 1, false, 0},
         {{"Request Files…", A::requestFiles}, {"Keep on This Computer", A::toggleKeep}}},
    };
    for (const auto& c : cases) EXPECT_EQ(menuItems(c.kind, c.facts), c.expected) << c.what;
}
