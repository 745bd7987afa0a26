// Saved recovery keys in the drive, found by their names in the local file list.

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(RecoveryKeyFileTest, NamesThatLookLikeASavedRecoveryKey) {
    struct Case {
        const char* name;
        bool passes;
    };
    for (const auto& c : {
             // A name passes when it starts with "Tandry Recovery Key" in any letter case and its
             // last extension is .pdf or .txt. What stands between them is free, so "Key.pdf.txt"
             // passes, while "Key.txt.zip" fails on its ending and "My Tandry..." on its start.
             Case{"Tandry Recovery Key.pdf", true},
             Case{"Tandry Recovery Key 2.pdf", true},
             Case{"Tandry Recovery Key (1).txt", true},
             Case{"TANDRY RECOVERY KEY.TXT", true},
             Case{"tandry recovery key.Pdf", true},
             Case{"Tandry Recovery Key.pdf.txt", true},
             Case{"Recovery Key.pdf", false},
             Case{"My Tandry Recovery Key.pdf", false},
             Case{"Tandry Recovery Key.docx", false},
             Case{"Tandry Recovery Key", false},
             Case{"Tandry Recovery Key.txt.zip", false},
             Case{"Tandry Recovery Ke.pdf", false},
             Case{"", false},
             // Beyond ASCII the Unicode lower case decides: the Kelvin sign lowers to "k".
             Case{"TANDRY RECOVERY \u212AEY.pdf", true},
             Case{"Tandry Recovery Key \u00C9t\u00E9.TXT", true},
             Case{"Tandry Recovery Key.p\u00F0f", false},
         }) {
        EXPECT_EQ(RecoveryKeyFile::looksLike(c.name), c.passes) << c.name;
    }
}

class RecoveryKeyFilesTest : public ::testing::Test {
  protected:
    // Returns the new folder's id so that a test can nest further entries under it.
    NodeID folder(std::string_view name, NodeID in = DriveNode::rootID) {
        return tree.add(name, in, true).id;
    }
    void file(std::string_view name, NodeID in = DriveNode::rootID) { tree.add(name, in, false); }

    DriveTree tree;
};

TEST_F(RecoveryKeyFilesTest, AnEmptyDriveOrOneWithoutMatchesHasNone) {
    EXPECT_TRUE(recoveryKeyFiles(tree, 5).empty());
    file("notes.txt");
    // A near miss: the extension fits but the leading word is absent.
    file("Recovery Key.pdf");
    EXPECT_TRUE(recoveryKeyFiles(tree, 5).empty());
}

TEST_F(RecoveryKeyFilesTest, PathsRunFromBelowTheRootAndFoldersAreNotListed) {
    file("Tandry Recovery Key.pdf");
    auto outer = folder("Documents");
    auto inner = folder("Tandry Recovery Key.txt", outer);  // a folder with a passing name
    file("tandry recovery key 2.TXT", inner);
    file("Other.pdf", inner);
    // The folder with a passing name shows up only as a step in the path of the file below it. The
    // result is sorted, not in insertion order: "Documents/..." precedes "Tandry...", although the
    // root file was added first.
    EXPECT_EQ(recoveryKeyFiles(tree, 5),
              (std::vector<std::string>{"Documents/Tandry Recovery Key.txt/tandry recovery key 2.TXT",
                                        "Tandry Recovery Key.pdf"}));
}

TEST_F(RecoveryKeyFilesTest, TheLimitKeepsTheListShortAndSorted) {
    auto f = folder("Keys");
    // Odd numbers go to the folder and even ones to the root, four and three files, so the limit
    // has to hold across levels.
    for (int i = 1; i <= 7; ++i)
        file("Tandry Recovery Key " + std::to_string(i) + ".pdf", i % 2 ? f : DriveNode::rootID);
    auto five = recoveryKeyFiles(tree, 5);
    EXPECT_EQ(five.size(), 5u);
    EXPECT_TRUE(std::is_sorted(five.begin(), five.end()));
    // A limit above the seven matches returns them all, and zero returns none.
    EXPECT_EQ(recoveryKeyFiles(tree, 10).size(), 7u);
    EXPECT_TRUE(recoveryKeyFiles(tree, 0).empty());
}

}  // namespace
}  // namespace zarvo
