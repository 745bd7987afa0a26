/*
 * Tests for merging pages of the service's records into the local DriveTree. A test applies a
 * first page, often makes local changes such as an edit or a queued deletion, applies another page
 * and then checks the tree and what apply reports. Trees are compared as sorted text lines, so a
 * failure shows the whole state at once. The tests also cover how ids are given out and reused,
 * pages refused as a whole and records kept out of the list. The order matters throughout: local
 * changes come between the pages, because the tests are about which side wins.
 */
#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

std::string pathOf(const DriveTree& tree, const DriveNode& n) {
    if (n.id == DriveNode::rootID) return "/";
    std::string path;
    for (const auto& f : tree.folderPath(n.id)) path += f + "/";
    // A node whose parent is not in the tree gets "?/" in front, so a waiting orphan cannot be
    // mistaken for an item at the root.
    const bool attached = n.parentID == DriveNode::rootID || tree.node(n.parentID);
    return (attached ? "" : "?/") + path + n.name;
}

// One line per node: path, service id, version and the local flags.
std::vector<std::string> dump(const DriveTree& tree) {
    std::vector<std::string> out;
    for (const auto& [id, n] : tree.snapshot()) {
        if (id == DriveNode::rootID) continue;
        std::string line =
            pathOf(tree, n) + " r=" + n.remoteID.value_or("-") + " v=" + std::to_string(n.contentVersion);
        if (n.dirty) line += " dirty";
        if (n.metadataPending) line += " pending";
        out.push_back(line);
    }
    // The snapshot goes by id; sorting by text lets the expected lines be written without knowing
    // the ids.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> arrivedPaths(const DriveTree& tree, const std::set<NodeID>& ids) {
    std::vector<std::string> out;
    for (NodeID id : ids) {
        auto n = tree.node(id);
        // An id that is no longer in the tree shows as "#" and its number, so a stale id shows up
        // as a mismatch.
        out.push_back(n ? pathOf(tree, *n) : "#" + std::to_string(id));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The item must already be in the tree, since the lookup's result is used unchecked.
void markDirty(DriveTree& tree, const std::string& remote) {
    tree.update(tree.nodeWithRemoteID(remote)->id, [](DriveNode& n) { n.dirty = true; });
}

RemoteItem withVersion(RemoteItem r, std::int64_t version, std::int64_t size) {
    r.contentVersion = version;
    r.size = size;
    return r;
}

RemoteItem withClient(RemoteItem r, std::string clientId) {
    r.clientId = std::move(clientId);
    return r;
}

// One merge: before is applied first, local then changes the tree, and page is what the test is
// about. The rest is the expected outcome: the tree as dump writes it, the service ids of removed
// items and of items with new content, and the folders in which something arrived, as arrivedPaths
// writes them.
struct Case {
    const char* what;
    std::vector<RemoteItem> before;
    std::function<void(DriveTree&)> local;
    std::vector<RemoteItem> page;
    std::vector<std::string> tree;
    std::vector<std::string> removed;
    std::vector<std::string> contentChanged;
    std::vector<std::string> arrived;
};

}  // namespace

TEST(TreeApplyTest, PagesMergeWithLocalStateByPrecedence) {
    const auto docs = remoteFolder("d", "root", "Docs");
    const auto a = remoteFile("a", "d", "a.txt");
    const auto b = remoteFile("b", "d", "b.txt");
    // A new file of this computer's, not yet answered by the service.
    const auto newFileMadeHere = [](DriveTree& t) {
        const auto n = t.add("new.txt", t.nodeWithRemoteID("d")->id, false);
        // The client id is what ties this node to the service's record: a record carrying
        // "made-here" is this very file, while one with the same name and "made-there" becomes a
        // second item beside it.
        t.update(n.id, [](DriveNode& m) {
            m.clientID = "made-here";
            m.dirty = true;
        });
    };
    // Local edits outrank the page. A clean file that is deleted goes, while a dirty one stays
    // without service id and with version 0. If its folder goes, it moves to the root, and since
    // names clash regardless of case, a.txt beside A.TXT becomes "a (recovered).txt". The removed
    // list names the files that went, not the folder. An orphan is no arrival until its folder
    // comes.
    const Case cases[] = {
        {"the root's own record changes nothing",
         {},
         nullptr,
         {remoteFolder("root", "x", "Other")},
         {},
         {},
         {},
         {}},
        {"a new file arrives in its folder",
         {docs},
         nullptr,
         {a},
         {"Docs r=d v=1", "Docs/a.txt r=a v=1"},
         {},
         {},
         {"Docs"}},
        {"a deleted clean file goes and is reported",
         {docs, a},
         nullptr,
         {deleted("a")},
         {"Docs r=d v=1"},
         {"a"},
         {},
         {}},
        {"a deleted dirty file stays as a new local file",
         {docs, a},
         [](DriveTree& t) { markDirty(t, "a"); },
         {deleted("a")},
         {"Docs r=d v=1", "Docs/a.txt r=- v=0 dirty"},
         {},
         {},
         {}},
        {"a deleted folder rescues its dirty files to the root",
         {docs, a, b},
         [](DriveTree& t) { markDirty(t, "a"); },
         {deleted("d")},
         {"a.txt r=- v=0 dirty"},
         {"b"},
         {},
         {}},
        {"a rescued file takes a free name",
         {docs, a, b, remoteFile("top", "root", "A.TXT")},
         [](DriveTree& t) { markDirty(t, "a"); },
         {deleted("d")},
         {"A.TXT r=top v=1", "a (recovered).txt r=- v=0 dirty"},
         {"b"},
         {},
         {}},
        {"a record with a pending deletion is ignored",
         {docs, a},
         [](DriveTree& t) {
             // The queued deletion wins over the record, even though that one has a newer version,
             // another name and another folder.
             t.addPendingDelete({"a", 1001, false, 1, std::nullopt, false});
         },
         {withVersion(remoteFile("a", "root", "moved.txt"), 5, 50)},
         {"Docs r=d v=1", "Docs/a.txt r=a v=1"},
         {},
         {},
         {}},
        {"a new content version replaces a clean node's content",
         {docs, a},
         nullptr,
         {withVersion(a, 2, 99)},
         {"Docs r=d v=1", "Docs/a.txt r=a v=2"},
         {},
         {"a"},
         {}},
        {"an older record (a page read before this computer's upload finished) takes nothing back",
         {docs, withVersion(a, 3, 30)},
         nullptr,
         {withVersion(a, 2, 20)},
         {"Docs r=d v=1", "Docs/a.txt r=a v=3"},
         {},
         {},
         {}},
        {"a dirty node keeps its content but follows a rename",
         {docs, a},
         [](DriveTree& t) { markDirty(t, "a"); },
         {withVersion(remoteFile("a", "d", "renamed.txt"), 2, 99)},
         {"Docs r=d v=1", "Docs/renamed.txt r=a v=1 dirty"},
         {},
         {},
         {"Docs"}},
        {"a pending rename keeps the local name and folder",
         {docs, a},
         [](DriveTree& t) {
             // The flag protects name and folder together, so the node stays in Docs as mine.txt
             // although the record places it at the root.
             t.update(t.nodeWithRemoteID("a")->id, [](DriveNode& n) {
                 n.metadataPending = true;
                 n.name = "mine.txt";
             });
         },
         {remoteFile("a", "root", "theirs.txt")},
         {"Docs r=d v=1", "Docs/mine.txt r=a v=1 pending"},
         {},
         {},
         {}},
        {"a move is listed under the new folder only",
         {docs, a, remoteFolder("e", "root", "Else")},
         nullptr,
         {remoteFile("a", "e", "a.txt")},
         {"Docs r=d v=1", "Else r=e v=1", "Else/a.txt r=a v=1"},
         {},
         {},
         {"Else"}},
        {"a child before its folder waits as an orphan and is attached",
         {},
         nullptr,
         {remoteFile("c", "n", "c.txt"), remoteFolder("n", "root", "New")},
         {"New r=n v=1", "New/c.txt r=c v=1"},
         {},
         {},
         {"/", "New"}},
        {"a child whose folder never comes stays invisible",
         {},
         nullptr,
         {remoteFile("c", "missing", "c.txt")},
         {"?/c.txt r=c v=1"},
         {},
         {},
         {}},
        {"a name that cannot be a path component is kept out",
         {docs},
         nullptr,
         {remoteFile("s", "d", "a/b"), remoteFile("e", "d", ""), remoteFile("x", "d", "..")},
         {"Docs r=d v=1"},
         {},
         {},
         {}},
        {"an item renamed to an unusable name leaves the volume",
         {docs, a, b},
         nullptr,
         {remoteFolder("d", "root", std::string(256, 'n'))},
         {},
         {"a", "b"},
         {},
         {}},
        {"this computer's new file, whose creation's answer was lost, takes the service's id",
         {docs},
         newFileMadeHere,
         {withClient(withVersion(remoteFile("n", "d", "new.txt"), 1, 4), "made-here")},
         {"Docs r=d v=1", "Docs/new.txt r=n v=1 dirty"},
         {},
         {},
         {}},
        {"renamed here after its creation went out, it keeps its new name and sends it",
         {docs},
         [&](DriveTree& t) {
             // The record still has the name the creation was sent with. The node takes its
             // service id but keeps the newer name, and the difference marks it as pending.
             newFileMadeHere(t);
             const auto n = t.lookup("new.txt", t.nodeWithRemoteID("d")->id);
             t.update(n->id, [](DriveNode& m) { m.name = "renamed.txt"; });
         },
         {withClient(withVersion(remoteFile("n", "d", "new.txt"), 1, 4), "made-here")},
         {"Docs r=d v=1", "Docs/renamed.txt r=n v=1 dirty pending"},
         {},
         {},
         {}},
        {"moved here to another folder the same way",
         {docs, remoteFolder("o", "root", "Other")},
         [&](DriveTree& t) {
             newFileMadeHere(t);
             const auto n = t.lookup("new.txt", t.nodeWithRemoteID("d")->id);
             // Looked up before the update, so the callback only has to store an id.
             const auto other = t.nodeWithRemoteID("o")->id;
             t.update(n->id, [&](DriveNode& m) { m.parentID = other; });
         },
         {withClient(withVersion(remoteFile("n", "d", "new.txt"), 1, 4), "made-here")},
         {"Docs r=d v=1", "Other r=o v=1", "Other/new.txt r=n v=1 dirty pending"},
         {},
         {},
         {}},
        {"a folder made here the same way",
         {},
         [](DriveTree& t) {
             // Name and place agree with the record, so nothing is left to send and the folder
             // ends up without flags.
             const auto n = t.add("Mine", DriveNode::rootID, true);
             t.update(n.id, [](DriveNode& m) { m.clientID = "folder-here"; });
         },
         {withClient(remoteFolder("m", "root", "Mine"), "folder-here")},
         {"Mine r=m v=1"},
         {},
         {},
         {}},
        {"another computer's item of the same name is an item of its own",
         {docs},
         newFileMadeHere,
         {withClient(remoteFile("o", "d", "new.txt"), "made-there")},
         {"Docs r=d v=1", "Docs/new.txt r=- v=0 dirty", "Docs/new.txt r=o v=1"},
         {},
         {},
         {"Docs"}},
        {"children of a refused folder wait as orphans",
         {},
         nullptr,
         {remoteFolder("bad", "root", "."), remoteFile("k", "bad", "k.txt")},
         {"?/k.txt r=k v=1"},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case keeps ids, queued deletions and flags from carrying over.
        DriveTree tree;
        if (!c.before.empty()) tree.apply(c.before, 1, false);
        if (c.local) c.local(tree);
        const auto result = tree.apply(c.page, 2, false);
        EXPECT_EQ(dump(tree), c.tree) << c.what;
        EXPECT_EQ(result.removed, c.removed) << c.what;
        EXPECT_EQ(result.contentChanged, c.contentChanged) << c.what;
        EXPECT_EQ(arrivedPaths(tree, result.arrived), c.arrived) << c.what;
        EXPECT_EQ(tree.seq(), 2) << c.what;
    }
}

// What a page tells the volume so that the kernel drops cached names and pages: items named by
// their former path, "gone" as "folder/name" (a trailing "!" when the item went away).
TEST(TreeApplyTest, PagesNameTheItemsAndFormerNamesThatChanged) {
    const auto docs = remoteFolder("d", "root", "Docs");
    const auto other = remoteFolder("o", "root", "Other");
    const auto a = remoteFile("a", "d", "a.txt");
    const auto b = remoteFile("b", "d", "b.txt");
    // Only the date moves; the content version stays, which separates this case from new contents.
    auto touched = a;
    touched.modifiedAt += 1000;
    struct Case {
        const char* what;
        std::function<void(DriveTree&)> local;
        std::vector<RemoteItem> page;
        std::vector<std::string> changed;
        std::vector<std::string> gone;
    };
    // A rename or a move puts the item in both lists, since its attributes and its old name are
    // stale. A removal appears only under gone, and a removed folder stands for everything in it.
    // Local contents not yet uploaded shield the node, so the dirty cases report nothing.
    const Case cases[] = {
        {"the same record again changes nothing", nullptr, {a}, {}, {}},
        {"new contents", nullptr, {withVersion(a, 2, 7)}, {"Docs/a.txt"}, {}},
        {"new contents with the same size and dates",
         nullptr,
         {withVersion(a, 2, a.size)},
         {"Docs/a.txt"},
         {}},
        {"a new modification date", nullptr, {touched}, {"Docs/a.txt"}, {}},
        {"renamed", nullptr, {remoteFile("a", "d", "c.txt")}, {"Docs/a.txt"}, {"Docs/a.txt"}},
        {"renamed in case only", nullptr, {remoteFile("a", "d", "A.txt")}, {"Docs/a.txt"}, {"Docs/a.txt"}},
        {"moved", nullptr, {remoteFile("a", "o", "a.txt")}, {"Docs/a.txt"}, {"Docs/a.txt"}},
        {"removed", nullptr, {deleted("a")}, {}, {"Docs/a.txt!"}},
        {"a removed folder names only itself", nullptr, {deleted("d")}, {}, {"/Docs!"}},
        {"a brand-new item is no change", nullptr, {remoteFile("n", "d", "n.txt")}, {}, {}},
        {"local contents not yet uploaded keep their dates",
         [](DriveTree& t) { markDirty(t, "a"); },
         {withVersion(touched, 2, 7)},
         {},
         {}},
        {"a removed file with local changes keeps its name",
         [](DriveTree& t) { markDirty(t, "a"); },
         {deleted("a")},
         {},
         {}},
    };
    for (const auto& c : cases) {
        DriveTree tree;
        tree.apply({docs, other, a, b}, 1, false);
        // Paths are recorded before the page is applied, because a removed or renamed node can no
        // longer be asked for its old one.
        std::map<NodeID, std::string> former;
        for (const auto& [id, n] : tree.snapshot()) former[id] = pathOf(tree, n);
        if (c.local) c.local(tree);
        const auto result = tree.apply(c.page, 2, false);
        std::vector<std::string> changed, gone;
        for (NodeID id : result.changed) changed.push_back(former[id]);
        for (const auto& g : result.gone) {
            EXPECT_EQ(former.count(g.node), 1u) << c.what;
            // The root's own path is "/", so it is replaced by an empty text; a folder at the root
            // then reads "/Docs!" and not "//Docs!".
            gone.push_back((g.folder == DriveNode::rootID ? "" : former[g.folder]) + "/" + g.name +
                           (g.removed ? "!" : ""));
        }
        EXPECT_EQ(changed, c.changed) << c.what;
        EXPECT_EQ(gone, c.gone) << c.what;
    }
}

TEST(TreeApplyTest, DeletedRecordDropsThePendingDeletion) {
    DriveTree tree;
    tree.addPendingDelete({"a", 1001, false, 1, std::nullopt, false});
    tree.addPendingDelete({"z", 1002, false, 1, std::nullopt, false});
    // Once the service reports the item as deleted, there is nothing left to send for "a"; "z"
    // still waits.
    tree.apply({deleted("a")}, 1, false);
    ASSERT_EQ(tree.pendingDeletes().size(), 1u);
    EXPECT_EQ(tree.pendingDeletes()[0].remoteID, "z");
}

// A file removed here while its creation was on the way: the creation's record gives the
// queued delete its service id instead of bringing the file back; a record of its deletion, or
// complete passes without it, end the wait.
TEST(TreeApplyTest, ADeleteWaitingForItsItemTakesItsRecord) {
    // Such an entry has no service id yet and can be recognised only by its client id.
    auto waiting = [](const std::string& client) {
        PendingDelete p{std::nullopt, 1001, false, 0, "root", false};
        p.clientID = client;
        return p;
    };
    auto withClient = [](RemoteItem r, std::string client) {
        r.clientId = std::move(client);
        return r;
    };
    DriveTree tree;
    tree.addPendingDelete(waiting("gone-here"));
    tree.addPendingDelete(waiting("deleted-there"));
    tree.addPendingDelete(waiting("never-came"));
    EXPECT_EQ(tree.pendingDeleteCount(), 0u) << "nothing to send before an id is known";
    auto deletedThere = withClient(remoteFile("d", "root", "d.txt"), "deleted-there");
    deletedThere.deleted = true;
    // One complete pass settles the three entries differently. "gone-here" learns its service id g
    // and drops its client id, so it can be sent. "deleted-there" is finished, because the service
    // has already deleted the item. "never-came" met no record and counts one unmatched pass. The
    // file of someone else is added as usual.
    tree.apply({withClient(remoteFile("g", "root", "g.txt"), "gone-here"), deletedThere,
                withClient(remoteFile("o", "root", "other.txt"), "someone-else")},
               1, true);
    EXPECT_FALSE(tree.nodeWithRemoteID("g")) << "the removed file came back";
    EXPECT_TRUE(tree.nodeWithRemoteID("o"));
    const auto left = tree.pendingDeletes();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].remoteID, "g");
    EXPECT_EQ(left[0].clientID, std::nullopt);
    EXPECT_EQ(left[1].clientID, "never-came");
    EXPECT_EQ(left[1].unmatchedPasses, 1);
    EXPECT_EQ(tree.pendingDeleteCount(), 1u);
    // Kept through the journal's form.
    EXPECT_EQ(PendingDelete::fromJson(left[1].toJson()), left[1]);
}

TEST(TreeApplyTest, ReturningItemGetsItsFormerIdBack) {
    DriveTree tree;
    tree.apply({remoteFile("a", "root", "a.txt")}, 1, false);
    const auto before = *tree.nodeWithRemoteID("a");
    const auto result = tree.apply({deleted("a")}, 2, false);
    EXPECT_EQ(result.removed, std::vector<std::string>{"a"});
    tree.apply({remoteFile("a", "root", "a.txt")}, 3, false);
    const auto after = *tree.nodeWithRemoteID("a");
    // The id belongs to the service's item and survives its absence, but the client id is made
    // anew. Reuse takes nothing from the counter, which is why the next new file gets the id right
    // after this one.
    EXPECT_EQ(after.id, before.id);
    EXPECT_NE(after.clientID, before.clientID);
    // A second new item takes the next id as usual.
    tree.apply({remoteFile("q", "root", "q.txt")}, 4, false);
    EXPECT_EQ(tree.nodeWithRemoteID("q")->id, before.id + 1);
}

TEST(TreeApplyTest, SequenceOnlyGrowsAndCompletionIsSticky) {
    DriveTree tree;
    tree.apply({}, 10, true);
    EXPECT_EQ(tree.seq(), 10);
    EXPECT_TRUE(tree.hasSynced());
    // An older page, 4 after 10, cannot turn the sequence back, and a page that is not the last of
    // a pass does not undo an earlier complete one.
    tree.apply({remoteFolder("root", "", "Tandry")}, 4, false);
    EXPECT_EQ(tree.seq(), 10);
    EXPECT_TRUE(tree.hasSynced());
}

TEST(TreeApplyTest, LinkRecordsBecomeLinkNodes) {
    DriveTree tree;
    auto link = remoteFile("l", "root", "shortcut");
    link.link = true;
    tree.apply({link, remoteFolder("f", "root", "Folder")}, 1, false);
    EXPECT_TRUE(tree.nodeWithRemoteID("l")->isLink);
    EXPECT_TRUE(tree.nodeWithRemoteID("f")->isFolder);
    EXPECT_FALSE(tree.nodeWithRemoteID("f")->isLink);
}

TEST(TreeApplyTest, ParentLoopsRefuseTheWholePage) {
    DriveTree tree;
    tree.apply({remoteFolder("x", "root", "X"), remoteFolder("y", "x", "Y"), remoteFile("f", "y", "f.txt")},
               5, true);
    const auto before = dump(tree);
    // A probe shows which id is next. It is removed at once so that the tree equals the dump taken
    // before it, but its id stays used. If the refused pages took no ids, the next item gets
    // exactly one more.
    const auto nextBefore = tree.add("probe", DriveNode::rootID, false).id;
    tree.remove(nextBefore);

    struct Loop {
        const char* what;
        std::vector<RemoteItem> page;
    };
    // In the first page X moves under Y, which already lies in X. In the last, o waits for p, and
    // p then arrives inside o, so attaching o would close the circle o, p, o. The harmless new.txt
    // stands before the bad record to show that nothing of a refused page remains.
    const Loop loops[] = {
        {"a folder moved under its own child",
         {remoteFile("new", "root", "new.txt"), remoteFolder("x", "y", "X")}},
        {"a folder that is its own parent", {remoteFolder("x", "x", "X")}},
        {"an orphan attached below itself", {remoteFolder("o", "p", "O"), remoteFolder("p", "o", "P")}},
    };
    for (const auto& loop : loops) {
        EXPECT_THROW(tree.apply(loop.page, 9, false), DriveTree::BadPage) << loop.what;
        EXPECT_EQ(dump(tree), before) << loop.what;
        // The sequence stays at 5, not 9, so the refused page does not count as received.
        EXPECT_EQ(tree.seq(), 5) << loop.what;
    }
    EXPECT_FALSE(tree.nodeWithRemoteID("new"));
    EXPECT_EQ(tree.add("after", DriveNode::rootID, false).id, nextBefore + 1);
    // The list still works: a later page applies normally.
    tree.apply({remoteFile("g", "x", "g.txt")}, 10, false);
    EXPECT_EQ(tree.nodeAtPath({"X", "g.txt"})->remoteID, "g");
}

TEST(TreeApplyTest, RefusedNamesAreReportedOncePerItem) {
    DriveTree tree;
    std::vector<std::string> reported;
    tree.setRefusedNameHandler([&](const DriveTree::RefusedName& r) { reported.push_back(r.remoteID); });
    tree.apply({remoteFile("s", "root", "a/b"), remoteFile("ok", "root", "fine")}, 1, false);
    tree.apply({remoteFile("s", "root", "a/b")}, 2, false);
    // The length is given because a string built from the literal alone would end at the zero byte
    // and become the valid name "a".
    tree.apply({remoteFile("n", "root", std::string("a\0b", 3))}, 3, false);
    // "s" came twice with the same bad name and is reported only the first time.
    EXPECT_EQ(reported, (std::vector<std::string>{"s", "n"}));
    EXPECT_EQ(tree.fileCount(), 2u);
}

TEST(TreeApplyTest, RecordsTheListCannotHoldStayOutOfIt) {
    // Whatever a page brings must load again after a save.
    TempDir dir;
    DriveTree tree(dir / "tree.json");
    std::vector<std::pair<std::string, std::string>> reported;
    tree.setRefusedNameHandler(
        [&](const DriveTree::RefusedName& r) { reported.emplace_back(r.remoteID, r.reason); });
    // The negative size is refused and reported. An item whose parent is a file is taken in
    // without a report, but it waits as an orphan, as if its folder had not come yet.
    tree.apply({remoteFile("f", "root", "f.txt"), remoteFile("neg", "root", "negative", 1, -1),
                remoteFile("under", "f", "under a file"), remoteFolder("d", "root", "D")},
               1, false);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, "neg");
    EXPECT_EQ(reported[0].second, "negative size");
    EXPECT_FALSE(tree.nodeWithRemoteID("neg"));
    EXPECT_EQ(tree.nodeWithRemoteID("under")->parentID, DriveNode::orphanParentID);
    EXPECT_TRUE(tree.children(tree.nodeWithRemoteID("f")->id).empty());

    // A known item whose new size is negative leaves the list like a removed one.
    tree.apply({withVersion(remoteFile("f", "root", "f.txt"), 2, -3)}, 2, false);
    EXPECT_FALSE(tree.nodeWithRemoteID("f"));

    // Items waiting for a folder stay waiting when the record for that id is a file.
    tree.apply({remoteFile("w", "later", "waiting"), remoteFile("later", "root", "later.txt")}, 3, false);
    EXPECT_EQ(tree.nodeWithRemoteID("w")->parentID, DriveNode::orphanParentID);
    // When a folder comes under the same id after all, they join it.
    tree.apply(
        {deleted("later"), remoteFolder("later", "root", "Later"), remoteFile("w", "later", "waiting")}, 4,
        false);
    EXPECT_EQ(tree.nodeAtPath({"Later", "waiting"})->remoteID, "w");

    tree.save(true);
    // The saved tree still holds an orphan, "under", so the comparison also shows that waiting
    // items survive a save and a load.
    EXPECT_EQ(DriveTree(dir / "tree.json").snapshot(), tree.snapshot());
}
