/*
 * Checks small rule sets that turn plain values into an answer: version support, update timing,
 * conflict names, sync exclusions and account switching. Most tests walk a table of inputs and
 * expected answers, with a trace text that usually names the failing row. Many rows sit in pairs
 * around a boundary, such as 299 and 300, so a shifted limit or a looser match flips one of the
 * two. No test shares state with another, so rows and tests can be added in any order.
 */
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include "Platform/Text/Text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zarvo {
namespace {

using V = MacOSSupport::Version;

TEST(MacOSSupportTest, ComparesVersionsInOrder) {
    const V oldest = MacOSSupport::oldest;
    EXPECT_TRUE(MacOSSupport::canConnectDrive(oldest));
    // A higher major number is enough even with zeros behind it, so the later numbers count only
    // when the earlier ones tie.
    EXPECT_TRUE(MacOSSupport::canConnectDrive({oldest.major + 1, 0, 0}));
    EXPECT_TRUE(MacOSSupport::canConnectDrive({oldest.major, oldest.minor, 1}));
    // One short in an earlier place can't be made up by 99 in a later one, which a comparison of
    // sums would get wrong.
    EXPECT_FALSE(MacOSSupport::canConnectDrive({oldest.major, oldest.minor - 1, 99}));
    EXPECT_FALSE(MacOSSupport::canConnectDrive({oldest.major - 1, 99, 99}));
    // The third number is left out when it is 0, while a minor 0 is still written.
    EXPECT_EQ(MacOSSupport::name({26, 0, 0}), "26.0");
    EXPECT_EQ(MacOSSupport::name({26, 2, 1}), "26.2.1");
}

TEST(MacOSSupportTest, ReadsKernelReleases) {
    struct Case {
        const char* release;
        std::optional<V> expected;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", V{6, 1, 0}},
        {"5.15.153.1-microsoft-standard-WSL2", V{5, 15, 153}},
        {"6.8", V{6, 8, 0}},
        {"6", V{6, 0, 0}},
        {"6.x", V{6, 0, 0}},
        {"linux", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(MacOSSupport::parse(c.release), c.expected);
    }
    // Only the presence of a version is checked, because its value differs from machine to
    // machine.
    EXPECT_TRUE(MacOSSupport::running().has_value());
}

TEST(UpdateTimingTest, InstallsOnlyWhenTheUserIsAway) {
    struct Case {
        const char* what;
        UpdateTiming::Moment moment;
        bool expected;
    };
    // Two idle limits are at work. At 300 an install may start if nothing else is going on, while
    // 299 is too short. At 600 an upload, an open window or a pending change still blocks it, but
    // at 2000 uploads and an open window no longer do. That long-idle row has no pending change,
    // so it doesn't settle that case. Waiting for an answer blocks even at 5000.
    const Case cases[] = {
        {"long idle despite uploads", {2000, 3, 0, true, true, false}, true},
        {"idle, nothing going on", {300, 0, 0, false, false, false}, true},
        {"idle but a window open", {600, 0, 0, false, true, false}, false},
        {"idle but changes pending", {600, 0, 1, false, false, false}, false},
        {"idle but uploading", {600, 0, 0, true, false, false}, false},
        {"not idle long enough", {299, 0, 0, false, false, false}, false},
        {"waiting for an answer", {5000, 0, 0, false, false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UpdateTiming::canInstall(c.moment), c.expected);
    }
}

TEST(ConflictNamingTest, NamesConflictCopies) {
    struct Case {
        const char* name;
        int attempt;
        const char* expected;
    };
    // Attempts 0 and 1 give the same name, and the number appears from 2 on. The note goes before
    // the last dot, hence "archive.tar (...).gz", but a dot that starts or ends the name doesn't
    // begin an extension.
    const Case cases[] = {
        {"Report.pdf", 0, "Report (Conflict from Studio).pdf"},
        {"Report.pdf", 1, "Report (Conflict from Studio).pdf"},
        {"Report.pdf", 2, "Report (Conflict from Studio 2).pdf"},
        {"Makefile", 3, "Makefile (Conflict from Studio 3)"},
        {"archive.tar.gz", 0, "archive.tar (Conflict from Studio).gz"},
        {".bashrc", 0, ".bashrc (Conflict from Studio)"},
        {"notes.", 0, "notes. (Conflict from Studio)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConflictNaming::name(c.name, "Studio", c.attempt), c.expected);
    }
}

TEST(ConflictNamingTest, LongNamesStayWithinTheNameLimit) {
    std::string base;
    for (int i = 0; i < 120; ++i) base += "é";  // 240 bytes
    // The note takes 25 bytes and ".txt" 4, so the full name would be 240 + 29 = 269 bytes. At
    // most 226 bytes of the base can stay.
    const std::string name = ConflictNaming::name(base + ".txt", "Studio", 2);
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name.find(" (Conflict from Studio 2).txt"), std::string::npos);
    EXPECT_EQ(name.rfind("é", 0), 0u);
    // Cut on a character boundary: the base is whole "é"s.
    const std::string kept = name.substr(0, name.find(" (Conflict"));
    EXPECT_EQ(kept.size() % 2, 0u);
}

TEST(ConflictNamingTest, ALongDeviceNameIsShortenedNeverTheCounter) {
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";  // 400 bytes
    struct Case {
        const char* what;
        std::string file;
        std::string device;
        std::string ending;  // of every name, before the counter's own part
    };
    // In the last row the extension is 241 bytes with its dot, and the fixed words and closing
    // bracket need 17 more. That makes 258 before any device or base name, so the extension can't
    // be kept and the expected ending is empty.
    const Case cases[] = {
        {"a long device", "Report.pdf", std::string(300, 'D'), ".pdf"},
        {"a device of accented letters", "Report.pdf", accented, ".pdf"},
        {"a long name and a long device", std::string(200, 'n') + ".txt", std::string(250, 'D'), ".txt"},
        {"no extension", "Makefile", std::string(260, 'D'), ""},
        {"an extension that leaves no room", "a." + std::string(240, 'x'), "Studio", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> seen;
        // Starts at 1 because attempts 0 and 1 share a name, which would leave one name fewer in
        // the set.
        for (int attempt = 1; attempt <= 50; ++attempt) {
            const std::string name = ConflictNaming::name(c.file, c.device, attempt);
            ASSERT_LE(name.size(), 255u) << attempt;
            EXPECT_TRUE(text::isValidUtf8(name)) << attempt;
            // The counter must stand whole right before the ending. If shortening cut into it,
            // later attempts would fall on the same name and a conflict copy could not get a free
            // one.
            const std::string counter = attempt >= 2 ? fmt::format(" {})", attempt) : std::string(")");
            EXPECT_TRUE(name.ends_with(counter + c.ending)) << name;
            EXPECT_NE(name.find(" (Conflict from "), std::string::npos);
            EXPECT_EQ(name.front(), c.file.front()) << "the name still starts with the original's";
            seen.insert(name);
        }
        EXPECT_EQ(seen.size(), 50u) << "every attempt gives a new name";
    }
}

TEST(SyncExclusionsTest, HousekeepingFiles) {
    struct Case {
        const char* name;
        bool excluded;
    };
    // Matching is exact about case, so ".ds_store" is kept. Near misses are kept too: "Icon"
    // without its carriage return, and a "~WRL" name that does not end in ".tmp".
    const Case cases[] = {
        {".DS_Store", true},
        {".ds_store", false},
        {".localized", true},
        {"Icon\r", true},
        {"Icon", false},
        {"._Report.pdf", true},
        {".TemporaryItems", true},
        {".~lock.doc#", true},
        {"~$Budget.xlsx", true},
        {"~WRL0001.doc", false},
        {"~WRL0001.tmp", true},
        {".fseventsd", true},
        {".Trashes", true},
        {".Spotlight-V100", true},
        {".DocumentRevisions-V100", true},
        {".metadata_never_index", true},
        {".VolumeIcon.icns", true},
        {"Report.pdf", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyncExclusions::isExcluded(c.name), c.excluded);
    }
}

TEST(SyncExclusionsTest, RebuildableFolders) {
    struct Case {
        const char* name;
        bool rebuildable;
    };
    // Case matters here as well. The ".nosync" ending counts only with something in front of it,
    // so "cache.nosync" matches and a bare ".nosync" doesn't.
    const Case cases[] = {
        {"node_modules", true}, {"Node_modules", false}, {".terraform", true},   {"DerivedData", true},
        {"__pycache__", true},  {".nosync", false},      {"cache.nosync", true}, {"src", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyncExclusions::isRebuildable(c.name), c.rebuildable);
    }
}

TEST(AccountSwitchTest, DecisionsAndMessage) {
    using D = AccountSwitch::Decision;
    struct Case {
        std::optional<std::string> previous;
        int files;
        int changes;
        D expected;
    };
    // The account is compared first: with no previous account or the same one, 5 files and 5
    // changes don't matter. For another account, a single file or change is enough to hold back
    // the clearing, and a file count of -1 is treated like 0.
    const Case cases[] = {
        {std::nullopt, 5, 5, D::sameAccount},    {"new", 5, 5, D::sameAccount},
        {"old", 0, 0, D::clearOldDrive},         {"old", -1, 0, D::clearOldDrive},
        {"old", 0, 1, D::finishOldAccountFirst}, {"old", 2, 0, D::finishOldAccountFirst},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountSwitch::decide(c.previous, "new", c.files, c.changes), c.expected);
    }
    EXPECT_EQ(AccountSwitch::finishFirstMessage(0, 1),
              "This computer still has changes from your other Tandry account waiting to be saved. Sign in "
              "with that "
              "account first, so nothing is lost.");
    // Files take precedence in the message: with 1 file and 7 changes only the file is mentioned.
    // The changes wording is used when there are no files.
    EXPECT_EQ(AccountSwitch::finishFirstMessage(1, 7),
              "This computer still has 1 file from your other Tandry account waiting to upload. Sign in with "
              "that account "
              "first, so nothing is lost.");
    EXPECT_EQ(AccountSwitch::finishFirstMessage(3, 0),
              "This computer still has 3 files from your other Tandry account waiting to upload. Sign in "
              "with that account "
              "first, so nothing is lost.");
}

}  // namespace
}  // namespace zarvo
