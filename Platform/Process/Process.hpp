#pragma once
// Runs a system tool: an absolute path and an argument vector, never a shell. Standard input is
// /dev/null; standard output and error are read while waiting, so a chatty tool never blocks on a
// full pipe. The tool runs in a process group of its own; past the time limit the group gets
// SIGTERM, and SIGKILL after a grace period. A stop request ends it the same way, then throws
// CancellationError once the tool is gone.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo::process {

struct Options {
    std::chrono::milliseconds timeLimit{30'000};
    std::chrono::milliseconds terminateGrace{2'000};  // between SIGTERM and SIGKILL
    // "NAME=value" entries; none keeps this process's environment.
    std::optional<std::vector<std::string>> environment;
    std::optional<std::filesystem::path> workingDirectory;
    // Output kept per stream; more is read and dropped (outputTruncated tells).
    std::size_t maxOutputBytes = 16 * 1024 * 1024;
    // A descriptor of this process (above 2) that the tool gets as its descriptor 3, for tools
    // that talk back over a socket.
    std::optional<int> handedDescriptor;
};

struct Result {
    std::optional<int> exitCode;  // when the tool exited
    std::optional<int> signal;    // when a signal ended it
    bool timedOut = false;        // the time limit passed and the tool was ended
    bool outputTruncated = false;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return exitCode == 0 && !timedOut; }
};

// Runs `program` with `arguments` (without argv[0], which is the program's path). Throws
// std::invalid_argument for a relative path, an argument holding NUL or a handed descriptor below 3,
// std::system_error when the tool cannot be started (ENOENT, EACCES, ...), CancellationError when stopped.
Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const Options& options = {}, std::stop_token stop = {});

}  // namespace zarvo::process
