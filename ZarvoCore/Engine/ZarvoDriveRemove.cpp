// Removing items: the item leaves the file list, the staging folder, the attribute store and the
// chunk cache at once; the server learns of it later through a queued delete.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "ZarvoCore/Foundation/DriveError.hpp"

namespace zarvo {

void ZarvoDrive::remove(std::uint64_t id) {
    using Case = DriveError::Case;
    if (id == DriveNode::rootID) throw DriveError(Case::notFound);
    const auto node = tree_->node(id);
    if (!node) throw DriveError(Case::notFound);
    if (node->isFolder && !tree_->children(id).empty()) throw DriveError(Case::notEmpty);

    // From here on every step is carried out; nothing below reports a failure.
    // The delete is queued in the same step that stops the upload, with the node read again
    // there: an upload that finishes records its version under the same lock, so the delete
    // either carries that version or is given it by the finish (recordUploaded).
    const bool localOnly = tree_->isLocalOnly(id);
    bool wasUploading = false;
    bool deleteQueued = false;
    DriveNode latest = *node;
    withState([&](State& s) {
        // A new file whose upload failed may still have been made by the service (the answer to
        // its creation was lost): its delete waits for the change feed to name the item.
        const bool madeUnanswered = s.failures.count(id) > 0;
        wasUploading = dropUploadState(s, id);
        if (auto again = tree_->node(id)) latest = *again;
        deleteQueued = !localOnly && (latest.remoteID || wasUploading || madeUnanswered);
        if (deleteQueued) queueDelete(s, latest, wasUploading);
    });
    if (!latest.remoteID) remote_->forgetStream(latest.clientID);
    log_.debug("remove: node {} ({} in {}, version {}){}{}", id, log::priv(latest.name), latest.parentID,
               latest.contentVersion, deleteQueued ? ", its delete queued" : "",
               wasUploading ? " while its upload ran" : "");
    if (latest.remoteID) forgetRemoteContent(*latest.remoteID);
    tree_->remove(id);
    staging_->remove(id);
    xattrs_->removeAll(id);
    setMetadataWork();
}

void ZarvoDrive::queueDelete(const DriveNode& node, bool waitingForUpload) {
    withState([&](State& s) { queueDelete(s, node, waitingForUpload); });
}

void ZarvoDrive::queueDelete(State& state, const DriveNode& node, bool waitingForUpload) {
    std::optional<std::string> parentRemoteID;
    if (auto parent = tree_->node(node.parentID)) parentRemoteID = parent->remoteID;
    PendingDelete entry{node.remoteID,       node.id,        node.isFolder,
                        node.contentVersion, parentRemoteID, waitingForUpload};
    if (!node.remoteID) entry.clientID = node.clientID;
    state.lastDeleteQueued = clock_.continuousNow();
    if (!node.isFolder || !node.remoteID) {
        tree_->addPendingDelete(std::move(entry));
        return;
    }
    // The deletes of its items that have not gone yet go with the folder: a removed folder of
    // 100,000 files is one delete on the service, not 100,000. Items still waiting for their
    // upload keep theirs, and the folder waits for them as before.
    tree_->updatePendingDeletes([&](std::vector<PendingDelete>& list) {
        const auto before = list.size();
        std::erase_if(list, [&](const PendingDelete& d) {
            return d.remoteID && !d.waitingForUpload && d.parentRemoteID == node.remoteID;
        });
        if (list.size() != before) entry.withContents = true;
        if (entry.remoteID) {
            std::erase_if(list, [&](const PendingDelete& d) { return d.remoteID == entry.remoteID; });
        }
        list.push_back(std::move(entry));
    });
}

void ZarvoDrive::forgetRemoteContent(const std::string& remoteID) {
    store_->remove(remoteID, std::nullopt);
    reader_->forget(remoteID);
}

void ZarvoDrive::cancelUploadWork(State& state, std::uint64_t id) {
    if (auto task = state.uploadTasks.find(id); task != state.uploadTasks.end() && task->second) {
        task->second->cancel();
    }
    state.writes.erase(id);
    state.failures.erase(id);
}

void ZarvoDrive::settleLostStagedFiles() {
    for (const DriveNode& listed : tree_->dirtyNodes()) {
        if (listed.isFolder) continue;
        const auto n = tree_->node(listed.id);
        if (!n || !n->dirty) continue;
        if (staging_->exists(n->id)) continue;
        if (n->remoteID) {
            // The local change is gone; the item shows the server's version again.
            withState([&](State& s) { cancelUploadWork(s, n->id); });
            try {
                tree_->update(n->id, [](DriveNode& d) { d.dirty = false; });
            } catch (...) {
            }
        } else {
            // A new file whose only content was the staged copy.
            const auto again = tree_->node(n->id);
            if (again && !again->remoteID && again->dirty && !staging_->exists(n->id)) {
                try {
                    remove(n->id);
                } catch (...) {
                }
            }
        }
    }
}

}  // namespace zarvo
