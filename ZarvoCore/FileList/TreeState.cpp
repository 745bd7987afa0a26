/*
 * Keeps the node store in step with what is derived from it: child lists by parent id, a hash
 * table from service id to slot, and the set of slots that want work. A node change goes through
 * set, which updates the child list and work set but leaves the service-id table to its callers.
 * That table reads its keys from the nodes, so an entry has to go while its node still carries the
 * old id. While `undo` is set, the first change to an entry saves its former value for rollback.
 * The rebuild methods derive the indexes afresh from the store.
 */
#include "ZarvoCore/FileList/TreeState.hpp"

#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <algorithm>

namespace zarvo::filelist {

namespace {

// Keeps the low 32 bits of the hash. Two keys may share them, so locate also compares the text.
std::uint32_t hash32(std::string_view key) {
    return static_cast<std::uint32_t>(hashText(key));
}

// `composedQuery` has to be composed already. An ASCII child that differs in bytes cannot become
// equal by composing, so the costly conversion is left to other names.
bool sameComposed(std::string_view child, const std::string& composedQuery) {
    if (child == composedQuery) return true;
    if (isAscii(child)) return false;
    return composed(child) == composedQuery;
}

// Folds only A to Z, so findChild uses it only when both names are ASCII.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// `base` + `suffix`, the base shortened at a character boundary so that the whole stays a usable
// name of at most 255 bytes.
std::string fitName(std::string_view base, std::string_view suffix) {
    constexpr std::size_t limit = 255;
    if (base.size() + suffix.size() <= limit) return std::string(base) + std::string(suffix);
    // A 250-byte base with the 12-byte suffix " (recovered)" gives 262 bytes, so 243 bytes of the
    // base stay. If byte 243 is a UTF-8 continuation byte, the cut moves back to the start of that
    // character.
    std::size_t keep = suffix.size() < limit ? limit - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return std::string(base.substr(0, keep)) + std::string(suffix);
}

}  // namespace

// ---- RemoteTable ----

void RemoteTable::reserve(std::size_t n) {
    // Picks a power of two, which the `& mask` probing depends on, with room for n entries plus
    // one at three quarters full: n = 11 gives 16 buckets, n = 12 gives 32.
    std::size_t cap = 16;
    while (cap * 3 < n * 4 + 4) cap *= 2;
    // Growing here throws the entries away instead of rehashing them, so this is for a table about
    // to be filled, as in rebuildRemotes.
    if (cap > buckets_.size()) {
        buckets_.assign(cap, Bucket{});
        count_ = 0;
    }
}

// Linear probing from the key's home bucket; returns the bucket index or SIZE_MAX. The loop has no
// other bound than an empty bucket, which the load limit in assign guarantees.
std::size_t RemoteTable::locate(std::string_view key, std::uint32_t hash, const NodeStore& store) const {
    if (buckets_.empty()) return SIZE_MAX;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Bucket& b = buckets_[i];
        if (b.slot == noSlot) return SIZE_MAX;
        // The key text is read through the slot, so an entry whose node was erased or now has
        // another service id is passed over as no match. Callers therefore erase the entry before
        // they change the node.
        if (b.hash == hash && b.slot < store.slotCount()) {
            const auto& n = store.at(b.slot);
            if (n.isLive()) {
                auto remote = store.remoteID(n);
                if (remote && *remote == key) return i;
            }
        }
    }
}

std::uint32_t RemoteTable::find(std::string_view key, const NodeStore& store) const {
    const std::size_t i = locate(key, hash32(key), store);
    return i == SIZE_MAX ? noSlot : buckets_[i].slot;
}

// Rehashes from the stored hashes, without reading any node. The same entries move over, so
// `count_` stays as it is.
void RemoteTable::grow(const NodeStore&) {
    std::vector<Bucket> old = std::move(buckets_);
    buckets_.assign(std::max<std::size_t>(16, old.size() * 2), Bucket{});
    const std::size_t mask = buckets_.size() - 1;
    for (const Bucket& b : old) {
        if (b.slot == noSlot) continue;
        std::size_t i = b.hash & mask;
        while (buckets_[i].slot != noSlot) i = (i + 1) & mask;
        buckets_[i] = b;
    }
}

void RemoteTable::assign(std::string_view key, std::uint32_t slot, const NodeStore& store) {
    const std::uint32_t hash = hash32(key);
    const std::size_t found = locate(key, hash, store);
    // A key that is present is pointed at the new slot in place, so one service id has one entry
    // and the last assign wins.
    if (found != SIZE_MAX) {
        buckets_[found].slot = slot;
        return;
    }
    // Limits the load to three quarters: 16 buckets take a 12th entry (48 > 48 is false) but grow
    // before the 13th (52 > 48). An empty table grows to 16 here first.
    if ((count_ + 1) * 4 > buckets_.size() * 3) grow(store);
    const std::size_t mask = buckets_.size() - 1;
    std::size_t i = hash & mask;
    while (buckets_[i].slot != noSlot) i = (i + 1) & mask;
    buckets_[i] = Bucket{hash, slot};
    ++count_;
}

void RemoteTable::erase(std::string_view key, const NodeStore& store) {
    std::size_t i = locate(key, hash32(key), store);
    if (i == SIZE_MAX) return;
    const std::size_t mask = buckets_.size() - 1;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (buckets_[j].slot == noSlot) break;
        const std::size_t home = buckets_[j].hash & mask;
        // The entry at j may fill the hole at i only if its home is not between them, counted
        // circularly after i up to j; otherwise a probe from its home would miss it. With i = 5
        // and j = 7, home 5 moves and home 6 stays. Across the end, with i = 15 and j = 1, home 14
        // moves and home 0 stays.
        const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            buckets_[i] = buckets_[j];
            i = j;
        }
    }
    buckets_[i] = Bucket{};
    --count_;
}

// ---- TreeState: logging for a refused page ----

void TreeState::logNode(NodeID id) {
    // Has to run before the change. Only the first call for an id saves anything, so the log holds
    // the node as it was before the whole batch; an empty value means it did not exist.
    if (undo != nullptr && undo->nodes.find(id) == undo->nodes.end()) undo->nodes.emplace(id, store.get(id));
}

void TreeState::markTouched(NodeID id) {
    // Logs only ids that were not touched before, so rollback leaves earlier, still unsaved marks
    // alone.
    if (touched.insert(id).second && undo != nullptr) undo->touchedAdded.push_back(id);
}

// Saves the node id rather than the slot, because the node may sit in another slot by the time
// rollback restores it.
void TreeState::logRemote(std::string_view remoteID) {
    if (undo == nullptr) return;
    std::string key(remoteID);
    if (undo->remote.find(key) == undo->remote.end())
        undo->remote.emplace(std::move(key), remoteEntry(remoteID));
}

// ---- child lists ----

void TreeState::attach(std::uint32_t slot) {
    // The list is made on demand under the parent's id, whether or not that parent is stored, so
    // children can be attached before their folder arrives.
    CompactNode& n = store.at(slot);
    ChildList& list = children[n.parentID];
    n.position = static_cast<std::uint32_t>(list.slots.size());
    list.slots.push_back(slot);
    if (list.byFold) list.byFold->emplace(hashText(foldedName(store.name(n))), slot);
}

// Takes the node out of its parent's list, using the parent id and name still in the record. It
// must run before either of them changes or the record is erased.
void TreeState::detach(std::uint32_t slot) {
    const CompactNode& n = store.at(slot);
    auto it = children.find(n.parentID);
    if (it == children.end()) return;
    ChildList& list = it->second;
    auto& v = list.slots;
    std::size_t pos = n.position;
    // `position` normally gives the place at once; the search covers a position that does not
    // match the list.
    if (pos >= v.size() || v[pos] != slot) {
        auto found = std::find(v.begin(), v.end(), slot);
        if (found == v.end()) return;
        pos = static_cast<std::size_t>(found - v.begin());
    }
    // The last child fills the gap, so removal is constant time but the order changes: taking 4
    // out of [4, 9, 7] leaves [7, 9], with 7 now at position 0.
    const std::uint32_t last = v.back();
    v[pos] = last;
    store.at(last).position = static_cast<std::uint32_t>(pos);
    v.pop_back();
    if (list.byFold) {
        auto range = list.byFold->equal_range(hashText(foldedName(store.name(n))));
        for (auto f = range.first; f != range.second; ++f) {
            if (f->second == slot) {
                list.byFold->erase(f);
                break;
            }
        }
    }
    if (v.empty()) children.erase(it);
}

// Built by findChild once a folder is large; from then on attach and detach keep it up to date.
// The key is only a hash of the folded name, so readers must compare names too.
void TreeState::buildFoldIndex(ChildList& list) {
    list.byFold = std::make_unique<std::unordered_multimap<std::uint64_t, std::uint32_t>>();
    list.byFold->reserve(list.slots.size() * 2);
    for (std::uint32_t slot : list.slots) {
        list.byFold->emplace(hashText(foldedName(store.name(store.at(slot)))), slot);
    }
}

// ---- store operations ----

void TreeState::set(NodeID id, const DriveNode* node) {
    // Stores `node` under `id`, or removes the node when it is null. It does not touch the
    // service-id table.
    const std::uint32_t slot = store.slotOf(id);
    if (node == nullptr) {
        if (slot == noSlot) return;
        logNode(id);
        if (id != DriveNode::rootID) detach(slot);
        workSlots.erase(slot);
        store.erase(id);
        markTouched(id);
        return;
    }
    const NodeFields fields = NodeFields::of(*node);
    // An identical record is no change: nothing is logged and the id is not marked touched.
    if (slot != noSlot && store.equals(store.at(slot), fields)) return;
    logNode(id);
    // A change that keeps parent and name leaves the child list alone. A new node counts as
    // moving, so it gets attached.
    bool moves = true;
    if (slot != noSlot) {
        const CompactNode& old = store.at(slot);
        moves = old.parentID != fields.parentID || store.name(old) != fields.name;
        // Detach before the record changes: the child list finds the node by its old name.
        if (moves && id != DriveNode::rootID) detach(slot);
    }
    std::uint32_t written = noSlot;
    try {
        written = store.write(fields);
    } catch (...) {
        // The old record is still in place when the write fails, so it goes back into its child
        // list before the error passes on.
        if (slot != noSlot && moves && id != DriveNode::rootID) attach(slot);
        throw;
    }
    if (moves && id != DriveNode::rootID) attach(written);
    // The old slot leaves the work set before the new record is judged, since the node may no
    // longer want work or may have been written to another slot.
    if (slot != noSlot) workSlots.erase(slot);
    if (wantsWork(store.at(written))) workSlots.insert(written);
    markTouched(id);
}

void TreeState::insert(const DriveNode& node) {
    set(node.id, &node);
    // Comes after set, because setRemote needs the node's slot. An entry for an earlier service id
    // is not removed here; put does that first.
    if (node.remoteID) setRemote(*node.remoteID, node.id);
}

void TreeState::put(const DriveNode& node) {
    // 1. The old version leaves the remote index when the entry names it.
    if (const CompactNode* old = store.find(node.id)) {
        if (auto r = store.remoteID(*old)) eraseRemoteIfNames(std::string(*r), node.id);
    }
    // 2. Another clean node with the same service id is a duplicate: its children move here.
    if (node.remoteID) {
        const std::uint32_t otherSlot = slotOfRemote(*node.remoteID);
        if (otherSlot != noSlot) {
            const CompactNode& other = store.at(otherSlot);
            const NodeID otherID = other.id;
            // A dirty node with the same service id is kept with its children; insert then points
            // the table entry at the new node.
            if (otherID != node.id && !other.isDirty()) {
                // Ids are copied first, because each set below takes a child out of the list being
                // read.
                std::vector<NodeID> moved;
                if (const ChildList* list = childList(otherID)) {
                    for (std::uint32_t s : list->slots) moved.push_back(store.at(s).id);
                }
                for (NodeID childID : moved) {
                    auto child = store.get(childID);
                    if (!child) continue;
                    // A file holds nothing: the children wait for their folder's next record.
                    child->parentID = node.isFolder ? node.id : DriveNode::orphanParentID;
                    set(childID, &*child);
                }
                // Has to precede the removal: once the node is gone, the table can no longer find
                // its entry.
                eraseRemote(*node.remoteID);
                set(otherID, nullptr);
            }
        }
    }
    // 3.
    insert(node);
}

// Returns the child's slot or noSlot. A name equal in composed form wins over one that is equal
// only after folding, so both searches below make two passes. It is not const because it may build
// the fold index.
std::uint32_t TreeState::findChild(std::string_view name, NodeID folder) {
    auto it = children.find(folder);
    if (it == children.end()) return noSlot;
    ChildList& list = it->second;
    const std::string wanted = composed(name);
    if (list.slots.size() > indexThreshold) {
        if (!list.byFold) buildFoldIndex(list);
        const std::string key = foldedName(name);
        auto range = list.byFold->equal_range(hashText(key));
        for (auto f = range.first; f != range.second; ++f) {
            if (sameComposed(store.name(store.at(f->second)), wanted)) return f->second;
        }
        // Compares the folded text as well, since different names can share a hash.
        for (auto f = range.first; f != range.second; ++f) {
            if (foldedName(store.name(store.at(f->second))) == key) return f->second;
        }
        return noSlot;
    }
    for (std::uint32_t slot : list.slots) {
        if (sameComposed(store.name(store.at(slot)), wanted)) return slot;
    }
    const bool asciiName = isAscii(name);
    // Folded only when a name outside ASCII takes part, so folders with plain names avoid the
    // conversion.
    std::optional<std::string> key;
    for (std::uint32_t slot : list.slots) {
        const std::string_view child = store.name(store.at(slot));
        if (asciiName && isAscii(child)) {
            if (asciiEqualIgnoringCase(child, name)) return slot;
            continue;
        }
        if (!key) key = foldedName(name);
        if (foldedName(child) == *key) return slot;
    }
    return noSlot;
}

// Removes a node and what is below it, adding the service ids of removed files, but not folders,
// to `removed`. With `rescueDirty`, dirty files below `id` move to the root instead; `id` itself
// is removed in either case.
void TreeState::removeSubtree(NodeID id, bool rescueDirty, std::vector<std::string>& removed) {
    if (id == DriveNode::rootID) return;
    // Depth first with an explicit stack: trees can be deeper than a thread's stack allows.
    struct Frame {
        std::vector<NodeID> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;

    // Works on copies of the node and its child ids, because both the record and the child list
    // change during the removal. A parent goes before its children, which stay reachable through
    // the copied ids in the frame.
    auto removeOne = [&](NodeID nodeID) -> bool {
        auto old = store.get(nodeID);
        if (!old) return false;
        Frame frame;
        if (const ChildList* list = childList(nodeID)) {
            for (std::uint32_t s : list->slots) frame.children.push_back(store.at(s).id);
        }
        if (old->remoteID) eraseRemoteIfNames(*old->remoteID, nodeID);
        set(nodeID, nullptr);
        if (old->remoteID) {
            if (!old->isFolder) removed.push_back(*old->remoteID);
            // The table of gone ids is bounded by emptying it whole at the limit. Its entries are
            // logged first, except those already logged with an older value.
            if (gone.size() >= goneLimit) {
                if (undo != nullptr) {
                    for (const auto& [k, v] : gone) {
                        if (undo->gone.find(k) == undo->gone.end()) undo->gone.emplace(k, v);
                    }
                }
                gone.clear();
            }
            setGone(*old->remoteID, nodeID);
        }
        stack.push_back(std::move(frame));
        return true;
    };

    if (!removeOne(id)) return;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.children.size()) {
            stack.pop_back();
            continue;
        }
        const NodeID childID = top.children[top.next++];
        auto child = store.get(childID);
        if (!child) continue;
        if (rescueDirty && child->dirty && !child->isFolder) {
            // The rescued file keeps its id but goes back in without a service id and with content
            // version 0. Its table entry is erased before the node, which the lookup needs.
            if (child->remoteID) eraseRemoteIfNames(*child->remoteID, childID);
            set(childID, nullptr);
            child->remoteID.reset();
            child->parentID = DriveNode::rootID;
            child->contentVersion = 0;
            child->name = freeName(child->name, DriveNode::rootID);
            insert(*child);
            continue;
        }
        removeOne(childID);  // may grow the stack; `top` is not used after this
    }
}

// Returns the name itself when free. Otherwise "notes.txt" becomes "notes (recovered).txt", then
// "notes (recovered 2).txt", and so on. findChild decides what is taken, so a name that differs
// only in case counts as taken.
std::string TreeState::freeName(std::string_view name, NodeID folder) {
    if (findChild(name, folder) == noSlot) return std::string(name);
    const NameParts parts = splitExtension(name);
    std::string_view base = parts.base;
    std::string_view extension = parts.extension.value_or(std::string_view());
    // A very long extension would crowd out the counter; treat the name as having none.
    if (extension.size() > 200) {
        base = name;
        extension = {};
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string suffix = " (recovered";
        if (n >= 2) suffix += " " + std::to_string(n);
        suffix += ")";
        if (!extension.empty()) {
            suffix += ".";
            suffix += extension;
        }
        // The result must still fit one path component: shorten the base when needed.
        std::string candidate = fitName(base, suffix);
        if (findChild(candidate, folder) == noSlot) return candidate;
    }
}

// ---- remote ids, orphans, gone ----

std::optional<NodeID> TreeState::remoteEntry(std::string_view remoteID) const {
    const std::uint32_t slot = byRemote.find(remoteID, store);
    if (slot == noSlot) return std::nullopt;
    return store.at(slot).id;
}

void TreeState::setRemote(std::string_view remoteID, NodeID id) {
    const std::uint32_t slot = store.slotOf(id);
    // The node must be stored already; for an unknown id nothing is logged or assigned.
    if (slot == noSlot) return;
    logRemote(remoteID);
    byRemote.assign(remoteID, slot, store);
}

void TreeState::eraseRemote(std::string_view remoteID) {
    if (byRemote.find(remoteID, store) == noSlot) return;
    logRemote(remoteID);
    byRemote.erase(remoteID, store);
}

void TreeState::eraseRemoteIfNames(std::string_view remoteID, NodeID id) {
    const std::uint32_t slot = byRemote.find(remoteID, store);
    // Another node may have taken over this service id, and its entry must survive when the former
    // holder changes or goes.
    if (slot != noSlot && store.at(slot).id == id) eraseRemote(remoteID);
}

void TreeState::addOrphan(const std::string& parentRemoteID, NodeID id) {
    // In the log, a missing key means untouched, while a key with an empty value means there was
    // no list before, so rollback erases it.
    if (undo != nullptr && undo->orphans.find(parentRemoteID) == undo->orphans.end()) {
        auto it = orphans.find(parentRemoteID);
        undo->orphans.emplace(parentRemoteID, it == orphans.end()
                                                  ? std::nullopt
                                                  : std::optional<std::vector<NodeID>>(it->second));
    }
    auto& waiting = orphans[parentRemoteID];
    if (std::find(waiting.begin(), waiting.end(), id) == waiting.end()) waiting.push_back(id);
}

// Hands the waiting ids to the caller and forgets them. The log copy is made before the list is
// moved out.
std::optional<std::vector<NodeID>> TreeState::takeOrphans(const std::string& parentRemoteID) {
    auto it = orphans.find(parentRemoteID);
    if (it == orphans.end()) return std::nullopt;
    if (undo != nullptr && undo->orphans.find(parentRemoteID) == undo->orphans.end()) {
        undo->orphans.emplace(parentRemoteID, it->second);
    }
    std::vector<NodeID> out = std::move(it->second);
    orphans.erase(it);
    return out;
}

void TreeState::setGone(const std::string& remoteID, NodeID id) {
    if (undo != nullptr && undo->gone.find(remoteID) == undo->gone.end()) {
        auto it = gone.find(remoteID);
        undo->gone.emplace(remoteID, it == gone.end() ? std::nullopt : std::optional<NodeID>(it->second));
    }
    gone[remoteID] = id;
}

std::optional<NodeID> TreeState::takeGone(const std::string& remoteID) {
    auto it = gone.find(remoteID);
    if (it == gone.end()) return std::nullopt;
    if (undo != nullptr && undo->gone.find(remoteID) == undo->gone.end())
        undo->gone.emplace(remoteID, it->second);
    const NodeID id = it->second;
    gone.erase(it);
    return id;
}

std::vector<PendingDelete>& TreeState::mutablePendingDeletes() {
    // The whole list is saved on the first call of a logged batch, because the caller can change
    // it freely through the reference.
    if (undo != nullptr && !undo->pendingDeletes) undo->pendingDeletes = pendingDeletes;
    // Cleared when the reference is handed out, so fetch it anew for each change rather than
    // keeping it.
    pendingRemotesKnown = false;
    return pendingDeletes;
}

// Restores the state saved in `u`. Child lists get their members back, but not necessarily in the
// former order.
void TreeState::rollback(Undo& u) {
    // Stops logging first, so the calls to set below do not record the restoration itself.
    undo = nullptr;
    // The remote table finds entries through their nodes, so entries go before the nodes change.
    for (const auto& [key, before] : u.remote) byRemote.erase(key, store);
    for (const auto& [id, before] : u.nodes) set(id, before ? &*before : nullptr);
    // Comes after the nodes, because set marks every node it restores as touched again.
    for (NodeID id : u.touchedAdded) touched.erase(id);
    for (const auto& [key, before] : u.remote) {
        if (!before) continue;
        // Looked up by id only now that the nodes are back, as a restored node may have a
        // different slot.
        const std::uint32_t slot = store.slotOf(*before);
        if (slot != noSlot) byRemote.assign(key, slot, store);
    }
    for (auto& [key, before] : u.orphans) {
        if (before)
            orphans[key] = std::move(*before);
        else
            orphans.erase(key);
    }
    for (const auto& [key, before] : u.gone) {
        if (before)
            gone[key] = *before;
        else
            gone.erase(key);
    }
    if (u.pendingDeletes) pendingDeletes = std::move(*u.pendingDeletes);
    pendingRemotesKnown = false;
    nextID = u.nextID;
    seq = u.seq;
    synced = u.synced;
    changed = u.changed;
}

// Changes the members directly and logs nothing.
void TreeState::reset() {
    store.clear();
    workSlots.clear();
    touched.clear();
    children.clear();
    byRemote.clear();
    orphans.clear();
    nextID = DriveNode::firstID;
    seq = 0;
    synced = false;
    changed = false;
    pendingDeletes.clear();
    savedDeletes.clear();
    pendingRemotesKnown = false;
    gone.clear();
    journalGen = 0;
    journalLines = 0;
    snapshotBytes = 0;
}

bool TreeState::isAncestorOrSelf(NodeID ancestor, NodeID id) const {
    NodeID current = id;
    // The step limit ends the walk even if parent links loop. A chain that breaks off before
    // reaching `ancestor` gives false.
    for (std::size_t steps = 0; steps <= store.count() + 1; ++steps) {
        if (current == ancestor) return true;
        if (current == DriveNode::rootID) return false;
        const CompactNode* n = store.find(current);
        if (n == nullptr) return false;
        current = n->parentID;
    }
    return false;
}

// Needed when the store was filled without set. Fold indexes are dropped with the lists, and
// findChild builds them again when needed.
void TreeState::rebuildChildren() {
    children.clear();
    // Folders hold about fifty items each: sizing the child lists up front saves rehashing.
    children.reserve(store.count() / 32 + 16);
    store.forEach([&](std::uint32_t slot, const CompactNode& n) {
        if (n.id != DriveNode::rootID) attach(slot);
    });
}

void TreeState::rebuildWork() {
    workSlots.clear();
    store.forEach([&](std::uint32_t slot, const CompactNode& n) {
        if (wantsWork(n)) workSlots.insert(slot);
    });
}

// Returns the slots whose service id was already taken by a node visited earlier. The later node
// gets the entry: if slots 3 and 8 share an id and 3 comes first, the result holds 8 and the table
// points to 8. Both nodes stay in the store.
std::vector<std::uint32_t> TreeState::rebuildRemotes() {
    byRemote.clear();
    byRemote.reserve(store.count());
    std::vector<std::uint32_t> duplicates;
    store.forEach([&](std::uint32_t slot, const CompactNode& n) {
        if (auto r = store.remoteID(n)) {
            // Has to be asked before assign, which would make the node find itself. The root is
            // never reported as a duplicate.
            if (n.id != DriveNode::rootID && byRemote.find(*r, store) != noSlot) duplicates.push_back(slot);
            byRemote.assign(*r, slot, store);
        }
    });
    return duplicates;
}

}  // namespace zarvo::filelist
