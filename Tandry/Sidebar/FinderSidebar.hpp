#pragma once
// Keeps the drive in the file manager's sidebar: one GTK bookmark for the mount point, named
// "Tandry". Duplicates are removed (the one named "Tandry" stays, else the first) and a missing
// entry is appended at the end; nothing is changed while the drive is not mounted.

#include <filesystem>
#include <string>

namespace zarvo {

struct FinderSidebar {
    // ~/.config/gtk-3.0/bookmarks (under $XDG_CONFIG_HOME).
    static std::filesystem::path bookmarksFile();
    // Returns whether the file was changed.
    static bool putBackIfMissing(const std::filesystem::path& bookmarks,
                                 const std::filesystem::path& driveRoot, bool mounted);
    // With the user's bookmarks, the drive's mount point and its state now.
    static bool putBackIfMissing();

    // The bookmarks text with the drive's entry kept once or added; the same text when nothing changes.
    static std::string cleaned(const std::string& bookmarks, const std::filesystem::path& driveRoot);
};

}  // namespace zarvo
