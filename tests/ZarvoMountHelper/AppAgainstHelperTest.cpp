/*
 * Runs the test app as an ordinary user against a helper started by the fixture, and checks both
 * the JSON reply and the mount table. Each test first starts the helper with its own allow list
 * and drive mode, then runs the app through a shell under the user's identity, then parses what it
 * printed. The copied app's path is shared state: the path given to --allow is the one that is
 * later run.
 */
#include "HelperFixture.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

class AppAgainstHelper : public HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here;
        // otherwise the copy would go on without the folders the base makes.
        if (IsSkipped()) return;
        app = bin / "zarvo-test-app";
        fs::copy_file(ZARVO_TEST_APP_PATH, app);
        ::chmod(app.c_str(), 0755);
    }

    // The app as the user runs it: its session's folders are its own (the helper refuses a mount
    // that hands the drive somebody else's), none of the test run's.
    Json run(const TestUser& user, const std::string& op) {
        // The folders are made by root, so each of the three levels is handed to the user before
        // the app runs. The folder name carries the user's name, which keeps two users' sessions
        // apart.
        const fs::path data = root / ("session-" + user.name) / "data";
        fs::create_directories(data / "Zarvo");
        for (const auto& folder : {data.parent_path(), data, data / "Zarvo"})
            EXPECT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
        // exec replaces the shell with env and then the app, so the status that comes back is the
        // app's own.
        auto [status, output] = shellAs(
            user,
            "exec env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS "
            "ZARVO_CONTAINER='" +
                (data / "Zarvo").string() + "' XDG_DATA_HOME='" + data.string() + "' '" + app.string() +
                "' '" + socket.string() + "' '" + mountPoint.string() + "' '" + driveProgram.string() + "' " +
                op);
        EXPECT_EQ(status, 0) << output;
        // The output may have other text before the reply, so parsing starts at the last opening
        // brace. This relies on the reply being one flat object: a brace nested inside it would
        // become the starting point instead.
        auto line = output.substr(output.rfind('{'));
        return json::parse(line);
    }

    fs::path app;
};

TEST_F(AppAgainstHelper, MountsAndUnmountsTheDrive) {
    startHelper({"--allow", app.string()});
    auto reply = run(first, "mount");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_TRUE(mounted());
    reply = run(first, "unmount");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_FALSE(mounted());
}

TEST_F(AppAgainstHelper, ABusyDriveIsRetriedThenRestartedAndThenNeedsAMachineRestart) {
    startHelper({"--allow", app.string()}, {{"ZARVO_TEST_DRIVE_MODE", "busy"}});
    auto reply = run(first, "mount");
    // The fallback is true, so a reply without "ok" fails here rather than passing as a refusal.
    ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
    auto message = reply.value("message", std::string());
    EXPECT_TRUE(reply.value("needsRestart", false)) << message;
    // rfind with position 0 can match only at index 0, which makes this a test for how the message
    // starts.
    EXPECT_EQ(message.rfind("helper 7\n", 0), 0u) << message;
    // The word "diagnostics" is the fixed text the test app returns from its diagnostics callback,
    // so it marks where the controller called it: once before and once after the retry.
    EXPECT_NE(message.find("\nbefore the retry:\ndiagnostics\nafter the retry:\ndiagnostics"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(
                  "\nrestarting the file system service:\ndrive processes: none left\nafter it:\nhelper 7"),
              std::string::npos)
        << message;
    EXPECT_FALSE(mounted());
}

// A user whose data folder and session bus are not where the defaults put them: the drive the
// app asks for gets the app's container, data folder and bus.
TEST_F(AppAgainstHelper, TheDriveGetsTheAppsContainerAndSessionBus) {
    startHelper({"--allow", app.string()}, {{"ZARVO_TEST_DRIVE_MODE", "env"}});
    const fs::path data = root / "elsewhere" / "data";
    fs::create_directories(data / "Zarvo");
    for (const auto& folder : {root / "elsewhere", data, data / "Zarvo"})
        ASSERT_EQ(::chown(folder.c_str(), first.uid, first.gid), 0);
    // bind leaves a socket file at this path, and closing the descriptor does not remove it. The
    // drive is given a bus address that exists, though nothing listens there.
    const fs::path bus = root / "elsewhere" / "bus";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short of the array, so the path
        // stays terminated.
        std::strncpy(address.sun_path, bus.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_EQ(::chown(bus.c_str(), first.uid, first.gid), 0);
    }
    // ZARVO_CONTAINER is unset, so the container expected below has to be worked out from
    // XDG_DATA_HOME.
    auto [status, output] = shellAs(
        first, "exec env -u ZARVO_CONTAINER XDG_DATA_HOME='" + data.string() +
                   "' DBUS_SESSION_BUS_ADDRESS='unix:path=" + bus.string() + "' '" + app.string() + "' '" +
                   socket.string() + "' '" + mountPoint.string() + "' '" + driveProgram.string() + "' mount");
    ASSERT_EQ(status, 0) << output;
    const auto reply = json::parse(output.substr(output.rfind('{')));
    const auto message = reply.value("message", std::string());
    // The newline in the search text ends the value, so a longer path with the same beginning
    // would not match.
    EXPECT_NE(message.find("ZARVO_CONTAINER=" + (data / "Zarvo").string() + "\n"), std::string::npos)
        << message;
    EXPECT_NE(message.find("XDG_DATA_HOME=" + data.string() + "\n"), std::string::npos) << message;
    EXPECT_NE(message.find("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string() + "\n"), std::string::npos)
        << message;
}

TEST_F(AppAgainstHelper, AnAppNotOnTheListCannotReachTheHelper) {
    // With no extra arguments the helper is given just the fixture's caller program to allow, so
    // the app is left off the list.
    startHelper();
    auto reply = run(first, "restart");
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_TRUE(reply.value("unreachable", false)) << reply.dump();
}

}  // namespace
}  // namespace zarvo::testing
