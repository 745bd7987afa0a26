#pragma once
// Starts the file-system program as the calling user (its own groups, home and session
// variables, a session of its own) and waits until its volume appears in the mount table, it
// exits, or the time is up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvo {

struct DriveStart {
    bool mounted = false;
    int status = 0;      // when not mounted: exit status, -1 not started, -2 timed out
    std::string output;  // what it printed until then
    int pid = 0;         // the running drive when mounted
};

DriveStart startDrive(const std::filesystem::path& program, const std::filesystem::path& mountPoint,
                      std::uint32_t uid, std::uint32_t gid, std::chrono::milliseconds timeLimit,
                      const std::function<bool()>& mounted);

// Collects drives that have ended, so none lingers as a zombie.
void reapDrives();

}  // namespace zarvo
