/*
 * Tests how leftover processes are ended, in two ways. A fake process table and a clock that jumps
 * forward check the exact signals and their times without real waiting. Real children running a
 * renamed copy of the sleep tool then check matching by executable and owner, and the signal that
 * truly ended each one. Each child must be running its new program before a test looks for it, and
 * must be reaped once, either by the test or by TearDown.
 */
#include "ZarvoCore/Foundation/MountHelper/LeftoverProcesses.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using zarvo::Clock;
using zarvo::LeftoverProcesses;
using namespace std::chrono_literals;

namespace {

// A clock whose sleeps pass at once and move it forward.
class SteppingClock final : public Clock {
  public:
    // The three clock readings come from the same elapsed value, so they move together whichever
    // one the code under test uses.
    zarvo::Date now() const override { return zarvo::Date(elapsed); }
    MonotonicInstant monotonicNow() const override {
        return MonotonicInstant(std::chrono::duration_cast<MonotonicInstant::duration>(elapsed));
    }
    ContinuousInstant continuousNow() const override { return ContinuousInstant(elapsed); }

  protected:
    // Adds the requested time instead of waiting, so a loop that polls until a 10 second grace is
    // over finishes at once. Zero or negative durations leave the time as it is, and the stop
    // token is ignored.
    bool sleep(Duration d, std::stop_token, Timeline) override {
        if (d > Duration::zero()) elapsed += d;
        return true;
    }

  public:
    Duration elapsed{0};
};

// Processes that die on the signals they are told to die on.
class FakeTable final : public zarvo::ProcessTable {
  public:
    explicit FakeTable(SteppingClock& clock) : clock(clock) {}

    // A pid with an empty set survives every signal.
    std::map<int, std::set<int>> diesOn;  // pid -> signals that end it
    std::set<int> alive;
    std::vector<std::pair<int, int>> signals;  // (pid, signal)
    // The fake time of each SIGKILL, kept to compare with the grace.
    std::vector<Clock::Duration> killedAt;
    int finds = 0;

    // Checks its arguments on each call, so a wrong path or owner fails the test even if the
    // result would fit. The pids come back in ascending order because they are kept in a set,
    // which makes the order of signals predictable.
    std::vector<int> find(const fs::path& executable, const std::vector<std::uint32_t>& owners) override {
        ++finds;
        EXPECT_EQ(executable, fs::path("/usr/lib/zarvo/ZarvoFS"));
        EXPECT_EQ(owners, std::vector<std::uint32_t>{1000});
        return {alive.begin(), alive.end()};
    }
    void signal(int pid, const fs::path&, int sig) override {
        signals.emplace_back(pid, sig);
        if (sig == SIGKILL) killedAt.push_back(clock.elapsed);
        // A process that dies is gone at once, so the next find no longer returns it.
        if (diesOn[pid].count(sig)) alive.erase(pid);
    }
    std::string describe(const std::vector<int>& pids) override {
        std::string out = "PID USER STAT ELAPSED COMMAND";
        for (int p : pids) out += "\n" + std::to_string(p) + " user S 00:01 ZarvoFS";
        return out;
    }

    SteppingClock& clock;
};

std::optional<std::string> endFake(FakeTable& table, SteppingClock& clock, double grace) {
    return LeftoverProcesses::end("/usr/lib/zarvo/ZarvoFS", {1000}, grace, table, clock);
}

}  // namespace

TEST(LeftoverProcessesTest, NothingMatchingLooksOnceAndSendsNothing) {
    SteppingClock clock;
    FakeTable table(clock);
    EXPECT_EQ(endFake(table, clock, 10), std::nullopt);
    // One look is enough when nothing matches; a second would mean that it went on polling.
    EXPECT_EQ(table.finds, 1);
    EXPECT_TRUE(table.signals.empty());
}

// In the "SIGTERM ignored" case, 7 and 8 both get SIGTERM. 8 leaves the table at once, 7 stays for
// the 10 seconds of grace, and so only 7 gets SIGKILL.
TEST(LeftoverProcessesTest, TerminateThenKillAfterTheGrace) {
    struct Case {
        const char* what;
        double grace;
        std::map<int, std::set<int>> diesOn;
        std::vector<std::pair<int, int>> signals;
        bool listed;  // survivors are described
    } cases[] = {
        {"ended by SIGTERM", 10, {{7, {SIGTERM}}}, {{7, SIGTERM}}, false},
        {"SIGTERM ignored",
         10,
         {{7, {SIGKILL}}, {8, {SIGTERM}}},
         {{7, SIGTERM}, {8, SIGTERM}, {7, SIGKILL}},
         false},
        {"grace 0", 0, {{7, {SIGKILL}}}, {{7, SIGTERM}, {7, SIGKILL}}, false},
        {"cannot be ended", 2, {{7, {}}}, {{7, SIGTERM}, {7, SIGKILL}}, true},
    };
    for (const auto& c : cases) {
        SteppingClock clock;
        FakeTable table(clock);
        table.diesOn = c.diesOn;
        for (const auto& [pid, _] : c.diesOn) table.alive.insert(pid);
        auto answer = endFake(table, clock, c.grace);
        EXPECT_EQ(table.signals, c.signals) << c.what;
        if (c.listed) {
            ASSERT_TRUE(answer.has_value()) << c.what;
            EXPECT_EQ(*answer, "PID USER STAT ELAPSED COMMAND\n7 user S 00:01 ZarvoFS");
            // Bounds the wait after the kill: with a grace of 2 seconds the answer must come by
            // 3.1 seconds on the fake clock.
            EXPECT_LE(clock.elapsed,
                      std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.grace)) +
                          1s + 100ms);
        } else {
            EXPECT_EQ(answer, std::nullopt) << c.what;
        }
        // Empty when SIGTERM was enough, so nothing is checked in that case.
        for (auto at : table.killedAt) {
            EXPECT_GE(at, std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.grace)))
                << c.what << ": no kill before the grace is over";
        }
        if (c.grace == 0) {
            // Exactly one kill at time zero: no sleep may come between the two signals.
            EXPECT_EQ(table.killedAt, std::vector<Clock::Duration>{Clock::Duration::zero()});
        }
    }
}

namespace {

// A copy of the sleep tool under a name no other process runs.
class SleeperTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name keep test processes that run side by side out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("zarvo-leftover-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same pid may have left; copy_file fails when its
        // target exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        tool = dir / "ZarvoFS";
        const fs::path sleep = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
        fs::copy_file(sleep, tool);
    }
    void TearDown() override {
        // Only children that endedBy has not reaped are still in the list.
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Starts the tool; returns once the child runs it.
    pid_t start(bool ignoreTerminate, const fs::path& program) {
        pid_t pid = fork();
        if (pid == 0) {
            if (ignoreTerminate) signal(SIGTERM, SIG_IGN);  // kept across exec
            // The first argument is "ZarvoFS" for whatever program is started, so only the
            // executable path tells two children apart. A child that is never killed ends by
            // itself after 30 seconds.
            execl(program.c_str(), "ZarvoFS", "30", nullptr);
            _exit(127);
        }
        children.push_back(pid);
        // Until exec, the child still shows the test's own executable, and a find would miss it.
        // The loop polls for at most 2000 times 5 ms, about 10 seconds, and then returns the pid
        // regardless.
        const auto exe = fs::path("/proc") / std::to_string(pid) / "exe";
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            if (fs::read_symlink(exe, ec) == program) break;
            std::this_thread::sleep_for(5ms);
        }
        return pid;
    }

    // The signal that ended the child, 0 when it did not end by one.
    int endedBy(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        // The pid is reaped and may be reused by the system, so TearDown must not signal it.
        children.erase(std::find(children.begin(), children.end(), pid));
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    std::vector<std::uint32_t> me() const { return {static_cast<std::uint32_t>(getuid())}; }

    fs::path dir;
    fs::path tool;
    std::vector<pid_t> children;
};

}  // namespace

TEST_F(SleeperTool, AChildThatIgnoresTerminateIsKilledAfterItsGrace) {
    pid_t stubborn = start(true, tool);
    pid_t polite = start(false, tool);
    auto before = std::chrono::steady_clock::now();
    // Dead children stay zombies until endedBy reaps them, so an empty answer here also needs
    // zombies not to count as survivors.
    EXPECT_EQ(LeftoverProcesses::end(tool, me(), 0.3), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "the grace was given";
    EXPECT_EQ(endedBy(polite), SIGTERM);
    EXPECT_EQ(endedBy(stubborn), SIGKILL);
}

TEST_F(SleeperTool, MatchesByExecutableAndOwnerOnly) {
    const fs::path other = dir / "Other";
    fs::copy_file(tool, other);
    // Same owner, same file contents and same first argument as the drive; only the path differs.
    pid_t bystander = start(false, other);
    pid_t drive = start(false, tool);

    auto& table = zarvo::ProcessTable::system();
    EXPECT_EQ(table.find(tool, me()), std::vector<int>{drive});
    EXPECT_TRUE(table.find(tool, {me()[0] + 1}).empty()) << "another user's processes";
    EXPECT_TRUE(table.find(dir / "ZarvoF", me()).empty()) << "no prefix match";

    EXPECT_EQ(LeftoverProcesses::end(tool, {me()[0] + 1}, 0), std::nullopt);
    EXPECT_EQ(kill(drive, 0), 0) << "not one of the owners";
    EXPECT_EQ(LeftoverProcesses::end(tool, me(), 5), std::nullopt);
    EXPECT_EQ(endedBy(drive), SIGTERM);
    EXPECT_EQ(kill(bystander, 0), 0) << "another program is left alone";
}

TEST_F(SleeperTool, AReplacedExecutableStillMatches) {
    pid_t old = start(false, tool);
    // The kernel now reports the executable path with " (deleted)" after it, and the match has to
    // allow for that.
    fs::remove(tool);  // an update replaced the program while it ran
    EXPECT_EQ(zarvo::ProcessTable::system().find(tool, me()), std::vector<int>{old});
    EXPECT_EQ(LeftoverProcesses::end(tool, me(), 5), std::nullopt);
    EXPECT_EQ(endedBy(old), SIGTERM);
}

TEST_F(SleeperTool, DescribeListsTheProcessColumns) {
    pid_t pid = start(false, tool);
    auto text = zarvo::ProcessTable::system().describe({pid});
    EXPECT_NE(text.find("PID"), std::string::npos) << text;
    EXPECT_NE(text.find("ELAPSED"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(pid)), std::string::npos) << text;
    // No line end after the last process, the same shape as the fake table's text.
    EXPECT_NE(text.back(), '\n');
}
