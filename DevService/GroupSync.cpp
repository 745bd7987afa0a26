/*
 * Syncs paths in shared rounds, with all the shared state guarded by one lock. A caller adds its
 * paths to the gathering round; if no sync is running it becomes the leader, swaps in an empty
 * round and syncs with the lock released, otherwise it waits and may lead the next one. Waiters
 * hold their round by shared pointer, so its result outlives the swap.
 */
#include "DevService/GroupSync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarvo::devservice {

namespace {

bool syncPath(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // nothing there, nothing to keep
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

GroupSync::GroupSync(SyncOne syncOne) : syncOne_(syncOne ? std::move(syncOne) : SyncOne(syncPath)) {}

bool GroupSync::sync(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return true;
    std::unique_lock guard(lock_);
    auto mine = gathering_;
    mine->paths.insert(paths.begin(), paths.end());
    while (!mine->done) {
        if (syncing_) {
            finished_.wait(guard);
            continue;
        }
        // Lead the round this caller is in; later callers gather for the next one.
        syncing_ = true;
        auto round = std::exchange(gathering_, std::make_shared<Round>());
        guard.unlock();
        bool ok = true;
        // The sync stands left of the &&, so one failure does not skip the remaining paths.
        for (const auto& path : round->paths) ok = syncOne_(path) && ok;
        guard.lock();
        round->ok = ok;
        round->done = true;
        ++rounds_;
        syncing_ = false;
        finished_.notify_all();
    }
    return mine->ok;
}

std::uint64_t GroupSync::rounds() const {
    std::lock_guard guard(lock_);
    return rounds_;
}

}  // namespace zarvo::devservice
