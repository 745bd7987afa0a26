/*
 * Scans the process records for numbered entries, tests each against the mount point by comparing
 * path text, and collects the command names of those that match. Links are read but not followed,
 * so a volume that no longer answers can't block the scan. Processes that end or can't be read
 * midway simply don't match.
 */
#include "ZarvoMountHelper/Holders.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string_view>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// The character after the prefix must be a slash, so with point "/mnt/a" the path "/mnt/a/x" is
// inside but "/mnt/ab" is not.
bool inside(std::string_view path, const std::string& point) {
    if (path.substr(0, point.size()) != point) return false;
    return path.size() == point.size() || path[point.size()] == '/';
}

bool linkInside(const fs::path& link, const std::string& point) {
    std::error_code ec;
    auto target = fs::read_symlink(link, ec);
    return !ec && inside(target.native(), point);
}

bool usesVolume(const fs::path& process, const std::string& point) {
    if (linkInside(process / "cwd", point) || linkInside(process / "root", point)) return true;
    std::error_code ec;
    for (fs::directory_iterator it(process / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (linkInside(it->path(), point)) return true;
    }
    // A mapping outlives its closed descriptor, so the fd folder alone would miss it. The path
    // runs from the line's first slash to its end, spaces included.
    std::ifstream maps(process / "maps");
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash != std::string::npos && inside(std::string_view(line).substr(slash), point)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> programsUsing(const fs::path& mountPoint, const fs::path& processRoot) {
    // inside() expects the point without a trailing slash: "/mnt/a/" becomes "/mnt/a".
    std::string point = mountPoint.lexically_normal().string();
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(processRoot, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        if (!usesVolume(it->path(), point)) continue;
        std::ifstream comm(it->path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (!command.empty()) names.insert(command);
    }
    return {names.begin(), names.end()};
}

}  // namespace zarvo
