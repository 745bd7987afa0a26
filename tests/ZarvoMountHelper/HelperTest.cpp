#include "HelperFixture.hpp"

#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoMountHelper/Helper.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A function rather than a constant, since the ids are known only once the test users exist. The
// ids are merely what the request claims; whose volume it becomes depends on who calls.
const Json mountRequest(const TestUser& user) {
    return {{"op", "mount"}, {"uid", user.uid}, {"gid", user.gid}};
}
// These carry no ids at all: whom an unmount or a restart acts for comes from the connection.
const Json unmountRequest = {{"op", "unmount"}};
const Json versionRequest = {{"op", "version"}};
const Json restartRequest = {{"op", "restart"}};

std::string textOf(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return it == reply.end() || it->is_null() ? std::string("<none>") : it->get<std::string>();
}

// Reads the mount table anew at each call; an entry kept from before an unmount or remount says
// nothing about the present state.
std::optional<volumes::MountEntry> entryAt(const fs::path& point) {
    return volumes::visibleMountAt(volumes::parseMountInfo(volumes::readMountInfo()), point);
}

// Polls every 20 ms on the steady clock, so a change of the wall time neither shortens nor
// stretches the wait. With 5 seconds that is at most about 250 looks, fewer when the condition
// itself takes time.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look: the condition may have come true during the final sleep, and with a time of
    // zero the loop may not have looked at all.
    return condition();
}

using MountHelperService = HelperFixture;

// Follows one volume from its mount through a repeated mount to the unmount. Later steps rely on
// the state left by earlier ones, so their order matters.
TEST_F(MountHelperService, MountsForTheCallerRoundTripsAFileAndUnmounts) {
    startHelper();
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply);
    ASSERT_EQ(textOf(*reply, "mountPoint"), mountPoint.string()) << textOf(*reply, "error");
    EXPECT_EQ(textOf(*reply, "error"), "<none>");
    ASSERT_TRUE(mounted());

    // The volume is the caller's: the kernel records who mounted it, the point is theirs, and
    // its folder above is root's alone.
    auto entry = entryAt(mountPoint);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->superOptions.find("user_id=" + std::to_string(first.uid)), std::string::npos);
    struct stat parent {};
    ASSERT_EQ(::lstat(mountPoint.parent_path().c_str(), &parent), 0);
    EXPECT_EQ(parent.st_uid, 0u);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // folder's 040755 becomes 0755, while a setgid 042755 would become 02755 and fail.
    EXPECT_EQ(parent.st_mode & 07777, 0755u);
    std::ifstream readAhead("/sys/class/bdi/" + entry->device + "/read_ahead_kb");
    std::string kb;
    // Checked only where the kernel offers the file; an unreadable one leaves the read-ahead
    // unchecked rather than failing the test.
    if (readAhead >> kb) {
        EXPECT_EQ(kb, std::to_string(volumes::driveReadAheadKiB));
    }

    // Written and read back as the user, through the mount; cat runs only when the write
    // succeeded, so a failed write shows in the status.
    auto [status, output] = shellAs(first, "echo hello > '" + mountPoint.string() + "/note.txt' && cat '" +
                                               mountPoint.string() + "/note.txt'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "hello\n");
    // Read from the backing folder, past the mount: a note written into a bare folder at the mount
    // point would satisfy the shell above but not be found here.
    std::ifstream stored(backing / "note.txt");
    std::string line;
    std::getline(stored, line);
    EXPECT_EQ(line, "hello");

    // A second mount by the same user finds it mounted.
    reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "mountPoint"), mountPoint.string());

    reply = call(&first, versionRequest);
    ASSERT_TRUE(reply);
    // The number is written out here, and again as "helper 7" in the failed-start test; raising
    // the helper's version means changing both.
    EXPECT_EQ(reply->at("version").get<std::int64_t>(), 7);

    reply = call(&first, unmountRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "error"), "<none>");
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(fs::exists(mountPoint));
    // The drive is a process of its own and may need a moment to end after its volume is gone, so
    // this waits instead of looking once.
    EXPECT_TRUE(waitUntil([&] { return drivePids().empty(); }, 5)) << "the drive outlived its volume";
}

TEST_F(MountHelperService, AMountAskedForOtherIdsMountsForTheCaller) {
    startHelper();
    // The request claims root's ids while the first user sends it. Were the claim believed, the
    // mount table would show user_id=0 instead of the caller's uid.
    auto reply = call(&first, {{"op", "mount"}, {"uid", 0}, {"gid", 0}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(textOf(*reply, "mountPoint"), mountPoint.string()) << textOf(*reply, "error");
    auto entry = entryAt(mountPoint);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->superOptions.find("user_id=" + std::to_string(first.uid)), std::string::npos);
}

TEST_F(MountHelperService, UnmountIsRefusedWhileAShellWorksInsideAndSucceedsOnceItLeaves) {
    startHelper();
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply && textOf(*reply, "mountPoint") == mountPoint.string());
    // A working folder inside the volume is enough to keep it busy; no file needs to be open. The
    // endless loop keeps the shell itself alive as the process with that folder.
    int shell = spawnAs(first, "cd '" + mountPoint.string() + "' && while :; do sleep 1; done");
    ASSERT_GT(shell, 0);
    // The shell's pid is known before its cd has run, and an unmount sent in between would
    // succeed. A failed read of the link gives an empty path, which simply counts as not there
    // yet.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(shell) + "/cwd", ec) == mountPoint;
        },
        5));

    reply = call(&first, unmountRequest);
    ASSERT_TRUE(reply);
    auto error = textOf(*reply, "error");
    // rfind from position 0 can match only at the very start, which makes it a "starts with"
    // check.
    EXPECT_EQ(error.rfind("The drive is in use by ", 0), 0u) << error;
    EXPECT_NE(error.find("sh"), std::string::npos) << error;
    EXPECT_EQ(error.back(), '.');
    EXPECT_TRUE(mounted());

    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    // The shell has been reaped, so its number may pass to an unrelated process; the list must not
    // go on naming it.
    spawned.clear();
    reply = call(&first, unmountRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "error"), "<none>");
    EXPECT_FALSE(mounted());
}

TEST_F(MountHelperService, OnlyTheUserWhoMountedMayUnmountOrBeToldItIsMounted) {
    startHelper();
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply && textOf(*reply, "mountPoint") == mountPoint.string());

    // All three are sent by the second user while the first one's volume is mounted. Mount and
    // unmount are refused under "error", but a restart answers under "summary", hence the key in
    // each case.
    struct Case {
        Json request;
        const char* key;
        std::string expected;
    } cases[] = {
        {mountRequest(second), "error", "The drive is mounted for another user."},
        {unmountRequest, "error", "The drive is mounted for another user."},
        {restartRequest, "summary", "skipped: the drive is mounted"},
    };
    for (const auto& c : cases) {
        auto answer = call(&second, c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(textOf(*answer, c.key), c.expected) << c.request.dump();
        // Not even the place of the other user's volume may be given away along with the refusal.
        EXPECT_EQ(textOf(*answer, "mountPoint"), "<none>");
    }
    EXPECT_TRUE(mounted());
    EXPECT_FALSE(drivePids().empty()) << "the other user's restart ended the drive";
}

TEST_F(MountHelperService, RootIsRefusedMountAndRestart) {
    startHelper();
    // The request names the first user's ids, which doesn't help: the refusal rests on the
    // connection being root's.
    auto reply = call(nullptr, mountRequest(first));
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "error"), "Not allowed.");
    EXPECT_FALSE(mounted());
    reply = call(nullptr, restartRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "summary"), "not allowed");
}

TEST_F(MountHelperService, CallersOutsideTheAllowedProgramsAreRefused) {
    startHelper();
    // An exact copy in the same folder with mode 0755, so that its path is the only thing that
    // sets it apart from the allowed caller.
    const auto other = bin / "other-caller";
    fs::copy_file(callerProgram, other);
    ::chmod(other.c_str(), 0755);
    const auto loose = root / "loose";
    fs::create_directory(loose);
    // An allowed path, but a file anyone may rewrite.
    struct Case {
        const char* what;
        // Run just before the call of its own case, so the loosened mode of the allowed caller is
        // not yet in place while the first case is tried.
        std::function<fs::path()> prepare;
    } cases[] = {
        {"a program not on the list", [&] { return other; }},
        {"an allowed program writable by others",
         [&] {
             ::chmod(callerProgram.c_str(), 0777);
             return callerProgram;
         }},
    };
    for (const auto& c : cases) {
        std::string failure;
        auto reply = call(&first, versionRequest, &failure, c.prepare());
        EXPECT_FALSE(reply) << c.what;
        EXPECT_EQ(failure, "unreachable") << c.what;
    }
    ::chmod(callerProgram.c_str(), 0755);
    // The same helper refused this path a moment ago, so its verdict has to come from the file's
    // state at each connection and not from a remembered answer.
    EXPECT_TRUE(call(&first, versionRequest)) << "the allowed caller is taken again";
}

TEST_F(MountHelperService, ARefusedCallerIsClosedBeforeItSendsAnything) {
    startHelper();
    // This test program is not an allowed caller. It connects and sends nothing: a helper that
    // read first would wait for the request; the refusal closes the connection at once.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the last byte at the zero set by the
    // initialiser, so the path is terminated whatever its length.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Keeps a helper that leaves the connection open from hanging the test: after 5 s recv gives
    // -1, which the check for 0 catches.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    auto started = std::chrono::steady_clock::now();
    // Zero means the other side closed the connection; an error or a timeout would be -1, and data
    // would be 1.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection was not closed";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ::close(fd);
}

TEST_F(MountHelperService, EveryoneIsRefusedWhenTheHelpersFolderIsWritableByOthers) {
    ::chmod(bin.c_str(), 0777);
    // Started while the folder is still open to all, so the helper has to run in that state and
    // refuse callers, then serve them once the mode is back, without a new start.
    startHelper();
    std::string failure;
    EXPECT_FALSE(call(&first, versionRequest, &failure));
    EXPECT_EQ(failure, "unreachable");
    ::chmod(bin.c_str(), 0755);
    EXPECT_TRUE(call(&first, versionRequest));
}

TEST_F(MountHelperService, AStaleMountIsClearedByTheNextMountAndByUnmount) {
    startHelper();
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply && textOf(*reply, "mountPoint") == mountPoint.string());
    // Ends the drives with a signal they can't handle, so none gets to unmount its volume, and
    // waits until they are gone; a mount asked for earlier could still meet the old drive.
    auto kill = [&] {
        for (int pid : drivePids()) ::kill(pid, SIGKILL);
        return waitUntil([&] { return drivePids().empty(); }, 5);
    };
    ASSERT_TRUE(kill());
    // The kernel keeps a FUSE volume in the table after its process has died. Without this state
    // the next mount would be an ordinary one and prove nothing.
    ASSERT_TRUE(mounted()) << "a dead drive leaves its volume listed";

    reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "mountPoint"), mountPoint.string()) << textOf(*reply, "error");
    EXPECT_FALSE(drivePids().empty()) << "no fresh drive serves the volume";
    // A listed volume may still be the dead one, on which ls would fail; a clean listing shows
    // that a live drive answers.
    auto [status, output] = shellAs(first, "ls '" + mountPoint.string() + "'");
    EXPECT_EQ(status, 0) << output;

    ASSERT_TRUE(kill());
    reply = call(&first, unmountRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "error"), "<none>");
    EXPECT_FALSE(mounted());
}

TEST_F(MountHelperService, AFailedStartNamesEachTryAndLeavesNoMountPoint) {
    // After the arrow comes the result of a try, -2 standing for one ended at the time limit. Of
    // these modes only "busy" is tried again, three times in all; the others give up after one
    // try.
    struct Case {
        const char* mode;
        std::vector<std::string> lines;  // the try lines' endings, in order
    } cases[] = {
        {"fail", {"→ 2: zarvo-test-drive: no account"}},
        {"busy",
         {"→ 3: zarvo-test-drive: mount failed: Device or resource busy",
          "→ 3: zarvo-test-drive: mount failed: Device or resource busy",
          "→ 3: zarvo-test-drive: mount failed: Device or resource busy"}},
        {"hang", {"→ -2: timed out"}},
    };
    for (const auto& c : cases) {
        // The mode reaches the drive through the helper's environment, so every case needs a
        // helper of its own. The limit of 1 s keeps the "hang" case short.
        startHelper({"--tool-seconds", "1"}, {{"ZARVO_TEST_DRIVE_MODE", c.mode}});
        auto reply = call(&first, mountRequest(first));
        ASSERT_TRUE(reply) << c.mode;
        auto error = textOf(*reply, "error");
        EXPECT_EQ(textOf(*reply, "mountPoint"), "<none>") << c.mode;
        std::vector<std::string> lines;
        std::size_t at = 0;
        // Splits at newlines and keeps empty pieces: "a\nb" gives "a" at 0, then "b" at 2. With <=
        // a closing newline still adds a last empty line, so stray line ends show up in the count
        // below.
        while (at <= error.size()) {
            auto end = error.find('\n', at);
            lines.push_back(error.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // One line more than the tries, for the version line at the top: "busy" has 3 tries and so
        // 4 lines. The indexing below relies on this count, hence ASSERT.
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.mode << ": " << error;
        EXPECT_EQ(lines[0], "helper 7");
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const auto& line = lines[i + 1];
            // Only the start and the end of a try line are pinned; the drive's further arguments
            // between them may change without touching this test.
            EXPECT_EQ(line.rfind(driveProgram.string() + " " + mountPoint.string() + " ", 0), 0u) << line;
            // The length comes first because the subtraction is unsigned: for a line shorter than
            // the ending it would wrap to a huge position and compare would throw.
            EXPECT_TRUE(line.size() >= c.lines[i].size() &&
                        line.compare(line.size() - c.lines[i].size(), std::string::npos, c.lines[i]) == 0)
                << c.mode << ": " << line;
        }
        EXPECT_FALSE(fs::exists(mountPoint)) << c.mode;
        EXPECT_TRUE(drivePids().empty()) << c.mode;
        ::kill(helperPid, SIGKILL);
        ::waitpid(helperPid, nullptr, 0);
        // -1 stands for no helper; the reaped pid must not stay here, as the system may hand it to
        // another process.
        helperPid = -1;
    }
}

TEST_F(MountHelperService, RestartEndsOnlyTheCallersDrivesMatchedByTheirProgram) {
    startHelper();
    // The exe link names the file a process really runs, whatever its command line says. A process
    // that is gone gives an empty path and so false.
    auto runs = [](int pid, const fs::path& program) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    };
    // The caller's drive; another user's drive; a program of the caller's whose command line
    // names the drive's path.
    int own = spawnAs(first, "ZARVO_TEST_DRIVE_MODE=hang exec '" + driveProgram.string() + "' /x");
    int others = spawnAs(second, "ZARVO_TEST_DRIVE_MODE=hang exec '" + driveProgram.string() + "' /x");
    // The argument after the script becomes the shell's $0: it shows in the command line but is
    // never run. The closing ":" keeps the shell from replacing itself with sleep, which would
    // drop the path from the command line.
    int lookalike = spawnAs(first, "exec /bin/sh -c 'sleep 30; :' '" + driveProgram.string() + "'");
    // Until exec has happened both pids still belong to shells, and a restart sent then would
    // rightly pass them over.
    ASSERT_TRUE(waitUntil([&] { return runs(own, driveProgram) && runs(others, driveProgram); }, 5));
    ASSERT_TRUE(waitUntil(
        [&] {
            std::ifstream commandLine("/proc/" + std::to_string(lookalike) + "/cmdline");
            // Arguments are separated by zero bytes in this file; reading it into a string by
            // iterators keeps them all, where a C string would end after the first.
            std::string text((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
            return text.find(driveProgram.string()) != std::string::npos && !runs(lookalike, driveProgram);
        },
        5));

    auto reply = call(&first, restartRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "summary"), "drive processes: none left");
    int status = 0;
    // Waits without a time limit, which returns promptly once the drive has been ended, and tells
    // a death by signal from an exit of its own.
    EXPECT_EQ(::waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the caller's drive was not ended";
    // With WNOHANG, 0 means the child exists and hasn't ended; its pid would mean that it has.
    EXPECT_EQ(::waitpid(others, &status, WNOHANG), 0) << "another user's drive was ended";
    EXPECT_EQ(::waitpid(lookalike, &status, WNOHANG), 0) << "a program was ended for its command line";
}

// The loop ends at the first unanswered call, normally after about the 1 s idle time, or after 5 s
// at the latest.
TEST_F(MountHelperService, VersionRequestsDoNotPostponeTheIdleExit) {
    startHelper({"--idle-seconds", "1"});
    auto started = std::chrono::steady_clock::now();
    // Asks without pause; a helper that counted these would never go idle.
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(5) &&
           call(&first, versionRequest)) {
    }
    EXPECT_EQ(waitForExit(2), 0);
    // If version requests counted as use, the loop alone would take its full 5 s and break this
    // bound, even if the helper left right afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(MountHelperService, ExitsWhenItsProgramIsReplaced) {
    startHelper();
    ASSERT_TRUE(call(&first, versionRequest));
    const auto fresh = bin / "fresh";
    // The new program is prepared beside the old one and then renamed over it: the switch happens
    // in one step, and the running helper keeps its old file. Writing into a running program would
    // be refused by the system.
    fs::copy_file(helperProgram, fresh);
    ::chmod(fresh.c_str(), 0755);
    fs::rename(fresh, helperProgram);
    std::string failure;
    // The old helper must not answer once another program stands in its place, whether it has
    // already left or closes the connection.
    EXPECT_FALSE(call(&first, versionRequest, &failure));
    EXPECT_EQ(failure, "unreachable");
    EXPECT_EQ(waitForExit(10), 0);
}

TEST_F(MountHelperService, ExitsAfterItsIdleTimeButNeverDuringARequest) {
    // The mount takes about 3 s (the drive never mounts and is ended past the limit); the idle
    // time of 1 s passes meanwhile.
    startHelper({"--idle-seconds", "1", "--tool-seconds", "3"}, {{"ZARVO_TEST_DRIVE_MODE", "hang"}});
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply) << "the helper left during the request";
    // This text shows that the request really lasted up to the 3 s limit, well past the idle time;
    // a quick failure would prove nothing about staying.
    EXPECT_NE(textOf(*reply, "error").find("timed out"), std::string::npos);
    EXPECT_EQ(waitForExit(10), 0);
}

}  // namespace
}  // namespace zarvo::testing

namespace zarvo::testing {
namespace {

// Each case plants something else where the volume would go, and the helper must refuse it without
// changing what it finds or what a link leads to.
TEST_F(MountHelperService, AMountPointThatIsNotAnEmptyFolderIsLeftAlone) {
    startHelper();
    const auto secret = root / "secret";
    std::ofstream(secret) << "root's";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a root file", [&] { fs::create_symlink(secret, mountPoint); }},
        {"a link to a folder", [&] { fs::create_directory_symlink(root / "bin", mountPoint); }},
        {"a file", [&] { std::ofstream(mountPoint) << "x"; }},
        {"a folder with a file",
         [&] {
             fs::create_directory(mountPoint);
             std::ofstream(mountPoint / "inside") << "x";
         }},
    };
    for (const auto& c : cases) {
        // No mount has been made yet, so the folder above may be missing; it is created here
        // because the planting needs it.
        fs::create_directories(mountPoint.parent_path());
        c.plant();
        auto reply = call(&first, {{"op", "mount"}, {"uid", first.uid}, {"gid", first.gid}});
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->value("error", std::string()),
                  mountPoint.string() + " already exists and isn't an empty folder.")
            << c.what;
        struct stat st {};
        // A mounted point belongs to the caller, so handing it over through a planted link would
        // give the user root's file or the programs' folder. Both owners are checked in every
        // case.
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        ASSERT_EQ(::stat((root / "bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_FALSE(mounted()) << c.what;
        // Removes a link itself and not its target, so the secret and the bin folder survive for
        // the next case.
        fs::remove_all(mountPoint);
    }
}

}  // namespace
}  // namespace zarvo::testing

namespace zarvo::testing {
namespace {

// The app and its drive meet in one container and one keyring: the caller's own XDG folders,
// container and session bus reach the drive, and nothing that isn't the caller's or isn't one of
// those settings does (no drive starts then).
TEST_F(MountHelperService, TheDriveGetsTheCallersOwnSessionSettingsAndNothingElse) {
    // In this mode the drive reports its environment in the error text instead of mounting, which
    // is where the settings are read below. The helper's own container differs from the caller's,
    // so it shows which of the two arrived.
    startHelper({}, {{"ZARVO_TEST_DRIVE_MODE", "env"}, {"ZARVO_CONTAINER", "/helper/own/container"}});
    const fs::path home = root / "first-home";
    const fs::path data = home / "data";
    const fs::path container = home / "box";
    const fs::path bus = home / "bus";
    const fs::path rootsFolder = root / "roots";
    const fs::path secondsFolder = root / "seconds";
    // A null owner leaves the folder with the user running the test, root. The tree holds one
    // folder of each kind the helper has to tell apart: the caller's, root's and another user's.
    for (const auto& [folder, owner] :
         std::vector<std::pair<fs::path, const TestUser*>>{{home, &first},
                                                           {data, &first},
                                                           {container, &first},
                                                           {rootsFolder, nullptr},
                                                           {secondsFolder, &second}}) {
        fs::create_directories(folder);
        if (owner) {
            ASSERT_EQ(::chown(folder.c_str(), owner->uid, owner->gid), 0);
        }
    }
    // The caller's session bus: a socket of its own.
    {
        // bind creates the socket file, and closing the descriptor leaves it in place. Nobody
        // listens on it, so its acceptance can't depend on a connection being answered.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, bus.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_EQ(::chown(bus.c_str(), first.uid, first.gid), 0);
    }
    const std::string busAddress = "unix:path=" + bus.string();

    Json request = mountRequest(first);
    request["environment"] = {
        {"XDG_DATA_HOME", data.string()},
        {"ZARVO_CONTAINER", container.string()},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress + ",guid=0123456789abcdef0123456789abcdef"}};
    auto reply = call(&first, request);
    ASSERT_TRUE(reply);
    auto error = textOf(*reply, "error");
    // The newline pins the end of the value; without it a longer path that merely starts the same
    // way would pass.
    EXPECT_NE(error.find("XDG_DATA_HOME=" + data.string() + "\n"), std::string::npos) << error;
    EXPECT_NE(error.find("ZARVO_CONTAINER=" + container.string() + "\n"), std::string::npos) << error;
    EXPECT_NE(error.find("DBUS_SESSION_BUS_ADDRESS=" + busAddress + ",guid="), std::string::npos) << error;

    struct Case {
        const char* what;
        std::string name;
        Json value;
    };
    // Each entry breaks one rule while the rest is in order. The climbing path leads to the
    // caller's own data folder and is refused only for its "..", and the bus socket and the home
    // folder are the caller's but of the wrong kind for their setting.
    const std::vector<Case> refused = {
        {"another user's folder", "XDG_DATA_HOME", secondsFolder.string()},
        {"root's folder", "ZARVO_CONTAINER", rootsFolder.string()},
        {"a relative path", "XDG_CONFIG_HOME", "data"},
        {"a path that climbs", "XDG_DATA_HOME", (home / ".." / "first-home" / "data").string()},
        {"a missing folder", "XDG_DATA_HOME", (home / "missing").string()},
        {"a file for a folder", "XDG_RUNTIME_DIR", bus.string()},
        {"an abstract bus", "DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"},
        {"a bus with more in it", "DBUS_SESSION_BUS_ADDRESS", busAddress + ";tcp:host=example.com"},
        {"a folder for a bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.string()},
        {"another name", "LD_PRELOAD", (home / "evil.so").string()},
        {"no text", "XDG_DATA_HOME", 7},
    };
    for (const auto& c : refused) {
        Json asked = mountRequest(first);
        // One setting per request, so the name in the refusal can only come from the case at hand.
        asked["environment"] = {{c.name, c.value}};
        auto answer = call(&first, asked);
        ASSERT_TRUE(answer) << c.what;
        const auto text = textOf(*answer, "error");
        EXPECT_EQ(text.rfind("The drive can't take the app's " + c.name + ": ", 0), 0u)
            << c.what << ": " << text;
        // The drive opens its messages with this name, so its absence shows that the refusal came
        // before any start.
        EXPECT_EQ(text.find("zarvo-test-drive"), std::string::npos)
            << c.what << ": no drive starts: " << text;
    }
    // Without settings of the caller's, the drive runs with the helper's own.
    auto plain = call(&first, mountRequest(first));
    ASSERT_TRUE(plain);
    EXPECT_NE(textOf(*plain, "error").find("ZARVO_CONTAINER=/helper/own/container\n"), std::string::npos)
        << textOf(*plain, "error");
    // The same helper was asked for LD_PRELOAD above; nothing of a refused request may linger into
    // a later one.
    EXPECT_NE(textOf(*plain, "error").find("LD_PRELOAD=<unset>"), std::string::npos)
        << textOf(*plain, "error");
}

TEST_F(MountHelperService, TheStartedDriveGetsNoneOfTheHelpersDescriptors) {
    // Whoever started the helper held a root-only file open without close-on-exec.
    const auto secret = root / "secret";
    std::ofstream(secret) << "root's";
    ::chmod(secret.c_str(), 0600);
    int held = ::open(secret.c_str(), O_RDONLY);
    // Below 3 it would be one of the standard streams, which the drive is allowed to have, and the
    // test couldn't tell a leak from them.
    ASSERT_GE(held, 3);
    startHelper({}, {{"ZARVO_TEST_DRIVE_MODE", "fds"}});
    ::close(held);
    auto reply = call(&first, mountRequest(first));
    ASSERT_TRUE(reply);
    auto error = textOf(*reply, "error");
    // The drive lists the descriptors it finds open. The secret's would appear as a further number
    // after the 2, and since the end of the text is compared, any such addition fails.
    const std::string expected = "zarvo-test-drive: open: 0 1 2";
    ASSERT_GE(error.size(), expected.size()) << error;
    EXPECT_EQ(error.substr(error.size() - expected.size()), expected) << error;
}

TEST_F(MountHelperService, AFloodOfCallersIsRefusedWithoutEndingOrSwellingTheHelper) {
    // This test program calls too, as root, straight over the socket.
    const auto self = fs::read_symlink("/proc/self/exe");
    struct stat st {};
    // The helper takes calls only from programs that others can't rewrite, so with a test program
    // that fails this check every flood connection would be turned away at once, and the count of
    // threads would mean little.
    if (::stat(self.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        GTEST_SKIP() << "the test program isn't root's alone, so the helper won't take its calls";
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Set before the helper starts, which therefore inherits the same limit. The soft limit can't
    // go above the hard one, hence the smaller of the two.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Leaves 64 descriptors for the test's own needs: a limit of 4096 gives 1000 connections, one
    // of 1024 gives 960.
    const int flood = static_cast<int>(std::min<rlim_t>(files.rlim_cur - 64, 1000));
    startHelper({"--allow", self.string()});

    // Takes the count from the "Threads:" line; stoi skips the blank space before the number. A
    // helper that has ended gives 0, which can't raise the maximum, so whether it still runs is
    // checked separately.
    auto threads = [&] {
        std::ifstream status("/proc/" + std::to_string(helperPid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        }
        return 0;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // Connections that never send a request, each held open.
    std::vector<int> held;
    int mostThreads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(held.size()) < flood && std::chrono::steady_clock::now() < deadline) {
        // Non-blocking, so that a full backlog fails connect at once and the loop can retry until
        // its deadline instead of hanging in the call.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            held.push_back(fd);
        } else {
            ::close(fd);  // the backlog is full for now
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (held.size() % 50 == 0) mostThreads = std::max(mostThreads, threads());
    }
    EXPECT_EQ(static_cast<int>(held.size()), flood);
    mostThreads = std::max(mostThreads, threads());
    EXPECT_TRUE(helperRuns()) << "the flood ended the helper";
    // The bound doesn't depend on the size of the flood: a thread for each of up to 1000 held
    // connections would go far past it, while a few threads beyond the request limit are allowed.
    EXPECT_LE(mostThreads, Helper::maxRequests + 8) << "the helper grew a thread per caller";
    // Another user is still served while the flood holds its share.
    EXPECT_TRUE(call(&second, versionRequest)) << "the flood kept another user out";
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(helperRuns());
    EXPECT_TRUE(call(&first, versionRequest));
}

TEST_F(MountHelperService, AUsersSlowStartKeepsNoOtherUserWaiting) {
    // Only the first user's drive hangs, so the second user's can mount at the end. The long limit
    // keeps the slow start going while the second user asks.
    startHelper({"--tool-seconds", "60"}, {{"ZARVO_TEST_DRIVE_HANG_UID", std::to_string(first.uid)}});
    // In a thread of its own, since the call returns only with the answer. The future waits for
    // that thread when destroyed, so a failed ASSERT below still sits out the slow call before the
    // test ends.
    auto slow = std::async(std::launch::async, [&] { return call(&first, mountRequest(first)); });
    // Shows that the first start is under way; without the wait the second user's request could
    // arrive first and simply succeed.
    ASSERT_TRUE(waitUntil([&] { return !drivePids().empty(); }, 30));
    auto reply = call(&second, mountRequest(second));
    ASSERT_TRUE(reply);
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other user's answer waited for the slow start";
    // Nothing is mounted yet, but a start in progress already claims the mount point for its user.
    EXPECT_EQ(textOf(*reply, "error"), Helper::otherUserText);

    // Ends the slow start early instead of sitting out the 60 s. Its failure must also free the
    // claim, which the second user's mount below shows.
    for (int pid : drivePids()) ::kill(pid, SIGKILL);
    auto slowReply = slow.get();
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(textOf(*slowReply, "mountPoint"), "<none>");
    reply = call(&second, mountRequest(second));
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply, "mountPoint"), mountPoint.string()) << textOf(*reply, "error");
}

TEST_F(MountHelperService, AnotherUsersDeadVolumeOrLeftoverFolderDoesNotBlockAMount) {
    startHelper();
    struct Case {
        const char* what;
        // Returns nothing because gtest's ASSERT macros require it; a failed one ends only this
        // function, not the test around it.
        std::function<void()> leave;
    } cases[] = {
        {"a dead volume",
         [&] {
             for (int pid : drivePids()) ::kill(pid, SIGKILL);
             ASSERT_TRUE(waitUntil([&] { return drivePids().empty(); }, 10));
             ASSERT_TRUE(mounted());
         }},
        {"a leftover folder with files planted in it",
         [&] {
             // Unmounted directly instead of through the helper, so the folder stays behind, still
             // the first user's and open to planting.
             ASSERT_EQ(::umount2(mountPoint.c_str(), 0), 0);
             ASSERT_TRUE(waitUntil([&] { return drivePids().empty(); }, 10));
             const auto p = mountPoint.string();
             auto [status, output] =
                 shellAs(first, "echo x > '" + p + "/planted' && mkdir '" + p + "/sub' && echo y > '" + p +
                                    "/sub/deeper' && ln -s /etc/passwd '" + p + "/link'");
             ASSERT_EQ(status, 0) << output;
         }},
    };
    for (const auto& c : cases) {
        auto reply = call(&first, mountRequest(first));
        ASSERT_TRUE(reply && textOf(*reply, "mountPoint") == mountPoint.string()) << c.what;
        c.leave();
        reply = call(&second, mountRequest(second));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(textOf(*reply, "mountPoint"), mountPoint.string())
            << c.what << ": " << textOf(*reply, "error");
        auto entry = entryAt(mountPoint);
        ASSERT_TRUE(entry) << c.what;
        EXPECT_NE(entry->superOptions.find("user_id=" + std::to_string(second.uid)), std::string::npos)
            << c.what;
        // The planted link leads here; clearing the leftover folder has to remove the link and not
        // follow it.
        EXPECT_TRUE(fs::exists("/etc/passwd"));
        reply = call(&second, unmountRequest);
        ASSERT_TRUE(reply);
        EXPECT_EQ(textOf(*reply, "error"), "<none>") << c.what;
        // The next case starts with a fresh mount and ends or counts the drives it finds, so this
        // one's must be gone first.
        ASSERT_TRUE(waitUntil([&] { return drivePids().empty(); }, 10)) << c.what;
    }
}

TEST_F(MountHelperService, RepliesCarryingTextsThatArentUtf8AreStillSent) {
    // The loop changes these members to give each helper other paths; the copies are what the
    // cases are built from and what is put back at the end.
    const auto plainPoint = mountPoint;
    const auto plainDrive = driveProgram;
    struct Case {
        const char* what;
        fs::path point;
        fs::path drive;
        const char* mode;
        const char* key;
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so JSON can't carry them as they
        // are; each is expected as one U+FFFD, with the rest of the path unchanged.
        std::string expected;  // what the reply's text holds
    } cases[] = {
        {"a mount point", plainPoint.parent_path() / "Tandry\xff", plainDrive, "", "mountPoint",
         (plainPoint.parent_path() / "Tandry").string() + "\uFFFD"},
        {"a drive program", plainPoint, bin / "zarvo-test-drive\xfe", "fail", "error",
         (bin / "zarvo-test-drive").string() + "\uFFFD " + plainPoint.string()},
    };
    for (const auto& c : cases) {
        mountPoint = c.point;
        driveProgram = c.drive;
        // Copied only under a new name; copying a file onto itself is an error.
        if (driveProgram != plainDrive)
            fs::copy_file(plainDrive, driveProgram, fs::copy_options::overwrite_existing);
        startHelper({}, {{"ZARVO_TEST_DRIVE_MODE", c.mode}});
        auto reply = call(&first, mountRequest(first));
        ASSERT_TRUE(reply) << c.what << ": no reply";
        // Searched for rather than compared whole, because the drive's path stands in the middle
        // of a longer error text.
        EXPECT_NE(textOf(*reply, c.key).find(c.expected), std::string::npos)
            << c.what << ": " << reply->dump();
        // The answer is ignored: the first case has a volume to take down, the second never got
        // one.
        call(&first, unmountRequest);
        ::kill(helperPid, SIGKILL);
        ::waitpid(helperPid, nullptr, 0);
        helperPid = -1;
    }
    mountPoint = plainPoint;
    driveProgram = plainDrive;
}

}  // namespace
}  // namespace zarvo::testing
