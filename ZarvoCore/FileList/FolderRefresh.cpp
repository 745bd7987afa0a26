/*
 * Hands folder paths from those who want a refresh to the one who carries it out, through small
 * JSON files in a shared directory. request() writes one array of paths per file, waiting() tells
 * cheaply whether any file is there, and perform() reads and deletes them all, then touches the
 * named folders under the mount point. Random file names keep requests from overwriting each
 * other, and the atomic write keeps a reader from seeing half of one. Paths are checked on
 * reading, not on writing.
 */
#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/FileList/SortOrder.hpp"

#include <algorithm>

namespace zarvo {

namespace {

bool isUsablePath(const std::string& relative) {
    if (relative.empty()) return true;
    std::size_t pos = 0;
    // The `<=` lets a trailing slash count: "a/" gives "a" and then an empty part, which is tested
    // as well. For "a/b" the parts start at 0 and 2, and 4 ends the loop.
    while (pos <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', pos), relative.size());
        if (!files::isSafeName(std::string_view(relative).substr(pos, end - pos))) return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

void FolderRefresh::request(const std::set<std::string>& folders, const std::filesystem::path& directory) {
    if (folders.empty()) return;
    std::vector<std::string> sorted(folders.begin(), folders.end());
    SortOrder::sortStrings(sorted);
    std::string text;
    try {
        json::Json array = json::Json::array();
        for (const auto& f : sorted) array.push_back(f);
        text = json::write(array);
    } catch (const std::exception&) {
        // Paths that can't be turned into JSON drop the whole request, before anything is written.
        return;
    }
    (void)files::tryCreateDirectories(directory);  // the write tells
    if (!files::tryWriteAtomically(directory / (uuid::random() + ".json"), text))
        log::logger("FileList").notice("could not ask for a refresh of folders in {}", directory.string());
}

bool FolderRefresh::waiting(const std::filesystem::path& directory) {
    std::error_code ec;
    // A missing or unreadable directory sets `ec` instead of throwing, and counts as nothing
    // waiting.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") return true;
    }
    return false;
}

std::vector<std::string> FolderRefresh::perform(const std::filesystem::path& directory,
                                                const std::string& mountPoint) {
    // A set, so a folder named by several requests is touched once.
    std::set<std::string> paths;
    std::error_code ec;
    std::vector<std::filesystem::path> requests;
    // The listing is finished before any file is removed. A request that arrives later waits for
    // the next call.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") requests.push_back(it->path());
    }
    for (const auto& file : requests) {
        if (const auto text = files::tryReadFile(file)) {
            try {
                const json::Json doc = json::parse(*text);
                // Filled apart from `paths`, so an element that fails to convert discards its
                // whole file rather than leaving half of it.
                std::vector<std::string> found;
                if (!doc.is_array()) throw json::JsonError({}, "not an array");
                for (const auto& element : doc) found.push_back(json::asString(element, {}));
                paths.insert(found.begin(), found.end());
            } catch (const std::exception&) {
                // Not a request: it is removed below so it is not read again every second.
            }
        }
        // Removed even if it could not be read, and before the touching starts: each request gets
        // one try.
        files::removeIfPresent(file);
    }

    std::vector<std::string> touched;
    for (const auto& p : paths) {
        if (isUsablePath(p)) touched.push_back(p);
    }
    SortOrder::sortStrings(touched);
    for (const auto& p : touched) {
        // Never follows a symbolic link, so a touch can only land inside the volume; a folder no
        // longer on the volume is passed over.
        files::touchBeneath(mountPoint, p, marker);
    }
    // Holds each usable path that was asked for, including those the touch passed over.
    return touched;
}

}  // namespace zarvo
