/*
 * Starts a user's drive program with that user's identity and waits until it is mounted, exits or
 * runs out of time. startDrive first tries a transient unit of the service manager and forks a
 * child itself only where no such manager runs. Both routes build the same environment from the
 * account and the session settings, and collect early output through a pipe. Forked drives that
 * mounted are kept in a list under a lock until reapDrives collects them; units belong to the
 * service manager and report a pid of 0. Session settings are copied as given, so refusalOf has to
 * pass them first.
 */
#include "ZarvoMountHelper/DriveLauncher.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Services/Services.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoMountHelper/CommandRunner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace zarvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Guards the list below, which startDrive fills and reapDrives empties.
std::mutex drivesLock;
std::vector<int> drives;  // started drives not yet reaped

struct Account {
    std::string name;
    std::string home = "/";
    std::vector<gid_t> groups;
};

// An unknown uid is no error: the name stays empty, the home is "/" and the only group is the
// given gid.
Account accountOf(std::uint32_t uid, std::uint32_t gid) {
    Account account;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        account.name = found->pw_name;
        if (found->pw_dir && *found->pw_dir) account.home = found->pw_dir;
        int count = 64;
        std::vector<gid_t> groups(count);
        // When the array is too small, getgrouplist fails and writes the needed number into count.
        // A user in 80 groups fails with 64, and the second call then has room for 80.
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(count);
            if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) count = 0;
        }
        groups.resize(count);
        account.groups = groups;
    }
    // The list must not be empty: startDrive hands it to setgroups, and the user's own gid is the
    // least it should hold.
    if (account.groups.empty()) account.groups.push_back(gid);
    return account;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Later entries take precedence by order of work: first the defaults, then the helper's own ZARVO_
// variables, and last the session, which replaces entries of the same name.
std::vector<std::string> environmentFor(const Account& account, std::uint32_t uid,
                                        const std::filesystem::path& mountPoint,
                                        const SessionSettings& session) {
    std::vector<std::string> env{"HOME=" + account.home, "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "ZARVO_MOUNT_POINT=" + mountPoint.string()};
    if (!account.name.empty()) {
        env.push_back("USER=" + account.name);
        env.push_back("LOGNAME=" + account.name);
    }
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (exists(runtime)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (exists(runtime + "/bus")) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    // The drive's own settings (service address, container) as the service manager gave them
    // to the helper.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The helper's own mount point is left out because the one for this drive is already in
        // the list, and a second entry would make the value ambiguous.
        if (entry.rfind("ZARVO_", 0) == 0 && entry.rfind("ZARVO_MOUNT_POINT=", 0) != 0)
            env.emplace_back(entry);
    }
    // The caller's own session, checked name by name before: the app and its drive must meet in
    // one container and one keyring.
    for (const auto& entry : session) {
        // The "=" belongs to the prefix, so setting ZARVO_CONTAINER does not remove a variable
        // whose name merely begins that way. Erasing before adding leaves one entry per name.
        const std::string prefix = entry.first + "=";
        std::erase_if(env, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        env.push_back(prefix + entry.second);
    }
    return env;
}

// Accepts a path only in its normal written form: "/a/../b", "/a//b" and "/a/" are refused, "/"
// and "/a" pass. Nothing is looked up on disk.
bool plainAbsolute(const std::string& value) {
    if (value.empty() || value.front() != '/' || value.size() > 4096) return false;
    // The bytes are read as unsigned so that those of non-ASCII UTF-8 names, 0x80 and up, are not
    // negative and mistaken for control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    const std::filesystem::path p(value);
    std::string normal = p.lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal == value;
}

}  // namespace

const std::vector<std::string>& sessionSettingNames() {
    static const std::vector<std::string> names{"ZARVO_CONTAINER", "XDG_DATA_HOME",
                                                "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
    return names;
}

// Returns nothing when the value is acceptable, otherwise a phrase that reads on after the
// setting's name. The checks run from text to disk, so lstat and stat see only paths that passed
// the form checks.
std::optional<std::string> refusalOf(const std::string& name, const std::string& value, std::uint32_t uid) {
    const auto& names = sessionSettingNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return "isn't a setting the drive takes";
    struct stat st {};
    if (name == "DBUS_SESSION_BUS_ADDRESS") {
        constexpr std::string_view scheme = "unix:path=";
        if (value.rfind(scheme, 0) != 0) return "isn't the address of a socket file";
        std::string path = value.substr(scheme.size());
        // A bus address may carry further key=value pairs after a comma. Only a guid of exactly 32
        // lower-case hex digits is let through, 37 characters with "guid=", and the path is cut
        // before the comma for the checks that follow.
        if (const auto comma = path.find(','); comma != std::string::npos) {
            const std::string rest = path.substr(comma + 1);
            path.resize(comma);
            const bool guid = rest.size() == 5 + 32 && rest.rfind("guid=", 0) == 0 &&
                              rest.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
            if (!guid) return "holds more than a socket's path";
        }
        // No escapes: the path is read as it is written.
        if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
                std::string::npos ||
            !plainAbsolute(path))
            return "isn't a plain absolute path";
        // lstat does not follow links, so a symbolic link that leads to a socket is refused too.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "isn't a socket";
        if (st.st_uid != uid) return "is somebody else's socket";
        return std::nullopt;
    }
    if (!plainAbsolute(value)) return "isn't a plain absolute path";
    if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "isn't a folder";
    if (st.st_uid != uid) return "is somebody else's folder";
    return std::nullopt;
}

std::vector<std::string> driveEnvironment(std::uint32_t uid, std::uint32_t gid,
                                          const std::filesystem::path& mountPoint,
                                          const SessionSettings& session) {
    return environmentFor(accountOf(uid, gid), uid, mountPoint, session);
}

namespace {

void remember(int pid) {
    std::lock_guard lock(drivesLock);
    drives.push_back(pid);
}

// Expects a non-blocking descriptor: the loop ends when read finds nothing more, at end of file or
// on an error. Past 64 KiB it goes on reading but discards, so a talkative drive does not block on
// a full pipe.
void readAvailable(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out.size() < 64 * 1024) out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Folds a wait status into one number: exit code 3 stays 3, an end by SIGTERM, 15, becomes 143.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// The drive as a unit of its own; none where no service manager runs (then the helper starts it
// itself).
std::optional<DriveStart> startDriveUnit(const std::filesystem::path& program,
                                         const std::filesystem::path& mountPoint, std::uint32_t uid,
                                         std::uint32_t gid, std::chrono::milliseconds timeLimit,
                                         const std::function<bool()>& mounted,
                                         const SessionSettings& session) {
    std::string why;
    auto manager = services::ServiceManager::connect(&why);
    // An empty result, which sends startDrive on to its own fork, is returned only from this
    // branch. Later failures return a filled DriveStart, so a unit that was refused is not started
    // a second time by other means.
    if (!manager) {
        // Under the service manager the helper's own sandbox (no network, no new privileges) would
        // be the drive's too: such a drive could neither mount nor reach the service.
        if (services::systemdRuns()) {
            log::logger("MountHelper")
                .error("the service manager does not answer ({}); no drive started", why);
            return DriveStart{false, -1, "the service manager does not answer (" + why + ")", 0};
        }
        return std::nullopt;
    }
    const Account account = accountOf(uid, gid);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return DriveStart{false, -1, std::strerror(errno), 0};
    // The random tag gives each start its own unit name, so a new start does not collide with an
    // earlier unit of the same user.
    const auto unit =
        driveUnit(program, mountPoint, uid, gid, environmentFor(account, uid, mountPoint, session),
                  account.home, pipeFds[1], uuid::random());
    try {
        manager->start(unit);
    } catch (const services::ServiceManagerError& e) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return DriveStart{false, -1, "the service manager refused the drive's unit: " + std::string(e.what()),
                          0};
    }
    ::close(pipeFds[1]);
    const int reader = pipeFds[0];
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
    std::string output;
    DriveStart result;
    const auto deadline = SteadyClock::now() + timeLimit;
    // Each round waits up to 50 ms for output, then checks for the mount, the end of the unit and
    // the deadline, in that order. A mount that appears in the last round therefore still counts
    // as success.
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        ::poll(&p, 1, 50);
        readAvailable(reader, output);
        if (mounted()) {
            result = {true, 0, cleanOutput(output), 0};
            break;
        }
        const auto state = manager->state(unit.name);
        if (state.phase != services::UnitState::Phase::running) {
            // The drive may have written its last message between the read above and the state
            // query; without this second read the reason for its failure could be lost.
            readAvailable(reader, output);
            result = {false, state.status, cleanOutput(output), 0};
            // A failed unit stays loaded in the service manager until it is reset, so each failed
            // start would leave one behind.
            if (state.phase == services::UnitState::Phase::failed) manager->resetFailed(unit.name);
            break;
        }
        if (SteadyClock::now() >= deadline) {
            // SIGTERM gives the drive two seconds to stop by itself; SIGKILL follows only if the
            // unit still counts as running. The output so far is replaced by the plain "timed out"
            // with status -2.
            manager->kill(unit.name, SIGTERM);
            const auto killAt = SteadyClock::now() + std::chrono::seconds(2);
            while (SteadyClock::now() < killAt &&
                   manager->state(unit.name).phase == services::UnitState::Phase::running)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (manager->state(unit.name).phase == services::UnitState::Phase::running)
                manager->kill(unit.name, SIGKILL);
            manager->resetFailed(unit.name);
            result = {false, -2, "timed out", 0};
            break;
        }
    }
    // Once mounted, the drive keeps writing to its own log; its early output was only for a
    // failed start.
    ::close(reader);
    return result;
}

}  // namespace

// Only describes the unit and starts nothing. Both output streams share the one descriptor, so
// messages arrive in the order they were written, and the program gets the mount point as its
// single argument.
services::TransientUnit driveUnit(const std::filesystem::path& program,
                                  const std::filesystem::path& mountPoint, std::uint32_t uid,
                                  std::uint32_t gid, const std::vector<std::string>& environment,
                                  const std::filesystem::path& home, int outputFd, const std::string& tag) {
    const std::string user = std::to_string(uid);
    services::TransientUnit unit;
    unit.name = "zarvo-drive-" + user + "-" + tag + ".service";
    unit.properties = {
        {"Description", std::string("Tandry drive of user ") + user},
        {"Slice", "user-" + user + ".slice"},
        {"User", user},
        {"Group", std::to_string(gid)},
        {"ExecStart",
         std::vector<services::ExecCommand>{{program.string(), {program.string(), mountPoint.string()}}}},
        {"Environment", environment},
        // A home that is missing starts the drive in "/" instead of failing it.
        {"WorkingDirectory", "-" + home.string()},
        {"StandardOutputFileDescriptor", services::HandedDescriptor{outputFd}},
        {"StandardErrorFileDescriptor", services::HandedDescriptor{outputFd}},
        // The drive unmounts and saves on SIGTERM; what it started only gets the last word.
        {"KillMode", std::string("mixed")},
    };
    return unit;
}

// Returns once the outcome is known, not when the drive ends: a mounted drive keeps running. The
// mounted callback is polled about every 50 ms on the calling thread, so it should be quick.
DriveStart startDrive(const std::filesystem::path& program, const std::filesystem::path& mountPoint,
                      std::uint32_t uid, std::uint32_t gid, std::chrono::milliseconds timeLimit,
                      const std::function<bool()>& mounted, const SessionSettings& session) {
    if (auto started = startDriveUnit(program, mountPoint, uid, gid, timeLimit, mounted, session))
        return *started;
    const Account account = accountOf(uid, gid);
    const auto envText = environmentFor(account, uid, mountPoint, session);
    // The pointers lead into the strings of envText, which must stay alive and unchanged until the
    // child has called execve. Everything is built before the fork because allocating memory in
    // the child could deadlock on a lock held by another thread.
    std::vector<char*> envp;
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string programText = program.string();
    const std::string pointText = mountPoint.string();
    char* argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>(pointText.c_str()), nullptr};
    const char* home = account.home.c_str();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {false, -1, std::strerror(errno), 0};
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Read before the fork: the child may only make async-signal-safe calls.
    rlimit files{};
    // The last descriptor to close if close_range is not available: a limit of 1024 gives 1023. An
    // unlimited or huge limit is capped at 65535 to keep that loop short.
    const int lastFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536)) - 1
                           : 65535;
    pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, since the close calls below may overwrite errno.
        int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (devNull >= 0) ::close(devNull);
        return {false, -1, std::strerror(error), 0};
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        static const char failed[] = "could not become the user or start the file-system program\n";
        ::setsid();
        if (devNull >= 0) ::dup2(devNull, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        // The user's program gets nothing the helper holds: descriptors without close-on-exec
        // (inherited from whoever started the helper, or opened by other threads meanwhile)
        // would stay open across exec.
        if (::close_range(3, ~0U, 0) != 0) {
            // For kernels without close_range. It runs after the dup2 calls, so the output pipe
            // lives on as descriptors 1 and 2 while its original number is closed.
            for (int fd = 3; fd <= lastFd; ++fd) ::close(fd);
        }
        // Ignored signals and the blocked mask survive exec, unlike handlers. Left as they were, a
        // SIGTERM the helper blocks or ignores would not reach the drive either.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The order matters: once the uid is given up, the process may no longer change its
        // groups. All three ids, real, effective and saved, are set so that the program cannot
        // switch back, and the result is checked before anything of the user's runs.
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
            ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 || ::getuid() != uid ||
            ::geteuid() != uid) {
            (void)!::write(2, failed, sizeof failed - 1);
            ::_exit(126);
        }
        // Done after the change of user, so the home is entered with the user's own rights. A home
        // that cannot be entered falls back to "/".
        if (::chdir(home) != 0) (void)!::chdir("/");
        ::execve(argv[0], argv, envp.data());
        (void)!::write(2, failed, sizeof failed - 1);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (devNull >= 0) ::close(devNull);
    int reader = pipeFds[0];
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);

    std::string output;
    const auto deadline = SteadyClock::now() + timeLimit;
    DriveStart result;
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        ::poll(&p, 1, 50);
        readAvailable(reader, output);
        if (mounted()) {
            result = {true, 0, cleanOutput(output), pid};
            // Only a mounted drive is remembered. On the other ways out waitpid has already
            // collected the child, and its pid could by then belong to another process.
            remember(pid);
            break;
        }
        int waitStatus = 0;
        // WNOHANG returns 0 while the child runs, so the loop does not block here and can still
        // notice the mount or the deadline.
        if (::waitpid(pid, &waitStatus, WNOHANG) == pid) {
            readAvailable(reader, output);
            result = {false, statusOf(waitStatus), cleanOutput(output), 0};
            break;
        }
        if (SteadyClock::now() >= deadline) {
            ::kill(-pid, SIGTERM);
            // The negative pid above addresses the whole process group, which setsid made the
            // child's own, so helpers it started get the signal too. The child is polled every 50
            // ms for up to two seconds and reaped as soon as it ends.
            const auto killAt = SteadyClock::now() + std::chrono::seconds(2);
            bool gone = false;
            while (SteadyClock::now() < killAt) {
                if (::waitpid(pid, &waitStatus, WNOHANG) == pid) {
                    gone = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!gone) {
                ::kill(-pid, SIGKILL);
                // Waits without a limit, as SIGKILL cannot be caught, and repeats when a signal
                // interrupts the wait. Without it the child would stay behind as a zombie.
                while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
                }
            }
            result = {false, -2, "timed out", 0};
            break;
        }
    }
    // Once mounted, the drive keeps writing to its own log; its early output was only for a
    // failed start.
    ::close(reader);
    return result;
}

// Needs to be called from time to time, since drives that end after mounting are collected nowhere
// else here. It does not block on drives still running.
void reapDrives() {
    std::lock_guard lock(drivesLock);
    std::erase_if(drives, [](int pid) {
        int status = 0;
        // 0 means still running and keeps the entry. The pid means it has just been collected, and
        // -1 that there is no such child to wait for; both remove it.
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

}  // namespace zarvo
