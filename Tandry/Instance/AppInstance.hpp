#pragma once
// One app per user. The running app listens on a socket in a folder only its user can enter, and
// a later start hands its arguments over there instead of starting a second app. Each end asks
// the kernel (SO_PEERCRED) who is at the other: arguments (a sign-in code, paths) go to no other
// user, and no other user's arguments are taken.
//
// One connection carries one message each way, framed as the project's IPC frames are:
//   {"arguments":["--add","/a b","zarvo://auth?…"]}  →  {"taken":true}
// so an argument holding a newline stays one argument.

#include "Platform/Ipc/Ipc.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvo::instance {

class InstanceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class FolderCheck {
    usable,  // a folder (not a link) of the user's, open to nobody else
    missing,
    notAFolder,  // a file, or a link to wherever
    otherOwner,
    openToOthers,  // any group or other permission bit
};

// How `folder` stands for a socket of `uid`, without following a link at `folder` itself.
FolderCheck checkFolder(const std::filesystem::path& folder, std::uint32_t uid);

// Where the socket lives: `runtimeDir` ($XDG_RUNTIME_DIR) when it is absolute and usable; else the
// folder "tandry-<uid>" in `temporary`, made 0700 when missing. Throws InstanceError, naming the
// folder, when that one is somebody else's, open to others or no folder.
std::filesystem::path socketFolder(const char* runtimeDir, std::uint32_t uid,
                                   const std::filesystem::path& temporary);

// The socket for this process's user and environment. Throws InstanceError.
std::filesystem::path socketPath();

// The one message of a hand-over, and its arguments back. `argumentsOf` throws json::JsonError.
json::Json handOverMessage(const std::vector<std::string>& arguments);
std::vector<std::string> argumentsOf(const json::Json& message);

// Whether a "zarvo:" argument is the browser sign-in's return ("zarvo://auth?…"), the one URL the
// app takes; any other is left alone.
bool isSignInReturn(std::string_view argument);

// Hands `arguments` to the app listening at `socket`. False when nobody listens there. Throws
// InstanceError when the listener runs as another user (nothing is sent then) or did not take the
// arguments within `limit`.
bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit);

// The running app's end: one thread that takes hand-overs one at a time and passes each one's
// arguments to `onArguments` (on that thread). Callers of another user are closed unread; a
// caller gets `requestLimit` to send its message.
class InstanceServer {
  public:
    using Handler = std::function<void(std::vector<std::string>)>;

    // Listens at `socket` while holding the lock file beside it; none when another app holds it
    // (it runs, or is starting). Throws InstanceError or std::system_error.
    static std::unique_ptr<InstanceServer> listen(
        const std::filesystem::path& socket, Handler onArguments,
        std::chrono::milliseconds requestLimit = std::chrono::seconds(2));

    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Stops taking hand-overs; returns once a running handler has returned.
    void stop();

  private:
    InstanceServer(ipc::Fd lock, ipc::Fd listener, ipc::Fd wake, Handler onArguments,
                   std::chrono::milliseconds requestLimit);
    void serve(int connection);

    ipc::Fd lock_;
    ipc::Fd listener_;
    ipc::Fd wake_;
    Handler onArguments_;
    std::chrono::milliseconds requestLimit_;
    std::jthread thread_;
};

}  // namespace zarvo::instance
