/*
 * Carries one JSON object per message over Unix-domain stream sockets, each framed by a four-byte
 * big-endian length. A server opens its socket with `listenAt`, polls `acceptOne`, then uses
 * `receive` and `send`; a client does a whole exchange through `call`. Both sides meet in
 * `receiveUntil` and `sendUntil`, which turn a time limit into one fixed deadline passed down to
 * every poll. Setup failures on the server side are `std::system_error`s, while trouble during an
 * exchange is an `IpcError` with a kind. The last functions look up who is connected and which
 * program file it runs.
 */
#include "Platform/Ipc/Ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zarvo::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Reads `errno`, so call it straight after the failed call, before anything else can overwrite it.
std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The `>=` keeps one byte for the terminating NUL, which the zeroed struct supplies: with
    // Linux's 108-byte `sun_path`, the longest path is 107 bytes.
    if (text.empty() || text.size() >= sizeof(address.sun_path))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

// An expired deadline gives 0, not a negative number, which poll would take as "wait forever".
// Poll then still checks once, so data already there is not lost.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Waits until the descriptor is ready for `events`; false when the time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        // After a signal the loop polls again with the time recomputed, so interruptions never
        // extend the deadline.
        if (errno != EINTR) throw IpcError(IpcError::Kind::unreachable, std::strerror(errno));
    }
}

void readExactly(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(fd, POLLIN, deadline)) throw IpcError(IpcError::Kind::timedOut, "no answer in time");
        // Readiness can vanish between poll and recv. MSG_DONTWAIT makes that an EAGAIN, which
        // goes back to the timed wait instead of blocking past the deadline.
        ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw IpcError(IpcError::Kind::unreachable, "the connection was closed");
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw IpcError(IpcError::Kind::unreachable, std::strerror(errno));
        }
    }
}

void writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!waitFor(fd, POLLOUT, deadline))
            throw IpcError(IpcError::Kind::timedOut, "could not send in time");
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, reported as unreachable; otherwise
        // SIGPIPE could end the process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw IpcError(IpcError::Kind::unreachable, std::strerror(errno));
        }
    }
}

json::Json receiveUntil(int fd, Clock::time_point deadline) {
    unsigned char header[4];
    readExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
    // Bytes 00 00 01 02 give 256 + 2 = 258. The casts come before the shifts so that a high first
    // byte cannot overflow an int.
    std::size_t size = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                       (std::size_t(header[2]) << 8) | std::size_t(header[3]);
    // Checked before the body is allocated, so a length from the peer cannot demand more than
    // `maxMessageBytes`.
    if (size == 0 || size > maxMessageBytes)
        throw IpcError(IpcError::Kind::badMessage, "message of a bad size");
    std::string body(size, '\0');
    readExactly(fd, body.data(), size, deadline);
    try {
        auto value = json::parse(body);
        if (!value.is_object()) throw IpcError(IpcError::Kind::badMessage, "message is not an object");
        return value;
    } catch (const json::JsonError&) {
        throw IpcError(IpcError::Kind::badMessage, "message is not JSON");
    }
}

void sendUntil(int fd, const json::Json& message, Clock::time_point deadline) {
    std::string body = json::write(message);
    if (body.size() > maxMessageBytes) throw IpcError(IpcError::Kind::badMessage, "message too large");
    std::string frame;
    frame.reserve(4 + body.size());
    frame.push_back(static_cast<char>((body.size() >> 24) & 0xff));
    frame.push_back(static_cast<char>((body.size() >> 16) & 0xff));
    frame.push_back(static_cast<char>((body.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(body.size() & 0xff));
    frame += body;
    writeAll(fd, frame, deadline);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; -1 stops the destructor from closing it too.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Fd listenAt(const std::filesystem::path& path, unsigned mode) {
    auto address = addressOf(path);
    struct stat st {};
    // A socket file left by an earlier run would make bind fail, so it is removed. lstat does not
    // follow links, so a symlink or ordinary file is refused and left in place.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "socket path");
        ::unlink(path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw systemError("socket");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw systemError("bind");
    // Set before listen, because connects are refused until then: the first client already meets
    // the final mode.
    if (::chmod(path.c_str(), mode) != 0) throw systemError("chmod");
    if (::listen(fd.get(), 64) != 0) throw systemError("listen");
    return fd;
}

// An empty result means no connection this time (timeout, signal, or a client that gave up), so
// the caller can simply try again.
std::optional<Fd> acceptOne(int listener, std::chrono::milliseconds wait) {
    pollfd p{listener, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n == 0 || (n < 0 && errno == EINTR)) return std::nullopt;
    if (n < 0) throw systemError("poll");
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::nullopt;
        throw systemError("accept");
    }
    return Fd(fd);
}

// The kernel recorded these credentials when the connection was made; the peer does not send them
// in a message.
Peer peerOf(int connection) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        throw systemError("SO_PEERCRED");
    return Peer{credentials.pid, credentials.uid, credentials.gid};
}

json::Json receive(int connection, std::chrono::milliseconds timeLimit) {
    return receiveUntil(connection, Clock::now() + timeLimit);
}

void send(int connection, const json::Json& message, std::chrono::milliseconds timeLimit) {
    sendUntil(connection, message, Clock::now() + timeLimit);
}

json::Json call(const std::filesystem::path& path, const json::Json& request,
                std::chrono::milliseconds timeLimit) {
    // One deadline covers both directions: with a limit of 5 s, a send that takes 2 s leaves 3 s
    // for the answer.
    const auto deadline = Clock::now() + timeLimit;
    sockaddr_un address{};
    try {
        address = addressOf(path);
    } catch (const std::system_error& e) {
        // A bad path is reported like a server that cannot be reached.
        throw IpcError(IpcError::Kind::unreachable, e.what());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw IpcError(IpcError::Kind::unreachable, std::strerror(errno));
    // A Unix-domain connect does not wait for the server to accept; it fails at once when nobody
    // listens.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw IpcError(IpcError::Kind::unreachable, std::strerror(errno));
    sendUntil(fd.get(), request, deadline);
    return receiveUntil(fd.get(), deadline);
}

std::optional<std::filesystem::path> executableOf(int pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return target;
}

bool isRootOwnedAndSealed(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Mode 0755 passes and 0775 fails on the group bit. A symlink is judged itself, and its usual
    // Linux mode of 0777 fails.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zarvo::ipc
