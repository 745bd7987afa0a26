// Merging the service's change pages into the file list. Local content not yet uploaded,
// renames not yet sent and deletions not yet sent win over the service's records.

#include "Platform/Json/Dates.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/TreeRules.hpp"
#include "ZarvoCore/FileList/TreeState.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace zarvo {

using filelist::noSlot;
using filelist::TreeState;

namespace {

// What a page did to each node, by its local id: the trail that explains a file gone from its
// folder. Names stay private.
log::Logger& trail() {
    return log::logger("Drive");
}

const char* nameProblem(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name == "." || name == "..") return "dot name";
    if (name.size() > 255) return "name longer than 255 bytes";
    if (name.find('/') != std::string_view::npos) return "name with a slash";
    if (name.find('\0') != std::string_view::npos) return "name with a NUL";
    return "name that is not UTF-8";
}

class Applier {
  public:
    Applier(TreeState& s, DriveTree::ApplyResult& result, std::vector<DriveTree::RefusedName>& refused)
        : s_(s),
          result_(result),
          refused_(refused),
          // Looked up once a page: a removed big folder queues many deletes, and a page holds
          // hundreds of records.
          deletesAwaitItems_(std::any_of(s.pendingDeletes.begin(), s.pendingDeletes.end(),
                                         [](const PendingDelete& p) { return !p.remoteID && p.clientID; })) {}

    void apply(const RemoteItem& r) {
        if (r.id == DriveNode::rootRemoteID) return;
        if (claimedByDelete(r)) return;
        if (r.deleted) {
            if (std::any_of(s_.pendingDeletes.begin(), s_.pendingDeletes.end(),
                            [&](const PendingDelete& p) { return p.remoteID && *p.remoteID == r.id; })) {
                std::erase_if(s_.mutablePendingDeletes(),
                              [&](const PendingDelete& p) { return p.remoteID && *p.remoteID == r.id; });
            }
            removeOrDetach(r.id);
            return;
        }
        for (const auto& p : s_.pendingDeletes) {
            if (p.remoteID && *p.remoteID == r.id) return;
        }
        if (!isUsableName(r.name)) {
            // The item stays out of the volume: as if the service had removed it. Its children
            // wait as orphans for a folder that never arrives.
            refused_.push_back({r.id, nameProblem(r.name)});
            removeOrDetach(r.id);
            return;
        }
        if (r.size < 0) {
            refused_.push_back({r.id, "negative size"});
            removeOrDetach(r.id);
            return;
        }
        const auto slot = s_.slotOfRemote(r.id);
        if (slot != noSlot) {
            update(r, s_.store.materialize(s_.store.at(slot)));
        } else {
            create(r);
        }
        attachOrphans(r.id);
    }

  private:
    // A parent that is a file cannot hold the item: it waits like an item whose folder has not
    // arrived yet.
    NodeID parentFor(const RemoteItem& r) const {
        const auto slot = s_.slotOfRemote(r.parentId);
        if (slot == noSlot || !s_.store.at(slot).isFolder()) return DriveNode::orphanParentID;
        return s_.store.at(slot).id;
    }

    void refuseLoop(NodeID node, NodeID parent) const {
        if (parent != DriveNode::orphanParentID && s_.isAncestorOrSelf(node, parent)) {
            throw DriveTree::BadPage("the service's parent links make a folder its own ancestor");
        }
    }

    void removeOrDetach(const std::string& remoteID) {
        const auto slot = s_.slotOfRemote(remoteID);
        if (slot == noSlot) return;
        DriveNode n = s_.store.materialize(s_.store.at(slot));
        if (!n.dirty || n.isFolder) {
            trail().debug("apply: node {} removed by the service", n.id);
            if (n.parentID != DriveNode::orphanParentID)
                result_.gone.push_back({n.parentID, n.id, n.name, true});
            s_.removeSubtree(n.id, true, result_.removed);
            return;
        }
        // A file with changes not yet uploaded stays as a new local file.
        trail().debug("apply: node {} removed by the service, kept here as a new file", n.id);
        n.remoteID.reset();
        n.contentVersion = 0;
        s_.put(n);
    }

    void update(const RemoteItem& r, DriveNode n) {
        const DriveNode before = n;
        n.createdAt = r.createdAt;
        // A record older than the node's version comes from a page read before an upload of
        // this computer finished: taking it would base the next upload on the old version, and
        // the service would answer it with a conflict copy of a change made only here.
        if (!n.dirty && r.contentVersion >= n.contentVersion) {
            if (r.contentVersion != n.contentVersion) {
                result_.contentChanged.push_back(r.id);
                n.size = r.size;
                n.contentVersion = r.contentVersion;
            }
            n.modifiedAt = r.modifiedAt;
        }
        if (!n.metadataPending) {
            const NodeID parent = parentFor(r);
            const bool renamed = !sameText(n.name, r.name);
            const bool moved = n.parentID != parent;
            if (moved) refuseLoop(n.id, parent);
            n.name = r.name;
            n.parentID = parent;
            if ((renamed || moved) && parent != DriveNode::orphanParentID) result_.arrived.insert(parent);
            if (renamed || moved)
                trail().debug("apply: node {} renamed or moved by the service to {} in {}", n.id,
                              log::priv(n.name), parent);
        } else if (!sameText(n.name, r.name) || n.parentID != parentFor(r)) {
            trail().debug("apply: node {} keeps {} in {} (the service has {}): its rename is pending", n.id,
                          log::priv(n.name), n.parentID, log::priv(r.name));
        }
        // A change of case alone is a rename too for whoever cached the old spelling.
        if ((n.name != before.name || n.parentID != before.parentID) &&
            before.parentID != DriveNode::orphanParentID) {
            result_.gone.push_back({before.parentID, n.id, before.name, false});
        }
        if (n.contentVersion != before.contentVersion || n.size != before.size ||
            n.modifiedAt != before.modifiedAt || n.createdAt != before.createdAt || n.name != before.name ||
            n.parentID != before.parentID) {
            result_.changed.push_back(n.id);
        }
        s_.put(n);
        if (n.parentID == DriveNode::orphanParentID) s_.addOrphan(r.parentId, n.id);
    }

    // An item this computer removed while its creation was on the way: its queued delete takes
    // the service's id (and goes out), and the item never appears.
    bool claimedByDelete(const RemoteItem& r) {
        if (!r.clientId || !deletesAwaitItems_) return false;
        const auto waiting = std::find_if(
            s_.pendingDeletes.begin(), s_.pendingDeletes.end(),
            [&](const PendingDelete& p) { return !p.remoteID && p.clientID && *p.clientID == *r.clientId; });
        if (waiting == s_.pendingDeletes.end()) return false;
        const auto at = waiting - s_.pendingDeletes.begin();
        trail().debug("apply: the delete queued for node {} {} its item", waiting->localID,
                      r.deleted ? "is done with" : "takes");
        auto& list = s_.mutablePendingDeletes();
        if (r.deleted) {
            list.erase(list.begin() + at);
        } else {
            PendingDelete& p = list[static_cast<std::size_t>(at)];
            p.remoteID = r.id;
            p.contentVersion = r.contentVersion;
            p.clientID.reset();
            p.unmatchedPasses = 0;
        }
        return true;
    }

    // This computer's own new item, whose creation reached the service but whose answer did not
    // (yet): the node takes the service's id instead of gaining a twin. It is looked for under the
    // record's name, then by its client id: renamed or moved here since its creation went out, it
    // keeps the name given here, which goes to the service as a rename.
    bool adopt(const RemoteItem& r) {
        if (!r.clientId) return false;
        const NodeID parent = parentFor(r);
        std::uint32_t slot = parent == DriveNode::orphanParentID ? noSlot : s_.findChild(r.name, parent);
        if (slot == noSlot || !unsent(slot, *r.clientId)) slot = unsentSlot(*r.clientId);
        if (slot == noSlot) return false;
        DriveNode n = s_.store.materialize(s_.store.at(slot));
        if (n.isFolder != r.isFolder()) return false;
        n.remoteID = r.id;
        // The next upload of local changes builds on what the service holds.
        n.contentVersion = r.contentVersion;
        n.createdAt = r.createdAt;
        if (!n.dirty) {
            n.size = r.size;
            n.modifiedAt = r.modifiedAt;
        }
        if (!sameText(n.name, r.name) || n.parentID != parent) n.metadataPending = true;
        trail().debug("apply: node {} ({} in {}) takes the service's record of its creation{}", n.id,
                      log::priv(n.name), n.parentID, n.metadataPending ? ", its rename pending" : "");
        s_.put(n);
        if (unsentByClient_) unsentByClient_->erase(*r.clientId);
        return true;
    }

    bool unsent(std::uint32_t slot, const std::string& clientID) const {
        const auto& n = s_.store.at(slot);
        return n.isLive() && n.remoteID.isNone() && n.id != DriveNode::rootID &&
               s_.store.materialize(n).clientID == clientID;
    }

    // The node the service doesn't know yet that holds this client id; the nodes are gathered
    // once a page, and only when a record needs it.
    std::uint32_t unsentSlot(const std::string& clientID) {
        if (!unsentByClient_) {
            unsentByClient_.emplace();
            s_.store.forEach([&](std::uint32_t slot, const filelist::CompactNode& n) {
                if (n.remoteID.isNone() && n.id != DriveNode::rootID)
                    unsentByClient_->emplace(s_.store.materialize(n).clientID, slot);
            });
        }
        const auto it = unsentByClient_->find(clientID);
        if (it == unsentByClient_->end() || !unsent(it->second, clientID)) return noSlot;
        return it->second;
    }

    void create(const RemoteItem& r) {
        if (adopt(r)) return;
        NodeID id = 0;
        auto former = s_.takeGone(r.id);
        if (former && !s_.store.contains(*former)) {
            id = *former;
        } else {
            if (s_.nextID >= filelist::highestNextID) throw DriveTree::BadPage("the list has no ids left");
            id = s_.nextID++;
        }
        const NodeID parent = parentFor(r);
        refuseLoop(id, parent);
        DriveNode n;
        n.id = id;
        n.remoteID = r.id;
        n.parentID = parent;
        n.name = r.name;
        n.isFolder = r.kind == RemoteItem::Kind::folder;
        n.size = r.size;
        n.contentVersion = r.contentVersion;
        n.createdAt = r.createdAt;
        n.modifiedAt = r.modifiedAt;
        n.dirty = false;
        n.clientID = uuid::random();
        n.isLink = r.link.value_or(false);
        s_.insert(n);
        trail().debug("apply: node {} made for the service's {} in {}", id, log::priv(n.name), parent);
        if (parent != DriveNode::orphanParentID) {
            result_.arrived.insert(parent);
            result_.created.push_back(id);
        } else {
            s_.addOrphan(r.parentId, id);
        }
    }

    void attachOrphans(const std::string& remoteID) {
        // A file holds nothing: whatever waits for it keeps waiting.
        const auto slot = s_.slotOfRemote(remoteID);
        if (slot != noSlot && !s_.store.at(slot).isFolder()) return;
        auto waiting = s_.takeOrphans(remoteID);
        if (!waiting) return;
        const auto folder = s_.remoteEntry(remoteID);
        if (!folder) return;
        result_.arrived.insert(*folder);
        for (NodeID id : *waiting) {
            auto n = s_.get(id);
            if (!n) continue;
            refuseLoop(id, *folder);
            n->parentID = *folder;
            s_.put(*n);
        }
    }

    TreeState& s_;
    DriveTree::ApplyResult& result_;
    std::vector<DriveTree::RefusedName>& refused_;
    const bool deletesAwaitItems_;  // no apply adds such a delete; a claim only takes one away
    std::optional<std::unordered_map<std::string, std::uint32_t>> unsentByClient_;
};

// A creation still on the way when its item was removed commits within its request's time on
// the service: once several complete passes over some minutes have not named it, it never came.
constexpr int unmatchedPassesKept = 2;
constexpr std::int64_t unmatchedMillisKept = 10 * 60 * 1000;

// True when it counted or forgot any.
bool forgetUnclaimedDeletes(TreeState& s, std::int64_t now) {
    const bool any = std::any_of(s.pendingDeletes.begin(), s.pendingDeletes.end(),
                                 [](const PendingDelete& p) { return p.awaitsItsItem(); });
    if (!any) return false;
    auto& list = s.mutablePendingDeletes();
    for (auto& p : list) {
        if (!p.awaitsItsItem()) continue;
        if (p.unmatchedPasses == 0) p.unmatchedSince = now;
        p.unmatchedPasses += 1;
    }
    std::erase_if(list, [&](const PendingDelete& p) {
        return p.awaitsItsItem() && p.unmatchedPasses > unmatchedPassesKept &&
               now - p.unmatchedSince > unmatchedMillisKept;
    });
    return true;
}

}  // namespace

DriveTree::ApplyResult DriveTree::apply(const std::vector<RemoteItem>& items, std::int64_t seq,
                                        bool complete) {
    ApplyResult result;
    std::vector<RefusedName> refused;
    {
        std::lock_guard guard(lock_);
        TreeState& s = *state_;
        filelist::Undo undo;
        undo.nextID = s.nextID;
        undo.seq = s.seq;
        undo.synced = s.synced;
        undo.changed = s.changed;
        s.undo = &undo;
        try {
            Applier applier(s, result, refused);
            for (const auto& item : items) applier.apply(item);
        } catch (const BadPage&) {
            s.rollback(undo);
            throw;
        } catch (const RecordError& e) {
            s.rollback(undo);
            throw BadPage(e.what());
        } catch (...) {
            s.rollback(undo);
            throw;
        }
        s.undo = nullptr;
        s.seq = std::max(s.seq, seq);
        bool forgot = false;
        if (complete) {
            s.synced = true;
            forgot = forgetUnclaimedDeletes(s, json::millisFromDate(clock_.now()));
        }
        // An empty page at the same place (every poll of a resting drive) leaves nothing to save.
        if (!items.empty() || s.seq != undo.seq || s.synced != undo.synced || forgot) markChanged(s);
        s.store.compactIfWasteful();
    }
    reportRefused(std::move(refused));
    return result;
}

}  // namespace zarvo
