/*
 * Follows a crash from its raw form to a queued report: the wording of its message, the trimming
 * and repair of its details, and the record that a dying process leaves for its next start. Runs
 * that crash, or that start crash reporting, happen in forked children, which hand results back
 * only through the temporary folder and their wait status. Order matters in those tests, because
 * one run has to leave a record before a later run with the same source can turn it into a report.
 */
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"

#include "Platform/Crash/CrashRecord.hpp"
#include "Platform/Json/Dates.hpp"
#include "TempFolder.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using zarvo::CrashReports;
using zarvo::DiagnosticReport;
using zarvo::ErrorReporter;
using zarvo::ReportQueue;
using Source = DiagnosticReport::Source;
using Crash = CrashReports::Crash;

namespace {

// Reads the queue back from disk in the order files() gives. A file that does not decode throws
// out of fromJson and fails the calling test, so a damaged report cannot pass unnoticed.
std::vector<DiagnosticReport> stored(const ReportQueue& queue) {
    std::vector<DiagnosticReport> out;
    for (const auto& f : queue.files()) {
        std::ifstream in(f);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        out.push_back(DiagnosticReport::fromJson(zarvo::json::parse(text)));
    }
    return out;
}

// Runs `body` in a forked child (crash handlers and the once-per-process start stay out of
// this process); returns the wait status.
template <typename Body>
int inChild(Body body) {
    // The child works on a copy of this process's memory. What a body assigns to captured
    // variables is lost to the parent, while files it writes stay visible.
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Skips exit handlers, static destructors and the flushing of stdio buffers inherited from
        // the test process. A body that simply returns therefore ends with status 0, which the
        // callers tell apart from a crash.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(CrashReportsTest, Messages) {
    // Both numbers are optional. Those present are listed with the exception before the signal,
    // and "unknown" stands in only when neither is there.
    struct Case {
        Crash crash;
        const char* message;
    } cases[] = {
        {{1, 11, ""}, "crash: exception 1, signal 11"},
        {{std::nullopt, 11, ""}, "crash: signal 11"},
        {{3, std::nullopt, ""}, "crash: exception 3"},
        {{std::nullopt, std::nullopt, ""}, "crash: unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashReports::message(c.crash), c.message);
}

TEST(CrashReportsTest, DetailsAreCutAndRepaired) {
    std::string small(500, 'a');
    EXPECT_EQ(CrashReports::details(small), small);

    std::string big(70'000, 'b');
    EXPECT_EQ(CrashReports::details(big), std::string(60'000, 'b'));

    // A two-byte character across the cut becomes one replacement character.
    std::string split(59'999, 'c');
    // The 59,999 letters leave room for one more byte, so the cut keeps \xC3 and drops \xA9. The
    // lone byte then becomes a three-byte replacement, giving 60,002 bytes: the limit applies
    // before the repair, and the result may exceed it slightly.
    split += "\xC3\xA9tail";
    auto cut = CrashReports::details(split);
    EXPECT_EQ(cut, std::string(59'999, 'c') + "\xEF\xBF\xBD");

    // One replacement stands for a sequence that began validly and broke off, as with \xE2\x82.
    // Bytes that can never start or continue a valid sequence are replaced singly, hence three for
    // \xED\xA0\x80 and two for \xC0\xAF. The literal is split after \xFF because the letter b is a
    // hex digit and would be read as part of the escape.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                                     // a cut three-byte sequence is one
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::repairedUtf8(c.in), c.out);
}

TEST(CrashReportsTest, PayloadCrashesBecomeRateLimitedReports) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    CrashReports::Payload payload{
        zarvo::json::dateFromMillis(1'700'000'000'123),
        {{std::nullopt, 11, "{\"a\":1}"}, {std::nullopt, 11, "{}"}, {std::nullopt, 6, "{}"}}};
    // All three crashes carry the payload's time. The second "signal 11" is zero seconds after the
    // first and is dropped, so the details that survive are those of the first one.
    CrashReports::report({payload}, Source::app, reporter);
    auto reports = stored(reporter.queue());
    ASSERT_EQ(reports.size(), 2u) << "identical crashes of one payload share their time and key";
    // Equal times leave the file order open, so the reports are sorted by message, descending. As
    // text "signal 6" is greater than "signal 11", which puts signal 6 at index 0.
    std::sort(reports.begin(), reports.end(), [](auto& a, auto& b) { return a.message > b.message; });
    EXPECT_EQ(reports[0].message, "crash: signal 6");
    EXPECT_EQ(reports[1].message, "crash: signal 11");
    EXPECT_EQ(reports[1].details, "{\"a\":1}");
    EXPECT_EQ(reports[1].kind, DiagnosticReport::Kind::crash);
    EXPECT_EQ(reports[1].source, Source::app);
    EXPECT_EQ(reports[1].occurredAt, 1'700'000'000'123);
}

TEST(CrashReportsTest, ASegvCrashIsReportedByTheNextStart) {
    TempFolder tmp;
    const fs::path reports = tmp.path() / "Reports";
    // First run: starts crash reporting and crashes.
    int status = inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::start(Source::drive, reporter);
        // The volatile access keeps the compiler from dropping the store. Address 16 is aligned
        // for an int, and it comes back below as "0x10" in the details.
        volatile int* bad = reinterpret_cast<int*>(16);  // a real fault (a null store would stop UBSan first)
        *bad = 1;
    });
    // Only a normal exit with 0 means that the body survived. Death by a signal and a non-zero
    // exit both count as a crash.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the crash ended the run";
    EXPECT_TRUE(fs::exists(CrashReports::recordFile(reports, Source::drive)));
    EXPECT_EQ(ReportQueue(reports).count(), 0u) << "nothing is reported while crashing";

    // Next run: the record becomes a report.
    status = inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::start(Source::drive, reporter);
    });
    ASSERT_TRUE(WIFEXITED(status));
    auto queued = stored(ReportQueue(reports));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, DiagnosticReport::Kind::crash);
    EXPECT_EQ(queued[0].source, Source::drive);
    EXPECT_EQ(queued[0].message, "crash: signal " + std::to_string(SIGSEGV));
    ASSERT_TRUE(queued[0].details.has_value());
    auto details = zarvo::json::parse(*queued[0].details);
    EXPECT_EQ(details["signalName"], "SIGSEGV");
    EXPECT_EQ(details["address"], "0x10");
    EXPECT_FALSE(details["frames"].empty());
    // Taken after both runs, so the crash time cannot lie ahead of it. The lower bound leaves a
    // minute for slow machines.
    auto now = zarvo::json::millisFromDate(std::chrono::system_clock::now());
    EXPECT_LE(queued[0].occurredAt, now);
    EXPECT_GT(queued[0].occurredAt, now - 60'000);

    // A third run finds nothing more to report.
    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::start(Source::drive, reporter);
    });
    // The one report is still the second run's, since nothing flushes the queue. A record that
    // outlived its reading could have added another.
    EXPECT_EQ(ReportQueue(reports).count(), 1u);
}

TEST(CrashReportsTest, EachProgramReportsOnlyItsOwnRecord) {
    TempFolder tmp;
    const fs::path reports = tmp.path() / "Reports";
    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::start(Source::app, reporter);
        raise(SIGABRT);
    });
    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        // This start comes between the app's crash and the app's next start. It must neither
        // report the app's record nor remove it, or the last run would find nothing.
        CrashReports::start(Source::drive, reporter);
    });
    EXPECT_EQ(ReportQueue(reports).count(), 0u);
    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::start(Source::app, reporter);
    });
    auto queued = stored(ReportQueue(reports));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].source, Source::app);
    EXPECT_EQ(queued[0].message, "crash: signal " + std::to_string(SIGABRT));
}

TEST(CrashReportsTest, ASecondStartKeepsTheFirst) {
    TempFolder tmp;
    int status = inChild([&] {
        // Static storage keeps both reporters alive until the process ends, as the started
        // instance hands out its reporter by reference.
        static ErrorReporter first(ReportQueue(tmp.path() / "one"), 3600);
        static ErrorReporter second(ReportQueue(tmp.path() / "two"), 3600);
        CrashReports::start(Source::app, first);
        CrashReports::start(Source::drive, second);
        const auto* current = CrashReports::current();
        bool kept = current != nullptr && current->source() == Source::app && &current->reporter() == &first;
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as the exit code.
        _exit(kept ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Turning reports off holds at once in a running program: a crash then leaves no record, and a
// program that starts with reports off installs nothing; turned on again, crashes are recorded.
TEST(CrashReportsTest, ACrashWhileReportsAreOffLeavesNoRecord) {
    TempFolder tmp;
    const fs::path reports = tmp.path() / "Reports";
    const auto record = CrashReports::recordFile(reports, Source::drive);
    int status = inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::follow(Source::drive, reporter, true);
        CrashReports::follow(Source::drive, reporter, false);
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "the signal still ends the run";
    // Asks only that no crash can be read, as the first follow call had already started reporting.
    // The run below never starts it and is held to the stricter rule that no file exists at all.
    EXPECT_EQ(zarvo::crash::takeRecord(record), std::nullopt);

    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        CrashReports::follow(Source::drive, reporter, false);
        raise(SIGSEGV);
    });
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";

    inChild([&] {
        ErrorReporter reporter(ReportQueue(reports), 3600);
        // Being off at first must not block a later start in the same process.
        CrashReports::follow(Source::drive, reporter, false);
        CrashReports::follow(Source::drive, reporter, true);
        raise(SIGSEGV);
    });
    EXPECT_NE(zarvo::crash::takeRecord(record), std::nullopt);
}
