/*
 * Sends one JSON request to the agent over a Unix socket and returns the JSON object it answers
 * with. Both messages travel as a four-byte length, highest byte first, followed by that many
 * bytes of text. The socket does not block; connecting, writing and reading all wait in waitFor()
 * against one deadline, so the limit covers the whole call. Transport failures and unusable
 * replies are thrown as AgentError.
 */
#include "ZarvoFinder/Logic/AgentLink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zarvo::finder {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every way out, exceptions included. Copying is off because two owners
// would close it twice.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Waits until the descriptor is ready for `events` or the deadline passes.
void waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw AgentError("the agent did not answer in time");
        pollfd p{fd, events, 0};
        // One poll lasts at most a minute, which keeps the value within int. With 90 seconds left
        // it polls for 60 and then for 30.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // Errors and hang-ups count as ready too; the call that follows reports them.
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throw AgentError(std::string("poll: ") + std::strerror(errno));
    }
}

void writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        waitFor(fd, POLLOUT, deadline);
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error where SIGPIPE could end the calling process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw AgentError("the agent closed the connection");
        }
        done += static_cast<std::size_t>(n);
    }
}

void readAll(int fd, char* into, std::size_t length, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < length) {
        waitFor(fd, POLLIN, deadline);
        const ssize_t n = ::recv(fd, into + done, length - done, 0);
        if (n == 0) throw AgentError("the agent closed the connection");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw AgentError("the agent closed the connection");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::filesystem::path agentSocket() {
    if (const char* set = std::getenv("ZARVO_FINDER_SOCKET"); set != nullptr && *set != '\0') return set;
    // A relative value is passed over in favour of the path built from the user id.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        return std::filesystem::path(runtime) / "zarvo-finder.sock";
    return std::filesystem::path("/run/user") / std::to_string(::getuid()) / "zarvo-finder.sock";
}

nlohmann::json callAgent(const std::filesystem::path& socketPath, const nlohmann::json& request,
                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // One byte is left for the closing zero: a 108-byte field takes a path of at most 107.
    if (path.size() >= sizeof(address.sun_path)) throw AgentError("the agent's socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) throw AgentError(std::string("socket: ") + std::strerror(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) throw AgentError("the agent is not running");
        waitFor(s.get(), POLLOUT, deadline);
        // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw AgentError("the agent is not running");
    }
    const std::string body = request.dump();
    if (body.size() > maxAgentMessage) throw AgentError("the request is too large");
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    // A body of 300 bytes gives 0, 0, 1, 44.
    frame[0] = static_cast<char>(size >> 24);
    frame[1] = static_cast<char>(size >> 16);
    frame[2] = static_cast<char>(size >> 8);
    frame[3] = static_cast<char>(size);
    writeAll(s.get(), frame + body, deadline);

    // Unsigned, so that bytes from 128 up are not sign-extended when widened below.
    unsigned char head[4];
    readAll(s.get(), reinterpret_cast<char*>(head), 4, deadline);
    const std::uint32_t replySize = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                    (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    // Checked before the buffer is allocated, since the length comes from the other side.
    if (replySize > maxAgentMessage) throw AgentError("the agent's reply is too large");
    std::string reply(replySize, '\0');
    readAll(s.get(), reply.data(), replySize, deadline);
    // With false as the last argument bad JSON gives a discarded value and no exception, and
    // is_object() turns that away too.
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_object()) throw AgentError("the agent's reply is not understood");
    return parsed;
}

}  // namespace zarvo::finder
