#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"

#include <algorithm>

namespace zarvo {

bool RecoveryKeyFile::looksLike(std::string_view name) {
    const std::string lower = text::lowerCase(name);
    const auto dot = lower.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view{} : std::string_view(lower).substr(dot + 1);
    return lower.starts_with("tandry recovery key") && (ext == "txt" || ext == "pdf");
}

std::vector<std::string> recoveryKeyFiles(const DriveTree& tree, std::size_t limit) {
    std::vector<std::string> paths;
    if (limit == 0) return paths;
    for (const auto& node : tree.filesNamed(RecoveryKeyFile::looksLike, limit)) {
        std::string path;
        for (const auto& folder : tree.folderPath(node.id)) path += folder + "/";
        paths.push_back(path + node.name);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace zarvo
