// Metadata jobs: folders made here are created on the server, renames and moves are sent, and
// removed items are deleted there. The file list holds the work (folders without a server id,
// items with a rename pending, queued deletes), so it survives a restart; a pass builds jobs from
// it, runs up to metadataSlots at once and rebuilds the list whenever a job ends.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "ZarvoCore/Engine/FileOpsTesting.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace zarvo {

namespace {

// A job that ends without finishing its work (the item changed during the call, the server kept
// another name, a name conflict) is built again in the same pass. This many starts per key and
// pass at most; the rest waits for the next pass.
constexpr int attemptsPerPass = 4;

}  // namespace

struct ZarvoDrive::MetadataJob {
    enum class Kind { createFolder, move, remove };
    Kind kind = Kind::createFolder;
    std::uint64_t id = 0;  // createFolder and move
    PendingDelete entry;   // remove

    // A folder creation and a move of the same item share one key.
    std::string key() const {
        if (kind != Kind::remove) return "node-" + std::to_string(id);
        if (entry.remoteID) return "remote-" + *entry.remoteID;
        return "local-" + std::to_string(entry.localID);
    }
};

std::function<void()>& fileopstesting::whileBuildingJobs() {
    static std::function<void()> hook;
    return hook;
}

// What the jobs of one pass share. The jobs run on at most metadataSlots threads of the pass,
// which take them from `queue` as they are started.
struct ZarvoDrive::MetadataRun {
    std::mutex lock;
    std::condition_variable ended;
    std::condition_variable queued;
    std::set<std::string> running;
    std::map<std::string, int> attempts;
    std::set<std::string> boundLogged;
    std::deque<MetadataJob> queue;
    int idle = 0;          // threads waiting for a job
    bool closing = false;  // no job comes any more: threads end
    bool failed = false;
    int finished = 0;  // jobs ended so far
};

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
        for (const auto& [slot, id] : s.uploading) ids.insert(id);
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

std::vector<ZarvoDrive::MetadataJob> ZarvoDrive::metadataJobs(MetadataRun& run) {
    // The running keys are read before the file list: a job that ends after this read is still
    // left out (the next build takes up what it left), and one that ended before it has already
    // changed the list, so its finished work is not started again.
    std::set<std::string> running;
    {
        std::lock_guard hold(run.lock);
        running = run.running;
    }
    settleWaitingDeletes();
    const auto deletes = tree_->pendingDeletes();
    if (auto& hook = fileopstesting::whileBuildingJobs()) hook();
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
    for (const PendingDelete& d : deletes) {
        if (holdDeletes) break;
        if (d.waitingForUpload || !d.remoteID) continue;
        if (d.isFolder && busyParents.count(*d.remoteID)) continue;
        jobs.push_back({MetadataJob::Kind::remove, 0, d});
    }

    std::vector<std::string> bounded;
    {
        std::lock_guard hold(run.lock);
        std::erase_if(jobs, [&](const MetadataJob& job) {
            const std::string key = job.key();
            if (running.count(key)) return true;
            auto it = run.attempts.find(key);
            if (it == run.attempts.end() || it->second < attemptsPerPass) return false;
            if (run.boundLogged.insert(key).second) bounded.push_back(key);
            return true;
        });
    }
    for (const auto& key : bounded) {
        log_.notice("metadata job {} started {} times in one pass; it waits for the next pass", key,
                    attemptsPerPass);
    }
    return jobs;
}

bool ZarvoDrive::runMetadataJobs(std::stop_token stop) {
    if (stop.stop_requested()) return false;
    const int slots = std::max(0, config_.metadataSlots);
    MetadataRun run;
    std::vector<std::jthread> threads;
    int inFlight = 0;
    int seen = 0;

    auto work = [this, &run, stop] {
        std::unique_lock hold(run.lock);
        for (;;) {
            ++run.idle;
            run.queued.wait(hold, [&] { return run.closing || !run.queue.empty(); });
            --run.idle;
            if (run.queue.empty()) return;
            MetadataJob job = std::move(run.queue.front());
            run.queue.pop_front();
            hold.unlock();
            runJob(job, run, stop);
            hold.lock();
        }
    };

    auto startJobs = [&](int room) {
        if (room <= 0) return;
        auto jobs = metadataJobs(run);
        if (static_cast<int>(jobs.size()) > room) jobs.resize(static_cast<std::size_t>(room));
        if (jobs.empty()) return;
        int newThreads = 0;
        {
            std::lock_guard hold(run.lock);
            for (MetadataJob& job : jobs) {
                const std::string key = job.key();
                run.running.insert(key);
                run.attempts[key] += 1;
                run.queue.push_back(std::move(job));
            }
            // Threads are made only for jobs that no idle thread takes, and never more than the slots.
            const int wanted = static_cast<int>(run.queue.size()) - run.idle;
            newThreads = std::min(wanted, slots - static_cast<int>(threads.size()));
        }
        run.queued.notify_all();
        inFlight += static_cast<int>(jobs.size());
        for (int i = 0; i < newThreads; ++i) threads.emplace_back(work);
    };

    startJobs(slots);
    while (inFlight > 0) {
        bool failed = false;
        {
            std::unique_lock hold(run.lock);
            run.ended.wait(hold, [&] { return run.finished > seen; });
            inFlight -= run.finished - seen;
            seen = run.finished;
            failed = run.failed;
        }
        // After a failure no job starts any more in this pass; the running ones end on their own.
        if (failed || stop.stop_requested()) continue;
        startJobs(slots - inFlight);
    }
    {
        std::lock_guard hold(run.lock);
        run.closing = true;
    }
    run.queued.notify_all();
    threads.clear();  // joins
    std::lock_guard hold(run.lock);
    return run.failed;
}

void ZarvoDrive::runJob(const MetadataJob& job, MetadataRun& run, std::stop_token stop) {
    bool ok = false;
    if (metadataGate_.acquireShared(stop)) {
        try {
            ok = perform(job, stop);
        } catch (...) {
            noteFailure(std::current_exception());
            ok = false;
        }
        metadataGate_.releaseShared();
    } else {
        // Cancelled while waiting for a sync pass: counts as a failed job.
        noteFailure(std::make_exception_ptr(CancellationError()));
    }
    std::lock_guard hold(run.lock);
    if (!ok) run.failed = true;
    run.running.erase(job.key());
    run.finished += 1;
    run.ended.notify_all();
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
            tree_->update(id, [&](DriveNode& d) {
                d.remoteID = item.id;
                d.contentVersion = item.contentVersion;
                if (!sameText(d.name, item.name) || d.parentID != node->parentID) d.metadataPending = true;
            });
        } catch (...) {
            noteFailure(std::current_exception());
            return false;
        }
        return true;
    }
    // Removed while the call ran: the folder just made on the server goes again.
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
        tree_->update(id, [&](DriveNode& d) {
            if (sameText(d.name, item.name) && d.parentID == node->parentID) d.metadataPending = false;
        });
        return true;
    } catch (const APIError& e) {
        switch (e.kind()) {
            case APIError::Case::notFound:
                try {
                    tree_->update(id, [](DriveNode& d) { d.metadataPending = false; });
                } catch (...) {
                }
                setSyncRequested();
                return true;
            case APIError::Case::nameConflict: {
                const std::string conflictName = ConflictNaming::name(sentName, config_.deviceName, 1);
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
        dropEntry();
        return true;
    } catch (const APIError& e) {
        switch (e.kind()) {
            case APIError::Case::notFound:
                dropEntry();
                return true;
            case APIError::Case::directoryNotEmpty:
            case APIError::Case::versionConflict:
                // The server holds newer contents: the item comes back instead of going.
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

}  // namespace zarvo
