#pragma once
// The mount helper: a root program that mounts, unmounts and restarts the drive for the user
// who asks, and for nobody else. It serves one request per connection on a Unix-domain socket,
// accepts only callers running an allowed program (root-owned, writable by nobody else), acts
// for the identity the kernel gives for the connection, and exits after an idle time or when
// its own executable was replaced.

#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct HelperSettings {
    // Where to listen when the service manager hands over no socket.
    std::filesystem::path socketPath{std::string(MountHelper::socketPath)};
    // The programs whose processes may call: the installed app and the file-system program.
    std::vector<std::filesystem::path> allowedPrograms;
    // The file-system program started for a mount.
    std::filesystem::path fileSystemProgram;
    std::filesystem::path mountPoint;
    std::chrono::milliseconds idleTime = std::chrono::seconds(300);
    // How long a tool, or the file-system program until its volume appears, may take.
    std::chrono::milliseconds toolTimeLimit = std::chrono::seconds(60);
    std::chrono::milliseconds unmountPause = std::chrono::seconds(2);
    // The grace given to leftover drive processes before they are killed.
    double busyGraceSeconds = 10;
    double restartGraceSeconds = 5;

    // The installed defaults.
    static HelperSettings defaults();
    // The defaults changed by "--socket PATH", "--allow PATH" (repeatable; replaces the
    // defaults), "--file-system-program PATH", "--mount-point PATH", "--idle-seconds N", "--tool-seconds N".
    // Throws std::invalid_argument naming the bad argument.
    static HelperSettings fromArguments(const std::vector<std::string>& arguments);
};

// The text that identifies an executable file as it is now: file number, date and size.
std::string executableFingerprint(const std::filesystem::path& path);

class Helper {
  public:
    // How run() ended.
    enum class Exit { idle, replaced };

    // `executable` is the helper's own file (resolved), fingerprinted now.
    Helper(HelperSettings settings, std::filesystem::path executable);

    // Serves callers on `listener` until the idle time passes with nothing to do, or a caller
    // finds the executable replaced. Requests in progress are finished first.
    Exit run(int listener);

    // What a request asks, as handle() reads it before doing anything: the operation and, for a
    // mount, the ids it names (the caller's where it names none that fit).
    struct Request {
        enum class Op { version, mount, unmount, restart, unknown };
        Op op = Op::unknown;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
    };
    static Request read(const ipc::Peer& peer, const json::Json& request);

    // One request from a caller the checks let in.
    json::Json handle(const ipc::Peer& peer, const json::Json& request);

    // Why every caller is refused (the helper's own file or folder can be changed by others);
    // none when callers are checked normally.
    std::optional<std::string> refusalForAll() const;
    // Why this caller is refused; none when it may call.
    std::optional<std::string> refusal(const ipc::Peer& peer) const;

    static constexpr const char* notAllowedText = "Not allowed.";
    static constexpr const char* restartNotAllowedText = "not allowed";
    static constexpr const char* otherUserText = "The drive is mounted for another user.";

  private:
    struct MountReply {
        std::optional<std::string> mountPoint;
        std::optional<std::string> error;
    };
    MountReply mount(const ipc::Peer& peer, std::uint32_t askedUid, std::uint32_t askedGid);
    std::optional<std::string> unmount(const ipc::Peer& peer);
    std::string restart(const ipc::Peer& peer);

    void serve(ipc::Fd connection);
    void noteActivity();
    void beginWork();
    void endWork();

    HelperSettings settings_;
    std::filesystem::path executable_;
    std::string startFingerprint_;
    std::mutex mountLock_;

    std::mutex stateLock_;
    std::condition_variable workDone_;
    int working_ = 0;  // requests being served
    std::chrono::steady_clock::time_point lastActivity_;
};

}  // namespace zarvo
