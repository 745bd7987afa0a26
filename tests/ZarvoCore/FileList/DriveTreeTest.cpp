/*
 * Exercises DriveTree, the list of nodes that starts with a root and is changed in two ways: local
 * edits through add, update and remove, and service records through apply. Local edits are checked
 * for clashes, bad names and broken structure, while apply may bring in names that differ only in
 * case or not at all. The tests follow both ways into the same lookups by id, service id, name and
 * path, and check that these agree after renames, merges and removals. One test also saves a tree
 * and loads it again, because the checks on edits exist to keep saved lists loadable.
 */
#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

// Keeps the order of the nodes, so that one comparison checks both which nodes came back and how
// they were sorted.
std::vector<std::string> names(const std::vector<DriveNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

// Runs f and returns the kind of the DriveError it throws. If nothing is thrown, the test is
// marked as failed and ioFailed is returned merely to have a value; no test here expects that
// kind. Exceptions of other types pass through and fail the test in GoogleTest.
DriveError::Case errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const DriveError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no DriveError";
    return DriveError::Case::ioFailed;
}

}  // namespace

TEST(DriveTreeTest, NewListHoldsOnlyTheRoot) {
    DriveTree tree;
    // The root is counted too, so an empty list has a count of 1 and not 0.
    EXPECT_EQ(tree.fileCount(), 1u);
    EXPECT_TRUE(tree.children(DriveNode::rootID).empty());
    auto root = tree.nodeAtPath({});
    ASSERT_TRUE(root);
    EXPECT_EQ(root->id, DriveNode::rootID);
    EXPECT_EQ(root->name, "Tandry");
    EXPECT_EQ(root->remoteID, "root");
    EXPECT_EQ(root->parentID, 1u);
    EXPECT_EQ(root->createdAt, DriveNode::rootCreatedAt);
    EXPECT_EQ(root->clientID, "root");
    EXPECT_EQ(tree.nodeWithRemoteID("root")->id, DriveNode::rootID);
}

TEST(DriveTreeTest, IdsAreHandedOutFromOneThousand) {
    DriveTree tree;
    EXPECT_EQ(tree.add("a", DriveNode::rootID, false).id, 1000u);
    EXPECT_EQ(tree.add("b", DriveNode::rootID, false).id, 1001u);
    const auto c = tree.add("c", DriveNode::rootID, true);
    EXPECT_EQ(c.clientID.size(), 36u);
    // A node from add starts out clean and without a service id. Tests that need a pending edit or
    // a service id have to set it through update or pass a service record.
    EXPECT_FALSE(c.dirty);
    EXPECT_FALSE(c.remoteID);
}

TEST(DriveTreeTest, LookupPrefersTheSameTextThenIgnoresCase) {
    DriveTree tree;
    tree.add("Readme", DriveNode::rootID, false);
    EXPECT_EQ(tree.lookup("readme", DriveNode::rootID)->name, "Readme");
    // This pair has to come in through apply, since add would refuse "readme" beside "Readme" with
    // exists.
    tree.apply({remoteFile("r1", "root", "readme")}, 1, false);  // the service may hold both
    EXPECT_EQ(tree.lookup("readme", DriveNode::rootID)->name, "readme");
    EXPECT_EQ(tree.lookup("Readme", DriveNode::rootID)->name, "Readme");
    // "README" equals neither name exactly, so either node is a valid answer. The check on the
    // length, 6 for both names, avoids fixing which one is returned.
    EXPECT_EQ(tree.lookup("README", DriveNode::rootID)->name.size(), 6u);

    // Canonically equivalent names are the same name; case folding works beyond ASCII too.
    tree.add("caf\xC3\xA9", DriveNode::rootID, false);
    EXPECT_EQ(tree.lookup("cafe\xCC\x81", DriveNode::rootID)->name, "caf\xC3\xA9");
    EXPECT_EQ(tree.lookup("CAF\xC3\x89", DriveNode::rootID)->name, "caf\xC3\xA9");
    EXPECT_FALSE(tree.lookup("cafe", DriveNode::rootID));
}

TEST(DriveTreeTest, LookupInLargeFoldersUsesTheSameRules) {
    DriveTree tree;
    // Together with the name added below, the root gets 301 children, and the lookups must answer
    // as they do in a small folder.
    for (int i = 0; i < 300; ++i) tree.add("File " + std::to_string(i) + ".txt", DriveNode::rootID, false);
    tree.add("\xC3\x84rger.txt", DriveNode::rootID, false);
    EXPECT_EQ(tree.lookup("file 17.TXT", DriveNode::rootID)->name, "File 17.txt");
    EXPECT_EQ(tree.lookup("A\xCC\x88rger.txt", DriveNode::rootID)->name, "\xC3\x84rger.txt");
    EXPECT_EQ(tree.lookup("\xC3\xA4RGER.TXT", DriveNode::rootID)->name, "\xC3\x84rger.txt");
    // The index follows renames and removals.
    const auto f = *tree.lookup("File 5.txt", DriveNode::rootID);
    tree.update(f.id, [](DriveNode& n) { n.name = "Renamed.txt"; });
    EXPECT_FALSE(tree.lookup("file 5.txt", DriveNode::rootID));
    EXPECT_EQ(tree.lookup("renamed.TXT", DriveNode::rootID)->id, f.id);
    tree.remove(f.id);
    EXPECT_FALSE(tree.lookup("Renamed.txt", DriveNode::rootID));
    // The clash check in add ignores case as lookup does, so "FILE 9.TXT" collides with "File
    // 9.txt".
    EXPECT_EQ(errorOf([&] { tree.add("FILE 9.TXT", DriveNode::rootID, false); }), DriveError::Case::exists);
}

TEST(DriveTreeTest, PathsSkipEmptyComponentsAndStopAtFiles) {
    DriveTree tree;
    const auto docs = tree.add("Docs", DriveNode::rootID, true);
    const auto a = tree.add("a.txt", docs.id, false);
    // Splitting a path such as "/Docs//a.txt" at the slashes yields just these components, so
    // empty ones must not count as names.
    EXPECT_EQ(tree.nodeAtPath({"", "Docs", "", "a.txt"})->id, a.id);
    EXPECT_EQ(tree.nodeAtPath({"Docs", "a.txt"})->id, a.id);
    EXPECT_FALSE(tree.nodeAtPath({"Docs", "a.txt", "x"}));
    EXPECT_FALSE(tree.nodeAtPath({"Nope", "a.txt"}));
}

TEST(DriveTreeTest, ChildrenSortByScalarValuesThenId) {
    DriveTree tree;
    tree.add("b", DriveNode::rootID, false);
    tree.add("a", DriveNode::rootID, false);
    // "B" comes from the service because add would refuse it beside "b". In the expected order it
    // stands first, since U+0042 is below U+0061 and U+0062; a sort that ignored case would put
    // "a" first.
    tree.apply({remoteFile("r1", "root", "B")}, 1, false);
    EXPECT_EQ(names(tree.children(DriveNode::rootID)), (std::vector<std::string>{"B", "a", "b"}));

    // Two children with one name (possible from the service) come by id.
    DriveTree twins;
    twins.apply({remoteFile("t1", "root", "x"), remoteFile("t2", "root", "x")}, 1, false);
    const auto kids = twins.children(DriveNode::rootID);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_LT(kids[0].id, kids[1].id);
    const auto x = kids[0];

    EXPECT_TRUE(tree.children(x.id).empty());
    // An unknown id gives an empty list and not an error, so callers cannot tell it from an empty
    // folder by this result.
    EXPECT_TRUE(tree.children(999999).empty());
    EXPECT_FALSE(tree.lookup("x", x.id));
}

TEST(DriveTreeTest, FolderPathListsTheFoldersAbove) {
    DriveTree tree;
    const auto a = tree.add("A", DriveNode::rootID, true);
    const auto b = tree.add("B", a.id, true);
    const auto f = tree.add("file", b.id, false);
    const auto top = tree.add("top", DriveNode::rootID, false);
    // The path holds neither the node's own name nor the root's. An item directly in the root, the
    // root itself and an unknown id therefore all give an empty path.
    EXPECT_EQ(tree.folderPath(f.id), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(tree.folderPath(top.id).empty());
    EXPECT_TRUE(tree.folderPath(DriveNode::rootID).empty());
    EXPECT_TRUE(tree.folderPath(424242).empty());
}

TEST(DriveTreeTest, PuttingADuplicateServiceIdMergesTheCleanOne) {
    DriveTree tree;
    tree.apply({remoteFolder("f1", "root", "Old"), remoteFile("c1", "f1", "child.txt")}, 1, false);
    const auto old = *tree.nodeWithRemoteID("f1");
    const auto fresh = tree.add("New", DriveNode::rootID, true);
    // The service id "f1" still belongs to the clean node old at this point. Giving it to fresh
    // removes old and hands its children over, so child.txt ends up in fresh instead of
    // disappearing with its former folder.
    tree.update(fresh.id, [](DriveNode& n) { n.remoteID = "f1"; });
    EXPECT_FALSE(tree.node(old.id));
    EXPECT_EQ(tree.nodeWithRemoteID("f1")->id, fresh.id);
    EXPECT_EQ(tree.nodeWithRemoteID("c1")->parentID, fresh.id);
    EXPECT_EQ(names(tree.children(fresh.id)), (std::vector<std::string>{"child.txt"}));

    // A dirty holder of the id stays; the id then names the node put last.
    DriveTree dirty;
    dirty.apply({remoteFolder("f1", "root", "Old")}, 1, false);
    const auto held = *dirty.nodeWithRemoteID("f1");
    // The dirty flag is what changes the outcome here: the same takeover now leaves both nodes in
    // the list, and a lookup by service id finds just the later one.
    dirty.update(held.id, [](DriveNode& n) { n.dirty = true; });
    const auto other = dirty.add("Other", DriveNode::rootID, true);
    dirty.update(other.id, [](DriveNode& n) { n.remoteID = "f1"; });
    EXPECT_TRUE(dirty.node(held.id));
    EXPECT_EQ(dirty.nodeWithRemoteID("f1")->id, other.id);
}

TEST(DriveTreeTest, AddChecksFolderNameAndExistingRecords) {
    DriveTree tree;
    const auto file = tree.add("photo.jpg", DriveNode::rootID, false);
    EXPECT_EQ(errorOf([&] { tree.add("x", 5555, false); }), DriveError::Case::notFound);
    // For add, a parent that is a file is reported as notFound, the same as an id that does not
    // exist. Moving a node into a file through update gives notFolder instead.
    EXPECT_EQ(errorOf([&] { tree.add("x", file.id, false); }), DriveError::Case::notFound);
    EXPECT_EQ(errorOf([&] { tree.add("Photo.JPG", DriveNode::rootID, false); }), DriveError::Case::exists);
    for (std::string bad : {std::string(""), std::string(".."), std::string("a/b"), std::string(300, 'n')}) {
        EXPECT_EQ(errorOf([&] { tree.add(bad, DriveNode::rootID, false); }), DriveError::Case::invalidName);
    }

    // The last two arguments are the content version, 4, and the size, 77. Both must reach the new
    // node along with the service id.
    auto record = remoteFile("r9", "root", "server.txt", 4, 77);
    const auto added = tree.add("server.txt", DriveNode::rootID, false, record);
    EXPECT_EQ(added.remoteID, "r9");
    EXPECT_EQ(added.size, 77);
    EXPECT_EQ(added.contentVersion, 4);
    EXPECT_EQ(added.modifiedAt, 2000);
    // The service id "r9" is already in the list, so add returns the existing node and makes no
    // second one, whatever name is passed. The next add gets added.id + 1, which shows that the
    // repeated call used up no id.
    const auto again = tree.add("other name", DriveNode::rootID, false, record);
    EXPECT_EQ(again.id, added.id);
    EXPECT_EQ(tree.add("next", DriveNode::rootID, false).id, added.id + 1);
}

TEST(DriveTreeTest, UpdateAllowsCaseChangesButNotClashes) {
    DriveTree tree;
    const auto a = tree.add("a.txt", DriveNode::rootID, false);
    tree.add("B.TXT", DriveNode::rootID, false);
    // The clash check has to leave out the node being renamed; otherwise "A.txt" would collide
    // with its own former name "a.txt".
    EXPECT_EQ(tree.update(a.id, [](DriveNode& n) { n.name = "A.txt"; }).name, "A.txt");
    EXPECT_EQ(errorOf([&] { tree.update(a.id, [](DriveNode& n) { n.name = "b.txt"; }); }),
              DriveError::Case::exists);
    // The callback had already set the name to "b.txt" when the clash was found, yet the stored
    // node keeps "A.txt". A refused update must not leave a partial change behind.
    EXPECT_EQ(tree.node(a.id)->name, "A.txt");
    EXPECT_EQ(errorOf([&] { tree.update(777, [](DriveNode&) {}); }), DriveError::Case::notFound);
    EXPECT_EQ(errorOf([&] { tree.update(a.id, [](DriveNode& n) { n.name = "x/y"; }); }),
              DriveError::Case::invalidName);
}

TEST(DriveTreeTest, RemoveTakesTheWholeSubtree) {
    DriveTree tree;
    // D holds E and g.txt, and E holds f.txt, so removing D has to go two levels down. The count
    // of 1 afterwards is the root alone.
    tree.apply({remoteFolder("d", "root", "D"), remoteFolder("e", "d", "E"), remoteFile("f", "e", "f.txt"),
                remoteFile("g", "d", "g.txt")},
               1, false);
    const auto d = *tree.nodeWithRemoteID("d");
    const auto f = *tree.nodeWithRemoteID("f");
    tree.update(f.id, [](DriveNode& n) { n.dirty = true; });  // rescue is off for local removal
    tree.remove(d.id);
    EXPECT_EQ(tree.fileCount(), 1u);
    for (const char* r : {"d", "e", "f", "g"}) EXPECT_FALSE(tree.nodeWithRemoteID(r)) << r;
    // The service's record of a removed item gives it its former id back.
    tree.apply({remoteFile("f", "root", "f.txt")}, 2, false);
    EXPECT_EQ(tree.nodeWithRemoteID("f")->id, f.id);
    // Just the id is restored. The node itself is built anew with another clientID, so it must not
    // be taken for the removed one.
    EXPECT_NE(tree.nodeWithRemoteID("f")->clientID, f.clientID);

    // Removing the root or an unknown id does nothing and throws nothing, unlike update, which
    // reports notFound for an unknown id.
    tree.remove(DriveNode::rootID);
    tree.remove(123456);
    EXPECT_TRUE(tree.node(DriveNode::rootID));
}

TEST(DriveTreeTest, PendingDeletesReplaceByRemoteId) {
    DriveTree tree;
    tree.addPendingDelete({"r", 1000, false, 1, std::nullopt, false});
    tree.addPendingDelete({"s", 1001, false, 1, std::nullopt, false});
    // Entries without a service id do not count as duplicates of one another, so both of these
    // stay.
    tree.addPendingDelete({std::nullopt, 1002, false, 0, std::nullopt, false});
    tree.addPendingDelete({std::nullopt, 1003, false, 0, std::nullopt, false});
    // The earlier entry for "r" is dropped and this one goes to the end. The list becomes "s", the
    // two entries without a service id, then "r": four entries from five calls.
    tree.addPendingDelete({"r", 1000, false, 2, std::nullopt, true});
    const auto list = tree.pendingDeletes();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].remoteID, "s");
    EXPECT_EQ(list[3].remoteID, "r");
    EXPECT_TRUE(list[3].waitingForUpload);
    tree.updatePendingDeletes([](std::vector<PendingDelete>& l) { l.erase(l.begin()); });
    EXPECT_EQ(tree.pendingDeletes().size(), 3u);
}

TEST(DriveTreeTest, EditsThatWouldBreakTheListsRulesAreRefused) {
    // Whatever the writer saves must load again, so edits that loading would refuse fail here.
    TempDir dir;
    DriveTree tree(dir / "tree.json");
    const auto outer = tree.add("outer", DriveNode::rootID, true);
    const auto inner = tree.add("inner", outer.id, true);
    const auto file = tree.add("file", DriveNode::rootID, false);
    // Refused edits are compared with this snapshot. As they must change nothing, the cases do not
    // depend on one another or on their order.
    const auto before = tree.snapshot();
    struct Case {
        const char* what;
        NodeID id;
        std::function<void(DriveNode&)> change;
        DriveError::Case error;
    };
    // Moving outer into inner would make a loop, outer above inner above outer, and walks up the
    // parents would not end. The file change fails with notEmpty because outer still holds inner;
    // inner is empty and may be changed further down. The root has to keep its kind, its parent
    // and its service id.
    const Case cases[] = {
        {"into its own folder", outer.id, [&](DriveNode& n) { n.parentID = inner.id; },
         DriveError::Case::invalidName},
        {"into itself", outer.id, [&](DriveNode& n) { n.parentID = outer.id; },
         DriveError::Case::invalidName},
        {"into a file", inner.id, [&](DriveNode& n) { n.parentID = file.id; }, DriveError::Case::notFolder},
        {"a negative size", file.id, [](DriveNode& n) { n.size = -1; }, DriveError::Case::invalidName},
        {"the root's service id", file.id, [](DriveNode& n) { n.remoteID = "root"; },
         DriveError::Case::invalidName},
        {"a folder with items made a file", outer.id, [](DriveNode& n) { n.isFolder = false; },
         DriveError::Case::notEmpty},
        {"the root made a file", DriveNode::rootID, [](DriveNode& n) { n.isFolder = false; },
         DriveError::Case::invalidName},
        {"the root moved", DriveNode::rootID, [&](DriveNode& n) { n.parentID = outer.id; },
         DriveError::Case::invalidName},
        {"the root's service id dropped", DriveNode::rootID, [](DriveNode& n) { n.remoteID.reset(); },
         DriveError::Case::invalidName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { tree.update(c.id, c.change); }), c.error);
        EXPECT_EQ(tree.snapshot(), before);
    }
    // A service record passed to add is held to the same size rule as an edit made through update.
    auto negative = remoteFile("neg", "root", "negative", 1, -5);
    EXPECT_EQ(errorOf([&] { tree.add("negative", DriveNode::rootID, false, negative); }),
              DriveError::Case::invalidName);
    EXPECT_EQ(tree.snapshot(), before);

    // What stays allowed: an empty folder made a file, a move to a folder not in the list.
    tree.update(inner.id, [](DriveNode& n) { n.isFolder = false; });
    // A node may therefore have a parent id that names no node, and code that walks up the parents
    // must cope with that. add is stricter and refuses such a folder with notFound.
    tree.update(file.id, [](DriveNode& n) { n.parentID = 5555; });
    // The save must come before the second tree is built, since that tree gets its content from
    // the same file.
    tree.save(true);
    EXPECT_EQ(DriveTree(dir / "tree.json").snapshot(), tree.snapshot());
}

TEST(DriveTreeTest, NewestFilesAreTheCleanServiceFilesModifiedLast) {
    DriveTree tree;
    auto at = [](RemoteItem r, std::int64_t modified) {
        r.modifiedAt = modified;
        return r;
    };
    // Three of these are modified later than "b" and must still be left out: the folder at 900,
    // "empty" at 800 with content version 0, and "edited" at 700, which is made dirty below. That
    // leaves b at 500, c and d at 300, and a at 100.
    tree.apply(
        {at(remoteFile("a", "root", "a"), 100), at(remoteFile("b", "root", "b"), 500),
         at(remoteFile("c", "root", "c"), 300), at(remoteFile("d", "root", "d"), 300),
         at(remoteFolder("folder", "root", "folder"), 900), at(remoteFile("empty", "root", "empty", 0), 800),
         at(remoteFile("edited", "root", "edited"), 700)},
        1, false);
    tree.update(tree.nodeWithRemoteID("edited")->id, [](DriveNode& n) { n.dirty = true; });
    tree.add("local only", DriveNode::rootID, false);

    EXPECT_EQ(names(tree.newestFiles(10)), (std::vector<std::string>{"b", "c", "d", "a"}));
    EXPECT_EQ(names(tree.newestFiles(2)), (std::vector<std::string>{"b", "c"}));  // a tie: the older id
    EXPECT_TRUE(tree.newestFiles(0).empty());
}

TEST(DriveTreeTest, FilesNamedSkipsFoldersAndKeepsTheLowestIds) {
    DriveTree tree;
    // The folder's name matches the predicate and its id is the lowest, so it would come first if
    // folders were not skipped.
    const auto folder = tree.add("key folder", DriveNode::rootID, true);
    const auto first = tree.add("key 1", folder.id, false);
    tree.add("other", DriveNode::rootID, false);
    const auto second = tree.add("key 2", DriveNode::rootID, false);
    tree.add("key 3", DriveNode::rootID, false);
    auto isKey = [](std::string_view name) { return name.starts_with("key"); };

    // "key 1" lies inside the folder and "key 2" in the root, so the search covers the whole list.
    // The limit of 2 cuts off "key 3", which has the highest id.
    EXPECT_EQ(names(tree.filesNamed(isKey, 2)), (std::vector<std::string>{"key 1", "key 2"}));
    EXPECT_EQ(tree.filesNamed(isKey, 2).front().id, first.id);
    EXPECT_EQ(tree.filesNamed(isKey, 5).size(), 3u);
    EXPECT_EQ(tree.filesNamed(isKey, 5)[1].id, second.id);
    EXPECT_TRUE(tree.filesNamed(isKey, 0).empty());
}
