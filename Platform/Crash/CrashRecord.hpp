#pragma once
// Crash records: a fatal-signal handler writes one small text record into a file that was
// opened when the handler was installed; the next start of the program reads it back and
// turns it into a report. The handler allocates nothing and uses only async-signal-safe
// calls, so it still works when the heap is what broke.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::crash {

struct CrashRecord {
    int signal = 0;
    int code = 0;                   // si_code of the signal
    std::uint64_t address = 0;      // faulting address (si_addr), 0 when none
    std::int64_t occurredAtMs = 0;  // milliseconds since 1970, wall clock at the crash
    std::int64_t pid = 0;
    std::uint64_t executableBase = 0;   // load address of the main program, to resolve frames
    std::vector<std::uint64_t> frames;  // return addresses, innermost first
    bool complete = false;              // the handler reached the end of the record

    bool operator==(const CrashRecord&) const = default;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS
// (signals already ignored are left alone). The record file is opened now, created with
// mode 0600 when missing; a pending record in it stays until a crash overwrites it, so read
// it with takeRecord first. Only the first call in a process installs; later calls return
// whether a handler is installed. After writing, the handler gives the signal to the
// handler that was there before (or the default action), so the process still dies.
// The file stays locked by this process while it lives: false (nothing installed) when another
// running process holds it, as a second instance of the same program would find it.
bool installFatalSignalHandler(const std::filesystem::path& recordFile);

// Whether the installed handler writes a record; on until turned off. A crash while it is off
// leaves no record (the signal still takes its course).
void setRecording(bool on);
bool isRecording();

// Reads the record a crashed run left in the file and removes the file. Nothing when the
// file is missing, empty, or not a record, and nothing (the file untouched) while a running
// process holds it.
std::optional<CrashRecord> takeRecord(const std::filesystem::path& recordFile);

// Parses the record text (exposed for tests).
std::optional<CrashRecord> parseRecord(const std::string& text);

// "SIGSEGV" and so on; "signal N" for a number without a name.
std::string signalName(int signal);

}  // namespace zarvo::crash
