#pragma once
// Makes files and folders durable for many requests at once. A caller names what it needs on
// disk and waits; while one round of syncs runs, the next callers gather, and one sync of each
// named file then serves all of them. No caller returns before every one of its paths was
// synced after it asked.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace zarvo::devservice {

class GroupSync {
  public:
    using SyncOne = std::function<bool(const std::filesystem::path&)>;
    // `syncOne` syncs one file or folder (fsync); tests pass their own.
    explicit GroupSync(SyncOne syncOne = {});

    // False when a sync failed: the caller must not promise durability.
    bool sync(const std::vector<std::filesystem::path>& paths);

    // Rounds run so far (for tests).
    std::uint64_t rounds() const;

  private:
    struct Round {
        std::set<std::filesystem::path> paths;
        bool done = false;
        bool ok = true;
    };

    SyncOne syncOne_;
    mutable std::mutex lock_;
    std::condition_variable finished_;
    std::shared_ptr<Round> gathering_ = std::make_shared<Round>();
    bool syncing_ = false;
    std::uint64_t rounds_ = 0;
};

}  // namespace zarvo::devservice
