// The agent program on a socket of its own, over an empty container: what a caller that holds
// connections open or sends a request it cannot use does to everyone else.

#include "ZarvoFinder/Logic/AgentLink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the real agent program as a child process for each test and talks to it over a Unix socket
// in a temporary directory. The fixture hands over the paths through environment variables, so
// they must be set before the spawn that passes this environment on. The helpers connect, frame
// and read raw bytes, which lets a test send what the regular client would not. Each test then
// makes an ordinary badges call to show that the agent still serves others.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Owns one descriptor and closes it at the end of its life; -1 means none. Declaring the moves
// removes the copies, so two objects can't close the same number.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // After the swap, the descriptor held before is closed when the other object is destroyed.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Connects without blocking; a full listen queue is tried again until the deadline.
Fd connectBy(const fs::path& socket, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and its last byte left alone, so the path stays terminated; a longer
    // path would be cut short.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    for (;;) {
        // Each attempt gets a new socket, and a failed one is closed before the next.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        // These three errors mean a full queue, no socket file yet, or nobody listening yet, and
        // may pass. Any other error ends the attempts at once.
        if ((errno != EAGAIN && errno != ENOENT && errno != ECONNREFUSED) || Clock::now() > deadline)
            return Fd();
        std::this_thread::sleep_for(1ms);
    }
}

// Waits until the connection has something to read or was closed.
bool readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew each round, so an interrupted poll doesn't extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return true;
    }
}

// Puts the body's length in front as four bytes, highest first: the 15 bytes of {"op":"format"}
// get 00 00 00 0F.
std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

// Sends exact bytes and reads one framed reply; none when the agent closed without one.
std::optional<json> roundTrip(const fs::path& socket, const std::string& bytes) {
    // One deadline covers connecting and reading together.
    const auto deadline = Clock::now() + 30s;
    Fd fd = connectBy(socket, deadline);
    if (fd.get() < 0) return std::nullopt;
    // A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error instead of
    // a signal that would end the test program.
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    std::string in;
    char buffer[4096];
    while (readable(fd.get(), deadline)) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        in.append(buffer, static_cast<std::size_t>(n));
        if (in.size() >= 4) {
            // Going through an unsigned byte keeps values from 0x80 up from being sign-extended
            // into a wrong size.
            const std::size_t size =
                (std::size_t(std::uint8_t(in[0])) << 24) | (std::size_t(std::uint8_t(in[1])) << 16) |
                (std::size_t(std::uint8_t(in[2])) << 8) | std::size_t(std::uint8_t(in[3]));
            // A reply may come in pieces, so parsing waits for all of it. Invalid JSON gives a
            // discarded value here rather than an exception, and the caller's is_object check
            // catches that.
            if (in.size() >= 4 + size) return json::parse(in.substr(4, size), nullptr, false);
        }
    }
    return std::nullopt;
}

}  // namespace

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the final name in place of the X's.
        char pattern[] = "/tmp/finder-agent-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        socket = dir / "agent.sock";
        fs::create_directories(dir / "container");
        fs::create_directories(dir / "Tandry");
        ::setenv("ZARVO_FINDER_SOCKET", socket.c_str(), 1);
        ::setenv("ZARVO_CONTAINER", (dir / "container").c_str(), 1);
        ::setenv("ZARVO_MOUNT_POINT", (dir / "Tandry").c_str(), 1);
        std::string program = ZARVO_BINARY_DIR "/ZarvoFinder/Agent/zarvo-finder-agent";
        const std::string log = (dir / "agent.log").string();
        std::vector<char*> argv = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The agent's error output goes to a file so that failed checks can print it.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The socket file appearing is the sign that the agent is up; a child that dies early runs
        // into the deadline.
        const auto deadline = Clock::now() + 30s;
        while (!fs::exists(socket) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(socket)) << agentLog();
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp. With pid still 0, kill would signal the test's
        // own process group.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // With an error code, a failed removal doesn't throw.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string agentLog() const {
        std::ifstream in(dir / "agent.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // With WNOHANG, waitpid returns 0 while the child runs. Once it has exited, the call returns
    // its pid and reaps it.
    bool agentRunning() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

    json badges() const {
        return zarvo::finder::callAgent(socket, {{"op", "badges"}, {"generation", -1}}, 30s);
    }

    fs::path dir;
    fs::path socket;
    pid_t pid = 0;
};

TEST_F(AgentTest, IdleConnectionsDoNotHoldBackARequest) {
    // Holding the descriptors here keeps the connections open; the test process needs room for
    // over 1000 of them.
    std::vector<Fd> idle;
    const auto deadline = Clock::now() + 30s;
    for (int i = 0; i < 1000; ++i) {
        Fd fd = connectBy(socket, deadline);
        ASSERT_GE(fd.get(), 0) << "connection " << i << " was not taken";
        idle.push_back(std::move(fd));
    }
    json reply;
    ASSERT_NO_THROW(reply = badges()) << agentLog();
    EXPECT_TRUE(reply.contains("generation")) << reply.dump();
    // An idle caller is let go in time rather than held forever.
    ASSERT_TRUE(readable(idle.back().get(), Clock::now() + 60s));
    char byte;
    // Being readable could also mean data, so a read of 0 bytes confirms that the agent closed the
    // connection.
    EXPECT_EQ(::recv(idle.back().get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_TRUE(agentRunning());
}

TEST_F(AgentTest, MalformedRequestsAreAnsweredWithAnErrorAndTheAgentKeepsServing) {
    // The bodies cover numbers too large for an integer, fractions, wrong types at several depths,
    // unknown or missing operations, a top level that is no object, and JSON cut off before its
    // last brace.
    const std::vector<std::string> bodies = {
        R"({"op":"menu","kind":1e300,"items":[]})",
        R"({"op":"menu","kind":-1e300,"items":[]})",
        R"({"op":"menu","kind":1.5,"items":[]})",
        R"({"op":"menu","kind":"1","items":[]})",
        R"({"op":"menu","kind":9,"items":[]})",
        R"({"op":"menu","kind":1,"items":"all"})",
        R"({"op":"menu","kind":1,"items":[{"path":5}]})",
        R"({"op":"menu","kind":1,"items":[{"path":"/a","folder":"yes"}]})",
        R"({"op":"menu","kind":2,"items":[],"target":["/a"]})",
        R"({"op":"badges","generation":1e300})",
        R"({"op":"badges","generation":"7"})",
        R"({"op":"run","action":7,"items":[]})",
        R"({"op":"run","action":"copyShareLink","items":[null]})",
        R"({"op":["badges"]})",
        R"({"op":"format"})",
        R"({})",
        R"([1,2])",
        R"({"op":"badges")",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const auto reply = roundTrip(socket, frame(body));
        ASSERT_TRUE(reply) << agentLog();
        ASSERT_TRUE(reply->is_object());
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        EXPECT_TRUE((*reply)["error"].is_string() && !(*reply)["error"].get<std::string>().empty());
    }
    // A frame that can't be a request is answered too, and then the connection ends.
    for (const std::string& bytes : {std::string(4, '\0'), std::string("\xff\xff\xff\xff{}", 6)}) {
        // The first frame announces 0 bytes, the second 4'294'967'295 with only two following. The
        // agent has to answer from the length alone, as waiting for that body would run into the
        // deadline.
        const auto reply = roundTrip(socket, bytes);
        ASSERT_TRUE(reply) << agentLog();
        EXPECT_TRUE(reply->contains("error")) << reply->dump();
    }
    // Checked apart from the call below, so that an agent that died is told from one that stopped
    // answering.
    ASSERT_TRUE(agentRunning()) << agentLog();
    EXPECT_TRUE(badges().contains("generation"));
}
