/*
 * Builds a one-line description of the running system from os-release text and the kernel release
 * reported by uname. The overload without arguments gathers both, passes them to the two-argument
 * one and keeps the answer for the life of the process. An input that cannot be read becomes an
 * empty string, which the joining step leaves out.
 */
#include "Platform/Crash/SystemInfo.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace zarvo::crash {
namespace {

std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of KEY=value or KEY="value" in os-release text.
std::string osReleaseValue(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The match is anchored at the line start and needs '=' right after the key, so NAME
        // matches neither PRETTY_NAME=x nor NAMES=x. The first matching line wins.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            std::string_view value = line.substr(key.size() + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Drops the backslash and keeps the character after it; a backslash at the very
                // end stays.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
            return out;
        }
    }
    return {};
}

}  // namespace

std::string osVersionText(std::string_view osRelease, std::string_view kernelRelease) {
    std::string name = osReleaseValue(osRelease, "PRETTY_NAME");
    if (name.empty()) name = osReleaseValue(osRelease, "NAME");
    std::string out = name;
    if (!kernelRelease.empty()) {
        if (!out.empty()) out += "; ";
        out += "kernel ";
        out += kernelRelease;
    }
    return out.empty() ? "Linux" : out;
}

std::string osVersionText() {
    // Runs once, even when several threads call at the same time; later changes to the files are
    // not seen.
    static const std::string text = [] {
        std::string release = readText("/etc/os-release");
        if (release.empty()) release = readText("/usr/lib/os-release");
        utsname names{};
        std::string kernel = uname(&names) == 0 ? names.release : "";
        return osVersionText(release, kernel);
    }();
    return text;
}

}  // namespace zarvo::crash
