#pragma once
// Where the running app lives. The package manager installs it; a copy run from elsewhere (a
// build folder, a download) gets a notice to install it instead of moving itself.

#include <filesystem>

namespace zarvo {

struct AppLocation {
    static constexpr const char* installNotice =
        "Tandry runs from outside its installed place. Install the Tandry package to add its drive to "
        "your file manager.";

    // Whether the program at `program` lies outside `installedFolder` (both made absolute and
    // normal first; ".." components do not count).
    static bool isOutsideInstalledPlace(const std::filesystem::path& program,
                                        const std::filesystem::path& installedFolder);
};

}  // namespace zarvo
