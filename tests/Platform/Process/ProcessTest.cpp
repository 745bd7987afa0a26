/*
 * Starts small real programs through run and checks what comes back. How a started tool ended is
 * data in the Result: exit code, signal, timedOut and the captured streams. Exceptions are kept
 * for other outcomes: invalid_argument for a request that cannot be used, system_error for a
 * missing tool, and CancellationError after a stop request.
 */
#include "Platform/Process/Process.hpp"

#include "Platform/Clock/Cancellation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace zarvo::process {
namespace {
using namespace std::chrono_literals;

const std::filesystem::path sh = "/bin/sh";

// At timeLimit the tool gets SIGTERM, and if it is still running after grace, SIGKILL.
Options limits(std::chrono::milliseconds timeLimit, std::chrono::milliseconds grace = 2s) {
    Options o;
    o.timeLimit = timeLimit;
    o.terminateGrace = grace;
    return o;
}

TEST(ProcessTest, ReturnsOutputAndExitStatus) {
    const Result r = run(sh, {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.signal.has_value());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.standardOutput, "out");
    EXPECT_EQ(r.standardError, "err");
    EXPECT_FALSE(r.succeeded());
    EXPECT_TRUE(run("/bin/true", {}).succeeded());
}

TEST(ProcessTest, TheToolGetsOnlyTheStandardStreams) {
    // Held open without close-on-exec, as by a caller that started this process or another thread.
    const int held = ::open("/dev/null", O_RDONLY);
    // A number of 3 or more lies beyond the standard streams, so a leak would show as an extra
    // line in the listing.
    ASSERT_GE(held, 3);
    const Result r = run(sh, {"-c", "ls /proc/$$/fd"});
    EXPECT_EQ(r.standardOutput, "0\n1\n2\n");

    // A handed descriptor arrives as 3, close-on-exec or not, and still nothing else does.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Options handing;
    handing.handedDescriptor = pair[1];
    const Result talked = run(sh, {"-c", "ls /proc/$$/fd; printf hello >&3"}, handing);
    ::close(pair[1]);
    // The tool has already ended, so its five bytes are waiting in the socket. The zeroed buffer
    // leaves them terminated for the string comparison.
    char heard[16] = {};
    EXPECT_EQ(::read(pair[0], heard, sizeof heard), 5);
    EXPECT_STREQ(heard, "hello");
    EXPECT_EQ(talked.standardOutput, "0\n1\n2\n3\n");
    ::close(pair[0]);
    ::close(held);
    // 2 is standard error, which cannot double as the handed descriptor.
    handing.handedDescriptor = 2;
    EXPECT_THROW(run(sh, {"-c", "true"}, handing), std::invalid_argument);
}

TEST(ProcessTest, ArgumentsAreNeverReadByAShell) {
    const Result r = run("/bin/echo", {"$HOME; rm -rf /tmp/nothing", "`id`"});
    EXPECT_EQ(r.standardOutput, "$HOME; rm -rf /tmp/nothing `id`\n");
}

TEST(ProcessTest, RefusesRelativePathsAndReportsMissingTools) {
    EXPECT_THROW(run("sh", {"-c", "true"}), std::invalid_argument);
    // The explicit length keeps the zero byte. The system ends an argument at the first zero, so
    // the tool would have received just "a".
    EXPECT_THROW(run(sh, {std::string("a\0b", 3)}), std::invalid_argument);
    try {
        run("/nonexistent/tool", {});
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// Reading one stream to its end before the other would hang here: the tool blocks on the full pipe
// that nobody empties.
TEST(ProcessTest, ChattyToolOnBothStreamsDoesNotBlock) {
    // Far more than a pipe holds, on both streams, interleaved.
    const Result r =
        run(sh, {"-c", "for i in 1 2 3 4; do head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; done"},
            limits(60s));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput.size(), 4'000'000u);
    EXPECT_EQ(r.standardError.size(), 4'000'000u);

    Options small;
    small.maxOutputBytes = 1000;
    const Result capped = run(sh, {"-c", "head -c 100000 /dev/zero"}, small);
    // Output past the cap is dropped but the tool still finishes normally, so 100000 bytes written
    // leave the first 1000 and exit code 0.
    EXPECT_EQ(capped.exitCode, 0);
    EXPECT_EQ(capped.standardOutput.size(), 1000u);
    EXPECT_TRUE(capped.outputTruncated);
}

TEST(ProcessTest, TimeLimitEndsAToolThatIgnoresSIGTERM) {
    const auto start = std::chrono::steady_clock::now();
    const Result r =
        run(sh, {"-c", "trap '' TERM; echo started; sleep 60; echo never"}, limits(300ms, 300ms));
    // The ignored SIGTERM is inherited by sleep. The bound lies well under its 60 seconds, so a
    // run that waited for sleep to finish would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.standardOutput, "started\n");
    EXPECT_FALSE(r.succeeded());
}

TEST(ProcessTest, TimeLimitEndsAPoliteToolWithSIGTERM) {
    // The grace is far longer than the tool needs to react, so the signal reported is SIGTERM and
    // not SIGKILL.
    const Result r = run(sh, {"-c", "sleep 60"}, limits(200ms, 30s));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(ProcessTest, StopEndsTheToolAndCancels) {
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        return run(sh, {"-c", "sleep 60"}, {}, stop.get_token());
    });
    // Gives run time to start the tool, so that the stop meets a running process.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    // get rethrows in this thread what run threw in the other.
    EXPECT_THROW(result.get(), CancellationError);
}

TEST(ProcessTest, EnvironmentAndWorkingDirectory) {
    Options o;
    o.environment = std::vector<std::string>{"ZARVO_X=42"};
    o.workingDirectory = "/";
    // echo and pwd are built into the shell, so the script needs no PATH in the environment it is
    // given.
    const Result r = run(sh, {"-c", "echo \"$ZARVO_X\"; pwd"}, o);
    EXPECT_EQ(r.standardOutput, "42\n/\n");
}

}  // namespace
}  // namespace zarvo::process
