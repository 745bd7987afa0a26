/*
 * Runs a D-Bus session bus and a gnome-keyring daemon as child processes in a temporary folder,
 * and points this process's DBUS_SESSION_BUS_ADDRESS at that bus. The bus has to come up first,
 * since the keyring connects to it and the readiness check asks it who owns the secrets name;
 * stopping goes the other way round. A pid of 0 in bus_ or keyring_ means "not running", so start
 * and stop calls can be repeated. The folder with the config, the socket path and the keyring's
 * data outlives a stop and goes with the destructor.
 */
#include "tests/Support/PrivateKeyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvo::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* busProgram = "/usr/bin/dbus-daemon";
constexpr const char* keyringProgram = "/usr/bin/gnome-keyring-daemon";
constexpr const char* sendProgram = "/usr/bin/dbus-send";

// The caller owns both: the pid has to be waited for, and an output other than -1 has to be
// closed.
struct Spawned {
    pid_t pid = 0;
    int output = -1;  // read end of the child's standard output, when asked for
};

// Starts `argv` with `env`; standard input from `input` (or /dev/null), standard output to a
// pipe when `captureOutput`, standard error to `errorLog`.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int input,
              bool captureOutput, const fs::path& errorLog) {
    int out[2] = {-1, -1};
    // With O_CLOEXEC neither pipe end survives the exec. The copy that dup2 puts on descriptor 1
    // does not carry the flag, so the child keeps just its standard output.
    if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captureOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawn wants arrays of mutable char*, hence the copies. The pointers stay valid because
    // neither vector changes after they are taken.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    Spawned s;
    // posix_spawn returns the error number instead of setting errno. It takes argp[0] as a path
    // and does not search PATH.
    const int failed = ::posix_spawn(&s.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, reading out[0] would not see the end of the stream after
    // the child is gone.
    if (captureOutput) ::close(out[1]);
    if (failed) {
        if (captureOutput) ::close(out[0]);
        throw std::runtime_error(std::string("can't start ") + argv[0] + ": " + std::strerror(failed));
    }
    s.output = captureOutput ? out[0] : -1;
    return s;
}

// Takes over `fd` and closes it. A read error other than EINTR counts as the end, so the text read
// so far is returned.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return text;
}

// Kills and reaps the child, so no zombie stays. Setting the pid to 0 keeps a second call from
// signalling a number the system may have given to another process.
void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
}

// True also means the child has been reaped here, so the caller must clear its pid and not wait
// for it again. While the child runs, WNOHANG makes waitpid return 0.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::optional<std::string> PrivateKeyring::unusable() {
    for (const char* program : {busProgram, keyringProgram, sendProgram})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    return std::nullopt;
}

PrivateKeyring::PrivateKeyring() {
    char name[] = "/tmp/zk-XXXXXX";  // short: a socket's path has little room
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    folder_ = name;
    fs::create_directories(folder_ / "home" / "data");
    fs::create_directories(folder_ / "run");
    // A runtime folder must be open to its owner alone; replacing the mode gives 0700 whatever the
    // umask left.
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A session bus without service files: only the keyring this fixture starts owns the name.
    std::ofstream(folder_ / "bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // For a folder /tmp/zk-abc123 this is unix:path=/tmp/zk-abc123/bus. It is worked out once, so
    // a restarted bus listens where clients already look.
    address_ = "unix:path=" + (folder_ / "bus").string();
    // Copied before setenv, which may invalidate the pointer. An empty optional records that the
    // variable was unset, so the destructor unsets it rather than leaving an empty value.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldAddress_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    try {
        startAll();
    } catch (...) {
        // A constructor that throws gets no destructor call, so a bus already running would
        // otherwise be left behind.
        stopAll();
        throw;
    }
}

PrivateKeyring::~PrivateKeyring() {
    stopAll();
    if (oldAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void PrivateKeyring::startBus() {
    if (bus_ > 0) return;
    std::error_code ignored;
    // A killed bus leaves its socket file behind, and binding to a path that exists fails.
    fs::remove(folder_ / "bus", ignored);
    auto s = spawn({busProgram, "--nofork", "--config-file=" + (folder_ / "bus.conf").string(),
                    "--address=" + address_, "--print-address=1"},
                   {"PATH=/usr/bin:/bin"}, -1, true, folder_ / "bus.log");
    bus_ = s.pid;
    // The bus prints its address once it listens; its end closes the pipe instead.
    std::string printed;
    // Read byte by byte up to the newline: a running bus can keep the pipe open, so waiting for
    // the end of the stream could block.
    char c = 0;
    while (::read(s.output, &c, 1) == 1 && c != '\n') printed += c;
    ::close(s.output);
    if (printed.empty()) {
        end(bus_);
        throw std::runtime_error("the private bus did not start");
    }
}

void PrivateKeyring::stopBus() {
    end(bus_);
}

void PrivateKeyring::startKeyring() {
    if (keyring_ > 0) return;
    int input[2];
    // Without O_CLOEXEC the daemon would inherit the write end of its own input and never see that
    // input end.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto home = folder_ / "home";
    Spawned s;
    try {
        s = spawn(
            {keyringProgram, "--foreground", "--unlock", "--components=secrets"},
            {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home.string(),
             "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (folder_ / "run").string()},
            input[0], false, folder_ / "keyring.log");
    } catch (...) {
        ::close(input[0]);
        ::close(input[1]);
        throw;
    }
    keyring_ = s.pid;
    ::close(input[0]);
    // With --unlock the daemon takes the login keyring's password from standard input up to its
    // end, which is why the pipe is closed right after the write. It must be the same at each
    // start, or a restarted daemon could not open the keyring stored earlier.
    const std::string password = "tandry-test";
    [[maybe_unused]] auto written = ::write(input[1], password.data(), password.size());
    ::close(input[1]);
    // Up once it owns the Secret Service's name on the bus.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!secretsOwned()) {
        if (exited(keyring_)) {
            // exited() has already reaped the child, so the pid is just cleared; end() would
            // signal a number that is no longer ours.
            keyring_ = 0;
            throw std::runtime_error("the keyring daemon ended at its start");
        }
        if (std::chrono::steady_clock::now() > until) {
            end(keyring_);
            throw std::runtime_error("the keyring daemon did not take its name on the bus");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PrivateKeyring::stopKeyring() {
    end(keyring_);
}

void PrivateKeyring::startAll() {
    startBus();
    startKeyring();
}

void PrivateKeyring::stopAll() {
    stopKeyring();
    stopBus();
}

bool PrivateKeyring::secretsOwned() const {
    auto s = spawn({sendProgram, "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   {"PATH=/usr/bin:/bin"}, -1, true, folder_ / "send.log");
    // Reading comes before waiting: a child blocked on a full pipe would not exit.
    const std::string reply = readToEnd(s.output);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status is not looked at. When the call fails, the error goes to send.log and the
    // reply lacks "boolean true", so a bus that is down reads as "not owned".
    return reply.find("boolean true") != std::string::npos;
}

}  // namespace zarvo::testing
