/*
 * Checks which nodes stay on this machine and what is left to send to the service. A name can make
 * a node local, and the nodes below it inherit this, so the tests build small trees and compare
 * isLocalOnly with foldersToCreate and pendingUploads, which must leave local nodes out. Further
 * tests cover edited files rescued when the service deletes their folder, and a snapshot whose
 * parent links loop. Files reach pendingUploads here after being made dirty, while new folders are
 * listed for creation without that.
 */
#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

std::vector<std::string> names(const std::vector<DriveNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

// Sorted so that the tests compare which paths are pending and do not depend on the order
// pendingUploads returns them in.
std::vector<std::string> uploadPaths(const DriveTree& tree) {
    std::vector<std::string> out;
    for (const auto& u : tree.pendingUploads()) out.push_back(u.path);
    std::sort(out.begin(), out.end());
    return out;
}

// The flag needs a separate update because add creates clean nodes. The returned node is the one
// from update, with dirty already set.
DriveNode dirtyFile(DriveTree& tree, const std::string& name, NodeID folder) {
    const auto n = tree.add(name, folder, false);
    return tree.update(n.id, [](DriveNode& d) { d.dirty = true; });
}

}  // namespace

TEST(LocalOnlyTest, NewRebuildableFolderKeepsEverythingInsideLocal) {
    DriveTree tree;
    const auto project = tree.add("project", DriveNode::rootID, true);
    const auto modules = tree.add("node_modules", project.id, true);
    const auto deep = tree.add("lodash", modules.id, true);
    const auto file = dirtyFile(tree, "index.js", deep.id);
    dirtyFile(tree, "main.js", project.id);
    EXPECT_FALSE(tree.isLocalOnly(project.id));
    // Just this folder has a special name. "lodash" and "index.js" are local because they lie
    // below it, while main.js, beside it, is still uploaded.
    EXPECT_TRUE(tree.isLocalOnly(modules.id));
    EXPECT_TRUE(tree.isLocalOnly(deep.id));
    EXPECT_TRUE(tree.isLocalOnly(file.id));
    EXPECT_EQ(names(tree.foldersToCreate()), std::vector<std::string>{"project"});
    EXPECT_EQ(uploadPaths(tree), std::vector<std::string>{"project/main.js"});
}

TEST(LocalOnlyTest, RebuildableFolderOnTheServiceKeepsOnlyNewItemsLocal) {
    DriveTree tree;
    tree.apply({remoteFolder("nm", "root", "node_modules"), remoteFile("old", "nm", "old.js")}, 1, false);
    const auto folder = *tree.nodeWithRemoteID("nm");
    const auto fresh = dirtyFile(tree, "new.js", folder.id);
    // Having a service id exempts a node from this rule: the folder and old.js came from the
    // service and keep syncing, while new.js has no service id and stays local.
    EXPECT_FALSE(tree.isLocalOnly(folder.id));
    EXPECT_FALSE(tree.isLocalOnly(tree.nodeWithRemoteID("old")->id));
    EXPECT_TRUE(tree.isLocalOnly(fresh.id));
    // The third argument says whether the item is already on the service, and it alone turns the
    // answer around between these two calls.
    EXPECT_FALSE(tree.wouldBeLocalOnly("node_modules", true, true, DriveNode::rootID));
    EXPECT_TRUE(tree.wouldBeLocalOnly("node_modules", true, false, DriveNode::rootID));
}

TEST(LocalOnlyTest, SystemNamesStayLocalEverywhere) {
    DriveTree tree;
    tree.apply({remoteFile("ds", "root", ".DS_Store")}, 1, false);
    // For system names a service id makes no difference, unlike for node_modules.
    EXPECT_TRUE(tree.isLocalOnly(tree.nodeWithRemoteID("ds")->id));
    const auto trash = tree.add(".Trashes", DriveNode::rootID, true);
    const auto inner = tree.add("inner", trash.id, true);
    const auto file = tree.add("file.txt", inner.id, false);
    EXPECT_TRUE(tree.isLocalOnly(file.id));
    // The name "anything" is plain; it counts because .Trashes is two levels above the new item.
    EXPECT_TRUE(tree.wouldBeBookkeeping("anything", inner.id));
    EXPECT_TRUE(tree.wouldBeBookkeeping("._x", DriveNode::rootID));
    EXPECT_FALSE(tree.wouldBeBookkeeping("plain", DriveNode::rootID));
    EXPECT_FALSE(tree.isLocalOnly(DriveNode::rootID));
    EXPECT_FALSE(tree.isLocalOnly(987654));
}

TEST(LocalOnlyTest, NosyncSuffixCountsForFoldersOnly) {
    DriveTree tree;
    EXPECT_TRUE(tree.isLocalOnly(tree.add("Build.nosync", DriveNode::rootID, true).id));
    EXPECT_FALSE(tree.isLocalOnly(tree.add("File.nosync", DriveNode::rootID, false).id));
    // A name that is nothing but the suffix does not count; some text has to come before it.
    EXPECT_FALSE(tree.isLocalOnly(tree.add(".nosync", DriveNode::rootID, true).id));
}

TEST(LocalOnlyTest, FoldersToCreateComeTopFirstAndUploadsCarryPaths) {
    DriveTree tree;
    const auto a = tree.add("A", DriveNode::rootID, true);
    const auto b = tree.add("B", a.id, true);
    const auto c = tree.add("C", b.id, true);
    (void)c;
    // A folder can be created on the service once its parent exists there, so A must come before B
    // and B before C.
    EXPECT_EQ(names(tree.foldersToCreate()), (std::vector<std::string>{"A", "B", "C"}));
    dirtyFile(tree, "file", b.id);
    dirtyFile(tree, "top", DriveNode::rootID);
    EXPECT_EQ(uploadPaths(tree), (std::vector<std::string>{"A/B/file", "top"}));
}

TEST(LocalOnlyTest, RescuedFilesTakeNumberedRecoveredNames) {
    DriveTree tree;
    tree.add("report.pdf", DriveNode::rootID, false);
    tree.add("Makefile", DriveNode::rootID, false);
    for (const char* id : {"f1", "f2"}) {
        tree.apply({remoteFolder(id, "root", std::string("Folder ") + id),
                    remoteFile(std::string(id) + "r", id, "report.pdf"),
                    remoteFile(std::string(id) + "m", id, "Makefile")},
                   1, false);
        for (const char* suffix : {"r", "m"}) {
            const auto n = *tree.nodeWithRemoteID(std::string(id) + suffix);
            tree.update(n.id, [](DriveNode& d) { d.dirty = true; });
        }
        // The service deletes the folder while both files in it are dirty, so they move to the
        // root instead of being removed. The root already has both names: the first round takes
        // "(recovered)", and the second finds that taken and goes on to "(recovered 2)".
        tree.apply({deleted(id)}, 2, false);
    }
    std::vector<std::string> top = names(tree.children(DriveNode::rootID));
    // The number goes before the extension, or at the end when there is none. "(recovered 2)"
    // sorts ahead of "(recovered)" because a space, U+0020, is below the closing bracket, U+0029.
    EXPECT_EQ(top,
              (std::vector<std::string>{"Makefile", "Makefile (recovered 2)", "Makefile (recovered)",
                                        "report (recovered 2).pdf", "report (recovered).pdf", "report.pdf"}));
    const auto rescued = *tree.lookup("report (recovered).pdf", DriveNode::rootID);
    // A rescued file becomes a new local one: without its service id and with version 0 it is no
    // longer tied to the deleted item, and staying dirty keeps its content due for upload.
    EXPECT_FALSE(rescued.remoteID);
    EXPECT_EQ(rescued.contentVersion, 0);
    EXPECT_TRUE(rescued.dirty);

    // Long names stay usable path components.
    const std::string longName = std::string(251, 'x') + ".txt";
    tree.add(longName, DriveNode::rootID, false);
    tree.apply({remoteFolder("f3", "root", "F3"), remoteFile("l", "f3", longName)}, 3, false);
    tree.update(tree.nodeWithRemoteID("l")->id, [](DriveNode& d) { d.dirty = true; });
    tree.apply({deleted("f3")}, 4, false);
    bool found = false;
    for (const auto& n : tree.children(DriveNode::rootID)) {
        // The match is on the ending alone, so the test does not fix how much of the stem is cut.
        if (n.name.find("(recovered).txt") != std::string::npos) {
            found = true;
            EXPECT_LE(n.name.size(), 255u);
        }
    }
    EXPECT_TRUE(found);
}

TEST(LocalOnlyTest, LoopingParentsNeverReachTheWalks) {
    // Parent links that loop can only come from a damaged snapshot, which loads as an empty list.
    TempDir dir;
    auto a = makeNode(1000, 1001, "a", true);
    auto b = makeNode(1001, 1000, "b", true);
    auto f = makeNode(1002, 1001, "f");
    f.dirty = true;
    // The file is written by hand because update refuses a move that makes a loop. Here a and b
    // are each other's parent, and the dirty file f lies in b.
    writeText(dir / "tree.json", R"({"nodes":[)" + DriveNode::root(1).toJson() + "," + a.toJson() + "," +
                                     b.toJson() + "," + f.toJson() +
                                     R"(],"nextID":2000,"seq":0,"synced":false})");
    DriveTree tree(dir / "tree.json");
    // Just the root is left: the whole snapshot is dropped and not merely the looping folders, so
    // f is not pending either.
    EXPECT_EQ(tree.fileCount(), 1u);
    EXPECT_TRUE(tree.pendingUploads().empty());
    EXPECT_TRUE(tree.foldersToCreate().empty());
    tree.apply({remoteFile("x", "root", "x")}, 1, false);  // unrelated pages still apply
    EXPECT_TRUE(tree.nodeAtPath({"x"}));
}
