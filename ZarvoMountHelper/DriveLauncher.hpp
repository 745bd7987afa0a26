#pragma once
// Starts the file-system program as the calling user (its own groups, home and session
// variables) and waits until its volume appears in the mount table, it exits, or the time is up.
// Where the service manager runs, the drive is a unit of its own in the user's slice: it gets
// none of the helper's sandbox, the helper's unit holds no user's process, and it is stopped
// with the user's slice. Without one (containers, tests) it is the helper's child in a session of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Services/TransientUnits.hpp"

namespace zarvo {

struct DriveStart {
    bool mounted = false;
    int status = 0;      // when not mounted: exit status, -1 not started, -2 timed out
    std::string output;  // what it printed until then
    int pid = 0;         // the running drive when mounted as the helper's child
};

// The unit a drive runs in under the service manager: as `uid`:`gid` in "user-<uid>.slice", the
// program and the mount point as its argument vector, `environment` as its whole environment,
// its output to `outputFd` (read until the volume is up). `tag` keeps the name unique.
services::TransientUnit driveUnit(const std::filesystem::path& program, const std::filesystem::path& mountPoint,
                                  std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& environment,
                                  const std::filesystem::path& home, int outputFd, const std::string& tag);

DriveStart startDrive(const std::filesystem::path& program, const std::filesystem::path& mountPoint,
                      std::uint32_t uid, std::uint32_t gid, std::chrono::milliseconds timeLimit,
                      const std::function<bool()>& mounted);

// Collects drives that have ended, so none lingers as a zombie.
void reapDrives();

}  // namespace zarvo
