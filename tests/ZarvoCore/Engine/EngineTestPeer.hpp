#pragma once
// Reaches the engine's private state for tests of the status snapshot, stopped uploads and
// the loops' flags, where only the state shows the effect.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <memory>
#include <optional>

namespace zarvo {

struct EngineTestPeer {
    using Instant = Clock::ContinuousInstant;

    // A transfer in flight for `id` with its own progress object, which the test moves.
    static std::shared_ptr<Progress> addTransfer(ZarvoDrive& d, std::uint64_t id,
                                                 ZarvoDrive::UploadFile file) {
        auto progress = std::make_shared<Progress>(file.size);
        d.withState([&](ZarvoDrive::State& s) {
            s.transfers[id] = ZarvoDrive::Transfer{file, progress, std::nullopt};
        });
        return progress;
    }
    static void removeTransfer(ZarvoDrive& d, std::uint64_t id) {
        d.withState([&](ZarvoDrive::State& s) { s.transfers.erase(id); });
    }
    static std::int64_t sentTotal(ZarvoDrive& d) {
        return d.withState([](ZarvoDrive::State& s) { return s.sentTotal; });
    }
    static std::size_t speedSamples(ZarvoDrive& d) {
        return d.withState([](ZarvoDrive::State& s) { return s.speedSamples.size(); });
    }
    static void addFinished(ZarvoDrive& d, ZarvoDrive::FinishedUpload finished) {
        d.withState(
            [&](ZarvoDrive::State& s) { s.finished.insert(s.finished.begin(), std::move(finished)); });
    }
    // A write record with an upload time, as a finished write leaves it, and a failure count.
    static void addWrites(ZarvoDrive& d, std::uint64_t id, std::optional<Instant> uploadAfter, int failures) {
        d.withState([&](ZarvoDrive::State& s) {
            auto& w = s.writes[id];
            w.uploadAfter = uploadAfter;
            if (failures > 0) s.failures[id] = failures;
        });
    }
    static std::optional<Instant> uploadAfter(ZarvoDrive& d, std::uint64_t id) {
        return d.withState([&](ZarvoDrive::State& s) -> std::optional<Instant> {
            auto it = s.writes.find(id);
            return it == s.writes.end() ? std::nullopt : it->second.uploadAfter;
        });
    }
    static bool hasFailures(ZarvoDrive& d, std::uint64_t id) {
        return d.withState([&](ZarvoDrive::State& s) { return s.failures.contains(id); });
    }
    // An upload task for `id` that runs until it is cancelled.
    static ZarvoDrive::TaskHandle addUploadTask(ZarvoDrive& d, std::uint64_t id) {
        auto task = std::make_shared<ZarvoDrive::Task>("test upload", false, [](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock hold(m);
            cv.wait(hold, stop, [] { return false; });
        });
        d.withState([&](ZarvoDrive::State& s) { s.uploadTasks[id] = task; });
        return task;
    }
    static std::vector<ContentReader::FileRef> recentFileRefs(ZarvoDrive& d, std::size_t limit) {
        return d.recentFileRefs(limit);
    }
    static void runNewerVersionCallback(ZarvoDrive& d) {
        if (*d.onNewerVersion_) (*d.onNewerVersion_)();
    }
};

}  // namespace zarvo
