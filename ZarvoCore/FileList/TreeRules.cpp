#include "ZarvoCore/FileList/TreeRules.hpp"

#include "ZarvoCore/FileList/TreeState.hpp"

#include <unordered_set>

namespace zarvo::filelist {

namespace {

const char* problem(NodeID id, NodeID parentID, std::string_view name,
                    std::optional<std::string_view> remoteID, std::int64_t size, bool isFolder) {
    if (id == DriveNode::orphanParentID || id == DriveNode::rootParentID) return "a node with a reserved id";
    if (id == DriveNode::rootID) {
        if (!isFolder || parentID != DriveNode::rootParentID) return "a root that is not the top folder";
        if (remoteID != std::string_view(DriveNode::rootRemoteID)) return "a root without its service id";
        return nullptr;
    }
    if (parentID == id) return "a node that is its own parent";
    if (!isUsableName(name)) return "a name that cannot be a path component";
    if (size < 0) return "a negative size";
    if (remoteID == std::string_view(DriveNode::rootRemoteID)) return "the root's service id on another node";
    return nullptr;
}

// Whether the node's parent, when the list has it, can hold it.
bool parentHolds(const TreeState& s, const CompactNode& n) {
    if (n.id == DriveNode::rootID) return true;
    const CompactNode* parent = s.node(n.parentID);
    return parent == nullptr || parent->isFolder();
}

}  // namespace

const char* nodeProblem(const NodeFields& n) {
    return problem(n.id, n.parentID, n.name, n.remoteID, n.size, n.isFolder);
}

const char* nodeProblem(const NodeStore& store, const CompactNode& n) {
    return problem(n.id, n.parentID, store.name(n), store.remoteID(n), n.size, n.isFolder());
}

const char* listProblem(const TreeState& s, NodeID nextID) {
    const NodeStore& store = s.store;
    const char* found = nullptr;
    NodeID highest = 0;
    store.forEach([&](std::uint32_t, const CompactNode& n) {
        if (found != nullptr) return;
        highest = std::max(highest, n.id);
        if ((found = nodeProblem(store, n)) != nullptr) return;
        if (!parentHolds(s, n)) found = "a file that holds other nodes";
    });
    if (found != nullptr) return found;
    if (nextID <= highest || nextID > highestNextID) return "a next id at or below an existing id";

    // Parent links: each walk goes up until the root, a node with no parent in the list, or a
    // node already known to end there; meeting a node of the walk itself is a loop.
    enum : std::uint8_t { unknown, walking, ends };
    std::vector<std::uint8_t> mark(store.slotCount(), unknown);
    std::vector<std::uint32_t> walk;
    for (std::uint32_t start = 0; start < store.slotCount(); ++start) {
        if (!store.at(start).isLive() || mark[start] != unknown) continue;
        walk.clear();
        std::uint32_t slot = start;
        for (;;) {
            if (mark[slot] == ends) break;
            if (mark[slot] == walking) return "parent links that loop";
            mark[slot] = walking;
            walk.push_back(slot);
            const CompactNode& n = store.at(slot);
            if (n.id == DriveNode::rootID) break;
            slot = store.slotOf(n.parentID);
            if (slot == noSlot) break;
        }
        for (std::uint32_t w : walk) mark[w] = ends;
    }
    return nullptr;
}

const char* changeProblem(const TreeState& s, const std::vector<NodeID>& changed) {
    // The list kept the rules before, so a new loop runs through a changed node, and a file that
    // holds nodes is either a changed node or the parent of one.
    std::unordered_set<NodeID> ends;
    for (NodeID id : changed) {
        const CompactNode* n = s.node(id);
        if (n == nullptr) continue;
        if (!parentHolds(s, *n)) return "a file that holds other nodes";
        if (!n->isFolder()) {
            const ChildList* list = s.childList(id);
            if (list != nullptr && !list->slots.empty()) return "a file that holds other nodes";
        }
        std::vector<NodeID> walk;
        NodeID current = id;
        for (;;) {
            if (ends.count(current) != 0) break;
            if (walk.size() > s.store.count()) return "parent links that loop";
            const CompactNode* c = s.node(current);
            if (c == nullptr) break;
            walk.push_back(current);
            if (current == DriveNode::rootID) break;
            current = c->parentID;
        }
        ends.insert(walk.begin(), walk.end());
    }
    return nullptr;
}

}  // namespace zarvo::filelist
