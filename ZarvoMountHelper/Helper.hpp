#pragma once
// The mount helper: a root program that mounts, unmounts and restarts the drive for the user
// who asks, and for nobody else. It serves one request per connection on a Unix-domain socket
// and exits after an idle time or when its own executable was replaced.
//
// Every operation is authorised by the caller's uid alone, as the kernel gives it for the
// connection (SO_PEERCRED): a user may mount, unmount and restart only their own drive, and root
// is refused mount and restart. The check that the caller runs an allowed program (root-owned,
// writable by nobody else) only keeps stray programs out; it is no boundary, since any user can
// preload code into the allowed program or bind another program over its path in a user
// namespace of their own.
//
// No caller can keep another from being served: connections and their threads are bounded, per
// user and in all, and the rest are refused; each user's mounts and restarts queue only behind
// that user's own; the shared mount point is held only while it is looked at and claimed, and a
// dead volume or a leftover folder of another user is cleared out of the way.

#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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
    // How the command line is used, for --help.
    static const char* usage();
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
        // For a mount: the caller's session settings for its drive ("environment"), unchecked.
        std::map<std::string, std::string> session;
        // A setting that is no text, by name.
        std::optional<std::string> badSetting;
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

    // Requests served at once, in all and for one caller uid; callers past either are refused.
    static constexpr int maxRequests = 32;
    static constexpr int maxRequestsPerUser = 4;

  private:
    struct MountReply {
        std::optional<std::string> mountPoint;
        std::optional<std::string> error;
    };
    json::Json answer(const ipc::Peer& peer, const json::Json& request);
    MountReply mount(const ipc::Peer& peer, const Request& asked);
    std::optional<std::string> unmount(const ipc::Peer& peer);
    std::string restart(const ipc::Peer& peer);

    void noteActivity();
    // False when the caller is past its share or the helper is full.
    bool beginWork(std::uint32_t uid);
    void endWork(std::uint32_t uid);
    // The lock that orders one user's mounts and restarts.
    std::shared_ptr<std::mutex> userLock(std::uint32_t uid);
    // Makes the mount point an empty folder of the caller's, with no other user's leftovers in
    // the way. Called with pointLock_ held. An error text when it can't.
    std::optional<std::string> preparePoint(std::uint32_t uid, std::uint32_t gid);

    HelperSettings settings_;
    std::filesystem::path executable_;
    std::string startFingerprint_;

    std::mutex userLocksLock_;
    std::map<std::uint32_t, std::shared_ptr<std::mutex>> userLocks_;
    // Held only while the mount point is looked at or claimed, never across a drive's start.
    std::mutex pointLock_;
    std::optional<std::uint32_t> starting_;  // whose drive is being started at the point

    std::mutex stateLock_;
    std::condition_variable workDone_;
    int working_ = 0;  // requests being served
    std::map<std::uint32_t, int> workingFor_;
    std::chrono::steady_clock::time_point lastActivity_;
};

}  // namespace zarvo
