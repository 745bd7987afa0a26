// Items that stay on this machine (system names, rebuildable tool output and everything inside
// them) and the engine's work lists built with the same rule.

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/TreeState.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <algorithm>
#include <unordered_map>

namespace zarvo {

using filelist::CompactNode;
using filelist::TreeState;

namespace {

// Answers hold for one unchanged tree: both memos fill as questions come in and nothing clears
// them. An instance is therefore made under the list's lock, used for one call and dropped before
// the lock is released. One instance serves a whole walk over the nodes, so siblings share the
// work done for their folder.
class LocalRules {
  public:
    explicit LocalRules(const TreeState& s) : s_(s) {}

    // What folder `folder` means for the items inside it. Parent links that loop count as a
    // folder that reaches nowhere: nothing inherited.
    DriveTree::Inside inside(NodeID folder) {
        // Folders without a remembered answer, nearest first. These are plain pointers into the
        // store, so the store must not change while they are in use.
        std::vector<const CompactNode*> chain;
        DriveTree::Inside above;
        NodeID current = folder;
        for (;;) {
            if (auto it = memo_.find(current); it != memo_.end()) {
                above = it->second;
                break;
            }
            // The root ends the climb without joining the chain, so its own name is never tested
            // against the rules.
            const CompactNode* n = current == DriveNode::rootID ? nullptr : s_.node(current);
            // A chain longer than the number of nodes must have passed some node twice, which is
            // how a loop is noticed.
            if (n == nullptr || chain.size() > s_.store.count()) break;
            chain.push_back(n);
            current = n->parentID;
        }
        // Goes from the topmost folder down, because each answer is built from the one above it.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const CompactNode& f = **it;
            const std::string_view name = s_.store.name(f);
            const bool excluded = SyncExclusions::isExcluded(name);
            const bool rebuildable = SyncExclusions::isRebuildable(name);
            DriveTree::Inside here;
            // A rebuildable name counts fully only for a folder the service doesn't hold. If the
            // service has such a folder, `all` stays false and `newItems` becomes true: items
            // inside that it already has keep syncing, while new ones stay here. A new subfolder
            // in it then gets `all`, and so does everything below.
            here.all = excluded || above.all || (f.remoteID.isNone() && (above.newItems || rebuildable));
            here.newItems = here.all || above.newItems || rebuildable;
            // Only excluded names pass this on; rebuildable output is local without being
            // bookkeeping.
            here.bookkeeping = above.bookkeeping || excluded;
            memo_[f.id] = here;
            above = here;
        }
        return above;
    }

    // The order of the tests matters. An excluded name or a fully local folder wins even over an
    // item the service has; after that, being in the cloud settles it. The last test is for
    // folders alone, so a new file that merely has a rebuildable name still syncs.
    bool wouldBeLocalOnly(std::string_view name, bool isFolder, bool inCloud, NodeID folder) {
        const DriveTree::Inside in = inside(folder);
        if (SyncExclusions::isExcluded(name) || in.all) return true;
        if (inCloud) return false;
        if (in.newItems) return true;
        return isFolder && SyncExclusions::isRebuildable(name);
    }

    bool isLocalOnly(const CompactNode& n) {
        if (n.id == DriveNode::rootID) return false;
        return wouldBeLocalOnly(s_.store.name(n), n.isFolder(), !n.remoteID.isNone(), n.parentID);
    }

    // The node's path inside the volume; a broken or looping chain gives the part below the break.
    const std::string& path(NodeID id) {
        std::vector<const CompactNode*> chain;
        const std::string* above = nullptr;
        static const std::string empty;
        NodeID current = id;
        for (;;) {
            if (auto it = paths_.find(current); it != paths_.end()) {
                above = &it->second;
                break;
            }
            if (current == DriveNode::rootID) {
                // The root's path is empty, so paths have no leading slash: "a" under the root,
                // then "a/b" for its child.
                above = &paths_.emplace(current, std::string()).first->second;
                break;
            }
            const CompactNode* n = s_.node(current);
            if (n == nullptr || chain.size() > s_.store.count()) break;
            chain.push_back(n);
            current = n->parentID;
        }
        std::string built = above ? *above : std::string();
        const std::string* result = above ? above : &empty;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const std::string_view name = s_.store.name(**it);
            built = built.empty() ? std::string(name) : built + "/" + std::string(name);
            // The returned reference points into the map. Elements of an unordered_map stay in
            // place when it grows, so the reference lasts as long as this object.
            result = &(paths_[(*it)->id] = built);
        }
        return *result;
    }

  private:
    const TreeState& s_;
    std::unordered_map<NodeID, DriveTree::Inside> memo_;
    std::unordered_map<NodeID, std::string> paths_;
};

// Nodes on the chain from the node up to the root, the node counted and the root not; stops at
// a missing parent and at 1000.
int depthOf(const TreeState& s, NodeID id) {
    if (id == DriveNode::rootID) return 0;
    int depth = 0;
    NodeID current = id;
    // The cap is what ends the walk when parent links loop.
    while (current != DriveNode::rootID && depth < 1000) {
        const CompactNode* n = s.node(current);
        if (n == nullptr) break;
        ++depth;
        current = n->parentID;
    }
    return depth;
}

}  // namespace

bool DriveTree::isLocalOnly(NodeID id) const {
    std::lock_guard guard(lock_);
    const CompactNode* n = state_->node(id);
    // An id the list doesn't hold gets the same answer as an item that syncs.
    if (n == nullptr) return false;
    LocalRules rules(*state_);
    return rules.isLocalOnly(*n);
}

// Takes the item's traits instead of an id, so it can be asked about an item that has no node yet.
bool DriveTree::wouldBeLocalOnly(std::string_view name, bool isFolder, bool inCloud, NodeID folder) const {
    std::lock_guard guard(lock_);
    LocalRules rules(*state_);
    return rules.wouldBeLocalOnly(name, isFolder, inCloud, folder);
}

bool DriveTree::wouldBeBookkeeping(std::string_view name, NodeID folder) const {
    std::lock_guard guard(lock_);
    // The item's own name is enough here, which saves the climb through its folders.
    if (SyncExclusions::isExcluded(name)) return true;
    LocalRules rules(*state_);
    return rules.inside(folder).bookkeeping;
}

std::vector<DriveNode> DriveTree::foldersToCreate() const {
    std::lock_guard guard(lock_);
    const TreeState& s = *state_;
    LocalRules rules(s);
    std::vector<std::pair<int, DriveNode>> found;
    s.forEachWaiting([&](std::uint32_t, const CompactNode& n) {
        if (!n.isFolder() || !n.remoteID.isNone() || n.id == DriveNode::rootID) return;
        if (rules.isLocalOnly(n)) return;
        found.emplace_back(depthOf(s, n.id), s.store.materialize(n));
    });
    // Parents must come before their children, since a folder's parent is always one level less
    // deep: "a" (1) precedes "a/b" (2). The stable sort keeps folders of equal depth in the order
    // they were visited.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DriveNode> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<DriveTree::PendingUpload> DriveTree::pendingUploads() const {
    std::lock_guard guard(lock_);
    const TreeState& s = *state_;
    LocalRules rules(s);
    std::vector<PendingUpload> out;
    s.forEachWaiting([&](std::uint32_t, const CompactNode& n) {
        // New and changed items both pass, as only the dirty mark counts. The folder's state isn't
        // looked at, so an entry may lie in a folder that foldersToCreate() still lists.
        if (!n.isDirty() || rules.isLocalOnly(n)) return;
        out.push_back({s.store.materialize(n), rules.path(n.id)});
    });
    return out;
}

}  // namespace zarvo
