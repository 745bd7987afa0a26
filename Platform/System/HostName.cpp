/*
 * Finds a display name for the machine: the first non-empty PRETTY_HOSTNAME in /etc/machine-info,
 * otherwise what gethostname returns. A file that cannot be opened yields no lines, so the same
 * fallback applies.
 */
#include "Platform/System/System.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

namespace zarvo::system {

namespace {

// A shell-style value: quotes removed, the common escapes undone.
std::string unquote(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        // Only double quotes undo backslashes: "A\"B" becomes A"B, while single-quoted text stays
        // as it is. A lone backslash at the end is kept.
        if (quote == '"') {
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
            return out;
        }
    }
    return value;
}

}  // namespace

std::optional<std::string> hostName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        auto value = unquote(line.substr(16));
        if (!value.empty()) return value;
    }
    char name[256] = {};
    // Holding back one byte of the zeroed buffer keeps the name terminated.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
    return std::nullopt;
}

}  // namespace zarvo::system
