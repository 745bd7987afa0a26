#include "Tandry/AppModel/AppLocation.hpp"

namespace zarvo {

bool AppLocation::isOutsideInstalledPlace(const std::filesystem::path& program,
                                          const std::filesystem::path& installedFolder) {
    std::error_code ec;
    const auto folder = std::filesystem::absolute(program, ec).lexically_normal().parent_path();
    if (ec) return true;
    const auto installed = std::filesystem::absolute(installedFolder, ec).lexically_normal();
    if (ec) return true;
    // A folder written with a trailing "/" compares as the same folder.
    return folder != (installed.filename().empty() ? installed.parent_path() : installed);
}

}  // namespace zarvo
