/*
 * Repairs the GTK bookmarks text so that the drive is listed once. The work is split in two:
 * cleaned computes the new text without touching the disk, and putBackIfMissing reads the file,
 * compares the result with what it read and writes only on a difference. Entries are matched by
 * decoded path, not by label, so a bookmark the user renamed still counts as the drive.
 */
#include "Tandry/Sidebar/FinderSidebar.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Url/Url.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace zarvo {

namespace fs = std::filesystem;

namespace {

log::Logger& sidebarLog() {
    return log::logger("FinderSidebar");
}

constexpr const char* driveName = "Tandry";

// A bookmark line is "URI" or "URI label"; the URI is percent-encoded.
bool listsDrive(const std::string& line, const fs::path& driveRoot, std::string* label) {
    const auto space = line.find(' ');
    // Without a space, npos makes this the whole line and the label is empty.
    const std::string uri = line.substr(0, space);
    if (label) *label = space == std::string::npos ? std::string() : line.substr(space + 1);
    constexpr std::string_view scheme = "file://";
    if (uri.rfind(scheme, 0) != 0) return false;
    auto path = url::percentDecode(std::string_view(uri).substr(scheme.size()));
    if (!path || path->empty()) return false;
    // Normalising keeps a trailing slash, so it is stripped from both sides: "/mnt/Tandry/" and
    // "/mnt/Tandry" match. The size check keeps the root "/" from becoming empty.
    auto a = fs::path(*path).lexically_normal().string();
    auto b = driveRoot.lexically_normal().string();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    return a == b;
}

std::string uriOf(const fs::path& path) {
    std::string out = "file://";
    for (const auto& part : path.lexically_normal()) {
        if (part == "/") continue;
        out += "/" + url::percentEncode(part.string());
    }
    return out;
}

}  // namespace

fs::path FinderSidebar::bookmarksFile() {
    return files::userConfigFolder() / "gtk-3.0" / "bookmarks";
}

std::string FinderSidebar::cleaned(const std::string& bookmarks, const fs::path& driveRoot) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bookmarks.size()) {
        auto end = bookmarks.find('\n', start);
        if (end == std::string::npos) end = bookmarks.size();
        lines.push_back(bookmarks.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::size_t> drive;
    std::optional<std::size_t> named;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string label;
        if (!listsDrive(lines[i], driveRoot, &label)) continue;
        drive.push_back(i);
        if (!named && label == driveName) named = i;
    }
    // Returning the input itself, even without a final newline, lets the caller see that nothing
    // changed. A single entry keeps its label, whatever it is.
    if (drive.size() == 1) return bookmarks;
    std::string out;
    const auto keep = named ? *named : (drive.empty() ? lines.size() : drive.front());
    int removed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != keep && std::find(drive.begin(), drive.end(), i) != drive.end()) {
            ++removed;
            continue;
        }
        // Other lines keep their order and text, blank ones included; a last line without a
        // newline gains one, so an appended entry starts on its own line.
        out += lines[i] + "\n";
    }
    if (removed > 0) sidebarLog().info("Removed {} old Tandry copies from the sidebar", removed);
    if (drive.empty()) {
        out += uriOf(driveRoot) + " " + driveName + "\n";
        sidebarLog().info("Tandry was missing from the sidebar; put it back");
    }
    return out;
}

bool FinderSidebar::putBackIfMissing(const fs::path& bookmarks, const fs::path& driveRoot, bool mounted) {
    if (!mounted) return false;
    // A missing file counts as empty text, which leads to a new file holding just the drive's
    // entry.
    const auto text = files::tryReadFile(bookmarks, 1 << 20).value_or("");
    const auto next = cleaned(text, driveRoot);
    if (next == text) return false;
    (void)files::tryCreateDirectories(bookmarks.parent_path(), 0755);
    // False covers a failed write as well as no change; the log tells them apart.
    if (!files::tryWriteAtomically(bookmarks, next, 0644)) {
        sidebarLog().error("the sidebar's bookmarks could not be written");
        return false;
    }
    return true;
}

bool FinderSidebar::putBackIfMissing() {
    return putBackIfMissing(bookmarksFile(), MountHelper::mountPoint(), MountHelper::isMounted());
}

}  // namespace zarvo
