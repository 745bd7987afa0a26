// Start-up, recovery of staged files, and following the service's change pages.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/LastingFailure.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"

#include "Platform/Files/Files.hpp"

#include <algorithm>
#include <charconv>

namespace zarvo {

namespace {

// The id a staged file is named by: the whole name as a decimal number, an optional "+" first.
std::optional<std::uint64_t> stagedID(std::string_view name) {
    // "12" and "+12" both give 12. An empty name, a lone "+", "12.tmp", "-3" and a number too big
    // for 64 bits give nothing, so such files are not taken for staged ones.
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t id = 0;
    const auto* end = name.data() + name.size();
    auto [at, error] = std::from_chars(name.data(), end, id);
    if (error != std::errc() || at != end) return std::nullopt;
    return id;
}

// 30 days, or 2,592,000 seconds, handed to dropOldSetAside at each start.
constexpr double recoveredKeepSeconds = 30 * 24 * 3600;

}  // namespace

void ZarvoDrive::report(const std::string& message) {
    if (!config_.reporter) return;
    config_.reporter->report(DiagnosticReport(DiagnosticReport::Kind::error, DiagnosticReport::Source::drive,
                                              message, std::nullopt, clock_.now()));
}

// ---- start-up ----

void ZarvoDrive::start(std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    // Recovery comes before the first sync and the loops, so the nodes of staged files are marked
    // as changed before a server page is applied or an upload is planned.
    staging_->cleanTemporaryFiles();
    recoverStagedFiles();
    // Returning does not mean the list has synced: past the time limit the pass goes on in the
    // background. An error or a stop leaves start() here, before the loops exist.
    if (!tree_->hasSynced()) waitForFirstSync(config_.firstSyncWait, stop);
    if (stop.stop_requested()) throw CancellationError();
    // Comes after recovery, which can remove nodes, so the lookup sees the list as recovery left
    // it.
    xattrs_->prune([this](std::uint64_t id) { return tree_->node(id).has_value(); });

    // The loops hold the drive weakly and lock it for a turn at a time, so they do not keep it
    // alive. The signals are shared, so a loop can still wait on them while it holds no drive.
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    auto signals = signals_;
    // Captures the signals and not the drive: the callback is stored in the tree and must neither
    // keep the drive alive nor point at a dead one.
    tree_->setOnUnsaved([signals] {
        std::lock_guard hold(signals->saveLock);
        if (signals->saveWake) signals->saveWake->request_stop();
    });
    auto loop = [&](const char* name, bool background, auto body) {
        return std::make_shared<Task>(
            name, background, [weak, signals, body](std::stop_token token) { body(weak, signals, token); });
    };
    std::vector<TaskHandle> started;
    started.push_back(loop("drive sync", false, &ZarvoDrive::syncLoop));
    if (config_.waitForChanges) started.push_back(loop("drive change watch", true, &ZarvoDrive::watchLoop));
    started.push_back(loop("drive uploads", false, &ZarvoDrive::uploadLoop));
    started.push_back(loop("drive keep", true, &ZarvoDrive::keepLoop));
    started.push_back(loop("drive links", true, &ZarvoDrive::linksLoop));
    started.push_back(loop("drive metadata", false, &ZarvoDrive::metadataLoop));
    started.push_back(loop("drive save", true, &ZarvoDrive::saveLoop));
    // startDueUploads() does nothing while this list is empty, so it is filled in one step once
    // all the tasks exist.
    withState([&](State& s) {
        for (auto& task : started) s.loops.push_back(task);
    });
}

void ZarvoDrive::waitForFirstSync(Duration limit, std::stop_token stop) {
    // Shared between the caller and the task, because after a timeout the task still writes its
    // result here when the caller's frame is gone.
    struct Box {
        std::mutex lock;
        std::condition_variable_any changed;
        bool done = false;
        std::exception_ptr error;
    };
    auto box = std::make_shared<Box>();
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    auto task = std::make_shared<Task>("drive first sync", false, [weak, box](std::stop_token token) {
        std::exception_ptr error;
        if (auto self = weak.lock()) {
            try {
                // The gate is given back on both the failing and the normal path, and before the
                // change handler is told, so the handler runs without it.
                if (!self->metadataGate_.acquireExclusive(token)) throw CancellationError();
                ServerChanges changes;
                try {
                    changes = self->pullChanges(token);
                } catch (...) {
                    self->metadataGate_.releaseExclusive();
                    throw;
                }
                self->metadataGate_.releaseExclusive();
                self->tellServerChanges(changes);
            } catch (...) {
                // Kept for the waiting caller, which rethrows it from its own thread. If the drive
                // is already gone, the task ends as done with no error.
                error = std::current_exception();
            }
        }
        {
            // The flag and the error change under one lock, so a waiter that sees done also sees
            // the error.
            std::lock_guard hold(box->lock);
            box->done = true;
            box->error = error;
        }
        box->changed.notify_all();
    });

    // A pass that may go on joins the loops; one that is no longer wanted is cancelled and put
    // with the retired tasks. Either way the state keeps the handle.
    auto give = [&](bool keepRunning) {
        if (!keepRunning) task->cancel();
        withState([&](State& s) { (keepRunning ? s.loops : s.retired).push_back(task); });
    };
    const auto deadline = clock_.continuousNow() + limit;
    std::unique_lock hold(box->lock);
    // The deadline is on the drive's own clock, which the condition variable knows nothing of, so
    // that clock is read again after at most 100 ms. With 250 ms left the slices are about 100,
    // 100 and 50 ms.
    while (!box->done) {
        const auto left = deadline - clock_.continuousNow();
        if (left <= Duration::zero()) break;
        if (stop.stop_requested()) break;
        box->changed.wait_for(hold, stop, std::min<Duration>(left, std::chrono::milliseconds(100)),
                              [&] { return box->done; });
    }
    const bool done = box->done;
    const auto error = box->error;
    hold.unlock();
    // A stop wins even over a pass that has finished in the meantime, so start() does not go on to
    // create loops.
    if (stop.stop_requested()) {
        give(false);
        throw CancellationError();
    }
    if (!done) {
        // The pass goes on in the background; stop() cancels it with the loops.
        give(true);
        return;
    }
    // The task sets done as nearly its last act, so this join is short.
    task->join();
    if (error) std::rethrow_exception(error);
}

void ZarvoDrive::recoverStagedFiles() {
    std::size_t setAside = 0;
    for (const auto& entry : files::listFolder(staging_->root())) {
        const auto id = stagedID(entry.path().filename().string());
        if (!id) continue;
        // A stream note means the copy into the staged file was cut off; such a file takes its own
        // path and is not simply marked as changed.
        if (auto node = tree_->node(*id)) {
            if (auto note = staging_->streamNote(*id)) {
                recoverInterruptedCopy(*node, *note);
                continue;
            }
        }
        // A staged file with a node is marked as changed again. One without a node may be the only
        // copy of something, so it is set aside and not deleted.
        if (tree_->node(*id)) {
            markChanged(*id);
        } else if (staging_->setAside(*id)) {
            ++setAside;
        }
    }
    staging_->dropOldSetAside(recoveredKeepSeconds);
    if (setAside > 0) {
        log_.error("set aside {} staged files with no node", setAside);
        report(fmt::format("recover: set aside {} staged files", setAside));
    }
    // The opposite check: nodes marked as changed whose staged file is missing.
    for (const auto& node : tree_->dirtyNodes()) {
        if (staging_->exists(node.id)) continue;
        // A new file with neither a staged copy nor a remote id has no content anywhere, so it
        // leaves the list. A folder, or an item the service has, only loses its dirty mark.
        if (!node.remoteID && !node.isFolder) {
            tree_->remove(node.id);
            continue;
        }
        try {
            tree_->update(node.id, [](DriveNode& n) { n.dirty = false; });
        } catch (...) {
            // The list refused the item; it stays as it was.
        }
    }
}

// ---- sync ----

void ZarvoDrive::sync(std::stop_token stop) {
    if (!metadataGate_.acquireExclusive(stop)) throw CancellationError();
    AsyncGate& gate = metadataGate_;
    ServerChanges changes;
    {
        // Gives the gate back when pullChanges throws too. The block around it ends before the
        // handler is told, so the handler does not run inside the gate.
        struct Release {
            AsyncGate& gate;
            ~Release() { gate.releaseExclusive(); }
        } release{gate};
        changes = pullChanges(stop);
    }
    tellServerChanges(changes);
}

void ZarvoDrive::tellServerChanges(const ServerChanges& changes) {
    if (changes.empty()) return;
    std::function<void(const ServerChanges&)> handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself set another
        // handler without blocking.
        std::lock_guard hold(changeHandlerLock_);
        handler = changeHandler_;
    }
    if (handler) handler(changes);
}

void ZarvoDrive::takeServerItem(const RemoteItem& item) {
    ServerChanges changes;
    // The list's own position is passed back with the item: a single item says nothing about how
    // far the change feed has been followed.
    auto result = tree_->apply({item}, tree_->seq(), false);
    changes.folders.insert(result.arrived.begin(), result.arrived.end());
    takeApplied(result, true, changes);
    tellServerChanges(changes);
}

bool ZarvoDrive::pullAndTell(std::stop_token stop) {
    // Does the work of sync(), but answers false where sync() throws, both when the gate was not
    // obtained and when the pull failed. After a failed pull changes is still empty, so nothing is
    // told.
    if (!metadataGate_.acquireExclusive(stop)) return false;
    ServerChanges changes;
    bool pulled = true;
    try {
        changes = pullChanges(stop);
    } catch (...) {
        pulled = false;
    }
    metadataGate_.releaseExclusive();
    tellServerChanges(changes);
    return pulled;
}

void ZarvoDrive::takeApplied(DriveTree::ApplyResult& result, bool anyItems, ServerChanges& changes) {
    changes.changed.insert(changes.changed.end(), result.changed.begin(), result.changed.end());
    changes.created.insert(changes.created.end(), result.created.begin(), result.created.end());
    for (auto& gone : result.gone) {
        // The folder is read before the entry is moved away; result.gone is not usable after this
        // loop.
        changes.folders.insert(gone.folder);
        changes.gone.push_back(std::move(gone));
    }
    // An empty page changes nothing for the keep and links loops, so they are left asleep.
    if (anyItems) {
        withState([&](State& s) {
            s.keepDirty = true;
            s.linksDirty = true;
        });
        wakeKeep();
        wakeLinks();
    }
    // For a removed item no version is named to keep. For changed contents the node's current
    // version is passed as the one to keep, or none if the list no longer has the item.
    for (const auto& remoteID : result.removed) {
        store_->remove(remoteID, std::nullopt);
        reader_->forget(remoteID);
    }
    for (const auto& remoteID : result.contentChanged) {
        std::optional<std::int64_t> keeping;
        if (auto node = tree_->nodeWithRemoteID(remoteID)) keeping = node->contentVersion;
        store_->remove(remoteID, keeping);
        reader_->forget(remoteID);
    }
}

void ZarvoDrive::setServerChangeHandler(std::function<void(const ServerChanges&)> handler) {
    std::lock_guard hold(changeHandlerLock_);
    changeHandler_ = std::move(handler);
}

void ZarvoDrive::noteFailure(const std::exception_ptr& error) {
    // Being offline is shown as a state of its own and not as an error: it sets offline and
    // empties lastError, while any other failure clears offline and stores its text.
    const bool offline = DriveError::from(error).kind() == DriveError::Case::offline;
    std::optional<std::string> text;
    if (!offline) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown error";
        }
    }
    withState([&](State& s) {
        s.status.offline = offline;
        s.status.lastError = text;
    });
}

// Runs with metadataGate_ held exclusively, as sync(), pullAndTell() and the first sync do. Each
// round asks for what follows the list's own seq, so applying a page has to move that seq on
// before the next request.
ZarvoDrive::ServerChanges ZarvoDrive::pullChanges(std::stop_token stop) {
    std::set<NodeID> arrived;
    ServerChanges changes;
    for (;;) {
        ChangePage page;
        try {
            page = remote_->changes(tree_->seq(), stop);
        } catch (...) {
            noteFailure(std::current_exception());
            throw;
        }
        DriveTree::ApplyResult result;
        try {
            // The last argument is true only for the final page, the one with nothing more behind
            // it.
            result = tree_->apply(page.items, page.seq, !page.hasMore);
        } catch (...) {
            noteFailure(std::current_exception());
            throw;
        }
        arrived.insert(result.arrived.begin(), result.arrived.end());
        takeApplied(result, !page.items.empty(), changes);
        if (!page.hasMore) break;
        // Checked between pages, so a page that has arrived is applied whole before the pass gives
        // up.
        if (stop.stop_requested()) throw CancellationError();
    }
    tree_->save(false);
    std::set<std::string> paths;
    for (NodeID id : arrived) {
        // The root is named by the empty path. A folder that has left the list since has no path
        // to refresh, but its id still goes into changes.folders.
        if (id == DriveNode::rootID) {
            paths.insert("");
        } else if (auto node = tree_->node(id)) {
            paths.insert(path(*node));
        }
    }
    FolderRefresh::request(paths, config_.directory / "Refresh");
    changes.folders.insert(arrived.begin(), arrived.end());
    const auto now = clock_.now();
    // Reached only after the last page, so a pass that broke off halfway neither moves lastSync
    // nor clears the error.
    withState([&](State& s) {
        s.status.lastSync = now;
        s.status.offline = false;
        s.status.lastError.reset();
        s.syncRequested = false;
    });
    return changes;
}

void ZarvoDrive::syncLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                          std::stop_token stop) {
    // On the heap: GCC cannot see that the streak's start is set before it is read.
    auto failure = std::make_unique<LastingFailure>(std::chrono::seconds(180));
    for (;;) {
        auto self = weak.lock();
        if (!self || stop.stop_requested()) return;
        // Read before the pass: news that comes while the pass runs changes the generation, and
        // the check before the sleep then starts another pass at once.
        const auto seen = signals->sync.generation();
        // Cleared before the pass and not after it, so a change announced meanwhile stays set and
        // gives a wait of zero.
        self->withState([](State& s) { s.changesWaiting = false; });
        Clock& clock = self->clock_;
        std::exception_ptr error;
        try {
            self->sync(stop);
            // Asked for only after a good sync. If this request fails the whole pass counts as
            // failed, although its changes are applied.
            const Account account = self->remote_->account(stop);
            self->withState([&](State& s) {
                s.status.usedBytes = account.usedBytes;
                s.status.quotaBytes = account.quotaBytes;
            });
            failure->succeeded();
        } catch (...) {
            error = std::current_exception();
        }
        // Given for failed passes too; the change watch waits for a pass to end, not for it to
        // succeed.
        signals->passed.notify();
        if (error && !stop.stop_requested()) {
            std::string text = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            self->log_.info("sync failed: {}", text);
            // Each failure is logged, but a report needs both a description and the word of the
            // streak tracker, which is set up with 180 s.
            if (auto description = ErrorReporter::reportDescription(error)) {
                if (failure->failed(clock.monotonicNow())) self->report("sync: " + *description);
            }
        }
        // The first case that holds wins. Offline waits three poll intervals but at most 60 s: an
        // interval of 15 s gives 45 s, one of 30 s gives 60 s and not 90 s.
        const auto wait = self->withState([&](State& s) -> Duration {
            if (s.changesWaiting) return Duration::zero();
            if (s.syncRequested) return std::chrono::milliseconds(500);
            if (s.status.offline)
                return std::min<Duration>(3 * self->config_.pollInterval, std::chrono::seconds(60));
            return self->config_.pollInterval;
        });
        // News from the change watch ends the wait early; nothing else does. The wait itself is
        // the clock's, which tests drive by hand.
        auto wake = std::make_shared<std::stop_source>();
        {
            // Published before the generation is compared. The watch notifies first and then stops
            // the source it finds here, so news either stops this sleep or is seen by the
            // comparison; in the other order it could be slept through.
            std::lock_guard hold(self->watchLock_);
            self->syncSleep_ = wake;
        }
        self.reset();
        if (signals->sync.generation() != seen) continue;
        std::stop_callback forward(stop, [wake] { wake->request_stop(); });
        clock.sleepFor(wait, wake->get_token());
    }
}

void ZarvoDrive::networkChanged() {
    std::shared_ptr<std::stop_source> wait;
    {
        std::lock_guard hold(watchLock_);
        // Stopping the source ends a request that is waiting now; the notify below ends a pause
        // between requests. Both are needed, as the loop may be in either.
        wait = watchWait_;
    }
    if (wait) wait->request_stop();
    signals_->watch.notify();
}

void ZarvoDrive::watchLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                           std::stop_token stop) {
    using namespace std::chrono_literals;
    // A service or proxy that refuses or cuts the wait costs a request now and then, never a
    // reported error: the sync loop's passes bring the changes meanwhile.
    constexpr Duration notOfferedPause = 10min;
    int failures = 0;
    int stalls = 0;
    for (;;) {
        std::shared_ptr<DriveRemote> remote;
        std::int64_t since = 0;
        std::chrono::seconds limit{};
        auto local = std::make_shared<std::stop_source>();
        // Taken before the request, so a network change during it also ends the pause that would
        // follow.
        const auto networkSeen = signals->watch.generation();
        {
            auto self = weak.lock();
            if (!self || stop.stop_requested()) return;
            // Without a first sync there is no position to wait from. The loop looks again after
            // each pass or after 60 s, and lets the drive go meanwhile.
            if (!self->tree_->hasSynced()) {
                const auto passes = signals->passed.generation();
                self.reset();
                signals->passed.wait(passes, 60s, stop);
                continue;
            }
            // Only the remote is held through the long request, so waiting does not keep the drive
            // alive.
            remote = self->remote_;
            since = self->tree_->seq();
            limit = self->config_.changeWait;
            std::lock_guard hold(self->watchLock_);
            self->watchWait_ = local;
        }
        std::stop_callback forward(stop, [local] { local->request_stop(); });
        ChangeWait answer;
        bool failed = false;
        try {
            answer = remote->waitForChanges(since, limit, local->get_token());
        } catch (...) {
            failed = true;
        }
        remote.reset();
        // Must come before the next check: a stop is forwarded to local and would otherwise be
        // taken for a network change.
        if (stop.stop_requested()) return;
        if (local->stop_requested()) {
            failures = 0;  // cut short by a network change: straight back to waiting
            continue;
        }
        if (failed) {
            ++failures;
            // The pause doubles with each failure in a row: 2, 4, 8, 16 and 32 s, then 60 s, since
            // the sixth step of 64 s is capped. A network change ends it early.
            const Duration backoff = std::min<Duration>(60s, 2s * (1 << std::min(failures - 1, 5)));
            signals->watch.wait(networkSeen, backoff, stop);
            continue;
        }
        failures = 0;
        if (answer.outcome == ChangeWait::Outcome::notOffered) {
            signals->watch.wait(networkSeen, notOfferedPause, stop);
            continue;
        }
        // An answer without news beyond since goes straight back to waiting.
        if (answer.outcome == ChangeWait::Outcome::changed && answer.seq > since) {
            // Read before the sync loop is woken, so a pass that ends very quickly is not missed.
            const auto passes = signals->passed.generation();
            {
                auto self = weak.lock();
                if (!self) return;
                self->withState([](State& s) { s.changesWaiting = true; });
                signals->sync.notify();
                std::lock_guard hold(self->watchLock_);
                if (self->syncSleep_) self->syncSleep_->request_stop();
            }
            // The next wait starts from what this pass brings, not from before it.
            signals->passed.wait(passes, 60s, stop);
            // A pass that brought nothing (it failed, or the list can't take the page) would be
            // asked for again at once: wait longer each time instead.
            auto self = weak.lock();
            if (!self) return;
            // Judged by the list's position and not by the pass's success. The first pass without
            // progress costs 2 s, the second 4 s, up to 60 s; any progress sets the count back.
            const bool moved = self->tree_->seq() > since;
            self.reset();
            stalls = moved ? 0 : stalls + 1;
            if (stalls > 0)
                signals->watch.wait(networkSeen, std::min<Duration>(60s, 2s * (1 << std::min(stalls - 1, 5))),
                                    stop);
        }
    }
}

}  // namespace zarvo
