// Direct transfers: a new file announced by preallocation is uploaded while it is written, its
// uploaded ranges are given back to the disk behind the upload, and copies cut off by a restart
// are resumed, made ordinary or dropped.

#include "ZarvoCore/Engine/ErrorKinds.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "Platform/Storage/Storage.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarvo {

namespace {

// Takes a new file from its announced size to a committed item on the service while the local
// writer is still filling it. preallocate decides whether the file qualifies, saves a note,
// registers a StreamSource and starts a task; that task uploads pieces, waits for the writer to
// close, then commits. Each confirmed piece may let freeUploadedParts give its range back, after
// which the staged file has holes. Later choices therefore rest on two facts, released() and
// everHeldMemory(): a copy still whole on disk can fall back to the ordinary upload, and one that
// isn't must finish or be abandoned. The map s.streams says which source currently owns an id.
constexpr std::int64_t MiB = 1'048'576;
constexpr auto parentWait = std::chrono::milliseconds(300);
constexpr auto longestBackoff = std::chrono::seconds(60);
constexpr int conflictAttempts = 50;

// Copies field by field, so a setting added to StreamLimits has no effect here until it gets its
// own line. The 8 MiB handed to the constructor is fixed and isn't taken from the configuration.
StreamSource::Limits toSourceLimits(const StreamLimits& l) {
    StreamSource::Limits s(8 * MiB);
    s.window = l.window;
    s.lag = l.lag;
    s.keepHead = l.keepHead;
    s.patience = l.patience;
    s.keepFree = l.keepFree;
    s.reserve = l.reserve;
    s.minWindow = l.minWindow;
    s.spacePatience = l.spacePatience;
    s.step = l.step;
    s.retryBase = l.retryBase;
    s.memoryWindow = l.memoryWindow;
    return s;
}

// The limits a copy resumed after a restart gets when none are configured.
StreamSource::Limits resumedLimits() {
    StreamSource::Limits s(8 * MiB);
    s.window = 256 * MiB;
    s.lag = 16 * MiB;
    s.patience = std::chrono::seconds(600);
    s.keepFree = 10 * 1024 * MiB;
    s.reserve = 64 * MiB;
    s.minWindow = 24 * MiB;
    s.spacePatience = std::chrono::seconds(60);
    s.step = MiB;
    s.retryBase = std::chrono::seconds(1);
    s.memoryWindow = 64 * MiB;
    return s;
}

using log::describe;

using errorkinds::isAPIError;
using errorkinds::isCancellation;

std::exception_ptr ioFailed() {
    return std::make_exception_ptr(DriveError(DriveError::Case::ioFailed));
}

// What the upload reads of a direct transfer. Bytes already given back to the disk cannot be
// sent again: an upload that needs them (its saved state expired and it began anew) fails as
// expired instead of sending the holes they left.
class TransferBytes final : public BlobSource {
  public:
    explicit TransferBytes(std::shared_ptr<StreamSource> source) : source_(std::move(source)) {}

    std::int64_t size() const override { return source_->size(); }
    const std::filesystem::path& file() const override { return source_->file(); }
    std::string read(std::int64_t offset, std::int64_t length) override {
        // Checked before the source is touched, so a request that reaches into a hole throws
        // instead of returning whatever the disk holds there.
        refuseReleased(offset, length);
        return source_->read(offset, length);
    }
    void waitReadable(std::int64_t offset, std::int64_t length, std::stop_token stop) override {
        refuseReleased(offset, length);
        source_->waitReadable(offset, length, std::move(stop));
    }
    std::vector<ByteRange> changedSinceRead() override { return source_->changedSinceRead(); }
    bool prefersParts() const override { return source_->prefersParts(); }
    void willSeal() override { source_->willSeal(); }

  private:
    // A range is refused when it starts below the released mark and ends past the kept head. With
    // a head of 4 MiB and 16 MiB released, reading 0 to 4 MiB passes, 2 to 6 MiB is refused, and
    // 16 to 20 MiB passes because it starts at the mark. An empty range is never refused.
    void refuseReleased(std::int64_t offset, std::int64_t length) const {
        const std::int64_t head = source_->keptHeadEnd();
        const std::int64_t released = source_->released();
        if (length > 0 && offset < released && offset + length > head)
            throw APIError(APIError::Case::uploadExpired);
    }

    std::shared_ptr<StreamSource> source_;
};

}  // namespace

std::int64_t ZarvoDrive::stagingFreeSpace() const {
    // A configured function replaces the real measurement entirely, for preallocate's choice as
    // well as for the probe given to each source.
    if (config_.freeSpace) return config_.freeSpace();
    return ChunkStore::systemFreeSpace(staging_->root());
}

bool ZarvoDrive::isBeingCopiedIn(std::uint64_t id) {
    return withState([&](State& s) { return s.streams.count(id) > 0; });
}

// A null stream gives default facts, so callers needn't check first. These are snapshots: a range
// can be released right after they are read, which is why stopDirectTransfer checks again under
// releaseLock_.
ZarvoDrive::StreamFacts ZarvoDrive::streamFacts(const std::shared_ptr<StreamSource>& stream) {
    if (!stream) return {};
    return {stream->released(), stream->everHeldMemory()};
}

// ---- choosing the path of a copy ----

void ZarvoDrive::preallocate(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    // Only an announcement of the whole file from its first byte counts. A minimum size of zero or
    // less turns direct transfers off, small files included.
    if (config_.directTransferMinSize <= 0 || offset != 0 || length <= 0) return;
    StreamSource::Limits limits = resumedLimits();
    if (config_.streamLimits) {
        limits = toSourceLimits(*config_.streamLimits);
    } else {
        // Picks a part size that keeps the file within 10,000 parts: the length divided by 10,000,
        // rounded up to a whole MiB, and never under 8 MiB. For 100 GiB the share is 10,737,419
        // bytes, just over 10 MiB, so parts are 11 MiB and there are 9,310 of them.
        const std::int64_t perPiece = (length + 9'999) / 10'000;
        const std::int64_t partSize = std::max<std::int64_t>(8 * MiB, (perPiece + MiB - 1) / MiB * MiB);
        limits = StreamSource::Limits(partSize);
    }

    const std::int64_t free = stagingFreeSpace();
    bool tight = false;
    // A small file is judged by the space left once it is fully written, a large one by the space
    // free now, since its uploaded ranges can be given back along the way. Being tight means the
    // bytes are held in memory.
    if (length < config_.directTransferMinSize) {
        tight = free - length < std::max(config_.memoryBelow, config_.smallFilesDirectBelow);
    } else {
        tight = free < config_.memoryBelow;
    }
    // A sealed upload starts over from the first byte when a piece it sent is written again, and
    // bytes held in memory are gone once sent: while the file fits on disk it goes there.
    if (tight && remote_->locksWrites() && free - length >= limits.reserve) tight = false;
    // Small files go direct only when space is tight. This comes after the check for sealed
    // uploads, so a small file that fits on disk there takes the ordinary way too.
    if (length < config_.directTransferMinSize && !tight) return;
    const auto node = tree_->node(id);
    // Only a brand new, still empty file qualifies: no folder or link, nothing on the service yet,
    // not local-only, already staged with no bytes in it, and without a stream of its own. A
    // second announcement for the same id therefore changes nothing.
    if (!node || node->isFolder || node->isLink || node->remoteID) return;
    if (tree_->isLocalOnly(id)) return;
    if (!staging_->exists(id)) return;
    if (auto staged = staging_->size(id); staged && *staged != 0) return;
    if (withState([&](State& s) { return s.streams.count(id) > 0; })) return;

    // The note goes to disk before any transfer exists, because recoverInterruptedCopy relies on
    // it after a restart. If it can't be saved, no stream is made and the file is left to the
    // ordinary upload.
    Staging::StreamNote note;
    note.size = length;
    note.released = 0;
    note.keepHead = limits.keepHead;
    note.closed = false;
    if (tight) note.inMemory = true;
    try {
        staging_->saveStreamNote(note, id);
    } catch (...) {
        return;
    }

    // The source outlives this call and holds the probe, so the probe keeps only a weak pointer to
    // the drive. Once the drive is gone it measures the staging folder directly, whose path was
    // copied for that purpose.
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    auto probe = [weak, fallback = staging_->root()]() -> std::int64_t {
        if (auto self = weak.lock()) return self->stagingFreeSpace();
        return ChunkStore::systemFreeSpace(fallback);
    };
    auto source = std::make_shared<StreamSource>(staging_->url(id), length, limits, probe, clock_);
    if (tight) source->setInMemory(true);

    const auto window = source->allowedWindow(0, stagingFreeSpace());
    log_.info("direct transfer {}: size {} free {} (important {}, plain {}) window {}", id, length,
              stagingFreeSpace(), -1, storage::availableBytes(staging_->root()).value_or(-1),
              window ? std::to_string(*window) : std::string("none"));

    // Registered before the task starts: the transfer loop stops at once when s.streams doesn't
    // hold its source.
    withState([&](State& s) { s.streams[id] = source; });
    startDirectTransfer(id, source);
}

// ---- the transfer ----

void ZarvoDrive::startDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& source) {
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    withState([&](State& s) {
        auto task = std::make_shared<Task>(
            fmt::format("direct {}", id), false,
            [weak, id, source](std::stop_token stop) { runDirectTransfer(weak, id, source, stop); });
        // A task already in the slot isn't cancelled here. Its handle moves to retired, so
        // replacing it doesn't drop that handle inside the state callback.
        auto& entry = s.uploadTasks[id];
        if (entry) s.retired.push_back(entry);
        entry = std::move(task);
    });
}

// Runs one transfer to its end: upload, commit, and after an error either retry with a growing
// delay, hand the file to the ordinary upload, or abandon it. The strong pointer taken first keeps
// the drive alive until the function returns.
void ZarvoDrive::runDirectTransfer(std::weak_ptr<ZarvoDrive> weak, std::uint64_t id,
                                   std::shared_ptr<StreamSource> source, std::stop_token stop) {
    auto self = weak.lock();
    if (!self) return;
    auto& d = *self;

    // Compares the source itself and not just the id, so a transfer whose stream was stopped or
    // replaced doesn't act on its successor.
    auto stillOurs = [&] {
        return d.withState([&](State& s) {
            auto entry = s.streams.find(id);
            return entry != s.streams.end() && entry->second == source;
        });
    };

    if (const auto node = d.tree_->node(id)) {
        // The total is at least 1, so an empty file doesn't get a progress with a total of zero.
        auto progress = std::make_shared<Progress>(std::max<std::int64_t>(source->size(), 1));
        UploadFile file{node->name, d.path(*node), source->size(), false};
        d.withState([&](State& s) { s.transfers[id] = Transfer{file, progress, std::nullopt}; });
        // The client ID names the upload on the remote side. Every attempt and a resumed copy use
        // the same key, and each forgetStream call must use it too.
        const std::string key = node->clientID;
        auto bytes = std::make_shared<TransferBytes>(source);
        auto partDone = [weak, id, source](ByteRange confirmed) {
            auto engine = weak.lock();
            if (!engine) return;
            if (auto range = source->confirmUploaded(confirmed.lower, confirmed.upper)) {
                // Held across the whole release, so stopDirectTransfer can't find the file whole
                // while a range of it is being given back.
                std::lock_guard hold(engine->releaseLock_);
                engine->freeUploadedParts(id, source, range);
            }
        };

        for (int attempt = 0;;) {
            if (stop.stop_requested() || !stillOurs()) break;
            std::exception_ptr error;
            try {
                // A private file's pieces leave sealed: a rewrite of one already sent starts the
                // upload over with fresh secrets, never re-sealing other bytes under the same nonce.
                const StreamBlob blob = uploadSealedStream(
                    *source,
                    [&] {
                        StreamBlob sent =
                            d.remote_->uploadStreamBlob(bytes, key, progress.get(), partDone, stop);
                        // The last piece can be sent before the writer closes, and it may still
                        // change earlier bytes. Waiting here keeps an unfinished file from being
                        // committed.
                        source->waitClosed(stop);
                        // Written again after the last piece went: this blob lacks that write.
                        if (source->startOverPending()) throw StreamSource::StartOver();
                        return sent;
                    },
                    [&] { d.remote_->forgetStream(key); });
                // Inside the try, so a failed commit goes through the same error handling as a
                // failed upload. A normal return ends the loop even when nothing was saved, as
                // when the node is gone or a conflict was settled.
                d.commitDirectTransfer(id, source, blob, key, stop);
                break;
            } catch (...) {
                error = std::current_exception();
            }
            // Stopping isn't a failure: the source stays registered and unfailed, and no error is
            // shown or reported.
            if (stop.stop_requested() || isCancellation(error)) break;

            // Being offline is shown as a state of its own and clears the last error; other
            // failures clear the offline flag and show their text.
            const bool offline = DriveError::from(error).kind() == DriveError::Case::offline;
            d.withState([&](State& s) {
                s.status.offline = offline;
                if (offline) {
                    s.status.lastError.reset();
                } else {
                    s.status.lastError = describe(error);
                }
            });
            if (d.config_.reporter) {
                if (auto text = ErrorReporter::reportDescription(error))
                    d.report("direct transfer: " + *text);
            }

            const StreamFacts facts = d.streamFacts(source);
            if (source->startOverPending()) {
                // A sealed piece was written again after bytes were given back: it can't be sent
                // again under fresh secrets.
                d.log_.error("direct transfer of {} can't start over: part of it was given back", id);
                source->fail(ioFailed());
                d.abandonCopy(id, source);
                break;
            }
            // Beginning a new upload needs the first bytes again, and some have been given back,
            // so retrying can't succeed. With nothing released, an expired upload falls through to
            // the retry below.
            if (isAPIError(error, APIError::Case::uploadExpired) && facts.released > 0) {
                d.log_.error("direct transfer of {} can't finish: its upload expired", id);
                source->fail(ioFailed());
                d.abandonCopy(id, source);
                break;
            }
            // The writer closed before the announced size was reached, say 60 MiB of 100, so this
            // upload can't ever be completed. If all that was written is still on disk, the file
            // is marked changed and uploads at its real size; otherwise it is lost.
            if (source->closed() && source->front() < source->size()) {
                if (facts.released == 0 && !facts.everHeldMemory) {
                    try {
                        d.stopDirectTransfer(id, source);
                    } catch (...) {
                    }
                    d.markChanged(id);
                } else {
                    source->fail(ioFailed());
                    d.abandonCopy(id, source);
                }
                break;
            }
            // A stream that failed (its writer gave up, or a wait ran out) is never tried again:
            // the file goes the ordinary way while it is whole on disk, else it is lost.
            if (source->failure()) {
                if (facts.released == 0 && !facts.everHeldMemory) {
                    try {
                        d.stopDirectTransfer(id, source);
                    } catch (...) {
                    }
                    d.markChanged(id);
                } else {
                    d.abandonCopy(id, source);
                }
                break;
            }

            // The count goes up before the delay is worked out, so a base of one second gives 2,
            // 4, 8, 16 and 32 seconds, then 60, as 64 is over the limit. Capping the exponent at 6
            // keeps the shift from overflowing however long the retries go on.
            attempt += 1;
            const auto base = source->limits().retryBase;
            auto delay = std::chrono::duration_cast<Duration>(base * (1 << std::min(attempt, 6)));
            if (delay > longestBackoff) delay = longestBackoff;
            if (!d.clock_.sleepFor(delay, stop)) break;
        }
    }

    // The task takes its own handle out of the map but lets go of it only at the very end, outside
    // the state callback and after the other uploads were woken. Equal stop tokens show that the
    // entry is this task and not a replacement.
    TaskHandle mine;
    d.withState([&](State& s) {
        auto entry = s.uploadTasks.find(id);
        const bool ours = entry != s.uploadTasks.end() && entry->second && entry->second->token() == stop;
        // A transfer started again in its place (a stopped copy resumed) keeps its record.
        if (ours || entry == s.uploadTasks.end()) s.transfers.erase(id);
        if (ours) {
            mine = std::move(entry->second);
            s.uploadTasks.erase(entry);
        }
    });
    d.wakeUploads();
    mine.reset();
}

// Turns the uploaded blob into a new item, or into new contents of an existing one. It loops only
// while waiting for the parent folder. When a commit call throws, the upload hasn't been forgotten
// yet, so the caller's next attempt can build on it.
void ZarvoDrive::commitDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& source,
                                      const StreamBlob& blob, const std::string& key, std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested()) return;
        const auto node = tree_->node(id);
        if (!node) {
            remote_->forgetStream(key);
            return;
        }
        const auto parent = tree_->node(node->parentID);
        // A parent without a remote ID doesn't exist on the service yet, so nothing can be placed
        // in it. The wait has no limit but the stop token, and the node is read afresh each round
        // in case it was moved or deleted.
        if (!parent || !parent->remoteID) {
            if (!clock_.sleepFor(parentWait, stop)) throw CancellationError();
            continue;
        }
        // Read before the commit call, so the number later given to recordUploaded describes the
        // file as it was before the service saved it.
        const int generation = withState([&](State& s) {
            auto record = s.writes.find(id);
            return record == s.writes.end() ? 0 : record->second.generation;
        });
        const Date modifiedAt{std::chrono::milliseconds(node->modifiedAt)};

        std::optional<RemoteItem> saved;
        // preallocate refuses nodes that have a remote ID, so one found here was gained during the
        // transfer. The save then names the content version it builds on, which lets the service
        // answer with a conflict.
        if (node->remoteID) {
            const SaveResult result = remote_->commitStreamContents(
                blob, *node->remoteID, node->contentVersion, modifiedAt, config_.deviceName, stop);
            remote_->forgetStream(key);
            if (result.kind == SaveResult::Kind::conflict) {
                // Bytes held in memory are gone once sent, so there is no full local copy to
                // settle the conflict with, and the source fails instead.
                if (source->everHeldMemory()) {
                    source->fail(ioFailed());
                    return;
                }
                // The id stops counting as being copied in before the conflict is settled. Another
                // source registered under it meanwhile is left alone.
                withState([&](State& s) {
                    auto entry = s.streams.find(id);
                    if (entry != s.streams.end() && entry->second == source) s.streams.erase(entry);
                });
                settleConflict(id, generation, result.current());
                pullAndTell(stop);
                return;
            }
            saved = result.item;
        } else {
            std::string name = node->name;
            // Tries the node's own name first, then up to 49 conflict names, for 50 commits in
            // all. Each name is built from the original one, so suffixes don't pile up, and the
            // same blob is reused without sending it again.
            for (int k = 1;; ++k) {
                try {
                    saved = remote_->commitStream(blob, name, *parent->remoteID, node->clientID, modifiedAt,
                                                  stop);
                    break;
                } catch (const APIError& e) {
                    if (e.kind() != APIError::Case::nameConflict) throw;
                    if (k >= conflictAttempts) throw APIError(APIError::Case::nameConflict);
                    name = ConflictNaming::name(node->name, config_.deviceName, k);
                }
            }
            if (name != node->name) {
                try {
                    // Renamed here meanwhile, it keeps the new name, which goes to the service.
                    tree_->update(id, [&](DriveNode& n) {
                        if (n.name == node->name && n.parentID == node->parentID) n.name = name;
                    });
                } catch (...) {
                }
            }
            remote_->forgetStream(key);
        }

        // A piece already sent was written again while the blob was committed: the service has
        // the file without that write, so the staged copy uploads again the ordinary way.
        int settled = generation;
        // Checked once more because the check after the upload can't see a write made during the
        // commit. Only a copy still whole on disk can upload again, so any other is noted as
        // failed.
        if (source->startOverPending()) {
            if (source->released() == 0 && !source->everHeldMemory()) {
                settled = -1;
            } else {
                log_.error("direct transfer of {} was written again while it was committed", id);
                noteFailedCopy(id);
            }
        }
        recordUploaded(id, settled, *saved, source);
        source->finish();
        previewFromServer(*saved);
        addFinished(UploadFile{node->name, path(*node), source->size(), true});
        return;
    }
}

// ---- freeing uploaded ranges ----

void ZarvoDrive::freeUploadedParts(std::uint64_t id, const std::shared_ptr<StreamSource>& source,
                                   std::optional<ByteRange> range) {
    // Gives back a confirmed range, or asks the source for one when none is passed. Callers must
    // hold releaseLock_, as the piece callback does.
    if (!source) return;
    if (!range) range = source->releasable(stagingFreeSpace());
    if (!range) return;
    const std::int64_t end = range->upper;
    if (source->released() >= end) return;
    // Skips what was freed earlier and what belongs to the kept head. With a 4 MiB head, nothing
    // released and a range of 0 to 16 MiB, it frees 4 to 16 MiB, and the released mark moves to 16
    // MiB.
    const std::int64_t start = std::max({range->lower, source->released(), source->keptHeadEnd()});
    if (start >= end) return;
    const bool ours = withState([&](State& s) {
        auto entry = s.streams.find(id);
        return entry != s.streams.end() && entry->second == source;
    });
    // A stopped stream's file now belongs to the ordinary upload, which needs every byte, so a
    // late confirmation mustn't cut holes in it.
    if (!ours) return;

    const bool heldMemory = source->everHeldMemory();
    Staging::StreamNote note;
    note.size = source->size();
    note.released = end;
    note.keepHead = source->keptHeadEnd();
    // Recovery resumes a copy with released bytes only when its note says closed, so a copy that
    // ever used memory is never marked so; its note says inMemory instead and recovery drops it.
    note.closed = source->closed() && !heldMemory;
    if (heldMemory) note.inMemory = true;
    try {
        staging_->release(id, ByteRange{start, end}, note);
        // The mark moves only after the disk release succeeded, so after a failure the bytes still
        // count as readable. A copy that held memory moves its mark even then, in the handler
        // below.
        source->release(end);
    } catch (...) {
        log_.error("couldn't free part of {}: {}", id, describe(std::current_exception()));
        if (heldMemory) source->release(end);
    }
}

// ---- stopping and giving up ----

void ZarvoDrive::stopDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& stream) {
    {
        // Hands a file over to the ordinary upload, which is possible only while it is whole on
        // disk; otherwise this throws and changes nothing. The check and markBroken share the lock
        // with the piece callback, so no range can be freed between them.
        std::unique_lock hold(releaseLock_);
        if (stream->released() != 0 || stream->everHeldMemory()) throw DriveError(DriveError::Case::ioFailed);
        stream->markBroken();
    }
    const auto node = tree_->node(id);
    // Erasing the stream makes the running transfer and any late release see that they no longer
    // own the id. The task is cancelled but keeps its slot, which it clears itself when it ends.
    withState([&](State& s) {
        if (auto task = s.uploadTasks.find(id); task != s.uploadTasks.end() && task->second)
            task->second->cancel();
        s.streams.erase(id);
    });
    stream->fail(std::make_exception_ptr(CancellationError()));
    // With the note left behind, a restart would treat the file as an interrupted direct transfer.
    staging_->removeStreamNote(id);
    if (node) remote_->forgetStream(node->clientID);
    log_.info("direct transfer of {} stopped: not a plain copy, uploads after it's closed", id);
}

void ZarvoDrive::abandonCopy(std::uint64_t id, const std::shared_ptr<StreamSource>& source) {
    const auto node = tree_->node(id);
    // Gives up a copy that can't be completed and removes the file from the drive. It does nothing
    // when the node is gone or another source owns the id, so a newer copy isn't deleted by an old
    // transfer.
    const bool current = withState([&](State& s) {
        auto entry = s.streams.find(id);
        return entry != s.streams.end() && entry->second == source;
    });
    if (!node || !current) return;
    noteFailedCopy(id);
    remote_->forgetStream(node->clientID);
    try {
        remove(id);
    } catch (...) {
        // Gone already: nothing is left to upload.
    }
}

// ---- copies cut off by a restart ----

void ZarvoDrive::recoverInterruptedCopy(const DriveNode& node, const Staging::StreamNote& note) {
    auto drop = [&] {
        remote_->forgetStream(node.clientID);
        staging_->remove(node.id);
        tree_->remove(node.id);
    };
    auto dropInterrupted = [&] {
        log_.error("removing a copy interrupted by a restart");
        report("recover: interrupted direct transfer removed");
        drop();
    };

    // The missing bytes were only in the memory of the process that ended, so nothing can be
    // resumed. A note without this field counts as a copy on disk.
    if (note.inMemory.value_or(false)) {
        log_.error("removing a copy held in memory, interrupted by a restart");
        report("recover: interrupted memory copy removed");
        drop();
        return;
    }
    // No range was given back, so the staged file has no holes and can go the ordinary way, closed
    // or not.
    if (note.released == 0) {
        staging_->removeStreamNote(node.id);
        markChanged(node.id);
        return;
    }
    if (!note.closed) {
        dropInterrupted();
        return;
    }
    const auto staged = staging_->size(node.id);
    // Giving ranges back leaves holes and doesn't shorten the file, so its size can still be held
    // against the announced one. With no staged file at all, only a size of zero counts as whole.
    const bool whole = staged ? *staged >= note.size : note.size <= 0;
    if (!whole) {
        dropInterrupted();
        return;
    }

    StreamSource::Limits limits =
        config_.streamLimits ? toSourceLimits(*config_.streamLimits) : resumedLimits();
    // The head kept on disk was fixed when the ranges were freed. Using today's setting could
    // count holes as readable, or refuse bytes that are still there.
    limits.keepHead = note.keepHead;
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    auto probe = [weak, fallback = staging_->root()]() -> std::int64_t {
        if (auto self = weak.lock()) return self->stagingFreeSpace();
        return ChunkStore::systemFreeSpace(fallback);
    };
    auto source = std::make_shared<StreamSource>(staging_->url(node.id), note.size, limits, probe, clock_);
    // Every byte was written and the writer had closed the file; what was given back stays so.
    source->wrote(0, note.size);
    source->release(note.released);
    source->close();
    // The stream must be registered before the transfer starts. An existing write record keeps its
    // last write time, but its count of open writers goes to zero, since none survived the
    // restart.
    withState([&](State& s) {
        s.streams[node.id] = source;
        auto [record, made] = s.writes.try_emplace(node.id);
        if (made) record->second.lastWrite = clock_.continuousNow();
        record->second.openForWriting = 0;
    });
    // The upload goes on under the same client ID. If its saved state has expired meanwhile, the
    // released bytes can't be sent again and the transfer loop abandons the copy.
    startDirectTransfer(node.id, source);
}

}  // namespace zarvo
