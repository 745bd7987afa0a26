/*
 * Checks how the cache limits are derived from a JSON settings file and the size of the disk, and
 * that saving and loading agree. A usable maxBytes in the file wins; otherwise the size comes from
 * the disk, up to a ceiling. The tests use a temporary folder, directly or through the
 * ZARVO_CONTAINER variable, and the last one compares the disk size with what statvfs reports.
 */
#include "ZarvoCore/Foundation/CacheSettings.hpp"

#include "Platform/Files/Files.hpp"
#include "TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <optional>
#include <string>

namespace zarvo {
namespace {

using zarvo::testing::ScopedEnv;
using zarvo::testing::TempFolder;

// Without a usable choice, a disk of 200,000,000,000 bytes gives a fifth, 40,000,000,000. A fifth
// of 500,000,000,000 would be above the ceiling of 53,687,091,200, which is 50 * 2^30, so the
// ceiling applies. A whole number in the file is taken as it is, even one as small as 1000. In the
// nested case maxBytes is valid and comes first, but the document as a whole is rejected, so the
// disk decides.
TEST(CacheSettingsTest, MaxBytesFromTheFileOrTheDisk) {
    TempFolder folder;
    const auto file = folder.path() / "cache-settings.json";
    struct Case {
        const char* what;
        std::optional<std::string> contents;
        std::int64_t disk;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"no file, small disk", std::nullopt, 200'000'000'000, 40'000'000'000},
        {"no file, big disk hits the ceiling", std::nullopt, 500'000'000'000, 53'687'091'200},
        {"empty object", "{}", 200'000'000'000, 40'000'000'000},
        {"null", R"({"maxBytes":null})", 200'000'000'000, 40'000'000'000},
        {"stored choice", R"({"maxBytes":5368709120})", 200'000'000'000, 5'368'709'120},
        {"stored choice on a big disk", R"({"maxBytes":5368709120})", 900'000'000'000, 5'368'709'120},
        {"a string", R"({"maxBytes":"5368709120"})", 200'000'000'000, 40'000'000'000},
        {"a fraction", R"({"maxBytes":5.5})", 200'000'000'000, 40'000'000'000},
        {"broken JSON", R"({"maxBytes":)", 200'000'000'000, 40'000'000'000},
        {"not an object", "[1]", 200'000'000'000, 40'000'000'000},
        {"unknown keys ignored", R"({"maxBytes":1000,"other":true})", 200'000'000'000, 1000},
        {"a number past a double", R"({"maxBytes":1e999})", 200'000'000'000, 40'000'000'000},
        {"nested too deeply",
         R"({"maxBytes":1000,"x":)" + std::string(300, '[') + std::string(300, ']') + "}", 200'000'000'000,
         40'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before wrote, so a case without contents really runs without a
        // file.
        files::removeIfPresent(file);
        if (c.contents) files::writeAtomically(file, *c.contents);
        const ChunkStoreLimits limits = CacheSettings::load(file, c.disk);
        EXPECT_EQ(limits.maxBytes, c.expected);
        // The margins never depend on the file.
        EXPECT_EQ(limits.minFreeBytes, 10'737'418'240);
        EXPECT_EQ(limits.streamingBytes, 536'870'912);
        EXPECT_EQ(limits.criticalFreeBytes, 2'147'483'648);
        EXPECT_EQ(limits.lastResortBytes, 134'217'728);
        EXPECT_EQ(limits.outOfSpaceFreeBytes, 536'870'912);
    }
}

// The "box" folder is not created here, so save has to make it. The load calls without a path must
// find the same file through the variable.
TEST(CacheSettingsTest, SaveWritesCompactlyIntoTheContainer) {
    TempFolder folder;
    ScopedEnv env("ZARVO_CONTAINER", (folder.path() / "box").c_str());
    CacheSettings::save(10'737'418'240);
    EXPECT_EQ(files::readFile(folder.path() / "box" / "cache-settings.json"), R"({"maxBytes":10737418240})");
    EXPECT_EQ(CacheSettings::load(200'000'000'000).maxBytes, 10'737'418'240);
    CacheSettings::save(std::nullopt);
    // Clearing the choice writes an empty object and keeps the file; loading then falls back to
    // the disk's fifth.
    EXPECT_EQ(files::readFile(folder.path() / "box" / "cache-settings.json"), "{}");
    EXPECT_EQ(CacheSettings::load(200'000'000'000).maxBytes, 40'000'000'000);
}

TEST(CacheSettingsTest, DiskCapacityOfAFolderNotYetMade) {
    TempFolder folder;
    // The nearest folder that exists answers: the size of the disk holding the temporary folder,
    // not the stand-in for an unknown disk.
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(folder.path().c_str(), &disk), 0);
    // f_blocks counts units of f_frsize, not of f_bsize. Both are widened before multiplying so
    // the product is computed in 64 bits.
    const auto expected = static_cast<std::int64_t>(disk.f_blocks) * static_cast<std::int64_t>(disk.f_frsize);
    ASSERT_GT(expected, 0);
    // Two levels are missing, so looking only at the direct parent would not be enough.
    EXPECT_EQ(CacheSettings::diskCapacity(folder.path() / "not" / "yet"), expected);
    EXPECT_EQ(CacheSettings::diskCapacity(folder.path()), expected);
}

}  // namespace
}  // namespace zarvo
