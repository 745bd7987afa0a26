#pragma once
// A mount helper of the tests' own: its program, the stand-in drive and the test caller copied
// root-owned into a temporary folder, listening on a socket there and mounting under it; two
// unprivileged users made for the tests call it through the test caller.

#include "Platform/Json/Json.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::testing {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class HelperFixture : public ::testing::Test {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the helper; `extra` are more command-line arguments, `env` more variables.
    void startHelper(const std::vector<std::string>& extra = {},
                     const std::map<std::string, std::string>& env = {});
    // Waits for the helper to end; its exit status, none when it still runs after the time.
    std::optional<int> waitForExit(double seconds);
    bool helperRuns();

    // One request through the allowed test caller as `user` (root when none). The reply, or
    // none when the call failed (the caller printed why into `failure`).
    std::optional<json::Json> call(const TestUser* user, const json::Json& request,
                                   std::string* failure = nullptr, const std::filesystem::path& caller = {});
    // Runs a shell command as the user; its exit status and output.
    std::pair<int, std::string> shellAs(const TestUser& user, const std::string& command);
    // Starts a shell command as the user and leaves it running; its pid.
    int spawnAs(const TestUser& user, const std::string& command);

    bool mounted() const;
    // Processes running the stand-in drive, or the given program.
    std::vector<int> drivePids(const std::filesystem::path& program = {}) const;

    static std::optional<std::string> skipReason;
    static TestUser first;
    static TestUser second;

    std::filesystem::path root;
    std::filesystem::path bin;
    std::filesystem::path socket;
    std::filesystem::path mountPoint;
    std::filesystem::path backing;
    std::filesystem::path helperProgram;
    std::filesystem::path driveProgram;
    std::filesystem::path callerProgram;
    int helperPid = -1;
    std::vector<int> spawned;
};

}  // namespace zarvo::testing
