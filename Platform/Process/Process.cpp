/*
 * Starts a tool with its output on two pipes, then waits in a single poll loop for output, its
 * exit, a stop request or the next deadline. The time limit and a stop request share one
 * escalation, tracked by signalsSent and deadline: SIGTERM first, SIGKILL after the grace period.
 * The child is reaped only after the last signal to its group, because until then its pid can't be
 * given to another process.
 */
#include "Platform/Process/Process.hpp"

#include "Platform/Clock/Cancellation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zarvo::process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor and closes it when reset or destroyed; a negative value means none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
    // Both ends are close-on-exec, and the copies made for the tool's streams 1 and 2 lose that
    // flag. Only the read end is non-blocking, as drain() needs; the tool gets an ordinary
    // blocking pipe.
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "create pipe");
        read.reset(fds[0]);
        write.reset(fds[1]);
        ::fcntl(read.get(), F_SETFL, ::fcntl(read.get(), F_GETFL) | O_NONBLOCK);
    }
};

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
    posix_spawn_file_actions_t* get() { return &a_; }

  private:
    posix_spawn_file_actions_t a_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&a_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&a_); }
    posix_spawnattr_t* get() { return &a_; }

  private:
    posix_spawnattr_t a_;
};

// Reads what is there now; false at end of stream.
bool drain(int fd, std::string& out, std::size_t cap, bool& truncated) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            // Reading goes on past the cap so that the tool never blocks on a full pipe. With a
            // cap of 100, 90 bytes kept and 25 read, 10 are appended, 15 dropped and the output is
            // marked truncated.
            const std::size_t room = out.size() < cap ? cap - out.size() : 0;
            out.append(buffer, std::min(room, got));
            if (got > room) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Empty for now, but a writer still holds the other end.
        if (errno == EAGAIN) return true;
        return false;
    }
}

// Builds the null-terminated array that exec expects. It points into the strings, so they must
// outlive it and must not change meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const Options& options, std::stop_token stop) {
    if (!program.is_absolute()) throw std::invalid_argument("a tool is run by absolute path only");
    std::vector<std::string> argv;
    argv.push_back(program.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The tool receives C strings, so a NUL would silently cut the argument short.
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) throw std::invalid_argument("an argument holds NUL");
    }
    if (options.handedDescriptor && *options.handedDescriptor < 3)
        throw std::invalid_argument("a handed descriptor must be above the standard streams");
    std::vector<std::string> env;
    if (options.environment) env = *options.environment;
    throwIfStopped(stop);

    Pipe out;
    Pipe err;
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    // Only the three standard streams (and a handed descriptor) reach the tool, whatever this
    // process holds open without close-on-exec.
    int firstClosed = 3;
    if (options.handedDescriptor) {
        ::posix_spawn_file_actions_adddup2(actions.get(), *options.handedDescriptor, 3);
        // The file actions run in the order they were added: the handed descriptor is copied to 3
        // first, then everything from 4 up is closed, the original included.
        firstClosed = 4;
    }
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed);
    if (options.workingDirectory) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
    }

    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // The tool starts with default signal handling (this process ignores SIGPIPE) and no blocked
    // signals, in a group of its own so that ending it ends what it started too.
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawnattr_setflags(attributes.get(),
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    auto args = pointers(argv);
    // An environment given but empty starts the tool with no variables at all; only an absent one
    // falls back to this process's own.
    auto envp = options.environment ? pointers(env) : std::vector<char*>();
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), args.data(),
                                 options.environment ? envp.data() : environ);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throwErrno(rc, "start tool");
    // While this process held the write ends open, the pipes would never report end of stream.
    out.write.reset();
    err.write.reset();

    // Becomes readable when the tool exits, without reaping it. Where the kernel can't provide
    // one, the loop falls back to waitid().
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Runs on the thread that requests the stop, so it only wakes the poll and leaves the
    // signalling to the loop. A stop requested since the check above runs it right here and isn't
    // lost. It is declared after wake, so it is unregistered before that descriptor closes.
    std::stop_callback onStop(stop, [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    });

    Result result;
    bool outOpen = true;
    bool errOpen = true;
    bool exited = false;
    bool stopped = false;
    int signalsSent = 0;  // 0 none, 1 SIGTERM, 2 SIGKILL
    // When the next step of the escalation is due; each signal moves it.
    auto deadline = Clock::now() + options.timeLimit;

    auto signalGroup = [&](int sig) {
        if (::kill(-pid, sig) != 0) ::kill(pid, sig);
    };

    while (!exited) {
        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1, wakeIndex = -1;
        // A pipe at end of stream is left out, since its hangup would make every poll return at
        // once.
        if (outOpen) {
            outIndex = static_cast<int>(count);
            fds[count++] = {out.read.get(), POLLIN, 0};
        }
        if (errOpen) {
            errIndex = static_cast<int>(count);
            fds[count++] = {err.read.get(), POLLIN, 0};
        }
        if (pidfd.get() >= 0) {
            pidIndex = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }
        // The event is never read back, so it stays readable; watching it after the stop was
        // noticed would make the loop spin.
        if (wake.get() >= 0 && !stopped) {
            wakeIndex = static_cast<int>(count);
            fds[count++] = {wake.get(), POLLIN, 0};
        }

        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Kept between 0 and 1000 ms: 30 seconds left waits 1000, an overdue deadline 0.
        int timeout =
            static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(remaining.count(), 1000)));
        if (pidfd.get() < 0) timeout = std::min(timeout, 50);  // no pidfd: look for the exit often
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) break;

        if (ready > 0) {
            if (outIndex >= 0 && fds[outIndex].revents != 0)
                outOpen = drain(out.read.get(), result.standardOutput, options.maxOutputBytes,
                                result.outputTruncated);
            if (errIndex >= 0 && fds[errIndex].revents != 0)
                errOpen = drain(err.read.get(), result.standardError, options.maxOutputBytes,
                                result.outputTruncated);
            if (pidIndex >= 0 && fds[pidIndex].revents != 0) exited = true;
            if (wakeIndex >= 0 && fds[wakeIndex].revents != 0 && !stopped) {
                stopped = true;
                // If the time limit has already sent SIGTERM, the grace period under way is kept
                // and not restarted.
                if (signalsSent == 0) {
                    signalGroup(SIGTERM);
                    signalsSent = 1;
                    deadline = Clock::now() + options.terminateGrace;
                }
            }
        }
        if (pidfd.get() < 0) {
            siginfo_t info{};
            // WNOWAIT leaves the tool unreaped for waitpid() below. While it still runs, the call
            // succeeds too but leaves si_pid at 0.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                exited = true;
        }
        // With the default options a stubborn tool gets SIGTERM at 30 seconds and SIGKILL at 32.
        // Stopped at 5 seconds, it gets them at 5 and 7, and timedOut stays false.
        if (!exited && Clock::now() >= deadline) {
            if (signalsSent == 0) {
                result.timedOut = true;
                signalGroup(SIGTERM);
                signalsSent = 1;
                deadline = Clock::now() + options.terminateGrace;
            } else if (signalsSent == 1) {
                signalGroup(SIGKILL);
                signalsSent = 2;
                // No stronger signal is left, so the deadline moves far away and the loop just
                // waits for the exit.
                deadline = Clock::now() + std::chrono::hours(24);
            }
        }
    }

    // What the tool wrote just before it ended is still in the pipes. A descendant that kept
    // them open must not hold us here, so read only what is there now.
    if (outOpen) drain(out.read.get(), result.standardOutput, options.maxOutputBytes, result.outputTruncated);
    if (errOpen) drain(err.read.get(), result.standardError, options.maxOutputBytes, result.outputTruncated);
    // Only after a forced end; what a tool left running after ending by itself is not touched.
    if (signalsSent > 0) signalGroup(SIGKILL);  // leftovers of the group go too

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Thrown last, so a cancelled caller leaves neither a running tool nor a zombie behind.
    if (stopped) throw CancellationError();
    return result;
}

}  // namespace zarvo::process
