/*
 * Drives the static StartupTrace calls against a trail file in a per-test folder and compares the
 * lines found there afterwards. The fixture installs a manual clock before each test, so elapsed
 * times are exact and a watchdog wakes when the test advances the clock. A typical test begins a
 * trace, adds steps, may start a watchdog, moves the clock, then reads the file back. Trace state
 * is process-wide, so teardown ends the trace and waits for the watchdogs before the clock goes
 * away. Tests that need untouched state or that end the process run that part in a forked child.
 */
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"

#include "TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarvo::StartupTrace;

namespace {

// A missing file gives an empty list because the stream fails to open, so pollers may call this
// before the file exists. Blank lines are kept and count.
std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class StartupTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StartupTrace::setClock(&clock);
        file = tmp.path() / "drive-startup.txt";
    }
    void TearDown() override {
        // The order matters: finish ends the trace, the wait lets watchdog threads leave, and only
        // then is the clock detached. The clock is a fixture member, so a watchdog still sleeping
        // on it after teardown would touch a destroyed object.
        StartupTrace::finish();
        StartupTrace::waitForWatchdogs();
        StartupTrace::setClock(nullptr);
    }

    // Waits (real time, generously) until the trail has `count` lines.
    bool waitForLines(std::size_t count) {
        // 2000 rounds of 5 ms give about 10 s before failure. The test is "at least count", so
        // callers that care about surplus lines must check the exact size afterwards.
        for (int i = 0; i < 2000; ++i) {
            if (linesOf(file).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Lets the sleeping watchdog wake `times` times, each after `step`, checking that each wake
    // wrote one line.
    void tick(std::chrono::nanoseconds step, int times = 1) {
        for (int i = 0; i < times; ++i) {
            // The clock may move only once the watchdog is asleep. Moved earlier, the time would
            // pass before the wait had begun. A failed ASSERT here leaves this helper but not the
            // calling test.
            ASSERT_TRUE(clock.waitForSleepers(1));
            auto before = linesOf(file).size();
            clock.advance(step);
            ASSERT_TRUE(waitForLines(before + 1));
        }
    }

    TempFolder tmp;
    zarvo::ManualClock clock;
    fs::path file;
};

}  // namespace

TEST_F(StartupTraceTest, BeginWritesHeaderAndLabelThenStepsWithElapsedTime) {
    StartupTrace::begin("load: start", file);
    clock.advance(1250ms);
    StartupTrace::note("keychain", file);
    // The two advances add up to 1.35 s, as time counts from begin and not from the previous step.
    clock.advance(100ms);
    StartupTrace::aside("cache counted in 3 ms", file);

    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(pid \d+\))")))
        << lines[0];
    // "started " takes 8 characters and the timestamp the next 20, which leaves out the process id
    // that changes from run to run.
    EXPECT_EQ(lines[0].substr(8, 20), "2023-11-14T22:13:20Z") << "the clock's wall time, UTC, whole seconds";
    EXPECT_EQ(lines[1], "+0.0 s  load: start");
    // 1.25 s is a tie at one decimal and is expected as 1.2, not 1.3.
    EXPECT_EQ(lines[2], "+1.2 s  keychain");
    EXPECT_EQ(lines[3], "+1.4 s  cache counted in 3 ms");
}

TEST_F(StartupTraceTest, TheHeaderIsUtcWhateverTheLocalZone) {
    const char* before = std::getenv("TZ");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable. The optional keeps "not set" apart from "set but empty" for the restore below.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // In POSIX notation XST-5:30 lies east of UTC, so local time there would read 03:43:20 on the
    // next day, and Los Angeles would read 14:13:20. A header written in local time would fail for
    // both.
    for (const char* zone : {"XST-5:30", "America/Los_Angeles", "UTC"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        StartupTrace::begin("load: start", file);
        const auto lines = linesOf(file);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].substr(8, 20), "2023-11-14T22:13:20Z") << lines[0];
    }
    // The zone belongs to the whole process, so later tests would inherit the last one if it were
    // not put back.
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(StartupTraceTest, SecondBeginReplacesTheFileAndRestartsTheClock) {
    StartupTrace::begin("load: start", file);
    clock.advance(5s);
    StartupTrace::note("account", file);
    StartupTrace::begin("activate: start", file);
    // The second begin came at 5 s on the clock, so this step must show +0.3 s and not +5.3 s. The
    // three lines left are header, label and this step.
    clock.advance(300ms);
    StartupTrace::note("mount", file);
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "+0.0 s  activate: start");
    EXPECT_EQ(lines[2], "+0.3 s  mount");
}

TEST_F(StartupTraceTest, HangingStartWritesWaitingLinesThenGivesUpOnce) {
    std::atomic<int> gaveUp{0};
    StartupTrace::begin("load: start", file);
    StartupTrace::note("account", file);
    // Wakes come every 10 s and the limit is 50 s. The first four wakes write one waiting line
    // each; the fifth reaches the limit and writes a waiting line and the giving-up line.
    StartupTrace::watch(file, 10, 50, [&] { ++gaveUp; });
    tick(10s, 4);
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(10s);
    // Three lines stood before the watchdog started (header, label, account), then come five
    // waiting lines and one giving-up line.
    ASSERT_TRUE(waitForLines(3 + 5 + 1));
    // The last line can be in the file before the action has run, so the counter is read after the
    // watchdog has ended.
    StartupTrace::waitForWatchdogs();

    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[3], "+10.0 s  still waiting (10 s) on: account");
    EXPECT_EQ(lines[4], "+20.0 s  still waiting (20 s) on: account");
    EXPECT_EQ(lines[7], "+50.0 s  still waiting (50 s) on: account");
    EXPECT_EQ(lines[8], "+50.0 s  gave up: quitting, so a fresh drive starts");
    EXPECT_EQ(gaveUp.load(), 1);
}

TEST_F(StartupTraceTest, WaitingLinesNameTheLatestStepAndGiveUpBeforeTheFirstIntervalEnds) {
    std::atomic<int> gaveUp{0};
    StartupTrace::begin("load: start", file);
    // The limit of 5 s is shorter than the 10 s interval. It is looked at on a wake, so giving up
    // happens at 10 s and not at 5 s.
    StartupTrace::watch(file, 10, 5, [&] { ++gaveUp; });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // This step is noted while the watchdog already sleeps, which shows that the step's name is
    // looked up on waking.
    StartupTrace::note("keys", file);
    clock.advance(10s);
    ASSERT_TRUE(waitForLines(5));
    StartupTrace::waitForWatchdogs();
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "+10.0 s  still waiting (10 s) on: keys");
    EXPECT_EQ(lines[4], "+10.0 s  gave up: quitting, so a fresh drive starts");
    EXPECT_EQ(gaveUp.load(), 1);
}

TEST_F(StartupTraceTest, WithoutAnActionTheWatchdogWritesNineLinesAndEnds) {
    StartupTrace::begin("load: start", file);
    // With no action the 3 s limit has no effect; nine lines end the watchdog instead, the last at
    // 9 x 1.5 = 13.5 s.
    StartupTrace::watch(file, 1.5, 3, nullptr);
    tick(1500ms, 9);
    StartupTrace::waitForWatchdogs();
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 2u + 9u);
    EXPECT_EQ(lines[2], "+1.5 s  still waiting (2 s) on: load: start") << "halves round away from zero";
    EXPECT_EQ(lines[10], "+13.5 s  still waiting (14 s) on: load: start");
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(StartupTraceTest, ANewerWatchdogReplacesTheOlder) {
    StartupTrace::begin("load: start", file);
    std::atomic<int> first{0};
    // The older watchdog sleeps on a clock of its own, so that waiting for a sleeper on the
    // test's clock waits for the newer one.
    zarvo::ManualClock olderClock;
    StartupTrace::setClock(&olderClock);
    StartupTrace::watch(file, 10, 10, [&] { ++first; });
    StartupTrace::setClock(&clock);
    StartupTrace::note("activate", file);
    StartupTrace::watch(file, 10, std::nullopt, nullptr);
    tick(10s);
    // This takes the older watchdog far past its 10 s limit, so its action would run if it were
    // still in charge.
    olderClock.advance(60s);
    StartupTrace::finish();
    // The older clock is a local of this test, so the watchdog sleeping on it must be gone before
    // the test returns.
    StartupTrace::waitForWatchdogs();
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "+10.0 s  still waiting (10 s) on: activate");
    EXPECT_EQ(first.load(), 0);
}

TEST_F(StartupTraceTest, FinishWhileTheWatchdogSleepsWritesNothingMore) {
    std::atomic<int> gaveUp{0};
    StartupTrace::begin("load: start", file);
    StartupTrace::watch(file, 10, 20, [&] { ++gaveUp; });
    tick(10s);
    ASSERT_TRUE(clock.waitForSleepers(1));
    StartupTrace::finish();
    // The clock has not moved since finish, so this returns only if finish itself ends the
    // watchdog's sleep.
    StartupTrace::waitForWatchdogs();
    clock.advance(60s);
    EXPECT_EQ(linesOf(file).size(), 3u);
    EXPECT_EQ(gaveUp.load(), 0);
}

TEST_F(StartupTraceTest, RealClockWithScaledDownTimes) {
    StartupTrace::setClock(nullptr);
    std::atomic<bool> gaveUp{false};
    StartupTrace::begin("load: start", file);
    // Limit and interval allow three wakes, at 10, 20 and 30 ms. Header, label, three waiting
    // lines and the giving-up line make six.
    StartupTrace::watch(file, 0.01, 0.03, [&] { gaveUp = true; });
    for (int i = 0; i < 2000 && !gaveUp; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gaveUp);
    StartupTrace::waitForWatchdogs();
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 6u);
    // Real elapsed times vary, so the checks look for a part of the line. An interval of 0.01 s
    // rounds to 0 in the text.
    EXPECT_NE(lines[2].find("still waiting (0 s) on: load: start"), std::string::npos);
    EXPECT_NE(lines[5].find("gave up: quitting"), std::string::npos);
}

// Runs only inside the fresh process started by the test below.
TEST(StartupTraceFreshProcess, LinesBeforeAnyBegin) {
    const char* path = std::getenv("ZARVO_TRACE_CHILD_FILE");
    if (path == nullptr) GTEST_SKIP() << "started by LinesBeforeAnyBeginOnlyGoToAnExistingFile";
    const fs::path file = path;
    StartupTrace::aside("early", file);
    ASSERT_FALSE(fs::exists(file)) << "appending created the file";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next step is appended.
    std::ofstream(file) << "kept\n";
    StartupTrace::note("first step", file);
}

TEST_F(StartupTraceTest, LinesBeforeAnyBeginOnlyGoToAnExistingFile) {
    // The state is process-wide and this process has begun traces: look at a fresh one.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZARVO_TRACE_CHILD_FILE", file.c_str(), 1);
        // Running the same binary again gives fresh static state, which a bare fork would have
        // copied from this process. The filter picks the one test meant for the child.
        execl("/proc/self/exe", "tests_Diagnostics", "--gtest_filter=StartupTraceFreshProcess.*", nullptr);
        // Reached only if execl fails. _exit keeps the child from returning into the parent's test
        // run.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto lines = linesOf(file);
    // "early" is missing because the file did not exist then, and the later step shows +0.0 s as
    // no trace had begun.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_EQ(lines[1], "+0.0 s  first step");
}

TEST_F(StartupTraceTest, ReadKeepsTheFirstFortyNonEmptyLines) {
    EXPECT_FALSE(StartupTrace::read(file).has_value());
    {
        std::ofstream out(file);
        for (int i = 1; i <= 50; ++i) out << "line " << i << "\n\n";
    }
    auto text = StartupTrace::read(file);
    ASSERT_TRUE(text.has_value());
    std::istringstream in(*text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 40");
    // The loop above cannot tell whether the text ends in a newline, so that is checked here.
    EXPECT_NE(text->back(), '\n');

    // The bytes ff and fe never occur in valid UTF-8, and one bad line makes read refuse the whole
    // file.
    std::ofstream(file, std::ios::binary) << "ok\n\xff\xfe\n";
    EXPECT_FALSE(StartupTrace::read(file).has_value()) << "not UTF-8";
}

TEST_F(StartupTraceTest, GivingUpReleasesTheMountAndExitsWithFailure) {
    const fs::path released = tmp.path() / "released";
    pid_t pid = fork();
    if (pid == 0) {
        // The child needs the real clock, since nobody would advance its copy of the manual one.
        StartupTrace::setClock(nullptr);
        StartupTrace::setGiveUpHook([&] { std::ofstream(released) << "unmounted"; });
        StartupTrace::begin("load: start", file);
        StartupTrace::watch(file, 0.01, 0.01, StartupTrace::giveUpAndExit);
        std::this_thread::sleep_for(30s);  // the hang
        // If giving up failed to end the process, the child would exit with 0 and the parent's
        // check would fail.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE);
    EXPECT_TRUE(fs::exists(released));
    EXPECT_NE(linesOf(file).back().find("gave up: quitting"), std::string::npos);
}

TEST(StartupTraceFile, IsInTheContainer) {
    setenv("ZARVO_CONTAINER", "/tmp/zarvo-container-for-trace", 1);
    EXPECT_EQ(StartupTrace::file(), fs::path("/tmp/zarvo-container-for-trace/drive-startup.txt"));
    unsetenv("ZARVO_CONTAINER");
}
