#pragma once
// Where a drag over the panel or the drop window would go: one target for the whole drive and,
// below it, one per top-level folder; their texts, and which folder a target stands for.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct DropTargets {
    // A target is the whole drive or a folder's index in the folders offered; views pass it as an
    // int so that QML can hold it.
    static constexpr int none = -2;
    static constexpr int wholeDrive = -1;

    static constexpr const char* caption = "Or into a folder";
    static std::string title(bool highlighted) {
        return highlighted ? "Release to add" : "Drop to add to Tandry";
    }
    static std::string countText(long long count);
    // The caption and the folder targets show only when there are folders.
    static bool showsFolders(const std::vector<std::filesystem::path>& folders) { return !folders.empty(); }
    // The folder's own name, also when the path ends in a separator.
    static std::string folderName(const std::filesystem::path& folder);
    // What a drop on `target` goes into: the outer none when `target` is no target (the folders
    // changed under the drag), the inner none for the whole drive.
    static std::optional<std::optional<std::filesystem::path>> destination(
        const std::vector<std::filesystem::path>& folders, int target);
};

}  // namespace zarvo
