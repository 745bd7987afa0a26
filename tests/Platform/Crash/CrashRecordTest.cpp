/*
 * Checks that a fatal signal leaves a readable record on disk and that the process still dies of
 * it. Crashes happen in forked children that install the handler, while the parent waits for their
 * end and then takes the record, so the two sides meet only in the record file. Taking a record
 * also removes it. The parser and the system description are tested at the end on plain text,
 * without a crash.
 */
#include "Platform/Crash/CrashRecord.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using zarvo::crash::CrashRecord;

namespace {

class CrashRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart, and the test name keeps apart the tests of
        // one run.
        dir = fs::temp_directory_path() / ("crash-record-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left a folder of this name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        record = dir / "crash-drive.record";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `body` in a child that installs the handler first; returns the wait status.
    template <typename Body>
    int inChild(Body body) {
        // The child is a copy of the test process. It leaves through _exit so that it does not run
        // the parent's exit handlers or print its buffered output a second time. Status 90 reports
        // that the handler could not be installed.
        pid_t pid = fork();
        if (pid == 0) {
            if (!zarvo::crash::installFatalSignalHandler(record)) _exit(90);
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // Wall time in milliseconds since the epoch, to compare with a record's occurredAtMs.
    static std::int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    fs::path dir;
    fs::path record;
};

// Status 90 does not count as a crash, since it is the child's word for a failed install.
bool diedOfCrash(int status) {
    // The default action ends the child by the signal; a sanitizer's own fault handler, if
    // it comes after ours, ends it with a failure status instead.
    return WIFSIGNALED(status) ||
           (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 90);
}

}  // namespace

TEST_F(CrashRecordTest, RaisedSegvLeavesACompleteRecordAndStillKillsTheProcess) {
    auto before = nowMs();
    // A handler that swallowed the signal would let the child go on to _exit(0), and the next
    // check would fail.
    int status = inChild([] { raise(SIGSEGV); });
    EXPECT_TRUE(diedOfCrash(status)) << status;

    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->signal, SIGSEGV);
    EXPECT_TRUE(taken->complete);
    EXPECT_GE(taken->occurredAtMs, before);
    EXPECT_LE(taken->occurredAtMs, nowMs());
    EXPECT_FALSE(taken->frames.empty());
    EXPECT_NE(taken->executableBase, 0u);
    EXPECT_FALSE(fs::exists(record)) << "a taken record is removed";
    // A second take finds nothing, so one crash cannot be reported twice.
    EXPECT_FALSE(zarvo::crash::takeRecord(record).has_value());
}

TEST_F(CrashRecordTest, RealFaultIsRecordedWithItsAddress) {
    int status = inChild([] {
        // Address 16 lies in the lowest page, which is normally unmapped, and differs from 0, so a
        // field left unset would be noticed. Volatile keeps the compiler from dropping the write.
        volatile int* bad = reinterpret_cast<int*>(16);
        *bad = 1;
    });
    EXPECT_TRUE(diedOfCrash(status)) << status;
    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->signal, SIGSEGV);
    EXPECT_EQ(taken->address, 16u);
    // Linux gives a fault a positive code, and a signal sent with raise or kill zero or a negative
    // one.
    EXPECT_GT(taken->code, 0) << "a hardware fault, not a sent signal";
}

TEST_F(CrashRecordTest, AbortIsRecorded) {
    // This is the way out of failed assertions and uncaught exceptions, with no memory fault
    // involved.
    int status = inChild([] { std::abort(); });
    EXPECT_TRUE(diedOfCrash(status)) << status;
    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->signal, SIGABRT);
}

TEST_F(CrashRecordTest, ThreadsCrashingTogetherLeaveOneCompleteRecord) {
    int status = inChild([] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&ready] {
                ++ready;
                // Spinning until the four threads have arrived makes their faults fall as close
                // together as possible.
                while (ready < 4) {
                }
                volatile int* bad = reinterpret_cast<int*>(64);
                *bad = 1;
            });
        }
        // Keeps the main thread from reaching _exit(0) before the faults happen.
        for (auto& t : threads) t.join();
    });
    EXPECT_TRUE(diedOfCrash(status)) << status;
    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->signal, SIGSEGV);
    // Handlers writing over each other would spoil the record; the threads share one address, so
    // it does not matter whose fault is kept.
    EXPECT_TRUE(taken->complete);
    EXPECT_EQ(taken->address, 64u);
}

TEST_F(CrashRecordTest, CleanExitLeavesNoRecord) {
    int status = inChild([] {});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Installing alone already puts the file in place, as the two-instance test checks, and that
    // must not pass for a crash.
    EXPECT_FALSE(zarvo::crash::takeRecord(record).has_value());
}

TEST_F(CrashRecordTest, PendingRecordSurvivesAnInstallUntilTaken) {
    // Leaves a record behind that nobody takes before the next install, which therefore must not
    // empty the file.
    inChild([] { raise(SIGBUS); });
    int status = inChild([] {});  // a start that installs without taking first
    ASSERT_TRUE(WIFEXITED(status));
    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->signal, SIGBUS);
}

TEST_F(CrashRecordTest, ASecondInstanceNeitherTakesNorWritesTheRecordTheFirstKeeps) {
    // The first child writes to "ready" once its handler is installed, then blocks on "go", so it
    // is certainly alive while the second one is tried.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t first = fork();
    if (first == 0) {
        if (!zarvo::crash::installFatalSignalHandler(record)) _exit(90);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(91);
        if (read(go[0], &c, 1) != 1) _exit(92);
        raise(SIGSEGV);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // The second instance starts while the first runs: 0 when it left the record alone.
    const pid_t second = fork();
    // The exit status names the broken rule: 1 when the record was taken, 2 when the file was
    // gone, 3 when a second install succeeded.
    if (second == 0) {
        if (zarvo::crash::takeRecord(record)) _exit(1);
        if (!fs::exists(record)) _exit(2);
        if (zarvo::crash::installFatalSignalHandler(record)) _exit(3);
        _exit(0);
    }
    int secondStatus = 0;
    waitpid(second, &secondStatus, 0);
    EXPECT_TRUE(WIFEXITED(secondStatus));
    EXPECT_EQ(WEXITSTATUS(secondStatus), 0);

    ASSERT_EQ(write(go[1], &c, 1), 1);
    int firstStatus = 0;
    // The first must have ended before the take below, or its record might still be half written.
    waitpid(first, &firstStatus, 0);
    EXPECT_TRUE(diedOfCrash(firstStatus)) << firstStatus;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    // The first's crash is in the file for its next start.
    auto taken = zarvo::crash::takeRecord(record);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->signal, SIGSEGV);
    // The process id proves that the first instance wrote the record.
    EXPECT_EQ(taken->pid, first);
    EXPECT_FALSE(fs::exists(record));
}

TEST(CrashRecordParse, RejectsWhatIsNotARecord) {
    EXPECT_FALSE(zarvo::crash::parseRecord("").has_value());
    EXPECT_FALSE(zarvo::crash::parseRecord("hello\n").has_value());
    // The header and the end line are not enough: without a signal number above zero there is no
    // record.
    EXPECT_FALSE(zarvo::crash::parseRecord("zarvo-crash 1\ncode 1\nend\n").has_value()) << "no signal";
    EXPECT_FALSE(zarvo::crash::parseRecord("zarvo-crash 1\nsignal 0\nend\n").has_value());
    EXPECT_FALSE(zarvo::crash::parseRecord("zarvo-crash 1\nsignal x\nend\n").has_value());

    // The text stops without the end line or even a newline, as when a process dies while writing.
    // What was read is kept, including the last frame, and only "complete" turns false.
    auto cut = zarvo::crash::parseRecord("zarvo-crash 1\nsignal 11\ntime-ms 5\nframe 0x1");
    ASSERT_TRUE(cut.has_value()) << "a record cut short still tells which signal";
    EXPECT_FALSE(cut->complete);
    EXPECT_EQ(cut->occurredAtMs, 5);
    EXPECT_EQ(cut->frames, std::vector<std::uint64_t>{1});
}

TEST(CrashRecordParse, NamesSignals) {
    EXPECT_EQ(zarvo::crash::signalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(zarvo::crash::signalName(SIGABRT), "SIGABRT");
    // A signal without a name of its own is given by number, computed here because numbers differ
    // between platforms.
    EXPECT_EQ(zarvo::crash::signalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

#include "Platform/Crash/SystemInfo.hpp"

TEST(SystemInfoTest, OsVersionNamesDistributionAndKernel) {
    using zarvo::crash::osVersionText;
    // PRETTY_NAME wins over NAME and loses its quotes; the next cases fall back to NAME, then to
    // the kernel alone, then to a fixed word.
    EXPECT_EQ(
        osVersionText("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0"),
        "Debian GNU/Linux 12 (bookworm); kernel 6.1.0");
    EXPECT_EQ(osVersionText("NAME=Arch\n", "6.6"), "Arch; kernel 6.6");
    EXPECT_EQ(osVersionText("", "6.6"), "kernel 6.6");
    EXPECT_EQ(osVersionText("", ""), "Linux");
    // The answer without arguments has no fixed text to compare with, so it need only not be
    // empty.
    EXPECT_FALSE(osVersionText().empty());
}
