#pragma once
// The file list's state and the store operations that keep its indexes in step (internal to
// the file list). Everything here runs with the list's state mutex held.

#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/FileList/NodeStore.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zarvo::filelist {

inline constexpr std::uint32_t noSlot = IdTable::noSlot;

// The children of one folder. Folders with many children get an index by folded name the
// first time a name is looked up in them.
struct ChildList {
    std::vector<std::uint32_t> slots;
    std::unique_ptr<std::unordered_multimap<std::uint64_t, std::uint32_t>> byFold;
};

// Service id to slot. The key is the node's own remote id, so the table holds no texts.
class RemoteTable {
  public:
    std::uint32_t find(std::string_view key, const NodeStore& store) const;
    // Points `key` (which must be the remote id of the node in `slot`) at `slot`.
    void assign(std::string_view key, std::uint32_t slot, const NodeStore& store);
    void erase(std::string_view key, const NodeStore& store);
    void clear() {
        buckets_.clear();
        count_ = 0;
    }
    std::size_t size() const { return count_; }
    void reserve(std::size_t n);

  private:
    struct Bucket {
        std::uint32_t hash = 0;
        std::uint32_t slot = noSlot;
    };
    std::size_t locate(std::string_view key, std::uint32_t hash, const NodeStore& store) const;
    void grow(const NodeStore& store);

    std::vector<Bucket> buckets_;
    std::size_t count_ = 0;
};

// What a page changed, so that a refused page can be put back as it was.
struct Undo {
    std::unordered_map<NodeID, std::optional<DriveNode>> nodes;
    std::vector<NodeID> touchedAdded;
    std::unordered_map<std::string, std::optional<NodeID>> remote;
    std::unordered_map<std::string, std::optional<std::vector<NodeID>>> orphans;
    std::unordered_map<std::string, std::optional<NodeID>> gone;
    std::optional<std::unordered_map<std::string, NodeID>> goneWhole;
    std::optional<std::vector<PendingDelete>> pendingDeletes;
    NodeID nextID = 0;
    std::int64_t seq = 0;
    bool synced = false;
    bool changed = false;
};

class TreeState {
  public:
    static constexpr std::size_t goneLimit = 100'000;
    static constexpr std::size_t indexThreshold = 64;

    NodeStore store;
    std::unordered_set<NodeID> touched;
    std::unordered_map<NodeID, ChildList> children;
    RemoteTable byRemote;
    std::unordered_map<std::string, std::vector<NodeID>> orphans;
    NodeID nextID = DriveNode::firstID;
    std::int64_t seq = 0;
    bool synced = false;
    bool changed = false;
    bool saveScheduled = false;
    std::vector<PendingDelete> pendingDeletes;
    // The queued deletes as the files on disk hold them: the next journal line says only how
    // the list moved on from these.
    std::vector<PendingDelete> savedDeletes;
    // The service ids among pendingDeletes, so that queueing a delete need not look through
    // every queued one; rebuilt on first use after any other change of the list.
    std::unordered_set<std::string> pendingRemotes;
    bool pendingRemotesKnown = false;
    std::unordered_map<std::string, NodeID> gone;
    std::int64_t journalGen = 0;
    std::int64_t journalLines = 0;

    // The journal as this program last left it: its length in bytes, whether that ends without
    // a line feed after a whole line, and whether the next save must be whole.
    std::uint64_t journalBytes = 0;
    // The snapshot's length as last read or written: a whole save waits until the journal has
    // grown to half of it, so that a big list is not rewritten every few hundred changes.
    std::uint64_t snapshotBytes = 0;
    bool journalNeedsNewline = false;
    bool forceWhole = false;

    Undo* undo = nullptr;

    // Slots of the nodes that wait for work here: dirty files, renames to send, folders not yet on
    // the service. The work lists walk these (in slot order, as a walk of every node would find
    // them) instead of every node: a drive at rest with 100,000 items has none.
    std::set<std::uint32_t> workSlots;
    static bool wantsWork(const CompactNode& n) {
        return n.isDirty() || n.is(CompactNode::metadataPending) ||
               (n.isFolder() && n.remoteID.isNone() && n.id != DriveNode::rootID);
    }
    template <typename F>
    void forEachWaiting(F&& f) const {
        for (std::uint32_t slot : workSlots) f(slot, store.at(slot));
    }

    // ---- store operations ----
    // NodeMap.set: stores or removes one node; keeps the child lists in step with parent ids.
    void set(NodeID id, const DriveNode* node);
    void insert(const DriveNode& node);
    void put(const DriveNode& node);
    std::uint32_t findChild(std::string_view name, NodeID folder);
    void removeSubtree(NodeID id, bool rescueDirty, std::vector<std::string>& removed);
    std::string freeName(std::string_view name, NodeID folder);

    std::uint32_t slotOfRemote(std::string_view remoteID) const { return byRemote.find(remoteID, store); }
    std::optional<NodeID> remoteEntry(std::string_view remoteID) const;
    void setRemote(std::string_view remoteID, NodeID id);
    void eraseRemote(std::string_view remoteID);
    void eraseRemoteIfNames(std::string_view remoteID, NodeID id);

    void addOrphan(const std::string& parentRemoteID, NodeID id);
    std::optional<std::vector<NodeID>> takeOrphans(const std::string& parentRemoteID);
    void setGone(const std::string& remoteID, NodeID id);
    std::optional<NodeID> takeGone(const std::string& remoteID);
    std::vector<PendingDelete>& mutablePendingDeletes();

    void rollback(Undo& undo);
    // Empties everything (before loading).
    void reset();

    // Reads.
    const CompactNode* node(NodeID id) const { return store.find(id); }
    std::optional<DriveNode> get(NodeID id) const { return store.get(id); }
    const ChildList* childList(NodeID folder) const {
        auto it = children.find(folder);
        return it == children.end() ? nullptr : &it->second;
    }
    // Whether `ancestor` is `id` or lies on the chain of parents above it. The walk stops at
    // the root, a missing node or after as many steps as there are nodes (a loop).
    bool isAncestorOrSelf(NodeID ancestor, NodeID id) const;

    // Build the child lists and the remote table from the stored nodes (after loading). The
    // remote table's build returns the slots of nodes whose service id another node already held.
    void rebuildChildren();
    void rebuildWork();
    std::vector<std::uint32_t> rebuildRemotes();

  private:
    void attach(std::uint32_t slot);
    void detach(std::uint32_t slot);
    void logNode(NodeID id);
    void logRemote(std::string_view remoteID);
    void markTouched(NodeID id);
    void buildFoldIndex(ChildList& list);
};

}  // namespace zarvo::filelist
