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
#include <map>
#include <optional>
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
services::TransientUnit driveUnit(const std::filesystem::path& program,
                                  const std::filesystem::path& mountPoint, std::uint32_t uid,
                                  std::uint32_t gid, const std::vector<std::string>& environment,
                                  const std::filesystem::path& home, int outputFd, const std::string& tag);

// The settings of the caller's session that the drive must share with the app, so that both use
// one container and one keyring: a name to its value, as the caller's mount request gives them.
using SessionSettings = std::map<std::string, std::string>;

// The names a caller may give: the container, the XDG folders and the session bus.
const std::vector<std::string>& sessionSettingNames();

// Why the caller `uid` may not hand this setting to its drive; none when it may. A folder must be
// an absolute, plain path to an existing folder of the caller's; the bus a "unix:path=" address
// (optionally with its guid) of a socket of the caller's. Any other name is refused.
std::optional<std::string> refusalOf(const std::string& name, const std::string& value, std::uint32_t uid);

// The drive's whole environment: the user's basics, the helper's own ZARVO_* settings, and
// `session` (checked already) over them.
std::vector<std::string> driveEnvironment(std::uint32_t uid, std::uint32_t gid,
                                          const std::filesystem::path& mountPoint,
                                          const SessionSettings& session);

DriveStart startDrive(const std::filesystem::path& program, const std::filesystem::path& mountPoint,
                      std::uint32_t uid, std::uint32_t gid, std::chrono::milliseconds timeLimit,
                      const std::function<bool()>& mounted, const SessionSettings& session = {});

// Collects drives that have ended, so none lingers as a zombie.
void reapDrives();

}  // namespace zarvo
