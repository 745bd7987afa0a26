/*
 * Pins down which failures become reports, how they are worded and how often they may be queued.
 * An error is first turned into a description, where no description means no report; the result
 * then passes a limit per source and message before it reaches the queue folder. Times are handed
 * in as plain values, so the interval tests need no waiting. The shared reporter is one object per
 * process that finds its folder through an environment variable, so the tests set that variable
 * before asking for it.
 */
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/LastingFailure.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Http/Http.hpp"
#include "Platform/Json/Dates.hpp"
#include "TempFolder.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using zarvo::APIError;
using zarvo::DiagnosticReport;
using zarvo::DriveError;
using zarvo::ErrorReporter;
using zarvo::ReportQueue;
using Source = DiagnosticReport::Source;
using Kind = DiagnosticReport::Kind;
using namespace std::chrono_literals;

namespace {

// The defaults give every call the same source and message, so reports built from a time alone
// compete for one slot. Times are in milliseconds while the reporter's interval is in seconds:
// 3600 corresponds to 3'600'000 here.
DiagnosticReport at(std::int64_t millis, std::string message = "sync: DriveError.ioFailed",
                    Source source = Source::drive, Kind kind = Kind::error) {
    DiagnosticReport r;
    r.kind = kind;
    r.source = source;
    r.message = std::move(message);
    r.appVersion = "1 (1)";
    r.osVersion = "Linux";
    r.occurredAt = millis;
    return r;
}

std::vector<DiagnosticReport> stored(const ReportQueue& queue) {
    std::vector<DiagnosticReport> out;
    for (const auto& f : queue.files()) {
        std::ifstream in(f);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        out.push_back(DiagnosticReport::fromJson(zarvo::json::parse(text)));
    }
    return out;
}

// Packs an error into an exception_ptr without a throw at the call site, so that tables can list
// errors of unrelated types side by side.
template <typename E>
std::exception_ptr error(E e) {
    return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(ErrorReporterTest, SameReportWithinTheIntervalIsDropped) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    reporter.report(at(0));
    reporter.report(at(3'599'999));
    EXPECT_EQ(reporter.queue().count(), 1u) << "3599.999 s later: dropped";
    reporter.report(at(3'600'000));
    EXPECT_EQ(reporter.queue().count(), 2u) << "3600 s later: queued";
    // The last queued time is now 3'600'000, which makes this one 3599 s older. A negative
    // distance counts as inside the interval, so a clock set back does not let repeats through.
    reporter.report(at(1'000));
    EXPECT_EQ(reporter.queue().count(), 2u) << "earlier than the stored date: dropped";
}

TEST(ErrorReporterTest, DroppedReportsDoNotMoveTheWindow) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    // Ten reports, 1000 s apart. The one at 4000 s is the first at least 3600 s after 0, and the
    // one at 8000 s the first that far after 4000. If dropped reports moved the window, each would
    // be only 1000 s after its predecessor and just the first would be queued.
    for (std::int64_t s = 0; s <= 9000; s += 1000) reporter.report(at(s * 1000));
    auto queued = stored(reporter.queue());
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].occurredAt, 0);
    EXPECT_EQ(queued[1].occurredAt, 4'000'000);
    EXPECT_EQ(queued[2].occurredAt, 8'000'000);
}

TEST(ErrorReporterTest, KeyIsSourceAndMessageNotKind) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    reporter.report(at(0, "crash: signal 11", Source::app, Kind::crash));
    reporter.report(at(1, "crash: signal 11", Source::drive, Kind::crash));
    // Differs from the previous report only in kind, so it is dropped. The other three each have a
    // new pair of source and message.
    reporter.report(at(2, "crash: signal 11", Source::drive, Kind::error));
    reporter.report(at(3, "crash: signal 6", Source::drive, Kind::crash));
    EXPECT_EQ(reporter.queue().count(), 3u);
}

TEST(ErrorReporterTest, OfTwoIdenticalReportsArrivingTogetherOneIsQueued) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    std::vector<std::thread> threads;
    // Looking up the last time and storing the new one have to act as a single step; otherwise two
    // threads could both find no earlier report and both queue theirs.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.report(at(42)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reporter.queue().count(), 1u);
}

TEST(ErrorReporterTest, ErrorReportsCarryContextAndDescription) {
    TempFolder tmp;
    ErrorReporter reporter(ReportQueue(tmp.path()), 3600);
    const zarvo::Date now = zarvo::Date(1'700'000'000'000ms);
    // The third argument is free text holding a token and a signed address. The expected message
    // keeps only the status and the code, so that text stays out of the report.
    reporter.report(error(APIError::server(409, "bad_batch", "token abc in https://x/y?sig=1")),
                    Source::drive, "sync", now);
    // This and the offline error below have no description, so they leave the queue untouched even
    // though context and source are the same.
    reporter.report(error(zarvo::CancellationError()), Source::drive, "sync", now);
    reporter.report(error(APIError(APIError::Case::offline)), Source::drive, "sync", now);
    auto queued = stored(reporter.queue());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].message, "sync: APIError.server(409, bad_batch)");
    EXPECT_EQ(queued[0].kind, Kind::error);
    EXPECT_EQ(queued[0].source, Source::drive);
    EXPECT_FALSE(queued[0].details.has_value());
    EXPECT_EQ(queued[0].occurredAt, 1'700'000'000'000);
}

TEST(ErrorReporterTest, ReportDescriptions) {
    using C = APIError::Case;
    // An empty text means that the error is not reported. System errors are worded as category and
    // number, so the path given with EACCES does not show; 28 is ENOSPC on Linux. An exception
    // that carries no code is named by its type, followed by 0.
    struct Case {
        std::exception_ptr error;
        std::optional<std::string> text;
    } cases[] = {
        {error(zarvo::CancellationError()), std::nullopt},
        {error(APIError(C::unauthorized)), std::nullopt},
        {error(APIError(C::invalidCredentials)), std::nullopt},
        {error(APIError(C::wrongPassword)), std::nullopt},
        {error(APIError(C::notFound)), std::nullopt},
        {error(APIError(C::nameConflict)), std::nullopt},
        {error(APIError(C::directoryNotEmpty)), std::nullopt},
        {error(APIError(C::quotaExceeded)), std::nullopt},
        {error(APIError(C::versionConflict)), std::nullopt},
        {error(APIError(C::offline)), std::nullopt},
        {error(APIError(C::fileTooLarge)), "APIError.fileTooLarge"},
        {error(APIError(C::privateFilesOn)), "APIError.privateFilesOn"},
        {error(APIError(C::updateRequired)), "APIError.updateRequired"},
        {error(APIError(C::sharedFile)), "APIError.sharedFile"},
        {error(APIError(C::uploadExpired)), "APIError.uploadExpired"},
        {error(APIError::server(500, "internal", std::nullopt)), "APIError.server(500, internal)"},
        {error(DriveError(DriveError::Case::noSpace)), "DriveError.noSpace"},
        {error(DriveError(DriveError::Case::ioFailed)), "DriveError.ioFailed"},
        {error(DriveError(DriveError::Case::notFound)), std::nullopt},
        {error(DriveError(DriveError::Case::stale)), std::nullopt},
        {error(std::system_error(std::make_error_code(std::errc::no_space_on_device))), "generic 28"},
        {error(std::system_error(EACCES, std::system_category(), "/home/me/secret.txt")), "system 13"},
        {error(std::runtime_error("private name.pdf")), "std::runtime_error 0"},
        // The HTTP layer's own failures: a cancellation is never worth a report, the rest
        // are told apart by their code, never by the text (which may hold a host).
        {error(zarvo::http::TransportError(zarvo::http::TransportCode::cancelled)), std::nullopt},
        {error(zarvo::http::TransportError(zarvo::http::TransportCode::timedOut, "host.example")),
         "TransportError timedOut"},
        {error(zarvo::http::TransportError(zarvo::http::TransportCode::secureConnectionFailed)),
         "TransportError secureConnectionFailed"},
        {std::exception_ptr(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorReporter::reportDescription(c.error), c.text) << c.text.value_or("(none)");
    }
}

TEST(ErrorReporterTest, OneLevelOfUnderlyingErrorIsShown) {
    std::exception_ptr nested;
    try {
        try {
            throw std::system_error(EIO, std::system_category());
        } catch (...) {
            // throw_with_nested attaches the exception being handled at that moment, so it has to
            // run inside this catch block. The outer error, ENOENT (2), is printed first and the
            // inner one, EIO (5), after the "<".
            std::throw_with_nested(std::system_error(ENOENT, std::generic_category()));
        }
    } catch (...) {
        // Keeps the exception object alive after the handler ends.
        nested = std::current_exception();
    }
    EXPECT_EQ(ErrorReporter::reportDescription(nested), "generic 2 < system 5");
}

// The limits are powers of two based: 1 GB is 1'073'741'824 bytes. Each limit belongs to the
// bucket above it, so one byte less falls in the lower one, and negative sizes count as the
// lowest.
TEST(ErrorReporterTest, FreeSpaceBuckets) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {-5, "under 1 GB"},
        {0, "under 1 GB"},
        {1'073'741'823, "under 1 GB"},
        {1'073'741'824, "1-10 GB"},
        {10'737'418'239, "1-10 GB"},
        {10'737'418'240, "10-100 GB"},
        {107'374'182'399, "10-100 GB"},
        {107'374'182'400, "over 100 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorReporter::freeSpaceBucket(c.bytes), c.text) << c.bytes;
}

TEST(LastingFailureTest, ReportsOncePerRunOfFailures) {
    zarvo::LastingFailure failure(180s);
    EXPECT_EQ(failure.after(), 180s);
    auto t = [](int seconds) { return zarvo::Clock::MonotonicInstant(std::chrono::seconds(seconds)); };
    EXPECT_FALSE(failure.failed(t(0)));
    EXPECT_FALSE(failure.failed(t(100)));
    // The run began at 0 s, so 200 s is the first failure at or past 180 s. Later failures of the
    // same run stay silent, however long it lasts.
    EXPECT_TRUE(failure.failed(t(200)));
    EXPECT_FALSE(failure.failed(t(250)));
    EXPECT_FALSE(failure.failed(t(1000)));
    // Success forgets the start of the run as well as the fact that it was reported. That is why
    // the next instant may be 300 s although 1000 s was seen before, and why the limit is reached
    // at 300 + 180 = 480 s.
    failure.succeeded();
    EXPECT_FALSE(failure.failed(t(300))) << "a new run starts";
    EXPECT_TRUE(failure.failed(t(480))) << "exactly `after` later";
}

TEST(LastingFailureTest, ZeroDurationReportsTheFirstFailure) {
    zarvo::LastingFailure failure(0s);
    // The first failure starts the run and is already zero seconds into it, which satisfies a
    // limit of zero.
    EXPECT_TRUE(failure.failed(zarvo::Clock::MonotonicInstant(5s)));
    EXPECT_FALSE(failure.failed(zarvo::Clock::MonotonicInstant(6s)));
}

TEST(ErrorReporterTest, SharedReporterWritesToTheContainersReportsFolder) {
    TempFolder tmp;
    setenv("ZARVO_CONTAINER", tmp.path().c_str(), 1);
    auto& shared = ErrorReporter::shared();
    EXPECT_EQ(&shared, &ErrorReporter::shared());
    EXPECT_EQ(shared.queue().directory(), tmp.path() / "Reports");
    EXPECT_EQ(shared.interval(), 3600);
    // Keeps later tests in this process from picking up this test's container.
    unsetenv("ZARVO_CONTAINER");
}

// The reporter every program uses asks for consent at each report, so the marker the settings
// write holds at once, in the app and in a running drive alike.
TEST(ErrorReporterTest, TheSharedReporterQueuesNothingWhileReportsAreOff) {
    TempFolder tmp;
    // The fork keeps the variable, the consent marker and whatever the shared reporter remembers
    // out of the other tests.
    pid_t pid = fork();
    if (pid == 0) {
        ::setenv("ZARVO_CONTAINER", tmp.path().c_str(), 1);
        zarvo::SharedContainer::createContainer();
        auto& reporter = ErrorReporter::shared();
        // The texts differ on purpose. With equal ones the rate limit alone could drop the second
        // and third reports, and the test would say nothing about consent.
        reporter.report(at(0, "first"));
        zarvo::SharedContainer::setErrorReportsOff(true);
        reporter.report(at(0, "while off"));
        // Covers the overload that takes an error. An ioFailed error does have a description, so
        // only the consent check can keep it out of the queue.
        reporter.report(error(DriveError(DriveError::Case::ioFailed)), Source::drive, "sync", {});
        // Has to be evaluated before reports are turned on again, because the next report changes
        // the count.
        const bool offHeld = reporter.queue().count() == 1;
        zarvo::SharedContainer::setErrorReportsOff(false);
        reporter.report(at(0, "on again"));
        // A final count of 2 also shows that reports made while off are discarded and not saved up
        // for later.
        _exit(offHeld && reporter.queue().count() == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
