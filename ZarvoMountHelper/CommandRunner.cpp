/*
 * Runs a program to its end and folds every outcome into one status and one cleaned text, so
 * callers get no standard exception from a failed start. The output passes through validUtf8 first
 * and is then trimmed, which lets trimming work on the repaired text.
 */
#include "ZarvoMountHelper/CommandRunner.hpp"

#include "Platform/Process/Process.hpp"

#include <system_error>

namespace zarvo {
std::string validUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte tells the sequence length; 0 marks a stray continuation byte or an
        // impossible lead.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xe  ? 3
                             : (c >> 3) == 0x1e ? 4
                                                : 0;
        bool ok = length > 0 && i + length <= in.size();
        for (std::size_t k = 1; ok && k < length; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
        // 0xC0 and 0xC1 could only encode values below 0x80, which must take one byte.
        if (ok && length == 2) ok = c >= 0xc2;
        if (ok) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            // Only one byte is skipped, so decoding picks up again at the very next byte and a
            // good character after a broken one survives.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string cleanOutput(std::string text) {
    text = validUtf8(text);
    const char* space = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeLimit) {
    process::Options options;
    options.timeLimit = timeLimit;
    options.terminateGrace = std::chrono::seconds(2);
    options.environment = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    options.workingDirectory = "/";
    try {
        auto result = process::run(program, arguments, options);
        // Output gathered before the time limit is dropped here.
        if (result.timedOut) return {-2, "timed out"};
        // A program ended by a signal follows the shell's convention: SIGKILL, 9, gives 137.
        int status = result.exitCode ? *result.exitCode : 128 + result.signal.value_or(0);
        std::string output = result.standardOutput;
        // Keeps the first error line from running on from an unfinished last line of standard
        // output.
        if (!output.empty() && !result.standardError.empty() && output.back() != '\n') output += '\n';
        output += result.standardError;
        return {status, cleanOutput(std::move(output))};
    } catch (const std::system_error& e) {
        return {-1, e.code().message()};
    } catch (const std::exception& e) {
        return {-1, e.what()};
    }
}

}  // namespace zarvo
