#include "ZarvoCore/Content/XattrStore.hpp"

#include "TestFolder.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;
using testing::writeFile;
using Policy = XattrStore::Policy;
using Case = XattrStore::Failure::Case;

class XattrStoreTest : public ::testing::Test {
  protected:
    TestFolder folder;
    XattrStore store{folder / "Xattrs"};

    std::optional<Case> failureOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const XattrStore::Failure& e) {
            return e.kind();
        }
        return std::nullopt;
    }
};

TEST_F(XattrStoreTest, PoliciesOnAnOrdinaryAttribute) {
    struct Step {
        Policy policy;
        std::optional<std::string> value;
        std::optional<Case> failure;
        std::optional<std::string> after;  // the stored value afterwards
    };
    const Step steps[] = {
        {Policy::mustReplace, "x", Case::missing, std::nullopt},
        {Policy::remove, std::nullopt, Case::missing, std::nullopt},
        {Policy::always, std::nullopt, std::nullopt, std::nullopt},  // deleting nothing succeeds
        {Policy::mustCreate, "one", std::nullopt, "one"},
        {Policy::mustCreate, "two", Case::exists, "one"},
        {Policy::mustReplace, "three", std::nullopt, "three"},
        {Policy::always, "four", std::nullopt, "four"},
        {Policy::remove, std::nullopt, std::nullopt, std::nullopt},
    };
    int i = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(failureOf([&] { store.set("ab", step.value, 7, step.policy); }), step.failure);
        auto stored =
            failureOf([&] { store.get("ab", 7); }) ? std::nullopt : std::optional(store.get("ab", 7));
        EXPECT_EQ(stored, step.after);
    }
    store.set("ab", std::string("v"), 7, Policy::always);
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "7" / "6162"));
    EXPECT_EQ(failureOf([] { throw XattrStore::Failure(Case::missing); }), Case::missing);
}

TEST_F(XattrStoreTest, RootFinderInfoAlwaysShowsTheCustomIcon) {
    const std::string name = XattrStore::finderInfoName;
    std::string expected(32, '\0');
    expected[8] = 0x04;
    EXPECT_EQ(store.get(name, 2), expected);
    EXPECT_EQ(store.names(2), std::vector<std::string>{name});
    EXPECT_EQ(failureOf([&] { store.set(name, std::string(32, '\1'), 2, Policy::mustCreate); }),
              Case::exists);
    EXPECT_EQ(failureOf([&] { store.set(name, std::string(32, '\1'), 2, Policy::mustReplace); }),
              std::nullopt);
    std::string stored(32, '\1');
    stored[8] = 0x05;
    EXPECT_EQ(store.get(name, 2), stored);
    store.set(name, std::string(40, '\0'), 2, Policy::always);
    EXPECT_EQ(store.get(name, 2).size(), 40u);  // longer data is not cut
    EXPECT_EQ(failureOf([&] { store.set(name, std::nullopt, 2, Policy::remove); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { store.set(name, std::nullopt, 2, Policy::remove); }), std::nullopt);
    store.set("zz", std::string("1"), 2, Policy::always);
    store.set("aa", std::string("1"), 2, Policy::always);
    EXPECT_EQ(store.names(2), (std::vector<std::string>{"aa", "zz", name}));

    // Elsewhere the name is an ordinary attribute.
    EXPECT_EQ(failureOf([&] { store.get(name, 3); }), Case::missing);
    EXPECT_TRUE(store.names(3).empty());
}

TEST_F(XattrStoreTest, NamesComeBackUnchangedInStringOrder) {
    const std::vector<std::string> names = {"b", "B", "a", "caf\xC3\xA9", "\xE2\x9C\x93 done", "user.x"};
    for (const auto& n : names) store.set(n, std::string("v"), 9, Policy::always);
    writeFile(folder / "Xattrs" / "9" / "abc", "odd length");
    writeFile(folder / "Xattrs" / "9" / "zz", "not hex");
    writeFile(folder / "Xattrs" / "9" / "ff", "not utf-8");
    EXPECT_EQ(store.names(9),
              (std::vector<std::string>{"B", "a", "b", "caf\xC3\xA9", "user.x", "\xE2\x9C\x93 done"}));
}

TEST_F(XattrStoreTest, LongNamesGetAHashedFile) {
    const std::string longName = "user." + std::string(200, 'n');
    store.set(longName, std::string("long value"), 4, Policy::mustCreate);
    EXPECT_EQ(store.get(longName, 4), "long value");
    EXPECT_LE(store.fileFor(longName, 4).filename().string().size(), 255u);
    store.set("short", std::string("s"), 4, Policy::always);
    EXPECT_EQ(store.names(4), (std::vector<std::string>{"short", longName}));
    EXPECT_EQ(failureOf([&] { store.set(longName, std::string("again"), 4, Policy::mustCreate); }),
              Case::exists);
    store.set(longName, std::nullopt, 4, Policy::remove);
    EXPECT_EQ(store.names(4), std::vector<std::string>{"short"});
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "Xattrs" / "4")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(XattrStoreTest, OnlyFilesTheStoreCouldHaveWrittenAreListed) {
    store.set("ab", std::string("v"), 3, Policy::always);
    const fs::path item = folder / "Xattrs" / "3";
    writeFile(item / "6E", "upper-case spelling of n");
    writeFile(item / "616", "odd length");
    writeFile(item / "zz", "not hexadecimal");
    writeFile(item / ("x" + std::string(64, 'A')), "hashed name in upper case");
    EXPECT_EQ(store.names(3), std::vector<std::string>{"ab"});
    for (const auto& name : store.names(3)) EXPECT_NO_THROW(store.get(name, 3)) << name;
}

TEST_F(XattrStoreTest, PruneKeepsWhatTheTestKeepsAndStrangers) {
    for (std::uint64_t id : {5, 6, 7}) store.set("a", std::string("1"), id, Policy::always);
    writeFile(folder / "Xattrs" / "notes" / "x", "");
    writeFile(folder / "Xattrs" / "+8" / "61", "1");
    store.prune([](std::uint64_t id) { return id == 6; });
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "5"));
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "6"));
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "7"));
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "+8"));
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "notes"));
    store.removeAll(6);
    store.removeAll(12345);
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "6"));
}

// The index answers "no attributes" without the disk, so it must never say so of an item
// that holds one: not after a set, not for folders found on the disk at start.
TEST_F(XattrStoreTest, KnowsWhichItemsMayHoldAttributes) {
    writeFile(folder / "Xattrs" / "9" / "61", "found at start");
    EXPECT_TRUE(store.mayHave(9));
    EXPECT_TRUE(store.mayHave(XattrStore::rootID));  // its Finder info always exists
    EXPECT_FALSE(store.mayHave(5));
    EXPECT_FALSE(store.mayHave(6));

    store.set("a", std::string("1"), 5, Policy::always);
    store.set("a", std::string("1"), 6, Policy::always);
    EXPECT_TRUE(store.mayHave(5));
    EXPECT_EQ(store.get("a", 5), "1");

    store.removeAll(5);
    EXPECT_FALSE(store.mayHave(5));
    store.prune([](std::uint64_t id) { return id == 6; });
    EXPECT_TRUE(store.mayHave(6));
    EXPECT_FALSE(store.mayHave(9));

    XattrStore reopened{folder / "Xattrs"};
    EXPECT_TRUE(reopened.mayHave(6));
    EXPECT_FALSE(reopened.mayHave(5));
    EXPECT_FALSE(reopened.mayHave(9));
}

}  // namespace
}  // namespace zarvo
