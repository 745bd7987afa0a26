/*
 * Checks the process listing and the guarded signal against a real child. The fixture forks and
 * execs the sleep tool, waits until the listing shows it under that executable, and kills and
 * reaps it afterwards. The pid is shared between fixture and tests, and whoever reaps the child
 * first has to reset it.
 */
#include "Platform/Process/RunningProcess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace zarvo::process {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sleeping child, started with fork and exec so that its executable is the real sleep tool.
class Sleeper : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolved through symbolic links, because listed() compares this path with the executable
        // reported for the process.
        tool = fs::canonical("/bin/sleep");
        pid = fork();
        if (pid == 0) {
            execl(tool.c_str(), "sleep", "30", nullptr);
            // If exec fails, the child leaves at once, without running the exit handlers it
            // inherited from the test program.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Until exec succeeds the child still runs the test binary, so wait for the new program to
        // show, at most 2000 times 5 ms, about 10 s.
        for (int i = 0; i < 2000 && !listed(); ++i) std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::optional<RunningProcess> listed() const {
        for (auto& p : list())
            if (p.pid == pid && p.executable == tool) return p;
        return std::nullopt;
    }

    // The signal that ended the child, 0 when it did not end by one.
    int endedBy() {
        int status = 0;
        waitpid(pid, &status, 0);
        // Once reaped, the number may be given to another process; -1 keeps TearDown from
        // signalling it.
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    fs::path tool;
    pid_t pid = -1;
};

TEST_F(Sleeper, ListsProcessesWithExecutableAndEffectiveUserButNeverItself) {
    auto child = listed();
    ASSERT_TRUE(child) << "the child is listed with the program it runs";
    EXPECT_EQ(child->effectiveUser, static_cast<std::uint32_t>(geteuid()));

    auto all = list();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](auto& p) { return p.pid == getpid(); }));
}

TEST_F(Sleeper, SignalsOnlyWhileTheProcessRunsTheExecutable) {
    EXPECT_FALSE(signalIfRunning(pid, "/bin/true", SIGTERM)) << "runs another program";
    // Signal 0 delivers nothing and only checks that the pid still exists.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(signalIfRunning(pid, tool, SIGTERM));
    EXPECT_EQ(endedBy(), SIGTERM);
    // To kill(), pid 0 means the caller's whole process group, so it has to be refused here.
    EXPECT_FALSE(signalIfRunning(0, tool, SIGTERM));
}

}  // namespace
}  // namespace zarvo::process
