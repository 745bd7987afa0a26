/*
 * Supplies the texts for drop targets and turns a target number back into a folder, checking it
 * against the folders offered now.
 */
#include "Tandry/Panel/DropTargets.hpp"

namespace zarvo {

std::string DropTargets::countText(long long count) {
    return count == 1 ? std::string("1 item") : std::to_string(count) + " items";
}

std::string DropTargets::folderName(const std::filesystem::path& folder) {
    const auto name = folder.filename();
    // "/a/Photos/" has an empty last part, so its parent "/a/Photos" supplies "Photos".
    return (name.empty() ? folder.parent_path().filename() : name).string();
}

std::optional<std::optional<std::filesystem::path>> DropTargets::destination(
    const std::vector<std::filesystem::path>& folders, int target) {
    // The inner type is spelled out because a plain nullopt would mean "no target".
    if (target == wholeDrive) return std::optional<std::filesystem::path>();
    if (target < 0 || target >= static_cast<int>(folders.size())) return std::nullopt;
    return std::optional(folders[static_cast<std::size_t>(target)]);
}

}  // namespace zarvo
