// The run of the privacy sweep: what to convert, in which order, when to stop, and what the
// progress says.

#include "ZarvoCore/Privacy/PrivacySweep.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>

namespace zarvo {

namespace {

// How often the account's setting is read again during a run.
constexpr std::chrono::seconds accountRefresh{15};

bool isLive(const RemoteItem& item) {
    return !item.deleted && item.id != RemoteItem::rootID;
}

// Sealed by an outside sender for the drop box: its name is the sender's sealed text and it has
// no name hash. The encrypting remote's change pages re-key such items into ordinary locked ones;
// the sweep leaves them alone until then.
bool isDropBoxItem(const RemoteItem& item) {
    return item.sealed.value_or(false);
}

// How many of `trashed` (deleted records) are in the trash: below one of its top items through
// deleted folders. Records of items the trash no longer holds don't count.
std::int64_t countInTrash(const std::vector<RemoteItem>& trashed, const std::vector<RemoteItem>& deleted,
                          const std::vector<TrashItem>& trash) {
    // Each record climbs its parents until it meets a top item. With A at the top of the trash, B
    // in A and file f in B, f is counted after f, B, A. A parent without a deleted record ends the
    // climb uncounted.
    std::set<std::string> tops;
    for (const auto& t : trash) tops.insert(t.id);
    std::map<std::string, const RemoteItem*> byID;
    for (const auto& item : deleted) byID[item.id] = &item;
    std::int64_t count = 0;
    for (const auto& item : trashed) {
        const RemoteItem* at = &item;
        // Bounded by the number of deleted records, so a cycle in the records can't hold the run.
        for (std::size_t step = 0; at && step <= byID.size(); ++step) {
            if (tops.count(at->id)) {
                ++count;
                break;
            }
            auto parent = byID.find(at->parentId);
            at = parent == byID.end() || parent->second == at ? nullptr : parent->second;
        }
    }
    return count;
}

std::optional<std::string> problemFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // A stopped run has no problem to show, so its progress ends without a text.
        return std::nullopt;
    } catch (const APIError& e) {
        if (e.kind() == APIError::Case::offline) return std::string(PrivacyProgress::offlineText);
        return std::string(PrivacyProgress::retryText);
    } catch (...) {
        return std::string(PrivacyProgress::retryText);
    }
}

}  // namespace

// A `range` below 1 is raised to 1.
PrivacySweep::PrivacySweep(std::shared_ptr<LockedRemote> remote, std::filesystem::path directory,
                           FreeSpace freeSpace, Rules rules, std::int64_t range, Clock& clock)
    : remote_(std::move(remote)),
      directory_(std::move(directory)),
      freeSpace_(std::move(freeSpace)),
      rules_(std::move(rules)),
      range_(std::max<std::int64_t>(range, 1)),
      clock_(clock),
      log_(log::logger("PrivacySweep")) {}

PrivacySweep::~PrivacySweep() = default;

std::optional<PrivacyProgress> PrivacySweep::progress() const {
    // Returned as a copy made under the lock, so a reader on another thread sees one whole record
    // while the run publishes the next.
    std::lock_guard g(stateLock_);
    return state_;
}

void PrivacySweep::publish(const PrivacyProgress& progress) {
    std::lock_guard g(stateLock_);
    state_ = progress;
}

std::optional<PrivacySweep::Settled> PrivacySweep::settled() const {
    std::lock_guard g(settledLock_);
    return settled_;
}

void PrivacySweep::setSettled(std::optional<Settled> value) {
    std::lock_guard g(settledLock_);
    settled_ = value;
}

PrivacyProgress PrivacySweep::markFinished(PrivateFiles target, std::int64_t inTrash) {
    PrivacyProgress done(target);
    done.finished = true;
    done.ended = true;
    done.inTrash = inTrash;
    // Items in the trash still leave the sweep finished; the text just tells the user about them.
    if (inTrash > 0) done.problem = PrivacyProgress::inTrashText;
    publish(done);
    return done;
}

bool PrivacySweep::needsContentCopy(const RemoteItem& item, PrivateFiles target) {
    // A file key stands for sealed contents. Target on with no key, or target off with a key,
    // gives true; folders have no contents and give false.
    return !item.isFolder() && item.fileKey.has_value() != (target == PrivateFiles::on);
}

bool PrivacySweep::inTargetForm(const RemoteItem& item, PrivateFiles target) {
    if (isDropBoxItem(item)) return true;  // not the sweep's to convert
    const bool on = target == PrivateFiles::on;
    // The name hash tells a locked name from a plain one. A folder is judged by that alone, a file
    // by its file key too.
    return item.nameHash.has_value() == on && !needsContentCopy(item, target);
}

bool PrivacySweep::sweepOrder(const RemoteItem& a, const RemoteItem& b) {
    // Small files go before large ones, so many items are done early. The id breaks ties, which
    // keeps the order the same from run to run and strict, as `std::sort` requires.
    if (a.isFolder() != b.isFolder()) return a.isFolder();
    if (a.size != b.size) return a.size < b.size;
    return a.id < b.id;
}

PrivacySweep::Gathered PrivacySweep::gather(std::int64_t since, std::stop_token stop) {
    std::map<std::string, RemoteItem> table;
    std::int64_t cursor = since;
    for (;;) {
        ChangePage page = remote_->inner()->changes(cursor, stop);
        for (auto& item : page.items) {
            std::string id = item.id;
            // An item can appear on several pages; the later record replaces the earlier one,
            // leaving one entry per id.
            table.insert_or_assign(std::move(id), std::move(item));
        }
        cursor = page.seq;
        if (!page.hasMore) break;
    }
    Gathered gathered;
    // The cursor after the last page is where a later quick check starts reading.
    gathered.seq = cursor;
    gathered.items.reserve(table.size());
    for (auto& [id, item] : table) gathered.items.push_back(std::move(item));
    return gathered;
}

PrivacyProgress PrivacySweep::run(PrivateFiles target, std::stop_token stop) {
    // Quick check after a finished sweep: only the changes since then.
    if (auto last = settled(); last && last->target == target) {
        Gathered changed = gather(last->seq, stop);
        // Deleted records count too: an item put in the trash in the other form is counted anew.
        const bool allInForm =
            std::all_of(changed.items.begin(), changed.items.end(), [&](const RemoteItem& item) {
                // The root is skipped here because the full run never converts it either; its form
                // would otherwise force a full run each time it changed.
                return item.id == RemoteItem::rootID || inTargetForm(item, target);
            });
        if (allInForm) {
            // The cursor moves forward so the next check reads only newer changes. The trash count
            // is carried over, since no changed record was in the other form.
            setSettled(Settled{target, changed.seq, last->inTrash});
            return markFinished(target, last->inTrash);
        }
    }
    // Forgotten before the full run begins: if this run throws or leaves items waiting, the next
    // one starts again from change 0 instead of trusting the old result.
    setSettled(std::nullopt);

    Gathered all = gather(0, stop);
    std::vector<RemoteItem> deleted;
    for (auto& item : all.items)
        if (item.deleted && item.id != RemoteItem::rootID) deleted.push_back(std::move(item));
    // This also drops the records just moved into `deleted`: moving leaves their `deleted` flag
    // set, so the emptied shells go too.
    std::erase_if(all.items, [](const RemoteItem& item) { return !isLive(item); });
    std::vector<RemoteItem> worklist;
    for (const auto& item : all.items)
        if (!inTargetForm(item, target)) worklist.push_back(item);
    std::vector<RemoteItem> trashed;
    for (const auto& item : deleted)
        if (!inTargetForm(item, target)) trashed.push_back(item);
    // The order also decides who gets a contested name first, as names are chosen item by item.
    std::sort(worklist.begin(), worklist.end(), sweepOrder);

    PrivacyProgress progress(target);
    progress.totalItems = static_cast<std::int64_t>(worklist.size());
    std::vector<RemoteItem> copies;
    for (const auto& item : worklist) {
        if (!needsContentCopy(item, target)) continue;
        // A negative size counts as 0, here and in the loop below, so done bytes and total bytes
        // use the same measure.
        progress.totalBytes += std::max<std::int64_t>(item.size, 0);
        copies.push_back(item);
    }

    const auto keys = remote_->accountKeys();
    // Missing keys stop the run only when something needs converting; a drive already in form
    // finishes without them.
    if (!keys) {
        if (worklist.empty()) {
            setSettled(Settled{target, all.seq});
            return markFinished(target);
        }
        progress.needsKeys = true;
        progress.ended = true;
        progress.problem = PrivacyProgress::needsKeysText;
        // Published before the throw, so a reader of `progress` sees why the run ended.
        publish(progress);
        throw DriveLock::Problem::needsUnlock();
    }

    const std::filesystem::path spill = spillFolder();
    // Work files of items still waiting for a content copy are kept, so an interrupted download
    // can resume; the others are cleared before new copies take up space.
    clearSpill(copies);
    publish(progress);

    // Records the failure, then throws it again. It never returns; the return type only lets
    // callers write `return errorExit(...)`.
    auto errorExit = [&](std::exception_ptr error) -> PrivacyProgress {
        progress.ended = true;
        progress.problem = problemFor(error);
        publish(progress);
        std::rethrow_exception(error);
    };

    std::set<std::string> sharedIDs;
    // Share links matter only when locking. A worklist holding nothing but files that already have
    // a file key needs just renames, so the request is spared.
    if (target == PrivateFiles::on &&
        std::any_of(worklist.begin(), worklist.end(),
                    [](const RemoteItem& item) { return item.isFolder() || !item.fileKey; })) {
        try {
            sharedIDs = remote_->inner()->sharedItemIDs(stop);
        } catch (...) {
            return errorExit(std::current_exception());
        }
    }

    // The service changes nothing in the trash: its items wait, and the progress says so.
    if (!trashed.empty()) {
        try {
            // A failure to list the trash ends the run before any item is converted.
            progress.inTrash = countInTrash(trashed, deleted, remote_->inner()->trash(stop));
        } catch (...) {
            return errorExit(std::current_exception());
        }
    }

    // Built from all live items, not just the worklist: an item already in form can hold a name
    // that a converted one would want.
    NameBook names(target, all.items, *keys);

    auto lastCheck = clock_.monotonicNow();
    // A failed read is ignored, so it can't end the run; the next try comes after
    // `accountRefresh`. The check sits between items, so a long copy can delay it.
    auto refreshAccount = [&] {
        try {
            remote_->account(stop);
        } catch (...) {
        }
    };
    refreshAccount();

    const bool locking = target == PrivateFiles::on;
    // An item left to this computer's delete is checked again by the next run: the delete may
    // still meet a newer version from elsewhere and leave the item as it was.
    bool leftToDeletes = false;
    for (const auto& item : worklist) {
        if (stop.stop_requested()) return errorExit(std::make_exception_ptr(CancellationError()));
        if (clock_.monotonicNow() - lastCheck >= accountRefresh) {
            lastCheck = clock_.monotonicNow();
            refreshAccount();
        }
        // The setting no longer matches this run's target, so going on would convert against it.
        // One `later` stands for all the remaining items and keeps the run from counting as
        // finished.
        if (remote_->locksWrites() != locking) {
            progress.later += 1;
            progress.problem.reset();
            break;
        }
        // Asked before each item, so a pause takes effect once the current item is done.
        if (rules_.uploadsPaused && rules_.uploadsPaused()) {
            progress.later += 1;
            progress.problem = PrivacyProgress::uploadsPausedText;
            break;
        }
        ItemResult result;
        try {
            result = convert(item, target, *keys, spill, sharedIDs, names, stop);
        } catch (...) {
            return errorExit(std::current_exception());
        }
        // Taken from the record as gathered, so it matches what the item added to `totalBytes`; a
        // rename alone adds 0.
        const std::int64_t bytes = needsContentCopy(item, target) ? std::max<std::int64_t>(item.size, 0) : 0;
        switch (result.kind) {
            case ItemResult::Kind::changed:
                progress.changed += 1;
                [[fallthrough]];
            case ItemResult::Kind::unchanged:
                progress.doneItems += 1;
                progress.doneBytes += bytes;
                break;
            // Waiting items aren't added to `doneItems`, so the done count stays below the total.
            case ItemResult::Kind::waitingForSpace:
                progress.waitingForSpace += 1;
                break;
            case ItemResult::Kind::waitingForStorage:
                progress.waitingForStorage += 1;
                progress.problem = PrivacyProgress::storageFullText;
                break;
            // Counted as dealt with in this run, but its bytes are not. Of 10 items with one put
            // off, `doneItems` reaches 10 while `later` is 1 and `finished` stays false.
            case ItemResult::Kind::later:
                progress.doneItems += 1;
                progress.later += 1;
                if (result.text) progress.problem = result.text;
                break;
            case ItemResult::Kind::leftToDelete:
                progress.doneItems += 1;
                progress.doneBytes += bytes;
                leftToDeletes = true;
                break;
        }
        publish(progress);
    }

    progress.finished =
        progress.waitingForSpace == 0 && progress.waitingForStorage == 0 && progress.later == 0;
    // `all.seq` dates from before the conversions. The next quick check therefore reads the
    // sweep's own changes and any made elsewhere meanwhile, and a new item in the wrong form leads
    // to a full run.
    if (progress.finished && !leftToDeletes) setSettled(Settled{target, all.seq, progress.inTrash});
    // A problem already set takes precedence over the trash text.
    if (progress.inTrash > 0 && !progress.problem) progress.problem = PrivacyProgress::inTrashText;
    progress.ended = true;
    publish(progress);
    return progress;
}

}  // namespace zarvo
