#include "HelperFixture.hpp"

#include <sys/stat.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

class AppAgainstHelper : public HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (IsSkipped()) return;
        app = bin / "zarvo-test-app";
        fs::copy_file(ZARVO_TEST_APP_PATH, app);
        ::chmod(app.c_str(), 0755);
    }

    Json run(const TestUser& user, const std::string& op) {
        auto [status, output] =
            shellAs(user, "exec '" + app.string() + "' '" + socket.string() + "' '" + mountPoint.string() +
                              "' '" + driveProgram.string() + "' " + op);
        EXPECT_EQ(status, 0) << output;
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
    ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
    auto message = reply.value("message", std::string());
    EXPECT_TRUE(reply.value("needsRestart", false)) << message;
    EXPECT_EQ(message.rfind("helper 7\n", 0), 0u) << message;
    EXPECT_NE(message.find("\nbefore the retry:\ndiagnostics\nafter the retry:\ndiagnostics"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(
                  "\nrestarting the file system service:\ndrive processes: none left\nafter it:\nhelper 7"),
              std::string::npos)
        << message;
    EXPECT_FALSE(mounted());
}

TEST_F(AppAgainstHelper, AnAppNotOnTheListCannotReachTheHelper) {
    startHelper();
    auto reply = run(first, "restart");
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_TRUE(reply.value("unreachable", false)) << reply.dump();
}

}  // namespace
}  // namespace zarvo::testing
