#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"

#include <algorithm>

namespace zarvo {

namespace {

constexpr std::string_view prefix = "tandry recovery key";

// Whether `name` is `lower` in any ASCII case (a name ICU lowered has no ASCII capitals left).
bool sameIgnoringASCIICase(std::string_view name, std::string_view lower) {
    return name.size() == lower.size() &&
           std::equal(name.begin(), name.end(), lower.begin(), [](char c, char l) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
           });
}

bool passes(std::string_view name) {
    const auto dot = name.rfind('.');
    if (name.size() < prefix.size() || dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot + 1);
    return sameIgnoringASCIICase(name.substr(0, prefix.size()), prefix) &&
           (sameIgnoringASCIICase(ext, "txt") || sameIgnoringASCIICase(ext, "pdf"));
}

}  // namespace

bool RecoveryKeyFile::looksLike(std::string_view name) {
    // The status pass asks this of every file while it holds the file list: ASCII names, nearly
    // all of them, are compared as they are instead of lowered through ICU.
    if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; })) return passes(name);
    return passes(text::lowerCase(name));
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
