#pragma once
// Crashes of a program become crash reports on its next start. A fatal-signal handler leaves
// a crash record in the Reports folder ("crash-app.record", "crash-drive.record": not queue
// files, so the queue ignores them); `start` turns a record left by the previous run into a
// report through the error reporter (same rate limit, same folder) and installs the handler
// for this run. Hangs have no source on this system and are not reported.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class ErrorReporter;

class CrashReports {
  public:
    static constexpr std::size_t maxDetailsBytes = 60'000;

    // One crash as the next start learns of it.
    struct Crash {
        std::optional<int> exceptionType;
        std::optional<int> signal;
        std::string json;  // its description, for the report's details
    };
    // The crashes delivered together, stamped with the time they end at.
    struct Payload {
        Date timeStampEnd;
        std::vector<Crash> crashes;
    };

    // The first call in a process reports what the previous run left in the container's Reports
    // folder and installs the crash handler; later calls change nothing, whatever their
    // arguments. `reporter` must live as long as the process (ErrorReporter::shared does).
    static void start(DiagnosticReport::Source source, ErrorReporter& reporter);
    // The same with another Reports folder.
    static void start(DiagnosticReport::Source source, ErrorReporter& reporter,
                      const std::filesystem::path& reportsFolder);

    // Follows the user's consent: on, starts as `start` does (once) and records crashes again;
    // off, starts nothing and stops recording at once.
    static void follow(DiagnosticReport::Source source, ErrorReporter& reporter, bool on);

    // The process's instance, none before `start`.
    static const CrashReports* current();

    DiagnosticReport::Source source() const { return source_; }
    ErrorReporter& reporter() const { return reporter_; }

    // Passes one report per crash, in order, to the reporter.
    void didReceive(const std::vector<Payload>& payloads) const;
    static void report(const std::vector<Payload>& payloads, DiagnosticReport::Source source,
                       ErrorReporter& reporter);

    // "crash: exception 1, signal 11"; "crash: unknown" with neither.
    static std::string message(const Crash& crash);
    // The first 60,000 bytes, with a character cut in half or any bad byte sequence replaced
    // by U+FFFD.
    static std::string details(std::string_view json);

    // The record file of a program in a Reports folder.
    static std::filesystem::path recordFile(const std::filesystem::path& reportsFolder,
                                            DiagnosticReport::Source source);

  private:
    CrashReports(DiagnosticReport::Source source, ErrorReporter& reporter)
        : source_(source), reporter_(reporter) {}

    DiagnosticReport::Source source_;
    ErrorReporter& reporter_;
};

// Valid UTF-8 of any bytes: each maximal bad sequence becomes U+FFFD.
std::string repairedUtf8(std::string_view bytes);

}  // namespace zarvo
