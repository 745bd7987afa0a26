#pragma once
// Calls between our programs over a Unix-domain socket: one request and its reply per
// connection, each a JSON object framed by its length (4 bytes, big-endian). The server learns
// who called from the kernel (SO_PEERCRED) before it reads a byte, so a refused caller never
// gets its request parsed.

#include "Platform/Json/Json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zarvo::ipc {

// The largest message either side accepts.
constexpr std::size_t maxMessageBytes = 256 * 1024;

class IpcError : public std::runtime_error {
  public:
    enum class Kind {
        unreachable,  // no server, refused, or the connection closed before the reply
        timedOut,     // no whole reply within the time limit
        badMessage,   // a frame too large or not a JSON object
    };
    IpcError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Who is at the other end, as the kernel recorded it when the connection was made.
struct Peer {
    int pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// A listening socket at `path` (an old socket file there is replaced; any other file is an
// error), with the given permission bits. Throws std::system_error.
Fd listenAt(const std::filesystem::path& path, unsigned mode);

// Waits up to `wait` for a caller; none when nobody came. Throws std::system_error on a broken
// listener.
std::optional<Fd> acceptOne(int listener, std::chrono::milliseconds wait);

// The caller's credentials. Throws std::system_error.
Peer peerOf(int connection);

// Reads one framed message within the time. Throws IpcError.
json::Json receive(int connection, std::chrono::milliseconds timeLimit);
// Writes one framed message within the time. Throws IpcError.
void send(int connection, const json::Json& message, std::chrono::milliseconds timeLimit);

// Connects to `path`, sends `request` and waits for the reply, all within `timeLimit`.
// Throws IpcError.
json::Json call(const std::filesystem::path& path, const json::Json& request,
                std::chrono::milliseconds timeLimit);

// The program a process runs (/proc/<pid>/exe); none when it cannot be read.
std::optional<std::filesystem::path> executableOf(int pid);

// Whether a file is owned by root and writable by nobody else (no group or other write bit),
// without following a link at `path` itself.
bool isRootOwnedAndSealed(const std::filesystem::path& path);

}  // namespace zarvo::ipc
