// Names in use per folder while a sweep seals or opens them.

#include "ZarvoCore/Privacy/NameBook.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// Builds items by hand and asks a name book which item holds a name in a folder. Most tests make a
// NameBook from a target form, a list of items and the account's keys, may change it with record()
// or markTaken(), and read it back through owner() and taken(). With the target off a name is
// looked up by its folded text, with the target on by a hash made from the keys.
RemoteItem item(const std::string& id, const std::string& name, const std::string& parent = "root",
                std::optional<std::string> hash = std::nullopt) {
    RemoteItem r;
    r.id = id;
    r.name = name;
    r.parentId = parent;
    r.nameHash = std::move(hash);
    return r;
}

class NameBookTest : public ::testing::Test {
  protected:
    ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
};

TEST_F(NameBookTest, FoldingAFoldedNameLeavesItAsItIs) {
    const std::string names[] = {
        "J\xCC\x8C.txt",  // J + caron composes (U+01F0) only once lower-cased
        "CAFE\xCC\x81",      "Cafe\xCC\x81",
        "\xC3\x89t\xC3\xA9",  // non-ASCII capitals keep their case
        "Notes.TXT",
    };
    for (const auto& name : names) {
        // Folding must be stable because a folded key may be folded again. Composing only before
        // lower-casing would leave j + caron after the first pass and U+01F0 after the second,
        // giving one name two keys.
        const std::string once = NameBook::foldedName(name);
        EXPECT_EQ(NameBook::foldedName(once), once) << name;
    }
    EXPECT_EQ(NameBook::foldedName("J\xCC\x8C.txt"), "\xC7\xB0.txt");
}

TEST_F(NameBookTest, PlainNamesDifferingInAsciiCaseShareAKeyAndTheLaterHoldsIt) {
    NameBook book(PrivateFiles::off,
                  {item("a", "Notes.txt"), item("b", "notes.txt"), item("c", "NOTES.txt", "f")}, keys);
    // Notes.txt and notes.txt fold to one key, so root has one entry, and b replaces a because it
    // comes later in the list. The item in f is counted under its own folder.
    EXPECT_EQ(book.taken().at("root").size(), 1u);
    EXPECT_EQ(book.owner("NOTES.TXT", "root"), "b");
    EXPECT_EQ(book.owner("notes.txt", "f"), "c");
    EXPECT_EQ(book.owner("notes.txt", "elsewhere"), std::nullopt);
    EXPECT_EQ(book.owner("other.txt", "root"), std::nullopt);
    // Only ASCII letters fold in the plain form; the locked form hashes both cases alike.
    NameBook withAccent(PrivateFiles::off, {item("e", "\u00C9t\u00E9.txt")}, keys);
    EXPECT_EQ(withAccent.owner("\u00E9t\u00E9.txt", "root"), std::nullopt);
    EXPECT_EQ(withAccent.owner("E\u0301t\u00E9.txt", "root"), "e");  // decomposed: composed first
    NameBook locked(PrivateFiles::on, {}, keys);
    EXPECT_EQ(locked.keyFor("\u00C9t\u00E9.txt"), locked.keyFor("\u00E9t\u00E9.txt"));
}

TEST_F(NameBookTest, WhenLockingAPlainItemKeepsItsFoldedKeyUntilRecordedUnderItsHash) {
    const auto sealedHash = ZK::nameHash(keys, "Sealed.txt");
    // Item p has no name hash yet, so its entry stays under report.pdf although the target is on,
    // while s brings the hash it is found by.
    NameBook book(PrivateFiles::on, {item("p", "Report.pdf"), item("s", "", "root", sealedHash)}, keys);
    EXPECT_EQ(book.owner("Sealed.txt", "root"), "s");
    EXPECT_EQ(book.owner("Report.pdf", "root"), std::nullopt);  // the candidate's hash is free

    book.record(item("p", "Report.pdf"), "Report.pdf");
    EXPECT_EQ(book.owner("report.PDF", "root"), "p");
    EXPECT_FALSE(book.taken().at("root").contains("report.pdf"));
}

TEST_F(NameBookTest, RecordingMovesTheItemsKeyAndAddsAFolderItDidNotKnow) {
    NameBook book(PrivateFiles::off, {item("a", "Old.txt"), item("x", "Old.txt", "f")}, keys);
    // The item passed in still has its old name, which is how the book finds the entry to drop
    // before it adds the new one.
    book.record(item("a", "Old.txt"), "New.txt");
    EXPECT_EQ(book.owner("Old.txt", "root"), std::nullopt);
    EXPECT_EQ(book.owner("new.txt", "root"), "a");
    EXPECT_EQ(book.owner("old.txt", "f"), "x");  // other folders keep theirs

    book.record(item("n", "Fresh.txt", "unknown-folder"), "Fresh 2.txt");
    ASSERT_TRUE(book.taken().contains("unknown-folder"));
    EXPECT_EQ(book.taken().at("unknown-folder").size(), 1u);
    EXPECT_EQ(book.owner("Fresh 2.txt", "unknown-folder"), "n");
}

TEST_F(NameBookTest, ANameRefusedAsTakenHasAnUnknownHolder) {
    // Both targets are tried because the refused name is stored under a different kind of key in
    // each.
    for (auto target : {PrivateFiles::on, PrivateFiles::off}) {
        NameBook book(target, {item("a", "Photo.jpg")}, keys);
        book.markTaken("Clash.jpg", "root");
        book.markTaken("Clash.jpg", "new-folder");
        EXPECT_EQ(book.owner("Clash.jpg", "root"), NameBook::unknownHolder);
        EXPECT_EQ(book.owner("Clash.jpg", "new-folder"), "?");
    }
}

}  // namespace
}  // namespace zarvo
