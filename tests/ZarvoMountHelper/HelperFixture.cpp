/*
 * Builds the surroundings in which the helper's tests run it as root and call it as other users.
 * The suite setup takes a machine-wide lock, opens up /dev/fuse and makes two users; a reason
 * stored there makes each test skip. Every test then gets its own temporary tree with copies of
 * the programs, starts the helper from it and sends requests through setpriv. Teardown goes in
 * reverse: processes, mount, files, and at the end of the suite the users, the device mode and the
 * lock.
 */
#include "HelperFixture.hpp"

#include "Platform/Process/Process.hpp"
#include "Platform/Process/RunningProcess.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;

std::optional<TestUser> makeUser(const std::string& name) {
    process::Options options;
    options.timeLimit = std::chrono::seconds(30);
    auto result =
        process::run("/usr/sbin/useradd", {"-M", "-N", "-d", "/nonexistent", "-s", "/bin/sh", name}, options);
    if (!result.succeeded()) return std::nullopt;
    // getpwnam returns a pointer to storage that later lookups overwrite, so the ids are copied
    // out at once.
    passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return std::nullopt;
    return TestUser{name, entry->pw_uid, entry->pw_gid};
}

void removeUser(const std::string& name) {
    // The suite teardown also runs after a skipped setup, when both names are still empty.
    if (name.empty()) return;
    process::Options options;
    options.timeLimit = std::chrono::seconds(30);
    // An exception is swallowed so that the rest of the teardown, such as restoring the device
    // mode, still happens.
    try {
        process::run("/usr/sbin/userdel", {"-f", name}, options);
    } catch (...) {
    }
}

void copyProgram(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// Builds the arguments for setpriv without its own path, which callers supply. Clearing the groups
// drops root's supplementary groups, and "--" keeps the command's options from being read as
// setpriv's.
std::vector<std::string> asUser(const TestUser& user, std::vector<std::string> command) {
    std::vector<std::string> out{"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                                 "--clear-groups", "--"};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

// The pointer arrays borrow from the given strings, which need to live only until posix_spawn
// returns. There is no PATH search, so the first argument must be a path. Returns -1 on failure;
// otherwise the caller must wait for the child.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace

// The mode /dev/fuse had when the suite made it usable for the test users; none when untouched.
std::optional<mode_t> fuseModeBefore;

// Suites of these tests in other processes (ctest runs each test alone, and several trees may
// test at once) take turns: they share /dev/fuse's mode.
int suiteLock = -1;

std::optional<std::string> HelperFixture::skipReason;
TestUser HelperFixture::first;
TestUser HelperFixture::second;

void HelperFixture::SetUpTestSuite() {
    skipReason.reset();
    if (::geteuid() != 0) {
        skipReason = "the helper's tests run as root (they make users and mount volumes)";
        return;
    }
    // The lock belongs to the open file, so close-on-exec matters: a helper or drive that
    // inherited the descriptor could keep the next suite waiting.
    suiteLock = ::open("/tmp/zarvo-mount-helper-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (suiteLock >= 0) {
        // Waiting for the lock can be interrupted by a signal, and only that case is tried again.
        while (::flock(suiteLock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        skipReason = "no /dev/fuse here";
        return;
    }
    // Unprivileged mounts open /dev/fuse themselves before fusermount3 mounts for them; some
    // containers make the device root's alone. The suite gives it the distribution's mode
    // (0666) while it runs.
    struct stat device {};
    if (::stat("/dev/fuse", &device) == 0 && (device.st_mode & 0666) != 0666) {
        // The mask drops the file type bits and keeps the permissions. A device at 0600 gives 0600
        // here, is saved and then widened; one already at 0666 is left alone and nothing is saved.
        fuseModeBefore = device.st_mode & 07777;
        if (::chmod("/dev/fuse", 0666) != 0) {
            skipReason = "/dev/fuse can't be opened by other users here";
            return;
        }
    }
    // The process id keeps names of suites apart, and the remainder keeps them short: 1234567
    // becomes 34567, giving zmh-a34567.
    const std::string tag = std::to_string(::getpid() % 100000);
    auto a = makeUser("zmh-a" + tag);
    auto b = makeUser("zmh-b" + tag);
    if (!a || !b) {
        if (a) removeUser(a->name);
        skipReason = "useradd could not make the test users";
        return;
    }
    first = *a;
    second = *b;
}

void HelperFixture::TearDownTestSuite() {
    removeUser(first.name);
    removeUser(second.name);
    if (fuseModeBefore) ::chmod("/dev/fuse", *fuseModeBefore);
    fuseModeBefore.reset();
    // The lock goes after the mode is restored. Released earlier, the next suite could find 0666,
    // save nothing, and then lose access when this one put the old mode back.
    if (suiteLock >= 0) ::close(suiteLock);
    suiteLock = -1;
    first = {};
    second = {};
}

void HelperFixture::SetUp() {
    if (skipReason) GTEST_SKIP() << *skipReason;
    // mkdtemp writes the chosen name into this array, so it can't be a literal. It makes the
    // folder with mode 0700, which the chmod below widens so that the test users can reach the
    // programs inside.
    char pattern[] = "/tmp/zarvo-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::chmod(root.c_str(), 0755);
    bin = root / "bin";
    fs::create_directory(bin);
    ::chmod(bin.c_str(), 0755);
    helperProgram = bin / "zarvo-mount-helper";
    driveProgram = bin / "zarvo-test-drive";
    callerProgram = bin / "zarvo-test-caller";
    copyProgram(ZARVO_HELPER_PATH, helperProgram);
    copyProgram(ZARVO_TEST_DRIVE_PATH, driveProgram);
    copyProgram(ZARVO_TEST_CALLER_PATH, callerProgram);
    socket = root / "helper.sock";
    mountPoint = root / "Volumes" / "Tandry";
    backing = root / "backing";
    fs::create_directory(backing);
    ::chown(backing.c_str(), first.uid, first.gid);
    ::chmod(backing.c_str(), 0700);
}

void HelperFixture::TearDown() {
    for (int pid : spawned) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The check matters because helperPid is -1 once the exit has been collected, and kill with -1
    // signals every process it may.
    if (helperPid > 0) {
        ::kill(helperPid, SIGKILL);
        ::waitpid(helperPid, nullptr, 0);
    }
    // The mount is detached before the tree is removed, so that the removal does not descend into
    // the volume. Remaining drives are found by their path in this test's own folder, which leaves
    // other suites' drives alone.
    if (!root.empty()) {
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        for (int pid : drivePids()) ::kill(pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

void HelperFixture::startHelper(const std::vector<std::string>& extra,
                                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{helperProgram.string(), "--socket",
                                  socket.string(),        "--allow",
                                  callerProgram.string(), "--file-system-program",
                                  driveProgram.string(),  "--mount-point",
                                  mountPoint.string()};
    // Extra arguments come after the standard ones, so a test can add another --allow beside the
    // caller program's.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto environment = ownEnvironment();
    environment.push_back("ZARVO_TEST_DRIVE_BACKING=" + backing.string());
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    // The appearance of the socket file is the sign that the helper listens, so one left from an
    // earlier start must go first.
    fs::remove(socket);
    helperPid = spawn(argv, environment);
    ASSERT_GT(helperPid, 0);
    // Waits up to 200 times 25 ms, about five seconds, and stops as soon as the file exists.
    for (int i = 0; i < 200 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(socket)) << "the helper did not listen";
}

// Gives the helper's exit code, or 128 plus the signal number if a signal ended it, so SIGKILL (9)
// gives 137. Nothing is returned when the time runs out.
std::optional<int> HelperFixture::waitForExit(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(helperPid, &status, WNOHANG) == helperPid) {
            // The process is now reaped and its id may be reused, so it is forgotten here and
            // TearDown won't signal it.
            helperPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

bool HelperFixture::helperRuns() {
    int status = 0;
    return helperPid > 0 && ::waitpid(helperPid, &status, WNOHANG) == 0;
}

// A null user runs the caller program with the test's own identity, and an empty caller path picks
// the fixture's copy. On failure the caller's printed word, such as "unreachable", goes into
// failure, followed by its error output.
std::optional<json::Json> HelperFixture::call(const TestUser* user, const json::Json& request,
                                              std::string* failure, const fs::path& caller) {
    std::vector<std::string> command{(caller.empty() ? callerProgram : caller).string(), socket.string(),
                                     json::write(request)};
    process::Options options;
    options.timeLimit = std::chrono::seconds(120);
    auto result = user ? process::run("/usr/bin/setpriv", asUser(*user, command), options)
                       : process::run(command.front(), {command.begin() + 1, command.end()}, options);
    auto text = result.standardOutput;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!result.succeeded()) {
        if (failure) *failure = text + result.standardError;
        return std::nullopt;
    }
    return json::parse(text);
}

std::pair<int, std::string> HelperFixture::shellAs(const TestUser& user, const std::string& command) {
    process::Options options;
    options.timeLimit = std::chrono::seconds(30);
    // The test's own working directory may be closed to the user, whereas the root folder can be
    // entered.
    options.workingDirectory = "/";
    auto result = process::run("/usr/bin/setpriv", asUser(user, {"/bin/sh", "-c", command}), options);
    // A run that ended without an exit code gives -1. Error output follows standard output, not in
    // the order it was written.
    return {result.exitCode.value_or(-1), result.standardOutput + result.standardError};
}

int HelperFixture::spawnAs(const TestUser& user, const std::string& command) {
    auto argv = asUser(user, {"/bin/sh", "-c", command});
    argv.insert(argv.begin(), "/usr/bin/setpriv");
    int pid = spawn(argv, ownEnvironment());
    // Recorded only when the start worked, since TearDown kills and waits for each id in this
    // list.
    if (pid > 0) spawned.push_back(pid);
    return pid;
}

bool HelperFixture::mounted() const {
    return MountHelper::isMounted(mountPoint, volumes::readMountInfo());
}

std::vector<int> HelperFixture::drivePids(const fs::path& program) const {
    std::vector<int> out;
    for (const auto& p : process::list()) {
        // Compares the full executable path, so it also finds drives that are not children of the
        // test process.
        if (p.executable == (program.empty() ? driveProgram : program)) out.push_back(p.pid);
    }
    return out;
}

}  // namespace zarvo::testing
