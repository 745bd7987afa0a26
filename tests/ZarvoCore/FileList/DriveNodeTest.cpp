/*
 * Checks the values a file list is made of, without building a list: the file info derived from a
 * node, the JSON form of nodes and pending deletes, node equality and the rule for usable names.
 * Nodes come from makeNode and are then changed field by field, so a test shows just the fields it
 * depends on. The JSON tests go both ways: a written record must read back equal, and a damaged
 * one must throw RecordError rather than yield a half-filled value.
 */
#include "ZarvoCore/FileList/DriveNode.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using zarvo::testing::makeNode;

TEST(DriveNodeTest, FileInfoFollowsKindAndSize) {
    struct Case {
        const char* what;
        bool folder;
        bool link;
        std::int64_t size;
        DriveNode::FileInfo expected;
    };
    // The second expected value is the size capped at 4096 for files and links, so 100 stays 100
    // and 1'000'000 becomes 4096, while a folder gets 0 there even with a size of 500. A negative
    // size counts as 0. The last row shows that the folder flag wins over the link flag.
    const Case cases[] = {
        {"negative size", false, false, -5, {0, 0, 33188, 1}},
        {"small file", false, false, 100, {100, 100, 33188, 1}},
        {"large file", false, false, 1'000'000, {1'000'000, 4096, 33188, 1}},
        {"folder with a size", true, false, 500, {500, 0, 16877, 2}},
        {"link", false, true, 12, {12, 12, 41453, 1}},
        {"folder that is also a link", true, true, 0, {0, 0, 16877, 2}},
    };
    for (const auto& c : cases) {
        DriveNode n = makeNode(1000, 2, "x", c.folder);
        n.isLink = c.link;
        n.size = c.size;
        EXPECT_EQ(n.fileInfo(), c.expected) << c.what;
    }
}

TEST(DriveNodeTest, JsonRoundTripLeavesOutAbsentRemoteID) {
    // The quote, backslash, newline, tab and non-ASCII letter make the round trip cover JSON
    // escaping as well as the plain fields.
    DriveNode n = makeNode(1001, 2, "Qu\"ote\\ \n tab\t é", false);
    n.size = 42;
    n.contentVersion = 3;
    n.dirty = true;
    n.metadataPending = true;
    const std::string json = n.toJson();
    // The text itself is searched because a missing key and a null one both read back as no
    // remoteID, so parsing could not show that the key was left out.
    EXPECT_EQ(json.find("remoteID"), std::string::npos);
    EXPECT_NE(json.find("\"metadataPending\":true"), std::string::npos);
    EXPECT_NE(json.find("\"isLink\":false"), std::string::npos);
    EXPECT_EQ(DriveNode::fromJson(json), n);

    n.remoteID = "r-1";
    EXPECT_EQ(DriveNode::fromJson(n.toJson()), n);
}

TEST(DriveNodeTest, JsonReadingIsStrictAboutRequiredKeys) {
    // This record has no remoteID, metadataPending or isLink, and it carries a nested unknown key.
    // Reading must fill in the former and skip the latter.
    const std::string full =
        R"({"id":1000,"parentID":2,"name":"a","isFolder":false,"size":1,"contentVersion":0,)"
        R"("createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X","extra":[1,{"y":2}]})";
    const DriveNode n = DriveNode::fromJson(full);
    EXPECT_FALSE(n.metadataPending);
    EXPECT_FALSE(n.isLink);
    EXPECT_FALSE(n.remoteID);

    EXPECT_FALSE(
        DriveNode::fromJson(
            R"({"id":1000,"remoteID":null,"parentID":2,"name":"a","isFolder":false,"size":1,)"
            R"("contentVersion":0,"createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X","isLink":null})")
            .remoteID);

    struct Bad {
        const char* what;
        std::string json;
    };
    const Bad bad[] = {
        {"no dirty", R"({"id":1000,"parentID":2,"name":"a","isFolder":false,"size":1,"contentVersion":0,)"
                     R"("createdAt":1,"modifiedAt":2,"clientID":"X"})"},
        {"null name", R"({"id":1000,"parentID":2,"name":null,"isFolder":false,"size":1,"contentVersion":0,)"
                      R"("createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X"})"},
        {"string size",
         R"({"id":1000,"parentID":2,"name":"a","isFolder":false,"size":"1","contentVersion":0,)"
         R"("createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X"})"},
        {"negative id", R"({"id":-1,"parentID":2,"name":"a","isFolder":false,"size":1,"contentVersion":0,)"
                        R"("createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X"})"},
        {"fraction", R"({"id":1000,"parentID":2,"name":"a","isFolder":false,"size":1.5,"contentVersion":0,)"
                     R"("createdAt":1,"modifiedAt":2,"dirty":false,"clientID":"X"})"},
        {"trailing", full + "{}"},
        {"not an object", "[1]"},
    };
    for (const auto& b : bad) EXPECT_THROW(DriveNode::fromJson(b.json), RecordError) << b.what;
}

TEST(DriveNodeTest, NamesInDifferentNormalFormsAreEqual) {
    DriveNode a = makeNode(1000, 2, "caf\xC3\xA9");   // precomposed e with acute
    DriveNode b = makeNode(1000, 2, "cafe\xCC\x81");  // e + combining acute
    EXPECT_EQ(a, b);
    // Dropping the accent must break equality, so comparing by normal form does not mean ignoring
    // combining marks.
    b.name = "cafe";
    EXPECT_NE(a, b);
}

TEST(DriveNodeTest, PendingDeleteJsonRoundTrip) {
    PendingDelete pd{"r1", 1005, true, 7, std::nullopt, true};
    const std::string json = pd.toJson();
    EXPECT_EQ(json.find("parentRemoteID"), std::string::npos);
    EXPECT_EQ(PendingDelete::fromJson(json), pd);
    EXPECT_THROW(PendingDelete::fromJson(R"({"localID":1,"isFolder":true,"contentVersion":1})"), RecordError);
}

TEST(DriveNodeTest, UsableNamesFollowPathComponentRules) {
    EXPECT_TRUE(isUsableName("a.txt"));
    EXPECT_TRUE(isUsableName(std::string(255, 'x')));
    EXPECT_TRUE(isUsableName("..."));
    // The explicit length 3 keeps the NUL byte inside the string; without it the text would end at
    // "a", which is a usable name.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\0b", 3), std::string(256, 'x'), std::string("\xFF\xFE")}) {
        EXPECT_FALSE(isUsableName(bad)) << bad;
    }
}
