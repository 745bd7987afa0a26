/*
 * Turns the kernel's mount list into entries, finds the entry covering a given path, and writes
 * the read-ahead setting of an entry's device. Reading and parsing are separate, so the parser
 * works on any text handed to it. Lookups compare plain strings, which is why mount points are
 * unescaped while parsing and the wanted path is normalised first.
 */
#include "Platform/Volumes/MountTable.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace zarvo::volumes {
namespace {

// mountinfo escapes blank, tab, line feed and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands. "\040" gives 0 *
        // 64 + 4 * 8 + 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool toInt(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checked after each digit, so the next v * 10 + 9 is at most 1,000,000,009 and cannot
        // overflow an int.
        if (v > 100'000'000) return false;
    }
    out = v;
    return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> table;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Moved on before parsing, so that skipping a malformed line still reaches the next one.
        at = end + 1;

        // id parent major:minor root mount-point options [optional fields...] - type source super
        auto f = fields(line);
        std::size_t separator = 0;
        // The number of optional fields varies, so the "-" is searched for after the six fixed
        // ones. It is never found below index 6, which lets 0 stand for not found.
        for (std::size_t i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                separator = i;
                break;
            }
        }
        // Type and source must follow the separator; the super options may be absent.
        if (separator == 0 || separator + 3 > f.size()) continue;
        MountEntry e;
        if (!toInt(f[0], e.mountId) || !toInt(f[1], e.parentId)) continue;
        e.device = std::string(f[2]);
        e.root = unescape(f[3]);
        e.mountPoint = unescape(f[4]);
        e.options = std::string(f[5]);
        e.fileSystemType = unescape(f[separator + 1]);
        e.source = unescape(f[separator + 2]);
        if (separator + 3 < f.size()) e.superOptions = std::string(f[separator + 3]);
        table.push_back(std::move(e));
    }
    return table;
}

std::string readMountInfo() {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string normalisedMountPath(const std::filesystem::path& path) {
    std::string s = path.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::optional<MountEntry> visibleMountAt(const std::vector<MountEntry>& table,
                                         const std::filesystem::path& mountPoint) {
    const std::string wanted = normalisedMountPath(mountPoint);
    std::optional<MountEntry> found;
    for (const auto& e : table) {
        // The loop goes on after a match so that a later mount replaces an earlier one.
        if (e.mountPoint == wanted) found = e;
    }
    return found;
}

bool setReadAhead(const MountEntry& entry, int kib) {
    std::ofstream out("/sys/class/bdi/" + entry.device + "/read_ahead_kb");
    out << kib << '\n';
    // Without the flush a write refused by the kernel would show only when the stream is
    // destroyed, after the result was returned. A failed open also leaves the stream in a failed
    // state and gives false.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace zarvo::volumes
