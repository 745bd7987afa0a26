// A later start of the real program handing its arguments over: what reaches the socket, and
// who may be at its other end.

#include "Platform/Ipc/Ipc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifdef ZARVO_TANDRY_PROGRAM

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the program with this process's environment changed by `set` (an empty value removes
// the name), its output appended to `log`; its pid, or -1.
pid_t spawnTandry(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& set,
                  const fs::path& log) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : set) {
        if (value.empty())
            env.erase(name);
        else
            env[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ZARVO_TANDRY_PROGRAM;
    std::vector<std::string> argText = arguments;
    std::vector<char*> argv = {program.data()};
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

// Its exit status, or -1 when it did not end within `limit` (it is killed then).
int waitForExit(pid_t pid, std::chrono::seconds limit = 60s) {
    if (pid < 0) return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program run to its end; its exit status, or -1 when it did not end within a minute.
int runTandry(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& set,
              const fs::path& log) {
    return waitForExit(spawnTandry(arguments, set, log));
}

std::string readText(const fs::path& file) {
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

class HandOverProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandry-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ::chmod(dir.c_str(), 0755);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "container");
        base = {{"QT_QPA_PLATFORM", "offscreen"},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"ZARVO_CONTAINER", (dir / "container").string()}};
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string socketName() const { return "tandry-" + std::to_string(::getuid()) + ".sock"; }

    fs::path dir;
    std::map<std::string, std::string> base;
};

// An app the test started, killed when the test ends if it still runs.
struct EndsWithTheTest {
    pid_t pid;
    ~EndsWithTheTest() {
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

template <class F>
bool eventually(F condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

// Starting the app again while it runs brings its main window to the front, tray or none.
TEST_F(HandOverProgramTest, ASecondStartRaisesTheMainWindowOfTheRunningApp) {
    const fs::path run = dir / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    auto env = base;
    env["XDG_RUNTIME_DIR"] = run.string();
    // No keyring and no service: the app comes up signed out at once.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    env["ZARVO_API"] = "http://127.0.0.1:9";
    // Qt keeps its painters of shown windows to the end; those are no leaks of the app's.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    const fs::path firstLog = dir / "first.log";
    const pid_t first = spawnTandry({}, env, firstLog);
    ASSERT_GT(first, 0);
    const EndsWithTheTest ender{first};
    ASSERT_TRUE(
        eventually([&] { return readText(firstLog).find("state: Signed out") != std::string::npos; }, 60s))
        << readText(firstLog);
    const std::string shown = "reopened: the main window is shown";
    const auto before = occurrences(readText(firstLog), shown);

    EXPECT_EQ(runTandry({}, env, dir / "second.log"), 0) << readText(dir / "second.log");
    EXPECT_TRUE(eventually([&] { return occurrences(readText(firstLog), shown) > before; }, 30s))
        << readText(firstLog);

    EXPECT_EQ(runTandry({"--quit"}, env, dir / "quit.log"), 0) << readText(dir / "quit.log");
    EXPECT_EQ(waitForExit(first), 0) << readText(firstLog);
}

#ifdef ZARVO_TEST_DRIVE_PROGRAM
bool driveMountedAt(const fs::path& point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(" " + point.string() + " ") != std::string::npos &&
            line.find(" fuse.zarvofs ") != std::string::npos)
            return true;
    }
    return false;
}

// Quitting with the drive mounted and a helper that never answers the unmount: the whole process
// ends within the 30 s bound, not when the helper call gives up.
TEST_F(HandOverProgramTest, QuitEndsTheProcessWithinItsBoundWhenTheHelperDoesNotAnswer) {
    if (::getuid() != 0) GTEST_SKIP() << "mounts a stand-in drive: needs root";
    const fs::path run = dir / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    const fs::path point = dir / "Tandry";
    fs::create_directories(point);
    fs::create_directories(dir / "backing");
    auto env = base;
    env["XDG_RUNTIME_DIR"] = run.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    env["ZARVO_API"] = "http://127.0.0.1:9";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env["ZARVO_MOUNT_POINT"] = point.string();
    env["ZARVO_HELPER_SOCKET"] = (dir / "helper.sock").string();

    // A helper that takes every call and answers none.
    auto helper = zarvo::ipc::listenAt(dir / "helper.sock", 0600);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread silent([&] {
        std::vector<zarvo::ipc::Fd> held;
        while (!stop) {
            if (auto c = zarvo::ipc::acceptOne(helper.get(), 100ms)) {
                ++calls;
                held.push_back(std::move(*c));
            }
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, silent};

    // The drive, mounted.
    pid_t drive = 0;
    {
        std::string program = ZARVO_TEST_DRIVE_PROGRAM;
        std::string pointText = point.string();
        std::string backing = "ZARVO_TEST_DRIVE_BACKING=" + (dir / "backing").string();
        std::string path = "PATH=/usr/bin:/bin";
        char* argv[] = {program.data(), pointText.data(), nullptr};
        char* envp[] = {backing.data(), path.data(), nullptr};
        ASSERT_EQ(posix_spawn(&drive, program.c_str(), nullptr, nullptr, argv, envp), 0);
    }
    struct Unmounter {
        pid_t pid;
        fs::path point;
        ~Unmounter() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmounter{drive, point};
    ASSERT_TRUE(eventually([&] { return driveMountedAt(point); }, 30s)) << "the stand-in drive did not mount";

    const fs::path firstLog = dir / "first.log";
    const pid_t first = spawnTandry({}, env, firstLog);
    ASSERT_GT(first, 0);
    const EndsWithTheTest ender{first};
    ASSERT_TRUE(
        eventually([&] { return readText(firstLog).find("state: Signed out") != std::string::npos; }, 60s))
        << readText(firstLog);

    // Counted from the hand-over's end: the second program's own start on a loaded machine is not
    // the running app's to bound.
    EXPECT_EQ(runTandry({"--quit"}, env, dir / "quit.log"), 0) << readText(dir / "quit.log");
    const auto asked = Clock::now();
    EXPECT_GE(waitForExit(first, 90s), 0) << readText(firstLog);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_GT(calls.load(), 0) << "the quit asked the helper to unmount";
    // The bound, and a little for a loaded machine to start and reap processes.
    EXPECT_LE(took, 32500ms) << readText(firstLog);
}
#endif

TEST_F(HandOverProgramTest, EachArgumentArrivesWholeWhateverItHolds) {
    const fs::path run = dir / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    auto listener = zarvo::ipc::listenAt(run / socketName(), 0600);
    const std::vector<std::string> arguments = {"zarvo://x\n--sign-in", "--toggle-search",
                                                "two\nlines\r\n--quit\n"};
    auto env = base;
    env["XDG_RUNTIME_DIR"] = run.string();
    std::thread app([&] {
        auto connection = zarvo::ipc::acceptOne(listener.get(), 60s);
        ASSERT_TRUE(connection);
        zarvo::json::Json message;
        ASSERT_NO_THROW(message = zarvo::ipc::receive(connection->get(), 30s));
        ASSERT_TRUE(message.contains("arguments")) << message.dump();
        EXPECT_EQ(message["arguments"], zarvo::json::Json(arguments));
        zarvo::ipc::send(connection->get(), {{"taken", true}}, 30s);
    });
    EXPECT_EQ(runTandry(arguments, env, dir / "tandry.log"), 0) << readText(dir / "tandry.log");
    app.join();
}

// Without a runtime folder the socket's place is in the shared temporary folder, where another
// user may have been first, both at the name itself and at the folder it would live in.
TEST_F(HandOverProgramTest, ASocketOfAnotherUserGetsNothing) {
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    const std::string uid = std::to_string(::getuid());
    const std::vector<fs::path> places = {tmp / socketName(), tmp / ("tandry-" + uid) / socketName()};
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const fs::path runtimeFolder = tmp / (std::string("runtime-") + me->pw_name);

    int ready[2];
    int stop[2];
    int told[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Another user, listening first at every place and counting what comes.
        ::close(ready[0]);
        ::close(stop[1]);
        ::close(told[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::umask(0);
        ::mkdir(places[1].parent_path().c_str(), 0777);
        // Also the per-user folder a toolkit would make there in place of a runtime folder.
        ::mkdir(runtimeFolder.c_str(), 0700);
        std::vector<pollfd> polls = {{stop[0], POLLIN, 0}};
        for (const auto& place : places) {
            try {
                polls.push_back({zarvo::ipc::listenAt(place, 0777).release(), POLLIN, 0});
            } catch (const std::exception&) {
                ::_exit(4);
            }
        }
        (void)!::write(ready[1], "r", 1);
        std::size_t received = 0;
        std::vector<int> connections;
        for (;;) {
            std::vector<pollfd> all = polls;
            for (int c : connections) all.push_back({c, POLLIN, 0});
            if (::poll(all.data(), all.size(), -1) < 0) continue;
            if (all[0].revents != 0) break;
            for (std::size_t i = 1; i < polls.size(); ++i)
                if (all[i].revents & POLLIN) connections.push_back(::accept(polls[i].fd, nullptr, nullptr));
            for (std::size_t i = polls.size(); i < all.size(); ++i) {
                char buffer[256];
                if (all[i].revents == 0) continue;
                const ssize_t n = ::recv(all[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) received += static_cast<std::size_t>(n);
            }
        }
        const std::string text = std::to_string(received);
        (void)!::write(told[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(told[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not listen";

    auto env = base;
    env["XDG_RUNTIME_DIR"] = "";
    env["TMPDIR"] = tmp.string();
    const int status = runTandry({"--sign-out", "zarvo://auth?state=s&code=secret"}, env, dir / "tandry.log");

    ::close(stop[1]);
    char count[32] = {};
    (void)!::read(told[0], count, sizeof count - 1);
    ::waitpid(other, nullptr, 0);
    ::close(ready[0]);
    ::close(told[0]);
    EXPECT_STREQ(count, "0") << "bytes the other user received";
    // It says why it does not start rather than starting a second app.
    EXPECT_NE(status, 0);
    EXPECT_NE(readText(dir / "tandry.log").find(places[1].parent_path().string()), std::string::npos)
        << readText(dir / "tandry.log");
}

#endif
