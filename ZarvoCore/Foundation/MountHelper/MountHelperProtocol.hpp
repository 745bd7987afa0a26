#pragma once
// The operations the application asks of the mount helper. Every operation answers through
// its reply function only (possibly on another thread); the caller guards against a missing
// or late answer with its own time limits. The transport carries the same four operations.
//
// The helper acts for the identity it reads from the connection, never for the ids in a
// request: a mount request whose ids differ from the caller's is refused.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarvo {

// Why a mount failed: a text for the user and the system's error number (EBUSY: the mount
// source is busy, try the next; see MountHelper::shouldTryNextAddress). 0 when there is none.
struct MountFailure {
    std::string message;
    int errorNumber = 0;

    bool operator==(const MountFailure&) const = default;
};

class MountHelperProtocol {
  public:
    virtual ~MountHelperProtocol() = default;

    // Mounts the drive for the user and group. Replies with the mount point and no failure on
    // success, or with no mount point and why not.
    virtual void mount(
        std::uint32_t uid, std::uint32_t gid,
        std::function<void(std::optional<std::string> mountPoint, std::optional<MountFailure> failure)>
            reply) = 0;

    // Unmounts the drive; no error means unmounted, else why not (such as which programs use it).
    virtual void unmount(std::function<void(std::optional<std::string> error)> reply) = 0;

    // Replies with the helper's version (MountHelper::version).
    virtual void version(std::function<void(std::int64_t version)> reply) = 0;

    // Restarts the drive's file-system processes; replies with a summary of what was done or
    // why it was skipped.
    virtual void restartFileSystemService(std::function<void(std::optional<std::string> summary)> reply) = 0;
};

}  // namespace zarvo
