// The volume's reads and writes: finding items, serving byte ranges (direct transfer, staged
// copy, server), writing into staged copies, sizes and times, and the write bookkeeping that
// tells the upload scheduler when an item is due.

#include "ZarvoCore/Engine/FileOpsStreams.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Dates.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>

namespace zarvo {

namespace {

using Case = DriveError::Case;

// Being noreturn, it can stand as the last statement of a function with a result, as at the end of
// read.
[[noreturn]] void fail(Case c) {
    throw DriveError(c);
}

// How often a write stages again when the staged file vanished between staging and writing.
constexpr int stagingTries = 3;

// A cut tail serves the kernel's reads of the few moments while it still holds the old size;
// it ends with the writer's next step, at the latest after this long.
constexpr std::int64_t cutTailBytes = 4 << 20;  // the kernel reads ahead at most this far
constexpr auto cutTailLife = std::chrono::seconds(10);
// Bounds the memory cut tails can hold: 32 tails of at most 4 MiB of bytes make 128 MiB. Past
// that, keepCutTail drops the oldest.
constexpr std::size_t cutTailsKept = 32;

}  // namespace

// ---- lookup ----

std::optional<DriveNode> ZarvoDrive::node(std::uint64_t id) const {
    return tree_->node(id);
}

std::optional<DriveNode> ZarvoDrive::lookup(std::string_view name, std::uint64_t folder) const {
    return tree_->lookup(name, folder);
}

std::vector<DriveNode> ZarvoDrive::children(std::uint64_t folder) const {
    return tree_->children(folder);
}

// Null means the item has no direct transfer and takes the ordinary staged or server path. The
// shared pointer keeps a transfer usable for its holder even after dropUploadState has taken it
// out of the state.
std::shared_ptr<StreamSource> ZarvoDrive::stream(std::uint64_t id) {
    return withState([&](State& s) -> std::shared_ptr<StreamSource> {
        auto it = s.streams.find(id);
        return it == s.streams.end() ? nullptr : it->second;
    });
}

// ---- reading ----

std::string ZarvoDrive::read(std::uint64_t id, std::int64_t offset, std::int64_t length,
                             std::stop_token stop) {
    // The second test keeps offset + length from overflowing, since the sum is formed further down
    // without another check.
    if (offset < 0 || length < 0 || length > std::numeric_limits<std::int64_t>::max() - offset) {
        fail(Case::invalidName);
    }
    const auto first = tree_->node(id);
    if (!first) fail(Case::notFound);
    if (first->isFolder) fail(Case::isFolder);

    if (auto transfer = stream(id)) {
        // Held through the read because write and closed free uploaded parts under the same lock;
        // without it, blocks could go between the window check and the read of the file.
        std::unique_lock release(releaseLock_);
        const auto window = filestreams::readWindow(*transfer);
        const std::int64_t end = offset + length;
        // The range from keptHeadEnd up to released is gone from the disk. With keptHeadEnd 4 and
        // released 10, a read of bytes 6 to 8 fails, while 0 to 4 and anything from 10 on pass.
        if (window.keptHeadEnd < window.released && length > 0 && offset < window.released &&
            end > window.keptHeadEnd) {
            // Those bytes were uploaded and their disk blocks given back.
            fail(Case::ioFailed);
        }
        // Once bytes have gone through memory the staged file has its full length but lacks those
        // bytes, so the transfer itself has to answer.
        if (window.everHeldMemory) return filestreams::read(*transfer, offset, length);
        if (staging_->exists(id)) {
            try {
                return staging_->read(id, offset, length);
            } catch (...) {
                // The transfer's file is the only copy of bytes not yet uploaded.
                fail(Case::ioFailed);
            }
        }
    } else if (staging_->exists(id)) {
        std::optional<std::string> staged;
        std::optional<CutTail> tail;
        // Stays outside the try: when it throws for a stopped reader no turn was taken, and
        // endStagedRead must not give one back.
        beginStagedRead(id, stop);
        try {
            // Looked up inside the read turn, so that no write or size change of this item runs
            // between finding the tail and reading the short file it completes.
            tail = cutTail(id);
            staged = staging_->read(id, offset, length);
            if (tail && tail->bytes && static_cast<std::int64_t>(staged->size()) < length)
                fillFromCutTail(*tail, offset, length, *staged, stop);
            endStagedRead(id);
        } catch (...) {
            endStagedRead(id);
            // A changed item's staged copy is newer than the server's: serving the server's bytes
            // would answer old contents as if they were current.
            const auto now = tree_->node(id);
            // A clean item falls through to the server instead, whose copy holds the same
            // contents. An item gone from the tree has nothing to fall back on.
            if (!now || now->dirty) fail(Case::ioFailed);
        }
        if (staged) {
            // Contents cut from the server's copy come from the network, outside the turn.
            if (tail && !tail->bytes && static_cast<std::int64_t>(staged->size()) < length)
                fillFromCutTail(*tail, offset, length, *staged, stop);
            return std::move(*staged);
        }
    }

    // Runs at most twice: a stale answer allows one catch-up and one more try, and a second stale
    // answer goes to the reader as an error.
    for (bool mayCatchUp = true;; mayCatchUp = false) {
        // Looked up again in each round, since catchUp puts the new version and size into the
        // tree. The node seen at the start stands in if the item has been removed meanwhile.
        const DriveNode current = tree_->node(id).value_or(*first);
        if (!current.remoteID || current.contentVersion <= 0) break;
        try {
            return reader_->read({*current.remoteID, current.contentVersion, current.size}, offset, length,
                                 stop);
        } catch (const CancellationError&) {
            throw;  // the reader went away: nothing failed
        } catch (...) {
            const auto error = std::current_exception();
            noteFailure(error);
            const DriveError mapped = DriveError::from(error);
            if (mapped.kind() != Case::stale) throw mapped;
            setSyncRequested();
            // Another device, or the privacy sweep, replaced the contents since the last sync
            // pass: a reader gets the current contents, as on a local disk, not an error.
            if (!mayCatchUp || !catchUp(current)) throw mapped;
        }
    }
    const DriveNode current = tree_->node(id).value_or(*first);
    // Reached when the server has no contents for the item. An empty file reads as no bytes; a
    // file with a size but no source for its bytes is an error rather than a short answer.
    if (current.size <= 0) return {};
    fail(Case::ioFailed);
}

// Covers the direct children only, and skips those without contents on the server, as there is
// nothing to fetch for them. The work is handed to the reader.
void ZarvoDrive::prepare(std::uint64_t folder) {
    std::vector<ContentReader::FileRef> files;
    for (const DriveNode& child : tree_->children(folder)) {
        if (child.isFolder || !child.remoteID || child.contentVersion <= 0) continue;
        files.push_back({*child.remoteID, child.contentVersion, child.size});
    }
    reader_->prepareSoon(files);
}

void ZarvoDrive::setKept(std::set<std::string> roots) {
    withState([&](State& s) {
        // Setting the same roots again leaves keepDirty as it is, so a repeated request causes no
        // extra pass in keepLoop.
        if (s.keepRoots == roots) return;
        s.keepRoots = std::move(roots);
        s.keepDirty = true;
    });
}

// Lists the files that have server contents and are kept themselves or lie below a kept folder. It
// works on a copy of the roots and a snapshot of the tree, so the walk needs no hold on the state.
std::vector<ContentReader::FileRef> ZarvoDrive::keptFileRefs() {
    const auto roots = withState([](State& s) { return s.keepRoots; });
    if (roots.empty()) return {};
    const auto nodes = tree_->snapshot();
    std::map<NodeID, bool> covered;
    // Walks up from the node; every answer found on the way is remembered for the pass.
    auto isCovered = [&](NodeID start) {
        std::vector<NodeID> chain;
        bool answer = false;
        NodeID current = start;
        // The step limit ends the walk even if parent ids form a ring, which would otherwise loop
        // forever.
        for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
            if (auto known = covered.find(current); known != covered.end()) {
                answer = known->second;
                break;
            }
            auto it = nodes.find(current);
            if (it == nodes.end()) break;  // a missing id is not covered and not remembered
            chain.push_back(current);
            if (it->second.remoteID && roots.count(*it->second.remoteID)) {
                answer = true;
                break;
            }
            if (current == DriveNode::rootID) break;
            current = it->second.parentID;
        }
        // The whole chain shares the answer. For files A and B in a kept folder K, the walk from A
        // records A and K as covered, and the walk from B then stops at K without testing the
        // roots again.
        for (NodeID id : chain) covered[id] = answer;
        return answer;
    };
    std::vector<ContentReader::FileRef> out;
    for (const auto& [id, n] : nodes) {
        if (n.isFolder || !n.remoteID || n.contentVersion < 1) continue;
        if (isCovered(id)) out.push_back({*n.remoteID, n.contentVersion, n.size});
    }
    return out;
}

bool ZarvoDrive::fetchPieces(const std::vector<std::pair<ContentReader::FileRef, std::int64_t>>& pieces,
                             std::stop_token stop) {
    if (pieces.empty()) return false;
    // One char per piece rather than vector<bool>, whose packed bits could not be set from several
    // threads at once without a data race.
    std::vector<char> failed(pieces.size(), 0);
    ContentReader::fetches().forEach(pieces.size(), pieces.size(), [&](std::size_t i, std::size_t) {
        try {
            reader_->piece(pieces[i].first, pieces[i].second, false, stop);
        } catch (...) {
            failed[i] = 1;
        }
    });
    return std::any_of(failed.begin(), failed.end(), [](char f) { return f != 0; });
}

// ---- staging ----

struct ZarvoDrive::StageFetch {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
};

// Makes sure the item has a staged file. An item without server contents gets an empty one;
// otherwise the whole file is fetched into a temporary file and installed when complete, so a
// half-fetched copy never appears under the item's id.
void ZarvoDrive::stage(std::uint64_t id) {
    if (staging_->exists(id)) return;
    const auto n = tree_->node(id);
    if (!n) fail(Case::notFound);
    if (n->isFolder) fail(Case::isFolder);
    if (!(n->remoteID && n->contentVersion > 0 && n->size > 0)) {
        try {
            staging_->create(id);
        } catch (...) {
            throw DriveError::fromCurrent();
        }
        return;
    }

    std::shared_ptr<StageFetch> flight;
    bool leader = false;
    {
        std::lock_guard hold(stageFetchLock_);
        auto& entry = stageFetches_[id];
        // The first caller to find no entry becomes the leader and fetches. Later ones take the
        // same entry and wait for its result, including its error.
        if (!entry) {
            entry = std::make_shared<StageFetch>();
            leader = true;
        }
        flight = entry;
    }
    if (!leader) {
        std::unique_lock hold(flight->lock);
        flight->done.wait(hold, [&] { return flight->finished; });
        if (flight->error) std::rethrow_exception(flight->error);
        return;
    }

    std::exception_ptr error;
    const auto temporary = staging_->temporaryURL();
    try {
        std::optional<files::OpenFile> out;
        try {
            try {
                out.emplace(files::OpenFile::create(temporary, files::OpenFile::Access::write));
            } catch (const std::system_error& e) {
                // A missing directory is made and the creation tried once more; other errors go
                // straight out.
                if (e.code().value() != ENOENT) throw;
                (void)files::tryCreateDirectories(staging_->root());
                out.emplace(files::OpenFile::create(temporary, files::OpenFile::Access::write));
            }
            reader_->readAll({*n->remoteID, n->contentVersion, n->size}, *out);
            out->close();
        } catch (...) {
            const DriveError mapped = DriveError::fromCurrent();
            // The file is closed before it is removed, and the error was mapped beforehand while
            // it was still the current exception.
            out.reset();
            files::removeIfPresent(temporary);
            throw mapped;
        }
        try {
            staging_->install(id, temporary);
        } catch (...) {
            files::removeIfPresent(temporary);
            throw DriveError::fromCurrent();
        }
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard hold(stageFetchLock_);
        // Taken out before the waiters are told, so that a later call starts a fresh fetch instead
        // of inheriting the error of this one. The waiters hold their own pointer to the flight.
        stageFetches_.erase(id);
    }
    {
        std::lock_guard hold(flight->lock);
        flight->finished = true;
        flight->error = error;
    }
    flight->done.notify_all();
    if (error) std::rethrow_exception(error);
}

// Leaves the item staged, its write turn taken and inProgress counted. A caller must pair each
// successful return with exactly one finishWrite, on failure too, or staged reads of the item wait
// forever.
void ZarvoDrive::beginWrite(std::uint64_t id, bool keepCut) {
    for (int attempt = 1;; ++attempt) {
        // Comes before the turn is taken because it may download the whole file; readers would be
        // held up by the network otherwise.
        stage(id);
        beginStagedWrite(id);
        // The existence check and the count are one step, so a removal between them is seen.
        const bool counted = withState([&](State& s) {
            if (!staging_->exists(id)) return false;
            auto [it, made] = s.writes.try_emplace(id);
            if (made) it->second.lastWrite = clock_.continuousNow();
            it->second.inProgress += 1;
            // Gone before the new bytes land: a read never joins them to the old ones.
            if (!keepCut) s.cutTails.erase(id);
            return true;
        });
        if (counted) return;
        // The staged file vanished after stage made sure of it. The turn is given back before the
        // next try, and the third failed try ends in ioFailed.
        endStagedWrite(id);
        if (attempt >= stagingTries) fail(Case::ioFailed);
    }
}

void ZarvoDrive::keepCutTail(std::uint64_t id, CutTail tail) {
    tail.at = clock_.continuousNow();
    withState([&](State& s) {
        // Replacing the tail of an item that already has one needs no room, so another item's tail
        // is dropped only for a new id.
        if (s.cutTails.size() >= cutTailsKept && !s.cutTails.count(id)) {
            auto oldest =
                std::min_element(s.cutTails.begin(), s.cutTails.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            s.cutTails.erase(oldest);
        }
        s.cutTails[id] = std::move(tail);
    });
}

// Readers share the staged file with each other but not with writers. A waiting writer holds off
// new readers as well, so a steady run of reads cannot keep it out.
void ZarvoDrive::beginStagedRead(std::uint64_t id, std::stop_token stop) {
    std::unique_lock hold(turnsLock_);
    turnsChanged_.wait(hold, stop, [&] {
        auto it = turns_.find(id);
        return it == turns_.end() || (it->second.writers == 0 && it->second.writersWaiting == 0);
    });
    // The wait also ends on a stop request, without the turn being free. Checking here, before the
    // reader is counted, leaves nothing to undo.
    throwIfStopped(stop);
    turns_[id].readers += 1;
}

void ZarvoDrive::endStagedRead(std::uint64_t id) {
    {
        std::lock_guard hold(turnsLock_);
        auto it = turns_.find(id);
        if (it == turns_.end()) return;
        it->second.readers -= 1;
        // A record without readers, writers or waiting writers is dropped, so the map holds only
        // items in use. The writersWaiting test also protects the reference that beginStagedWrite
        // keeps across its wait.
        if (it->second.readers == 0 && it->second.writers == 0 && it->second.writersWaiting == 0)
            turns_.erase(it);
    }
    turnsChanged_.notify_all();
}

// Waits for readers only: several writers may hold the turn of one item together, and what is kept
// apart is reading from writing.
void ZarvoDrive::beginStagedWrite(std::uint64_t id) {
    std::unique_lock hold(turnsLock_);
    auto& t = turns_[id];
    // Counted before the wait, which turns new readers away and keeps the record from being erased
    // while this call still refers to it.
    t.writersWaiting += 1;
    // Never interrupted: a staged read ends on its own, with no network in its turn.
    turnsChanged_.wait(hold, [&] { return t.readers == 0; });
    t.writersWaiting -= 1;
    t.writers += 1;
}

void ZarvoDrive::endStagedWrite(std::uint64_t id) {
    {
        std::lock_guard hold(turnsLock_);
        auto it = turns_.find(id);
        if (it == turns_.end()) return;
        it->second.writers -= 1;
        if (it->second.readers == 0 && it->second.writers == 0 && it->second.writersWaiting == 0)
            turns_.erase(it);
    }
    turnsChanged_.notify_all();
}

// Answers with a copy, so the caller can use the tail after the state is released. An expired tail
// is dropped on the way.
std::optional<ZarvoDrive::CutTail> ZarvoDrive::cutTail(std::uint64_t id) {
    return withState([&](State& s) -> std::optional<CutTail> {
        auto it = s.cutTails.find(id);
        if (it == s.cutTails.end()) return std::nullopt;
        if (clock_.continuousNow() - it->second.at > cutTailLife) {
            s.cutTails.erase(it);
            return std::nullopt;
        }
        return it->second;
    });
}

void ZarvoDrive::fillFromCutTail(const CutTail& tail, std::int64_t offset, std::int64_t length,
                                 std::string& bytes, std::stop_token stop) {
    // Continues where the short staged answer ended. For a file cut from 100 bytes to 60, a read
    // of 30 bytes at 50 gets 10 from the file; at is then 60, wanted 80, and the tail supplies its
    // first 20 bytes.
    const std::int64_t at = offset + static_cast<std::int64_t>(bytes.size());
    const std::int64_t wanted = offset + length;
    // Bytes between the staged end and the tail's start are unknown; appending would shift the
    // tail to wrong positions.
    if (at < tail.from) return;
    if (tail.bytes) {
        const std::int64_t end = tail.from + static_cast<std::int64_t>(tail.bytes->size());
        if (at >= end) return;
        bytes.append(*tail.bytes, static_cast<std::size_t>(at - tail.from),
                     static_cast<std::size_t>(std::min(wanted, end) - at));
    } else if (tail.server && at < tail.server->size) {
        try {
            bytes += reader_->read(*tail.server, at, std::min(wanted, tail.server->size) - at, stop);
        } catch (...) {
            // The short answer stands.
        }
    }
}

// Takes the size from the staged file and not from the write, so a partial write or one inside the
// file records the true length. The call can throw, which is why callers finish the write before
// they report it.
void ZarvoDrive::noteWritten(std::uint64_t id) {
    const std::int64_t size = staging_->size(id).value_or(0);
    const std::int64_t now = json::millisFromDate(clock_.now());
    tree_->update(id, [&](DriveNode& n) {
        n.size = size;
        n.dirty = true;
        n.modifiedAt = now;
    });
}

// Runs inside withState and takes turnsLock_ through endStagedWrite. That fixes the lock order:
// code holding turnsLock_ must not enter withState.
void ZarvoDrive::finishWrite(State& state, std::uint64_t id) {
    endStagedWrite(id);
    auto it = state.writes.find(id);
    if (it == state.writes.end()) return;
    Writes& w = it->second;
    // The record may have been forgotten and made anew while the write ran, so its count can
    // already be 0 and must not go below.
    w.inProgress = std::max(0, w.inProgress - 1);
    w.generation += 1;
    w.lastWrite = clock_.continuousNow();
    // Covers writes that end with no writer open, since closed sets the time otherwise. A time
    // already set is kept here; only lastWrite moves on.
    if (w.openForWriting == 0 && !w.uploadAfter && !tree_->isLocalOnly(id)) {
        w.uploadAfter = clock_.continuousNow() + config_.uploadDelay;
    }
}

// ---- writing ----

std::int64_t ZarvoDrive::write(std::uint64_t id, std::int64_t offset, std::string_view data,
                               std::stop_token stop) {
    const auto count = static_cast<std::int64_t>(data.size());
    if (offset < 0 || count > std::numeric_limits<std::int64_t>::max() - offset) fail(Case::invalidName);
    const std::int64_t end = offset + count;

    std::shared_ptr<StreamSource> transfer = stream(id);
    if (transfer) {
        if (filestreams::hasFailed(*transfer)) fail(Case::ioFailed);
        switch (filestreams::checkWrite(*transfer, offset, end)) {
            case filestreams::WriteCheck::fits:
                filestreams::waitToWrite(*transfer, end, stop);
                // The transfer may have ended during the wait. If it is gone, the pointer is null
                // and the bytes go to the staged file as an ordinary write.
                transfer = stream(id);
                break;
            case filestreams::WriteCheck::beyondSize:
                // Not a plain copy: the file uploads the ordinary way once it is closed.
                stopDirectTransfer(id, transfer);
                transfer = nullptr;
                break;
            case filestreams::WriteCheck::touchesReleased:
                fail(Case::ioFailed);
        }
    }

    // Bytes that go through memory: the note says so first, so that a restart knows the staged
    // file lacks them; the staged file still gets its full length.
    auto toMemory = [&] {
        // Needed only for the first bytes that go through memory. If the note is missing or cannot
        // be saved, the write ends with noSpace before memory takes a byte.
        if (!filestreams::readWindow(*transfer).everHeldMemory) {
            auto note = staging_->streamNote(id);
            if (!note) fail(Case::noSpace);
            if (!note->inMemory.value_or(false)) {
                note->inMemory = true;
                try {
                    staging_->saveStreamNote(*note, id);
                } catch (...) {
                    fail(Case::noSpace);
                }
            }
        }
        filestreams::writeToMemory(*transfer, data, offset);
        const auto size = staging_->size(id);
        // Only ever lengthens the file: a write that ends inside the present size leaves it alone.
        if ((size && *size < end) || (!size && end > 0)) staging_->truncate(id, end);
    };

    // A disk that fills up partway takes part of the bytes: the writer is told how many, as a
    // local disk tells it, and the rest is neither kept nor uploaded.
    std::int64_t written = count;
    beginWrite(id);
    withState([&](State& s) {
        auto it = s.writes.find(id);
        if (it == s.writes.end() || !it->second.inOneGo) return;
        // Follows whether the file is written front to back. With the end at 100, 50 bytes at 100
        // move it to 150, while a write at 120 or back at 0 clears inOneGo. A partial write leaves
        // the end beyond the staged size, which closed notices.
        if (offset == it->second.inOneGoEnd) {
            it->second.inOneGoEnd = end;
        } else {
            it->second.inOneGo = false;
        }
    });
    try {
        if (transfer && filestreams::inMemory(*transfer)) {
            toMemory();
        } else {
            bool full = false;
            try {
                written = staging_->writeSome(id, offset, data);
                full = written < count;
            } catch (...) {
                // Only a full disk under a direct transfer can be carried on in memory; without a
                // transfer the error goes to the writer.
                if (!transfer || !DriveError::isDiskFull(std::current_exception())) throw;
                full = true;
            }
            if (full && transfer) {
                log_.info("direct transfer of {}: the disk is full, the rest goes through memory", id);
                filestreams::setInMemory(*transfer);
                // Passes the complete data again, including what the disk already took, so the
                // full count can be reported.
                toMemory();
                written = count;
            }
        }
    } catch (...) {
        const DriveError mapped = DriveError::fromCurrent();
        withState([&](State& s) { finishWrite(s, id); });
        throw mapped;
    }
    std::exception_ptr updateError;
    try {
        noteWritten(id);
    } catch (...) {
        // Held back until finishWrite has run; thrown at once, it would leave the turn taken and
        // inProgress counted.
        updateError = std::current_exception();
    }
    withState([&](State& s) { finishWrite(s, id); });
    if (updateError) throw DriveError::from(updateError);
    if (transfer) {
        // Told after the bytes are in place and the write is finished, and not reached when either
        // the write or the tree update failed.
        filestreams::wrote(*transfer, offset, end);
        std::lock_guard release(releaseLock_);
        freeUploadedParts(id, transfer, std::nullopt);
    }
    return written;
}

void ZarvoDrive::setSize(std::uint64_t id, std::int64_t size, std::stop_token) {
    if (size < 0) fail(Case::invalidName);
    const auto n = tree_->node(id);
    if (!n) fail(Case::notFound);
    if (n->isFolder) fail(Case::isFolder);
    if (auto transfer = stream(id)) {
        // Setting the announced size is compatible with a direct transfer, and so is the size the
        // item already has. Any other size ends the transfer, and the file goes the ordinary way.
        if (size != filestreams::announcedSize(*transfer) && size != n->size)
            stopDirectTransfer(id, transfer);
    }
    const bool staged = staging_->exists(id);
    // An unstaged file that already has this size needs no download and no upload. A staged one
    // goes on and is marked as changed.
    if (size == n->size && !staged) return;
    bool serverCut = false;
    if (size == 0 && !staged) {
        // Nothing needs fetching for an empty file.
        if (n->remoteID && n->contentVersion > 0 && n->size > 0) {
            // Recorded before the empty staged file exists. From then on reads go to that file,
            // and one still asking for the old size finds the server's version to fill from.
            keepCutTail(
                id,
                CutTail{0, nullptr, ContentReader::FileRef{*n->remoteID, n->contentVersion, n->size}, {}});
            serverCut = true;
        }
        try {
            staging_->create(id);
        } catch (...) {
            throw DriveError::fromCurrent();
        }
    }
    // Keeps the tail, because the server tail above was recorded for this very cut. In the other
    // case the tail is replaced or erased below, within the write turn.
    beginWrite(id, true);
    withState([&](State& s) {
        auto it = s.writes.find(id);
        if (it != s.writes.end() && size != it->second.inOneGoEnd) it->second.inOneGo = false;
    });
    if (!serverCut) {
        // Kept before the cut, so that no read finds the file short without it.
        const auto before = staging_->size(id);
        std::shared_ptr<const std::string> cut;
        if (before && *before > size) {
            try {
                // Read straight from staging, since beginStagedRead would wait for the writers to
                // finish and this call is one of them. A 10 MiB file cut to 2 MiB keeps the bytes
                // from 2 to 6 MiB.
                cut = std::make_shared<const std::string>(
                    staging_->read(id, size, std::min(*before - size, cutTailBytes)));
            } catch (...) {
            }
        }
        if (cut) {
            keepCutTail(id, CutTail{size, std::move(cut), std::nullopt, {}});
        } else {
            // The file grows, keeps its size, or its tail could not be read. An older tail belongs
            // to an earlier cut and must not be joined to what the file holds now.
            withState([&](State& s) { s.cutTails.erase(id); });
        }
    }
    try {
        staging_->truncate(id, size);
    } catch (...) {
        const DriveError mapped = DriveError::fromCurrent();
        withState([&](State& s) { finishWrite(s, id); });
        throw mapped;
    }
    std::exception_ptr updateError;
    try {
        noteWritten(id);
    } catch (...) {
        updateError = std::current_exception();
    }
    withState([&](State& s) { finishWrite(s, id); });
    if (updateError) throw DriveError::from(updateError);
}

// Changes the time alone; neither the dirty mark nor the write record is touched.
void ZarvoDrive::setModified(std::uint64_t id, Date date) {
    const std::int64_t millis = json::millisFromDate(date);
    tree_->update(id, [&](DriveNode& n) { n.modifiedAt = millis; });
}

void ZarvoDrive::opened(std::uint64_t id, bool forWriting) {
    if (!forWriting) return;
    withState([&](State& s) {
        auto [it, made] = s.writes.try_emplace(id);
        if (made) it->second.lastWrite = clock_.continuousNow();
        // A second writer: the order of the writes no longer tells a copy.
        if (it->second.openForWriting > 0) it->second.inOneGo = false;
        it->second.openForWriting += 1;
    });
}

// Acts only when no writer is left, which the caller decides through stillWriting; openForWriting
// is then set to 0 outright rather than counted down.
void ZarvoDrive::closed(std::uint64_t id, bool stillWriting) {
    if (stillWriting) return;
    if (auto transfer = stream(id)) {
        filestreams::close(*transfer);
        // The staged file holds the complete copy when no bytes went through memory and the front
        // has reached the announced size. Only then is the note marked closed.
        const bool whole = !filestreams::readWindow(*transfer).everHeldMemory &&
                           filestreams::front(*transfer) >= filestreams::announcedSize(*transfer);
        if (whole) {
            // Best effort: recovery after a restart reads the note.
            try {
                if (auto note = staging_->streamNote(id)) {
                    note->closed = true;
                    staging_->saveStreamNote(*note, id);
                }
            } catch (...) {
            }
        }
        std::lock_guard release(releaseLock_);
        freeUploadedParts(id, transfer, std::nullopt);
    }
    const bool localOnly = tree_->isLocalOnly(id);
    const auto stagedSize = staging_->size(id);
    const bool soon = withState([&](State& s) {
        // The writer's size changes have all reached the kernel by its close.
        s.cutTails.erase(id);
        auto it = s.writes.find(id);
        if (it == s.writes.end()) return false;
        Writes& w = it->second;
        w.openForWriting = 0;
        // Only the first close can end a copy in one go; a file opened again waits its rest.
        const bool inOneGo =
            w.inOneGo && w.inProgress == 0 && w.inOneGoEnd > 0 && stagedSize && *stagedSize == w.inOneGoEnd;
        w.inOneGo = false;
        if (localOnly) {
            w.uploadAfter.reset();
            return false;
        }
        w.uploadAfter = clock_.continuousNow() + (inOneGo ? config_.inOneGoDelay : config_.uploadDelay);
        return inOneGo;
    });
    // Started here rather than at the next tick.
    if (soon) startDueUploads();
}

// An empty waiter means there is nothing to wait for. The returned one holds the drive weakly, so
// a long wait does not keep the drive alive, but it does hold the transfer.
ZarvoDrive::SafeWaiter ZarvoDrive::untilSafe(std::uint64_t id) {
    auto transfer = stream(id);
    if (!transfer || !filestreams::readWindow(*transfer).everHeldMemory) return {};
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    return [weak, transfer, id](std::stop_token stop) {
        Clock* clock = nullptr;
        if (auto self = weak.lock()) clock = &self->clock_;
        Clock& time = clock ? *clock : Clock::system();
        std::jthread watchdog([transfer, id, weak, &time](std::stop_token watch) {
            for (;;) {
                // Looks about every five seconds. An interrupted sleep still gets one last check
                // before the thread ends.
                const bool slept = time.sleepFor(std::chrono::seconds(5), watch);
                if (filestreams::outOfPatience(*transfer, time)) {
                    if (auto self = weak.lock()) {
                        self->log_.error("direct transfer of {}: no upload progress, the copy fails", id);
                    }
                    filestreams::fail(*transfer, std::make_exception_ptr(DriveError(Case::ioFailed)));
                    return;
                }
                if (!slept) return;
            }
        });
        try {
            filestreams::waitFinished(*transfer, stop);
        } catch (...) {
            const auto error = std::current_exception();
            if (auto self = weak.lock()) {
                // Has to come before remove, as the path for the list is worked out from the node.
                self->noteFailedCopy(id);
                try {
                    self->remove(id);
                } catch (...) {
                }
            }
            watchdog.request_stop();
            std::rethrow_exception(error);
        }
        watchdog.request_stop();
    };
}

void ZarvoDrive::noteFailedCopy(std::uint64_t id) {
    const auto n = tree_->node(id);
    if (!n) return;
    const std::string drivePath = path(*n);
    if (drivePath.empty()) return;
    const Date now = clock_.now();
    withState([&](State& s) {
        auto& list = s.status.failedCopies;
        if (!list) list.emplace();
        // A path appears once, at the front with its newest time, and the list is cut to 50
        // entries from its old end.
        std::erase_if(*list, [&](const FailedCopy& c) { return c.path == drivePath; });
        list->insert(list->begin(), FailedCopy{drivePath, now});
        if (list->size() > 50) list->resize(50);
    });
}

// Schedules an upload without a write having gone through this class. A failed tree update does
// not stop the scheduling, and unlike finishWrite it replaces a time that was already set.
void ZarvoDrive::markChanged(std::uint64_t id) {
    try {
        tree_->update(id, [](DriveNode& n) { n.dirty = true; });
    } catch (...) {
    }
    const bool localOnly = tree_->isLocalOnly(id);
    withState([&](State& s) {
        auto [it, made] = s.writes.try_emplace(id);
        if (made) it->second.lastWrite = clock_.continuousNow();
        it->second.inOneGo = false;
        if (localOnly) {
            it->second.uploadAfter.reset();
        } else {
            it->second.uploadAfter = clock_.continuousNow() + config_.uploadDelay;
        }
    });
}

void ZarvoDrive::forgetWrites(State& state, std::uint64_t id) {
    state.writes.erase(id);
    state.failures.erase(id);
    state.cutTails.erase(id);
}

// Does what forgetWrites does, and also cancels the upload task and ends the direct transfer with
// a cancellation. The task's entry stays in uploadTasks; the result tells whether uploads still
// carries the item.
bool ZarvoDrive::dropUploadState(State& state, std::uint64_t id) {
    state.writes.erase(id);
    state.failures.erase(id);
    state.cutTails.erase(id);
    if (auto task = state.uploadTasks.find(id); task != state.uploadTasks.end() && task->second) {
        task->second->cancel();
    }
    if (auto it = state.streams.find(id); it != state.streams.end()) {
        // Copied first, since erasing the entry would leave the iterator's pointer unusable.
        auto transfer = it->second;
        state.streams.erase(it);
        if (transfer) filestreams::fail(*transfer, std::make_exception_ptr(CancellationError()));
    }
    return state.uploads.carries(id);
}

// Needs seen.remoteID to be set, which read checks first. True means that the tree now holds a
// newer version than the one seen, so reading again is worthwhile; any failure counts as no.
bool ZarvoDrive::catchUp(const DriveNode& seen) {
    ServerChanges changes;
    try {
        AsyncGate::SharedHold hold(metadataGate_);
        const RemoteItem item = remote_->item(*seen.remoteID, {});
        if (item.contentVersion <= seen.contentVersion || item.deleted) return false;
        // Passes the tree's present seq, because a single item says nothing about other changes on
        // the server.
        auto result = tree_->apply({item}, tree_->seq(), false);
        changes.folders.insert(result.arrived.begin(), result.arrived.end());
        takeApplied(result, true, changes);
    } catch (...) {
        return false;
    }
    // Comes after the shared hold on metadataGate_ has ended with its block.
    tellServerChanges(changes);
    const auto now = tree_->node(seen.id);
    return now && now->contentVersion > seen.contentVersion;
}

void ZarvoDrive::setSyncRequested() {
    withState([](State& s) { s.syncRequested = true; });
}

void ZarvoDrive::setLinksDirty() {
    withState([](State& s) { s.linksDirty = true; });
}

void ZarvoDrive::setMetadataWork() {
    // The flag is set before the wake, so that metadataLoop finds it when it looks.
    withState([](State& s) { s.metadataWork = true; });
    wakeMetadata();
}

}  // namespace zarvo
