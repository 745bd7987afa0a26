/*
 * Checks the records for remote items, change pages, child pages and trash items, along with the
 * conversion between dates and wire milliseconds. Most tests start from one valid item and alter
 * it, so a failure points at the altered field. Decoding is strict about types and required keys
 * but ignores keys it doesn't know.
 */
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using Json = nlohmann::json;

namespace {

// Holds the ten required fields and no optional one; adding an optional here would break the tests
// that expect them absent.
Json plainItem() {
    return Json{{"id", "a1"},         {"parentId", "root"},  {"name", "Report.pdf"}, {"kind", "file"},
                {"size", 12},         {"contentVersion", 3}, {"metadataVersion", 4}, {"createdAt", 1000},
                {"modifiedAt", 2000}, {"deleted", false}};
}

}  // namespace

TEST(RemoteItemTest, DecodesRequiredFieldsAndLeavesOptionalOnesAbsent) {
    auto item = RemoteItem::fromJson(plainItem());
    EXPECT_EQ(item.id, "a1");
    EXPECT_EQ(item.parentId, RemoteItem::rootID);
    EXPECT_EQ(item.kind, RemoteItem::Kind::file);
    EXPECT_FALSE(item.isFolder());
    EXPECT_EQ(item.size, 12);
    EXPECT_FALSE(item.nameHash || item.fileKey || item.fileNonce || item.sealed || item.sealPublic ||
                 item.link);

    auto back = item.toJson();
    // The keys are compared in sequence, so toJson() has to keep the order in which they are
    // written. A sorted object would start with "contentVersion".
    std::vector<std::string> keys;
    for (auto& [k, v] : back.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "parentId", "name", "kind", "size", "contentVersion",
                                              "metadataVersion", "createdAt", "modifiedAt", "deleted"}));
}

TEST(RemoteItemTest, NullOptionalReadsAsAbsentAndUnknownKeysAreIgnored) {
    auto j = plainItem();
    j["nameHash"] = nullptr;
    j["somethingNew"] = {{"x", 1}};
    auto item = RemoteItem::fromJson(j);
    EXPECT_FALSE(item.nameHash);
    EXPECT_EQ(item, RemoteItem::fromJson(plainItem()));
}

TEST(RemoteItemTest, RejectsMalformedFields) {
    struct Case {
        const char* key;
        Json value;
    };
    // Nothing is coerced: a number in quotes, 0 for false, true for a number and a size with a
    // fraction are all refused. Kinds are case-sensitive, so "File" fails where "file" passes.
    const Case cases[] = {
        {"kind", "File"}, {"kind", "symlink"}, {"size", 12.5},  {"size", "12"},  {"deleted", 0},
        {"id", nullptr},  {"name", 5},         {"link", "yes"}, {"nameHash", 1}, {"createdAt", true},
    };
    for (const auto& c : cases) {
        // A fresh item each time, so that exactly one field is wrong and the throw can't come from
        // an earlier case.
        auto j = plainItem();
        j[c.key] = c.value;
        EXPECT_THROW(RemoteItem::fromJson(j), DecodingError) << c.key << " = " << c.value.dump();
    }
    auto missing = plainItem();
    missing.erase("metadataVersion");
    EXPECT_THROW(RemoteItem::fromJson(missing), DecodingError);
    EXPECT_THROW(RemoteItem::fromJson(Json::array()), DecodingError);
}

TEST(RemoteItemTest, WholeNumberWrittenAsFloatDecodes) {
    auto j = plainItem();
    // 12.0 has no fraction and is taken as 12, unlike the 12.5 refused above.
    j["size"] = 12.0;
    EXPECT_EQ(RemoteItem::fromJson(j).size, 12);
}

TEST(RemoteItemTest, DecodingErrorNamesTheKeyAndItsPath) {
    auto bad = plainItem();
    bad["kind"] = "FOLDER";
    Json page = {{"items", Json::array({plainItem(), bad})}, {"seq", 5}, {"hasMore", false}};
    try {
        ChangePage::fromJson(page);
        FAIL();
    } catch (const DecodingError& e) {
        // The bad item is second in the page, so the path carries index 1 and then the key within
        // that item.
        EXPECT_EQ(e.path(), "items[1].kind");
    }
}

// A rename clears sealed and sealPublic, while the name hash, file key, nonce and link carry over.
// The hash is copied as it was, not worked out again for the new name.
TEST(RemoteItemTest, RenamedDropsSealingButKeepsKeys) {
    auto item = RemoteItem::fromJson(plainItem());
    item.sealed = true;
    item.sealPublic = "pub";
    item.nameHash = "h";
    item.fileKey = "k";
    item.fileNonce = "n";
    item.link = false;
    auto r = item.renamed("New name");
    EXPECT_EQ(r.name, "New name");
    EXPECT_FALSE(r.sealed);
    EXPECT_FALSE(r.sealPublic);
    EXPECT_EQ(r.nameHash, "h");
    EXPECT_EQ(r.fileKey, "k");
    EXPECT_EQ(r.fileNonce, "n");
    EXPECT_EQ(r.link, false);
}

TEST(RemoteItemTest, AbsentAndFalseLinkDiffer) {
    auto a = RemoteItem::fromJson(plainItem());
    auto b = a;
    b.link = false;
    EXPECT_NE(a, b);
    auto encoded = b.toJson();
    // A false link must be written out; leaving it off would turn it into an absent one on the
    // next decode.
    EXPECT_EQ(encoded["link"], false);
}

TEST(ChangePageTest, WithItemsKeepsSeqAndHasMore) {
    Json page = {{"items", Json::array({plainItem()})}, {"seq", 42}, {"hasMore", true}};
    auto p = ChangePage::fromJson(page);
    // Only the items are replaced, so a page filtered down to nothing still carries the seq and
    // hasMore it came with.
    auto empty = p.with({});
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.seq, 42);
    EXPECT_TRUE(empty.hasMore);
}

TEST(ChangePageTest, ChildrenPageCursorIsOptional) {
    auto last = ChildrenPage::fromJson(Json{{"items", Json::array()}});
    EXPECT_FALSE(last.nextCursor);
    auto more = ChildrenPage::fromJson(Json{{"items", Json::array({plainItem()})}, {"nextCursor", "c2"}});
    EXPECT_EQ(more.nextCursor, "c2");
    EXPECT_EQ(more.items.size(), 1u);
}

TEST(TrashItemTest, DecodesAndConvertsDates) {
    auto t = TrashItem::fromJson(Json{{"id", "t"},
                                      {"name", "Old"},
                                      {"kind", "folder"},
                                      {"size", 0},
                                      {"deletedAt", 1500},
                                      {"expiresAt", -1}});
    EXPECT_TRUE(t.isFolder());
    EXPECT_EQ(t.deletionDate(), Date(std::chrono::milliseconds(1500)));
    // A negative time is converted like any other: -1 is one millisecond before 1970, not a mark
    // for "no date".
    EXPECT_EQ(t.expirationDate(), Date(std::chrono::milliseconds(-1)));
}

// Halves go away from zero on both sides: 2500 µs is 2.5 ms and gives 3, and -2500 gives -3.
// Truncating would give 2 and -2, and adding a half and rounding down would give -2 for the
// second.
TEST(WireTimeTest, MillisecondsRoundHalvesAwayFromZero) {
    using std::chrono::microseconds;
    const struct {
        std::int64_t micros;
        std::int64_t ms;
    } cases[] = {{2500, 3}, {2400, 2}, {-2500, -3}, {1500, 2}, {-1500, -2}, {1490, 1}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(json::millisFromDate(Date(microseconds(c.micros))), c.ms) << c.micros;
    EXPECT_EQ(json::dateFromMillis(1500), Date(std::chrono::milliseconds(1500)));
}
