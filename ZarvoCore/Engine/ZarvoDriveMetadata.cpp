// Metadata jobs: folders made here are created on the server, renames and moves are sent, and
// removed items are deleted there. The file list holds the work (folders without a server id,
// items with a rename pending, queued deletes), so it survives a restart; a pass (MetadataPass)
// builds jobs from it, runs up to metadataSlots at once and rebuilds them whenever a job ends.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "ZarvoCore/Engine/MetadataPass.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <algorithm>

namespace zarvo {

bool ZarvoDrive::runMetadataJobs(std::stop_token stop) {
    // The pass builds its jobs from the file list and runs each under the metadata gate.
    struct Jobs final : MetadataPass::Work {
        explicit Jobs(ZarvoDrive& d) : drive(d) {}
        std::vector<MetadataJob> jobs() override { return drive.metadataJobs(); }
        bool perform(const MetadataJob& job, std::stop_token stop) override {
            return drive.runJob(job, stop);
        }
        ZarvoDrive& drive;
    };
    Jobs jobs(*this);
    return MetadataPass(jobs, config_.metadataSlots, log_).run(stop);
}

std::optional<ZarvoDrive::Duration> ZarvoDrive::deletesHeldFor() {
    if (config_.deleteQuiet <= Duration::zero() || tree_->pendingDeleteCount() == 0) return std::nullopt;
    const auto last = withState([](State& s) { return s.lastDeleteQueued; });
    const auto quietFor = clock_.continuousNow() - last;
    if (quietFor >= config_.deleteQuiet) return std::nullopt;
    return std::chrono::duration_cast<Duration>(config_.deleteQuiet - quietFor);
}

void ZarvoDrive::settleWaitingDeletes() {
    const auto uploadingIDs = withState([](State& s) {
        std::set<std::uint64_t> ids;
        for (const auto& [slot, id] : s.uploads.uploading()) ids.insert(id);
        return ids;
    });
    const auto pending = tree_->pendingDeletes();
    const bool any = std::any_of(pending.begin(), pending.end(), [&](const PendingDelete& d) {
        return d.waitingForUpload && !uploadingIDs.count(d.localID);
    });
    if (!any) return;
    tree_->updatePendingDeletes([&](std::vector<PendingDelete>& list) {
        std::erase_if(list, [&](const PendingDelete& d) {
            return d.waitingForUpload && !d.remoteID && !d.clientID && !uploadingIDs.count(d.localID);
        });
        for (PendingDelete& d : list) {
            if (d.waitingForUpload && !uploadingIDs.count(d.localID)) d.waitingForUpload = false;
        }
    });
}

std::vector<MetadataJob> ZarvoDrive::metadataJobs() {
    settleWaitingDeletes();
    const auto deletes = tree_->pendingDeletes();
    std::set<std::string> busyParents;
    for (const PendingDelete& d : deletes) {
        // A delete that only waits to hear of its item holds up nothing.
        if (d.parentRemoteID && !d.awaitsItsItem()) busyParents.insert(*d.parentRemoteID);
    }
    auto parentReady = [&](NodeID parentID) {
        const auto parent = tree_->node(parentID);
        return parent && parent->remoteID && !busyParents.count(*parent->remoteID);
    };

    std::vector<MetadataJob> jobs;
    for (const DriveNode& f : tree_->foldersToCreate()) {
        if (parentReady(f.parentID)) jobs.push_back({MetadataJob::Kind::createFolder, f.id, {}});
    }
    for (const DriveNode& n : tree_->itemsToMove()) {
        if (!parentReady(n.parentID) || tree_->isLocalOnly(n.id)) continue;
        jobs.push_back({MetadataJob::Kind::move, n.id, {}});
    }
    const bool holdDeletes = deletesHeldFor().has_value();
    const auto afterConversion = withState([](State& s) { return s.deletesAfterConversion; });
    for (const PendingDelete& d : deletes) {
        if (holdDeletes) break;
        if (d.waitingForUpload || !d.remoteID || afterConversion.count(*d.remoteID)) continue;
        if (d.isFolder && busyParents.count(*d.remoteID)) continue;
        jobs.push_back({MetadataJob::Kind::remove, 0, d});
    }
    return jobs;
}

bool ZarvoDrive::runJob(const MetadataJob& job, std::stop_token stop) {
    if (!metadataGate_.acquireShared(stop)) {
        // Cancelled while waiting for a sync pass: counts as a failed job.
        noteFailure(std::make_exception_ptr(CancellationError()));
        return false;
    }
    bool ok = false;
    try {
        ok = perform(job, stop);
    } catch (...) {
        noteFailure(std::current_exception());
        ok = false;
    }
    metadataGate_.releaseShared();
    return ok;
}

bool ZarvoDrive::perform(const MetadataJob& job, std::stop_token stop) {
    switch (job.kind) {
        case MetadataJob::Kind::createFolder:
            return performCreateFolder(job.id, stop);
        case MetadataJob::Kind::move:
            return performMove(job.id, stop);
        case MetadataJob::Kind::remove:
            return performDelete(job.entry, stop);
    }
    return true;
}

bool ZarvoDrive::performCreateFolder(std::uint64_t id, std::stop_token stop) {
    const auto node = tree_->node(id);
    if (!node || node->remoteID) return true;
    const auto parent = tree_->node(node->parentID);
    if (!parent || !parent->remoteID) return true;

    RemoteItem item;
    try {
        item = remote_->createFolder(node->name, *parent->remoteID, node->clientID, stop);
    } catch (...) {
        noteFailure(std::current_exception());
        return false;
    }

    if (tree_->node(id)) {
        try {
            // The server's name is only compared, never taken: the local name stays.
            const DriveNode made = tree_->update(id, [&](DriveNode& d) {
                d.remoteID = item.id;
                d.contentVersion = item.contentVersion;
                if (!sameText(d.name, item.name) || d.parentID != node->parentID) d.metadataPending = true;
            });
            log_.info("folder node {} made on the service{}", id,
                      made.metadataPending ? ", its rename pending" : "");
        } catch (...) {
            noteFailure(std::current_exception());
            return false;
        }
        return true;
    }
    // Removed while the call ran: the folder just made on the server goes again.
    log_.info("folder node {} made on the service after its removal here: its delete queued", id);
    tree_->addPendingDelete(PendingDelete{item.id, id, true, item.contentVersion, parent->remoteID, false});
    return true;
}

bool ZarvoDrive::performMove(std::uint64_t id, std::stop_token stop) {
    const auto node = tree_->node(id);
    if (!node || !node->metadataPending || !node->remoteID) return true;
    const auto parent = tree_->node(node->parentID);
    if (!parent || !parent->remoteID) return true;
    const std::string sentName = node->name;

    try {
        const RemoteItem item = remote_->move(*node->remoteID, sentName, *parent->remoteID, stop);
        const DriveNode after = tree_->update(id, [&](DriveNode& d) {
            if (sameText(d.name, item.name) && d.parentID == node->parentID) d.metadataPending = false;
        });
        log_.info("move of node {} to {} in {} done{}", id, log::priv(sentName), node->parentID,
                  after.metadataPending ? "; renamed again meanwhile" : "");
        return true;
    } catch (const APIError& e) {
        switch (e.kind()) {
            case APIError::Case::notFound:
                log_.info("move of node {}: the service no longer has its item", id);
                try {
                    tree_->update(id, [](DriveNode& d) { d.metadataPending = false; });
                } catch (...) {
                }
                setSyncRequested();
                return true;
            case APIError::Case::nameConflict: {
                const std::string conflictName = ConflictNaming::name(sentName, config_.deviceName, 1);
                log_.info("move of node {}: the name is taken there, renamed to {}", id,
                          log::priv(conflictName));
                try {
                    tree_->update(id, [&](DriveNode& d) { d.name = conflictName; });
                } catch (...) {
                }
                return true;
            }
            default:
                noteFailure(std::current_exception());
                return false;
        }
    } catch (const DriveLock::Problem& problem) {
        // The keys are locked and the service's name is sealed: a new name can't be sealed here,
        // so the local rename is given up and the item takes the service's name and place again.
        RemoteItem item;
        try {
            item = remote_->item(*node->remoteID, stop);
        } catch (...) {
            noteFailure(std::current_exception());
            return false;
        }
        if (!item.nameHash) {
            noteFailure(std::make_exception_ptr(problem));
            return false;
        }
        log_.info("move of node {}: the keys are locked, it takes the service's name again", id);
        try {
            tree_->update(id, [](DriveNode& d) { d.metadataPending = false; });
        } catch (...) {
        }
        try {
            takeServerItem(item);
        } catch (...) {
        }
        setLinksDirty();
        return true;
    } catch (...) {
        noteFailure(std::current_exception());
        return false;
    }
}

bool ZarvoDrive::performDelete(const PendingDelete& entry, std::stop_token stop) {
    if (!entry.remoteID) return true;
    const std::string remoteID = *entry.remoteID;
    auto dropEntry = [&] {
        tree_->updatePendingDeletes([&](std::vector<PendingDelete>& list) {
            std::erase_if(list, [&](const PendingDelete& d) { return d.remoteID == remoteID; });
        });
    };
    try {
        if (entry.isFolder && entry.withContents) {
            remote_->removeFolderWithContents(remoteID, stop);
        } else {
            remote_->remove(remoteID,
                            entry.isFolder ? std::nullopt : std::optional<std::int64_t>(entry.contentVersion),
                            stop);
        }
        log_.info("delete of node {}'s item done", entry.localID);
        dropEntry();
        return true;
    } catch (const APIError& e) {
        if (e.kind() == APIError::Case::versionConflict && waitsForConversion(entry)) return true;
        switch (e.kind()) {
            case APIError::Case::notFound:
                dropEntry();
                return true;
            case APIError::Case::directoryNotEmpty:
            case APIError::Case::versionConflict:
                // The server holds newer contents: the item comes back instead of going.
                log_.info("delete of node {} refused: newer contents on the service, the item comes back",
                          entry.localID);
                dropEntry();
                try {
                    takeServerItem(remote_->item(remoteID, stop));
                    setLinksDirty();
                } catch (...) {
                }
                setSyncRequested();
                return true;
            default:
                noteFailure(std::current_exception());
                return false;
        }
    } catch (...) {
        noteFailure(std::current_exception());
        return false;
    }
}

// ---- the privacy sweep's conversions ----

bool ZarvoDrive::beginConversion(const RemoteItem& item) {
    // Removed here: converted, the item would meet its delete as a newer version and come back.
    // A delete may still wait to hear the item's id from its upload's answer.
    const auto removed = tree_->findPendingDelete([&](const PendingDelete& d) {
        return d.remoteID ? *d.remoteID == item.id : d.clientID && d.clientID == item.clientId;
    });
    if (removed) return false;
    withState([&](State& s) { s.converting.insert(item.id); });
    return true;
}

void ZarvoDrive::endConversion(const RemoteItem& item, std::optional<std::int64_t> contentVersion) {
    // A delete based on the version the sweep replaced is this computer's word on the same
    // contents and takes the new version; one based on an older version still meets the change
    // made elsewhere. Before the mark goes: a delete answered after that finds its new version.
    const std::int64_t from = item.contentVersion;
    auto replaced = [&](const PendingDelete& d) {
        return d.remoteID == item.id && !d.isFolder && d.contentVersion == from;
    };
    if (contentVersion && *contentVersion != from && tree_->findPendingDelete(replaced)) {
        tree_->updatePendingDeletes([&](std::vector<PendingDelete>& list) {
            for (PendingDelete& d : list)
                if (replaced(d)) d.contentVersion = *contentVersion;
        });
    }
    withState([&](State& s) {
        s.converting.erase(item.id);
        if (s.deletesAfterConversion.erase(item.id)) s.metadataWork = true;
    });
}

bool ZarvoDrive::waitsForConversion(const PendingDelete& sent) {
    const std::string& remoteID = *sent.remoteID;
    const bool converting = withState([&](State& s) {
        if (!s.converting.count(remoteID)) return false;
        s.deletesAfterConversion.insert(remoteID);
        return true;
    });
    if (converting) return true;
    const auto queued =
        tree_->findPendingDelete([&](const PendingDelete& d) { return d.remoteID == remoteID; });
    return queued && queued->contentVersion != sent.contentVersion;
}

}  // namespace zarvo
