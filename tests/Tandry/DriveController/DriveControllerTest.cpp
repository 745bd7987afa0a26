/*
 * Runs the drive controller against a scripted helper on a real socket and checks how it handles
 * time limits, retries, mount recovery and set-up checks. A test scripts the answers for each
 * operation, makes a controller with short limits and pauses, calls it, and then compares the
 * result or error with the number of requests the helper received. Those counts show whether a
 * step was retried, skipped or held back. The helper answers on threads of its own, so its scripts
 * and counts share one lock. The last test needs no helper and compares the diagnostics text under
 * a temporary home and container.
 */
#include "Platform/Ipc/Ipc.hpp"
#include "Tandry/DriveController/DriveController.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// A helper of the test's own on a socket: each request gets the next scripted answer for its
// operation (the last one repeats): a reply after a delay, or a connection closed unanswered.
class FakeHelper {
  public:
    // The delay comes before the reply and before an unanswered close alike. A default Answer
    // closes at once, which is what an operation without a script gets.
    struct Answer {
        std::optional<Json> reply;  // none: close without answering
        std::chrono::milliseconds delay{0};
    };

    FakeHelper() {
        char pattern[] = "/tmp/zarvo-fake-helper-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        socket_ = folder_ / "helper.sock";
        // The socket listens before the thread starts, so a controller can connect as soon as the
        // constructor returns.
        listener_ = ipc::listenAt(socket_, 0600);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The accepting thread ends first, because it adds to workers_ without a lock; after that the
    // list is stable and can be joined. A worker still sleeping through its delay holds the
    // destructor up until it is done.
    ~FakeHelper() {
        thread_.request_stop();
        thread_.join();
        for (auto& t : workers_) t.join();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Replaces what was left of the operation's script. The count goes on, so it covers requests
    // under earlier scripts too.
    void script(const std::string& op, std::vector<Answer> answers) {
        std::lock_guard lock(lock_);
        scripts_[op] = std::deque<Answer>(answers.begin(), answers.end());
    }
    int count(const std::string& op) {
        std::lock_guard lock(lock_);
        return counts_[op];
    }
    const fs::path& socket() const { return socket_; }

  private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The short time-out brings the loop back to look at the stop request; a plain
            // blocking accept would never notice it.
            auto connection = ipc::acceptOne(listener_.get(), 20ms);
            if (!connection) continue;
            // Each connection gets its own thread, so a delayed answer doesn't hold up the next
            // request. The descriptor passes to the worker, where owned closes it; without a
            // reply, that close is all the client sees.
            workers_.emplace_back([this, fd = connection->release()] {
                ipc::Fd owned(fd);
                try {
                    auto request = ipc::receive(owned.get(), 2s);
                    auto op = request.value("op", std::string());
                    Answer answer;
                    {
                        std::lock_guard lock(lock_);
                        // Counted before the delay, so a request whose caller gave up waiting is
                        // counted as well.
                        ++counts_[op];
                        auto& queue = scripts_[op];
                        if (!queue.empty()) {
                            // The last answer is never removed. With busy and then mounted
                            // scripted, the first request gets busy and every later one gets
                            // mounted.
                            answer = queue.front();
                            if (queue.size() > 1) queue.pop_front();
                        }
                    }
                    // The lock is released by now, so count and other requests don't wait for a
                    // slow answer.
                    std::this_thread::sleep_for(answer.delay);
                    // Sending can fail when the caller has timed out and hung up. The catch below
                    // keeps that inside the worker, since an exception leaving a thread ends the
                    // process.
                    if (answer.reply) ipc::send(owned.get(), *answer.reply, 2s);
                } catch (...) {
                }
            });
        }
    }

    fs::path folder_;
    fs::path socket_;
    ipc::Fd listener_;
    std::mutex lock_;
    std::map<std::string, std::deque<Answer>> scripts_;
    std::map<std::string, int> counts_;
    std::vector<std::thread> workers_;
    std::jthread thread_;
};

const Json mounted = {{"mountPoint", "/Volumes/Tandry"}, {"error", nullptr}};
// The helper's reply for a failed mount. The overload further down, which takes a controller,
// returns the error that a failed mount throws.
Json mountError(const std::string& text) {
    return {{"mountPoint", nullptr}, {"error", text}};
}
// The failure that leads to a retry and then a restart of the file system service; other texts are
// thrown after one request. Its first line is also looked for in the message after a failed
// restart.
const std::string busyText =
    "helper 7\n/usr/bin/zarvofs /Volumes/Tandry → 3: mount failed: Device or resource busy";

class DriveControllerTest : public ::testing::Test {
  protected:
    // Gives every test a helper that answers the version request; a test that needs another answer
    // scripts over it.
    void SetUp() override { helper.script("version", {{Json{{"version", 7}}}}); }

    // The limits are one second and the pauses milliseconds, so time-outs and retries stay quick.
    // The report callback holds this fixture, so the controller must not outlive it.
    DriveController controller(std::chrono::seconds healInterval = 1200s) {
        auto options = DriveController::Options::defaults();
        options.socketPath = helper.socket();
        options.fileSystemProgram = "/nonexistent/zarvofs";
        options.versionLimit = 1s;
        options.mountLimit = 1s;
        options.restartLimit = 1s;
        options.retryPause = 10ms;
        options.busyPause = 10ms;
        options.healPause = 10ms;
        options.helperWait = 0ms;
        options.helperPoll = 10ms;
        options.healInterval = healInterval;
        options.isMounted = [] { return false; };
        options.diagnostics = [] { return std::string("DIAG"); };
        options.report = [this](const DiagnosticReport& r) { reports.push_back(r); };
        return DriveController(options);
    }

    FakeHelper helper;
    std::vector<DiagnosticReport> reports;
};

// Returns the error so that the caller can look at its flags and text. A mount that succeeds is
// recorded as a failure, and an empty error lets the caller's checks go on.
DriveSetupError mountError(DriveController& controller) {
    try {
        controller.mount();
    } catch (const DriveSetupError& e) {
        return e;
    }
    ADD_FAILURE() << "the mount succeeded";
    return DriveSetupError("");
}

TEST_F(DriveControllerTest, ACallPastItsTimeLimitFailsAndTheLateReplyChangesNothing) {
    // The reply comes 500 ms after the 1 s limit. Returning within 1400 ms shows that the call
    // gave up at its limit and didn't wait for the answer.
    helper.script("version", {{Json{{"version", 7}}, 1500ms}});
    auto drive = controller();
    auto started = std::chrono::steady_clock::now();
    try {
        drive.version(1s);
        FAIL() << "no time-out";
    } catch (const DriveSetupError& e) {
        EXPECT_EQ(e.message, "The Tandry helper didn't answer within 1 s.");
        EXPECT_TRUE(e.timedOut);
        EXPECT_FALSE(e.unreachable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(helper.count("version"), 1) << "a time-out is not retried";
}

TEST_F(DriveControllerTest, AFailedConnectionIsRetriedOnce) {
    struct Case {
        const char* what;
        std::vector<FakeHelper::Answer> answers;
        bool succeeds;
    } cases[] = {
        {"good second try", {{std::nullopt}, {Json{{"error", nullptr}}}}, true},
        {"both fail", {{std::nullopt}}, false},
    };
    for (const auto& c : cases) {
        // A helper for each case, so the counts start at zero.
        FakeHelper fresh;
        fresh.script("unmount", c.answers);
        auto options = DriveController::Options::defaults();
        options.socketPath = fresh.socket();
        options.retryPause = 10ms;
        DriveController drive(options);
        if (c.succeeds) {
            EXPECT_NO_THROW(drive.unmount(1s)) << c.what;
        } else {
            try {
                drive.unmount(1s);
                ADD_FAILURE() << c.what;
            } catch (const DriveSetupError& e) {
                EXPECT_TRUE(e.unreachable) << c.what;
                EXPECT_EQ(e.message.rfind("Can't reach the Tandry helper: ", 0), 0u) << e.message;
            }
        }
        EXPECT_EQ(fresh.count("unmount"), 2) << c.what;
    }
    // Here there is no socket to connect to, and the failure has to end in the same error type as
    // a connection closed unanswered.
    auto options = DriveController::Options::defaults();
    options.socketPath = "/nonexistent/helper.sock";
    options.retryPause = 10ms;
    DriveController nobody(options);
    EXPECT_THROW(nobody.restartFileSystemService(1s), DriveSetupError);
}

TEST_F(DriveControllerTest, RepliesBecomeResultsOrErrors) {
    auto drive = controller();
    // Neither a mount point nor an error: the reply says nothing useful, so it counts as a failure
    // with a general text.
    helper.script("mount", {{Json{{"mountPoint", nullptr}, {"error", nullptr}}}});
    try {
        drive.requestMount(1, 1, 1s);
        ADD_FAILURE();
    } catch (const DriveSetupError& e) {
        EXPECT_EQ(e.message, "Mount failed.");
    }
    helper.script("restart", {{Json{{"summary", "not allowed"}}}});
    // The summary is handed back as it came, even when it tells of a refusal; only mount judges
    // what it means.
    EXPECT_EQ(drive.restartFileSystemService(1s), "not allowed");
    helper.script("unmount", {{Json{{"error", "The drive is in use by bash."}}}});
    try {
        drive.unmount(1s);
        ADD_FAILURE();
    } catch (const DriveSetupError& e) {
        EXPECT_EQ(e.message, "The drive is in use by bash.");
        // The helper answered and said no, so none of the flags that stand for a missing or late
        // answer is set.
        EXPECT_FALSE(e.unreachable || e.timedOut || e.needsRestart);
    }
    // A well-formed reply without the expected field is an error too, not version 0.
    helper.script("version", {{Json{{"something", 1}}}});
    EXPECT_THROW(drive.version(1s), DriveSetupError);
}

// Mounting escalates: a busy drive is tried once more, then the service is restarted, then a last
// mount is tried. With busy, busy, mounted that makes three mount requests, one restart and one
// report. A time-out or another failure stops after the first request.
TEST_F(DriveControllerTest, MountRecoversAsFarAsItMust) {
    struct Case {
        const char* what;
        // A single entry answers every mount request of its case, so one busy answer stands for
        // busy each time.
        std::vector<FakeHelper::Answer> mounts;
        std::vector<FakeHelper::Answer> restarts;
        bool succeeds;
        int mountRequests;
        // An unanswered restart is asked twice, because a failed connection is retried once. A
        // restart that was answered but skipped counts one, and no third mount follows it.
        int restartRequests;
        std::string messageHas;
        bool needsRestart;
        bool timedOut;
        // One only when the restart healed the mount; failures reach the caller as errors and file
        // nothing.
        std::size_t reports;
    } cases[] = {
        {"other failure: thrown with diagnostics",
         {{mountError("helper 7\nno account")}},
         {},
         false,
         1,
         0,
         "helper 7\nno account\nDIAG",
         false,
         false,
         0},
        {"time-out: thrown at once",
         {{mounted, 1500ms}},
         {},
         false,
         1,
         0,
         "The Tandry helper didn't answer within 1 s.\nDIAG",
         false,
         true,
         0},
        {"busy, then mounted", {{mountError(busyText)}, {mounted}}, {}, true, 2, 0, "", false, false, 0},
        {"busy twice, restart skipped",
         {{mountError(busyText)}},
         {{Json{{"summary", "skipped: the drive is mounted"}}}},
         false,
         2,
         1,
         "\nrestarting the file system service: skipped: the drive is mounted",
         true,
         false,
         0},
        {"busy twice, restart unanswered",
         {{mountError(busyText)}},
         {{std::nullopt}},
         false,
         2,
         2,
         "\nrestarting the file system service: the helper didn't answer",
         true,
         false,
         0},
        {"busy twice, restarted, mounted",
         {{mountError(busyText)}, {mountError(busyText)}, {mounted}},
         {{Json{{"summary", "drive processes: none left"}}}},
         true,
         3,
         1,
         "",
         false,
         false,
         1},
        {"busy thrice",
         {{mountError(busyText)}},
         {{Json{{"summary", "drive processes: none left"}}}},
         false,
         3,
         1,
         "\nrestarting the file system service:\ndrive processes: none left\nafter it:\nhelper 7",
         true,
         false,
         0},
    };
    for (const auto& c : cases) {
        FakeHelper fresh;
        fresh.script("version", {{Json{{"version", 7}}}});
        fresh.script("mount", c.mounts);
        // An empty list leaves the operation without answers. That suits the cases that never ask
        // for a restart, and their expected count of 0 proves it.
        fresh.script("restart", c.restarts);
        auto options = DriveController::Options::defaults();
        options.socketPath = fresh.socket();
        options.fileSystemProgram = "/nonexistent/zarvofs";
        options.mountLimit = options.restartLimit = options.versionLimit = 1s;
        options.retryPause = options.busyPause = options.healPause = options.helperPoll = 10ms;
        options.helperWait = 0ms;
        options.isMounted = [] { return false; };
        options.diagnostics = [] { return std::string("DIAG"); };
        std::vector<DiagnosticReport> filed;
        options.report = [&](const DiagnosticReport& r) { filed.push_back(r); };
        DriveController drive(options);
        if (c.succeeds) {
            EXPECT_NO_THROW(drive.mount()) << c.what;
        } else {
            auto e = mountError(drive);
            EXPECT_NE(e.message.find(c.messageHas), std::string::npos) << c.what << ": " << e.message;
            EXPECT_EQ(e.needsRestart, c.needsRestart) << c.what;
            EXPECT_EQ(e.timedOut, c.timedOut) << c.what;
            // Once a restart was asked for, the message carries the diagnostics from before and
            // after the first retry, so both states can be compared.
            if (c.restartRequests > 0) {
                EXPECT_NE(e.message.find("\nbefore the retry:\nDIAG\nafter the retry:\nDIAG"),
                          std::string::npos)
                    << c.what;
            }
        }
        EXPECT_EQ(fresh.count("mount"), c.mountRequests) << c.what;
        EXPECT_EQ(fresh.count("restart"), c.restartRequests) << c.what;
        ASSERT_EQ(filed.size(), c.reports) << c.what;
        if (!filed.empty()) {
            EXPECT_EQ(filed[0].message, "mount: healed by restarting the file system service");
            EXPECT_LE(filed[0].details.value_or("").size(), 6000u);
        }
    }
}

TEST_F(DriveControllerTest, TheHealIsThrottledAndRemembersWhetherItHelped) {
    // Longer than the 6000 bytes allowed for a report's details, so the size check further down
    // fails unless the text is cut.
    const std::string longBusy = busyText + "\n" + std::string(7000, 'x');
    struct Case {
        const char* what;
        // In the second case the long busy text comes twice, the restart follows and the third
        // request mounts. From then on the plain busy text repeats, so each later mount fails.
        std::vector<FakeHelper::Answer> firstMounts;  // the first heal's outcome
        bool expectedNeedsRestart;                    // of the throttled second failure
    } cases[] = {
        {"after a failed heal", {{mountError(busyText)}}, true},
        {"after a heal that worked",
         {{mountError(longBusy)}, {mountError(longBusy)}, {mounted}, {mountError(busyText)}},
         false},
    };
    for (const auto& c : cases) {
        FakeHelper fresh;
        fresh.script("version", {{Json{{"version", 7}}}});
        fresh.script("mount", c.firstMounts);
        fresh.script("restart", {{Json{{"summary", "drive processes: none left"}}}});
        auto options = DriveController::Options::defaults();
        options.socketPath = fresh.socket();
        options.fileSystemProgram = "/nonexistent/zarvofs";
        // The interval runs on a clock of the test's own; pauses of zero never wait on it.
        ManualClock clock;
        // The controller keeps a pointer to the clock, which is declared first and so outlives it.
        // Time moves only through advance, so the throttle can be tested to the millisecond.
        options.clock = &clock;
        options.retryPause = options.busyPause = options.healPause = 0ms;
        options.helperWait = 0ms;
        options.healInterval = 2s;
        options.isMounted = [] { return false; };
        options.diagnostics = [] { return std::string("DIAG"); };
        std::vector<DiagnosticReport> filed;
        options.report = [&](const DiagnosticReport& r) { filed.push_back(r); };
        DriveController drive(options);
        // This mount fails in one case and succeeds in the other, so the outcome is ignored; the
        // restart count shows that the heal ran.
        try {
            drive.mount();
        } catch (const DriveSetupError&) {
        }
        const int restartsBefore = fresh.count("restart");
        ASSERT_EQ(restartsBefore, 1) << c.what;
        if (!filed.empty()) {
            EXPECT_LE(filed[0].details->size(), 6000u);
        }

        // Busy again with no time passed, so no restart is asked for. The flag then depends on the
        // earlier heal: set if it failed, clear if it worked.
        auto second = mountError(drive);
        EXPECT_EQ(second.needsRestart, c.expectedNeedsRestart) << c.what;
        EXPECT_EQ(second.message.find("restarting the file system service"), std::string::npos) << c.what;
        EXPECT_EQ(fresh.count("restart"), restartsBefore) << c.what << ": restarted within the interval";

        // Just before the interval has passed, none; once it has, a heal runs again.
        clock.advance(1999ms);
        (void)mountError(drive);
        EXPECT_EQ(fresh.count("restart"), restartsBefore) << c.what << ": restarted within the interval";
        // 1999 ms and 1 ms make exactly the 2 s interval, so the limit itself already allows a new
        // heal.
        clock.advance(1ms);
        (void)mountError(drive);
        EXPECT_EQ(fresh.count("restart"), restartsBefore + 1) << c.what;
    }
}

// Each step repairs one thing and expects the next one to be named. A drive that is already
// mounted wins even without a helper; after that come the helper and then the file system program.
TEST_F(DriveControllerTest, SetUpCheckNamesWhatIsMissing) {
    auto options = DriveController::Options::defaults();
    options.isMounted = [] { return true; };
    options.socketPath = "/nonexistent/helper.sock";
    EXPECT_EQ(DriveController(options).checkSetup().kind, DriveController::Status::Kind::mounted);
    options.isMounted = [] { return false; };
    EXPECT_EQ(DriveController(options).checkSetup().kind, DriveController::Status::Kind::needsHelperApproval);
    options.socketPath = helper.socket();
    options.fileSystemProgram = "/nonexistent/zarvofs";
    EXPECT_EQ(DriveController(options).checkSetup().kind, DriveController::Status::Kind::needsExtension);
    // Any program that exists will do here, since the check reports unmounted without a working
    // file system behind it.
    options.fileSystemProgram = "/bin/true";
    EXPECT_EQ(DriveController(options).checkSetup().kind, DriveController::Status::Kind::unmounted);
}

TEST_F(DriveControllerTest, WaitingForTheHelperAsksUntilTheTimeIsUp) {
    auto drive = controller();
    // Even with no time to wait, the helper is asked once, and its answer is enough.
    EXPECT_TRUE(drive.waitForHelper(0ms));
    EXPECT_EQ(helper.count("version"), 1);

    auto options = DriveController::Options::defaults();
    options.socketPath = "/nonexistent/helper.sock";
    options.helperPoll = 50ms;
    DriveController nobody(options);
    auto started = std::chrono::steady_clock::now();
    // Nobody can answer, so the call has to use up its whole 300 ms, asking every 50 ms. The upper
    // bound is loose to allow for a slow machine.
    EXPECT_FALSE(nobody.waitForHelper(300ms));
    auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_GE(spent, 300ms);
    EXPECT_LT(spent, 2s);
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

TEST(DriveControllerDiagnosticsTest, NamesThisProgramTheDriveAndItsLastStart) {
    std::error_code ec;
    // HOME is set to the folder of this program, so its path is expected in short form:
    // /build/tests/run would be shown as ~/run.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    char pattern[] = "/tmp/zarvo-diagnostics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Taken after mkdtemp, which has put the real name into pattern by then.
    const std::filesystem::path container = pattern;
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate the text that getenv returned. From here on oldHome
    // only tells whether HOME was set at all.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", self.parent_path().c_str(), 1);
    ::setenv("ZARVO_CONTAINER", container.c_str(), 1);

    // Only the program differs: one that exists gives on, a missing one gives not listed. The
    // container is new and empty, so there is no last start to show.
    struct Case {
        std::filesystem::path program;
        std::string expected;
    } cases[] = {
        {"/bin/true",
         "app: ~/" + self.filename().string() + "\ndrive extension: on\ndrive's last start:\nnone"},
        {"/nonexistent/zarvofs",
         "app: ~/" + self.filename().string() + "\ndrive extension: not listed\ndrive's last start:\nnone"},
    };
    for (const auto& c : cases) {
        auto options = DriveController::Options::defaults();
        options.fileSystemProgram = c.program;
        EXPECT_EQ(DriveController(options).diagnostics(), c.expected);
    }
    // A HOME that was unset is removed again and not left as an empty string, which other code
    // could take for a real value.
    if (oldHome) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ::unsetenv("ZARVO_CONTAINER");
    std::filesystem::remove_all(container, ec);
}

}  // namespace
}  // namespace zarvo
