#pragma once
// Runs a system tool for the helper: absolute path, argument vector, no shell, LC_ALL=C so its
// messages are the ones we look for, output read while it runs, and a time limit after which
// it gets SIGTERM and, 2 s later, SIGKILL.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct CommandResult {
    int status = 0;      // exit status; -1 could not start; -2 stopped for taking too long
    std::string output;  // standard output then standard error, trimmed
    bool operator==(const CommandResult&) const = default;
};

CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeLimit = std::chrono::seconds(60));

// Replaces every byte that does not start or continue a valid UTF-8 sequence with U+FFFD.
std::string validUtf8(std::string_view text);

// Trims white space and newlines at both ends and replaces invalid UTF-8 bytes.
std::string cleanOutput(std::string text);

}  // namespace zarvo
