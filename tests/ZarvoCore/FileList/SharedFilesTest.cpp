// The keep list, the folder-refresh requests and the sort orders.

#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/FileList/SortOrder.hpp"

#include "Platform/Json/Json.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;

// toggle returns true when the selection ends up kept and false when it was removed. One missing
// id is enough to make it add: with only "a" kept, toggling "a" and "b" adds "b", and a second
// call removes both. An empty selection changes nothing and returns true.
TEST(KeepListTest, ToggleAddsWhatIsMissingAndRemovesAFullyKeptSelection) {
    KeepList list;
    EXPECT_TRUE(list.toggle({}));
    EXPECT_TRUE(list.ids.empty());
    list.ids = {"a"};
    EXPECT_TRUE(list.toggle({"a", "b"}));
    EXPECT_EQ(list.ids, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(list.toggle({"a", "b"}));
    EXPECT_TRUE(list.ids.empty());
}

TEST(KeepListTest, LoadsLeniently) {
    TempDir dir;
    const auto file = dir / "keep-on-this-mac.json";
    struct Case {
        const char* text;
        std::set<std::string> ids;
    };
    // Whatever cannot be read gives an empty list, not an error. A single entry of the wrong type
    // empties the whole list: "x" beside 3 is not kept.
    const Case cases[] = {
        {R"({"ids":[]})", {}},
        {R"({})", {}},
        {R"({"ids":["x","x","y"],"other":1})", {"x", "y"}},
        {R"({"ids":"x"})", {}},
        {R"({"ids":["x",3]})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        writeText(file, c.text);
        EXPECT_EQ(KeepList::load(file).ids, c.ids) << c.text;
    }
    EXPECT_TRUE(KeepList::load(dir / "missing.json").ids.empty());
}

TEST(KeepListTest, SavesOneObjectWithIds) {
    TempDir dir;
    // The folder "sub" does not exist yet, so save has to create it.
    const auto file = dir / "sub" / "keep-on-this-mac.json";
    KeepList{}.save(file);
    EXPECT_EQ(json::parse(readText(file)), json::parse(R"({"ids":[]})"));
    KeepList list{{"b", "a"}};
    list.save(file);
    EXPECT_EQ(KeepList::load(file), list);
    const auto doc = json::parse(readText(file));
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["ids"].size(), 2u);
}

TEST(FolderRefreshTest, RequestsAreTouchedOncePerFolderAndRemoved) {
    TempDir dir;
    const auto requests = dir / "Drive" / "Refresh";
    const auto volume = dir / "volume";
    std::filesystem::create_directories(volume / "A" / "B");
    std::filesystem::create_directories(volume / "C");

    FolderRefresh::request({}, requests);
    EXPECT_FALSE(std::filesystem::exists(requests));
    EXPECT_FALSE(FolderRefresh::waiting(requests));

    // Each call leaves a file of its own, so with bad.json there are three names ending in .json.
    // The extension is matched by exact case, which keeps upper.JSON out of the count.
    FolderRefresh::request({"A/B", "A", ""}, requests);
    FolderRefresh::request({"A", "C", "Gone"}, requests);
    writeText(requests / "bad.json", "{\"not\":\"an array\"}");
    writeText(requests / "upper.JSON", "[\"C\"]");
    writeText(requests / "note.txt", "[\"C\"]");
    int requestFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(requests)) {
        if (e.path().extension() == ".json") ++requestFiles;
    }
    EXPECT_EQ(requestFiles, 3);
    EXPECT_TRUE(FolderRefresh::waiting(requests));

    const auto touched = FolderRefresh::perform(requests, volume.string());
    // The requests are merged into one sorted list: "A" was asked for twice and appears once, ""
    // stands for the volume itself, and "Gone" is listed although it has no folder. The unreadable
    // bad.json adds nothing but is removed with the others.
    EXPECT_EQ(touched, (std::vector<std::string>{"", "A", "A/B", "C", "Gone"}));
    for (const auto& e : std::filesystem::recursive_directory_iterator(volume)) {
        EXPECT_NE(e.path().filename(), FolderRefresh::marker);
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(requests)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"note.txt", "upper.JSON"}));
    // What perform leaves is no request: nothing waits.
    EXPECT_FALSE(FolderRefresh::waiting(requests));
    EXPECT_TRUE(FolderRefresh::perform(requests, volume.string()).empty());
    EXPECT_TRUE(FolderRefresh::perform(dir / "nowhere", volume.string()).empty());
}

TEST(FolderRefreshTest, PathsNeverLeaveTheVolume) {
    TempDir dir;
    const auto requests = dir / "Refresh";
    const auto volume = dir / "volume";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(volume);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, volume / "link");
    // The marker's name is taken by a file outside the volume that can be reached through the
    // link. Refreshing "link" must leave that file in place.
    writeText(outside / FolderRefresh::marker, "a file of the user's");
    std::filesystem::create_directories(requests);
    // The path with "..", the one with an empty component and the absolute one are dropped; only
    // "link" is a plain path inside the volume.
    writeText(requests / "r.json", R"(["../outside","link","a//b","/etc"])");
    const auto touched = FolderRefresh::perform(requests, volume.string());
    EXPECT_EQ(touched, std::vector<std::string>{"link"});
    EXPECT_TRUE(std::filesystem::exists(outside / FolderRefresh::marker));
}

// Text is ordered by scalar value, so "B" comes before "a". The composed and decomposed spellings
// of café compare equal, and the stable sort leaves them in the order they were given, decomposed
// first.
TEST(SortOrderTest, StringsSortByComposedScalarsStably) {
    EXPECT_LT(SortOrder::compare("B", "a"), 0);
    EXPECT_EQ(SortOrder::compare("caf\xC3\xA9", "cafe\xCC\x81"), 0);
    EXPECT_LT(SortOrder::compare("ab", "abc"), 0);
    std::vector<std::string> s{"b", "cafe\xCC\x81", "B", "caf\xC3\xA9", "a"};
    SortOrder::sortStrings(s);
    EXPECT_EQ(s, (std::vector<std::string>{"B", "a", "b", "cafe\xCC\x81", "caf\xC3\xA9"}));
    std::vector<std::string> empty;
    SortOrder::sortStrings(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(SortOrderTest, NewestFirstKeepsTiesInOrderAndPicksServerFiles) {
    std::vector<DriveNode> nodes;
    for (int i = 0; i < 5; ++i) {
        auto n = makeNode(1000 + static_cast<NodeID>(i), 2, "n" + std::to_string(i), false,
                          "r" + std::to_string(i));
        // Only node 1003 has a later date. The others tie at 10 and must keep their order, so 1000
        // and 1001 follow it.
        n.modifiedAt = i == 3 ? 50 : 10;
        n.contentVersion = 1;
        nodes.push_back(n);
    }
    nodes[4].dirty = true;
    auto sorted = nodes;
    SortOrder::newestFirst(sorted);
    EXPECT_EQ(sorted[0].id, 1003u);
    EXPECT_EQ(sorted[1].id, 1000u);
    EXPECT_EQ(sorted[2].id, 1001u);
    const auto recent = SortOrder::recentServerFiles(nodes, 2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, 1003u);
    EXPECT_EQ(recent[1].id, 1000u);
}
