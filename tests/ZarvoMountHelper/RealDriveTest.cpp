// The real file-system program mounted through the helper for an unprivileged user, against
// the local service, with the user's own session bus and keyring.

#include "HelperFixture.hpp"

#include "Platform/Process/RunningProcess.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

using RealDrive = HelperFixture;

// A non-empty ZARVO_TEST_REAL_DRIVE wins over the path compiled in. A build without
// ZARVO_REAL_DRIVE_PATH then returns nothing, which the test turns into a skip.
std::optional<fs::path> realDrive() {
    if (const char* given = std::getenv("ZARVO_TEST_REAL_DRIVE"); given && *given) return fs::path(given);
#ifdef ZARVO_REAL_DRIVE_PATH
    return fs::path(ZARVO_REAL_DRIVE_PATH);
#else
    return std::nullopt;
#endif
}

TEST_F(RealDrive, MountsForTheUserAndRoundTripsAFile) {
    const auto program = realDrive();
    if (!program)
        GTEST_SKIP()
            << "the file-system program zarvofs is not part of this build (ZARVO_TEST_REAL_DRIVE names one)";
    if (::access(program->c_str(), X_OK) != 0) GTEST_SKIP() << *program << " is not there";
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    DevServiceProcess service;
    const std::string token = service.signIn();

    // The user's home, session bus and unlocked keyring, as a desktop session would have them.
    const fs::path home = root / "home";
    fs::create_directories(home / "data");
    const fs::path runtime = "/run/user/" + std::to_string(first.uid);
    // Remembered so that cleanUp removes the runtime folder only if this test made it; one that a
    // login session already uses stays.
    const bool madeRuntime = !fs::exists(runtime);
    fs::create_directories(runtime);
    for (const auto& p : {home, home / "data", runtime}) {
        ::chown(p.c_str(), first.uid, first.gid);
        ::chmod(p.c_str(), 0700);
    }
    // A prefix for env in the shell commands below, so the keyring daemon and the token saver meet
    // on the same bus and data folder.
    const std::string session = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.string() + "/bus HOME='" +
                                home.string() + "' XDG_DATA_HOME='" + home.string() +
                                "/data' XDG_RUNTIME_DIR=" + runtime.string();
    // --fork lets the shell command end while the bus keeps running, and --print-pid makes its
    // output the pid that cleanUp parses.
    auto [busStatus, busPid] =
        shellAs(first, "exec /usr/bin/dbus-daemon --session --address=unix:path=" + runtime.string() +
                           "/bus --fork --print-pid");
    ASSERT_EQ(busStatus, 0) << busPid;
    // Named before the copy exists because cleanUp finds the drive's processes by this path.
    const fs::path real = bin / "zarvofs";
    auto cleanUp = [&] {
        // The drive finishes its work after its volume is gone; it must not outlive the test's
        // folders.
        for (int i = 0; i < 500 && !drivePids(real).empty(); ++i) ::usleep(20'000);
        // Whatever is still running after 500 waits of 20 ms, about ten seconds, is killed.
        for (int pid : drivePids(real)) ::kill(pid, SIGKILL);
        ::kill(std::stoi(busPid), SIGTERM);
        // The keyring daemon's pid was never captured, so it is found by executable and user; the
        // user check spares other people's daemons.
        for (const auto& p : process::list()) {
            if (p.effectiveUser == first.uid && p.executable == "/usr/bin/gnome-keyring-daemon")
                ::kill(p.pid, SIGTERM);
        }
        if (madeRuntime) {
            std::error_code ec;
            // The error_code form doesn't throw on a file-system error, which matters because this
            // runs inside a destructor.
            fs::remove_all(runtime, ec);
        }
    };
    // Runs cleanUp on every way out from here on, including the returns inside GTEST_SKIP and
    // ASSERT. Being declared after service, it is destroyed first, so the drive can finish while
    // the service still exists.
    struct Guard {
        std::function<void()> run;
        ~Guard() { run(); }
    } guard{cleanUp};
    // --unlock takes the password from standard input, and echo -n keeps a newline out of it.
    auto [keyringStatus, keyringOutput] =
        shellAs(first, "echo -n tandry-test | env " + session +
                           " /usr/bin/gnome-keyring-daemon --unlock --components=secrets >/dev/null");
    EXPECT_EQ(keyringStatus, 0) << keyringOutput;
    const fs::path tokenFile = home / "token";
    // The temporary stream closes at the end of this statement, so the token is fully written
    // before the saver reads it. Going through a file keeps it out of the command line.
    std::ofstream(tokenFile) << token;
    ::chown(tokenFile.c_str(), first.uid, first.gid);
    ::chmod(tokenFile.c_str(), 0600);
    const fs::path saver = bin / "zarvo-test-save-token";
    fs::copy_file(ZARVO_SAVE_TOKEN_PATH, saver);
    ::chmod(saver.c_str(), 0755);
    auto [savedStatus, savedOutput] =
        shellAs(first, "env " + session + " '" + saver.string() + "' < '" + tokenFile.string() + "'");
    // Removed before the status is looked at, so the skip below leaves no copy behind either.
    fs::remove(tokenFile);
    if (savedStatus != 0) {
        GTEST_SKIP() << "the test user's keyring can't keep the token: " << savedOutput;
    }

    fs::copy_file(*program, real);
    ::chmod(real.c_str(), 0755);
    // The helper must start and allow the same copy that cleanUp looks for.
    startHelper({"--file-system-program", real.string(), "--allow", real.string()},
                {{"ZARVO_API", service.apiBaseUrl()}, {"ZARVO_CONTAINER", (home / "container").string()}});

    auto reply = call(&first, {{"op", "mount"}, {"uid", first.uid}, {"gid", first.gid}});
    ASSERT_TRUE(reply);
    // A missing or non-string mountPoint compares as an empty string, so the check fails and
    // prints the reply instead of throwing.
    EXPECT_EQ(
        reply->value("mountPoint", Json()).is_string() ? reply->at("mountPoint").get<std::string>() : "",
        mountPoint.string())
        << reply->dump();
    // Without a mount the shell would write to the plain folder underneath and the round trip
    // would prove nothing.
    if (mounted()) {
        auto [status, output] =
            shellAs(first, "echo through the drive > '" + mountPoint.string() + "/note.txt' && cat '" +
                               mountPoint.string() + "/note.txt'");
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "through the drive\n");
        auto unmounted = call(&first, {{"op", "unmount"}});
        ASSERT_TRUE(unmounted);
        EXPECT_TRUE(unmounted->at("error").is_null()) << unmounted->dump();
        EXPECT_FALSE(mounted());
    }
}

}  // namespace
}  // namespace zarvo::testing
