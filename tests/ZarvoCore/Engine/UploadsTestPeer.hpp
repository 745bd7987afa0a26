#pragma once
// Reaches the engine's upload state for the upload tests: stands in for the write path where a
// test needs an exact picture (a changed file with its write generation), and calls the
// scheduler, worker and finishing steps directly.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct UploadsTestPeer {
    using Plan = ZarvoDrive::UploadPlan;
    using Instant = Clock::ContinuousInstant;

    struct WritesView {
        int generation = 0;
        int inProgress = 0;
        int openForWriting = 0;
        std::optional<Instant> uploadAfter;
    };

    // A new file in `folder`, staged with `bytes`, dirty, due at `due` (now when none).
    static DriveNode newFile(ZarvoDrive& d, std::string_view name, std::string_view bytes,
                             NodeID folder = DriveNode::rootID, std::optional<Instant> due = std::nullopt) {
        DriveNode node = d.tree().add(name, folder, false);
        write(d, node.id, bytes, due);
        return *d.tree().node(node.id);
    }

    // Replaces the staged content as one finished write: the generation goes up, the node is
    // dirty with the new size, and the upload is due at `due` (now when none).
    static void write(ZarvoDrive& d, NodeID id, std::string_view bytes,
                      std::optional<Instant> due = std::nullopt) {
        if (!d.staging().exists(id)) d.staging().create(id);
        d.staging().truncate(id, 0);
        d.staging().write(id, 0, bytes);
        d.tree().update(id, [&](DriveNode& n) {
            n.dirty = true;
            n.size = static_cast<std::int64_t>(bytes.size());
        });
        d.withState([&](ZarvoDrive::State& s) {
            auto& w = s.writes[id];
            w.generation += 1;
            w.lastWrite = d.clock().continuousNow();
            w.uploadAfter = due.value_or(d.clock().continuousNow());
        });
    }

    static void setWrites(ZarvoDrive& d, NodeID id, WritesView view) {
        d.withState([&](ZarvoDrive::State& s) {
            auto& w = s.writes[id];
            w.generation = view.generation;
            w.inProgress = view.inProgress;
            w.openForWriting = view.openForWriting;
            w.uploadAfter = view.uploadAfter;
        });
    }
    static void setLastWrite(ZarvoDrive& d, NodeID id, Instant at) {
        d.withState([&](ZarvoDrive::State& s) { s.writes[id].lastWrite = at; });
    }
    static std::optional<WritesView> writes(ZarvoDrive& d, NodeID id) {
        return d.withState([&](ZarvoDrive::State& s) -> std::optional<WritesView> {
            auto it = s.writes.find(id);
            if (it == s.writes.end()) return std::nullopt;
            return WritesView{it->second.generation, it->second.inProgress, it->second.openForWriting,
                              it->second.uploadAfter};
        });
    }
    static int failures(ZarvoDrive& d, NodeID id) {
        return d.withState([&](ZarvoDrive::State& s) {
            auto it = s.failures.find(id);
            return it == s.failures.end() ? 0 : it->second;
        });
    }

    static void setPaused(ZarvoDrive& d, bool paused) {
        d.withState([&](ZarvoDrive::State& s) { s.uploads.setPaused(paused); });
    }
    static void setConstrained(ZarvoDrive& d, bool constrained) {
        d.withState([&](ZarvoDrive::State& s) { s.uploads.setConstrained(constrained); });
    }
    static void setStopped(ZarvoDrive& d, std::set<std::string> paths) {
        d.withState([&](ZarvoDrive::State& s) { s.stopped = std::move(paths); });
    }
    // Marks the item as being copied in; the scheduler only looks at the entry.
    static void markStreaming(ZarvoDrive& d, NodeID id) {
        d.withState([&](ZarvoDrive::State& s) { s.streams[id] = nullptr; });
    }

    // Bytes of the item's running upload that storage has taken; 0 while none runs.
    static std::int64_t sent(ZarvoDrive& d, NodeID id) {
        return d.withState([&](ZarvoDrive::State& s) -> std::int64_t {
            auto it = s.transfers.find(id);
            if (it == s.transfers.end() || !it->second.progress) return 0;
            return it->second.progress->completedUnitCount();
        });
    }

    static Plan plan(ZarvoDrive& d, Instant now) {
        return d.withState([&](ZarvoDrive::State& s) { return d.planUploads(s, now); });
    }
    static std::size_t slotsInUse(ZarvoDrive& d) {
        return d.withState([&](ZarvoDrive::State& s) { return s.uploads.uploading().size(); });
    }
    static ZarvoDrive::UploadLane lane(ZarvoDrive& d, NodeID id) {
        return d.withState([&](ZarvoDrive::State& s) { return d.lane(s, id); });
    }
    static void scheduleRetry(ZarvoDrive& d, NodeID id, bool soon) {
        d.withState([&](ZarvoDrive::State& s) { d.scheduleRetry(s, id, soon); });
    }
    // Runs the worker once for the item, holding a slot as the scheduler would.
    static void upload(ZarvoDrive& d, NodeID id, std::stop_token stop = {}) {
        const ZarvoDrive::UploadSlot slot{ZarvoDrive::UploadLane::small, 0};
        d.withState([&](ZarvoDrive::State& s) { s.uploads.hold(slot, id); });
        d.upload(id, stop);
        d.finishUpload(id, slot);
    }
    static void finishUpload(ZarvoDrive& d, NodeID id, ZarvoDrive::UploadSlot slot) {
        d.finishUpload(id, slot);
    }
    static void holdSlot(ZarvoDrive& d, NodeID id, ZarvoDrive::UploadSlot slot) {
        d.withState([&](ZarvoDrive::State& s) { s.uploads.hold(slot, id); });
    }
    static std::vector<ZarvoDrive::FinishedUpload> finished(ZarvoDrive& d) {
        return d.withState([&](ZarvoDrive::State& s) { return s.finished; });
    }
    static ZarvoDrive::Status stored(ZarvoDrive& d) {
        return d.withState([&](ZarvoDrive::State& s) { return s.status; });
    }
    static bool metadataWork(ZarvoDrive& d) {
        return d.withState([&](ZarvoDrive::State& s) { return s.metadataWork; });
    }
    static void clearMetadataWork(ZarvoDrive& d) {
        d.withState([&](ZarvoDrive::State& s) { s.metadataWork = false; });
    }
    static void recordUploaded(ZarvoDrive& d, NodeID id, int generation, const RemoteItem& item) {
        d.recordUploaded(id, generation, item, nullptr);
    }
    static void settleConflict(ZarvoDrive& d, NodeID id, int generation, const RemoteItem& current) {
        d.settleConflict(id, generation, current);
    }
    static void recoverInterruptedCopy(ZarvoDrive& d, const DriveNode& node,
                                       const Staging::StreamNote& note) {
        d.recoverInterruptedCopy(node, note);
    }
    static void completeWaitingDeletes(std::vector<PendingDelete>& v, NodeID id, const RemoteItem& item) {
        ZarvoDrive::completeWaitingDeletes(v, id, item);
    }
    static void dropWaitingDeletes(std::vector<PendingDelete>& v, NodeID id) {
        ZarvoDrive::dropWaitingDeletes(v, id);
    }
    static void releaseWaitingDeletes(std::vector<PendingDelete>& v, const std::set<NodeID>& except) {
        ZarvoDrive::releaseWaitingDeletes(v, except);
    }
};

}  // namespace zarvo
