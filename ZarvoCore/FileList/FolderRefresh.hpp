#pragma once
// Carries "look at these folders again" from the file-system program, which cannot make the file
// manager reread a folder, to the app, which can: touching a folder (creating and removing a
// file in it) makes the file manager list it again. Requests are files <UUID>.json in the
// container's Drive/Refresh folder, each a JSON array of folder paths relative to the volume's
// root ("" is the root). Both sides swallow every failure.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zarvo {

struct FolderRefresh {
    // The file created and removed inside a folder to touch it.
    static constexpr const char* marker = "._tandry-refresh";

    // Writes one request naming `folders` (nothing for an empty set).
    static void request(const std::set<std::string>& folders, const std::filesystem::path& directory);

    // Whether a request waits in `directory`: one listing, so that a caller that looks every
    // second pays for nothing more while none does.
    static bool waiting(const std::filesystem::path& directory);

    // Reads and deletes every waiting request and touches each folder once, in ascending order
    // of the path; returns those paths. Paths that would leave the volume (empty components, "."
    // or "..", symbolic links on the way) are not touched and not returned.
    static std::vector<std::string> perform(const std::filesystem::path& directory,
                                            const std::string& mountPoint);
};

}  // namespace zarvo
