#pragma once
// The one road by which a failure becomes a queued report: errors not worth reporting
// (cancellations, what the user deals with, being offline) are left out, and the same report
// is accepted at most once per interval, judged by when it happened.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

class ErrorReporter {
  public:
    static constexpr double defaultInterval = 3600;

    // `consent` is asked before each report is queued; none means always.
    ErrorReporter(ReportQueue queue, double intervalSeconds, std::function<bool()> consent = {});

    // The process's reporter: the container's Reports folder, one hour, and the consent of
    // `reportsAllowed`, so that turning reports off holds at once in every program.
    static ErrorReporter& shared();

    const ReportQueue& queue() const { return queue_; }
    double interval() const { return interval_; }

    // Whether the user lets reports be made: the container has no "no-error-reports" marker.
    static bool reportsAllowed();

    // Queues the report unless the consent is withheld, or one with the same source and message
    // was accepted less than `interval` before it (or after it). Never fails.
    void report(const DiagnosticReport& report);

    // Queues an error report "<context>: <description>" for the error, unless it is not worth
    // reporting or the rate limit drops it.
    void report(const std::exception_ptr& error, DiagnosticReport::Source source, std::string_view context,
                Date now);

    // "under 1 GB", "1-10 GB", "10-100 GB" or "over 100 GB" (powers of 1024): coarse, so that
    // messages about free space stay the same and are rate-limited.
    static std::string freeSpaceBucket(std::int64_t bytes);

    // The report text of an error, or none when it is not worth reporting. Built from the
    // error's type and code only, never from its message (which may hold names or links).
    static std::optional<std::string> reportDescription(const std::exception_ptr& error);

  private:
    ReportQueue queue_;
    double interval_;
    std::function<bool()> consent_;
    std::mutex lock_;
    std::map<std::string, std::int64_t, std::less<>> lastSent_;  // key -> occurredAt (ms)
};

}  // namespace zarvo
