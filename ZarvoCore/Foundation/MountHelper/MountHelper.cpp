/*
 * Answers questions about the drive's mounts from mountinfo text alone: whether the drive is what
 * is mounted at its point, and which other mounts have its type. Both checks first bring the mount
 * point into the kernel's spelling, since the table is matched by path. The rest supports retrying
 * a mount with another source.
 */
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <algorithm>
#include <system_error>

namespace zarvo {
namespace {

// The path the kernel lists the mount point under: links in the folders above it resolved,
// the point itself not touched (it may be a dead mount).
std::filesystem::path kernelPath(const std::filesystem::path& mountPoint) {
    auto normal = std::filesystem::path(volumes::normalisedMountPath(mountPoint));
    // The root and a bare name have no folder above them to resolve.
    if (!normal.has_parent_path() || normal == normal.root_path()) return normal;
    std::error_code ec;
    auto parent = std::filesystem::weakly_canonical(normal.parent_path(), ec);
    if (ec) return normal;
    // With /link pointing to /data, /link/Drive becomes /data/Drive.
    return parent / normal.filename();
}

}  // namespace

std::filesystem::path MountHelper::mountPoint() {
    return ZarvoConfig::mountPoint();
}

bool MountHelper::isMounted() {
    return isMounted(mountPoint(), volumes::readMountInfo());
}

bool MountHelper::isMounted(const std::filesystem::path& mountPoint, std::string_view mountInfo) {
    auto table = volumes::parseMountInfo(mountInfo);
    auto entry = volumes::visibleMountAt(table, kernelPath(mountPoint));
    // Another file system mounted at the same point counts as not mounted.
    return entry && entry->fileSystemType == mountTableType;
}

std::vector<std::string> MountHelper::otherFileSystemServiceDisks(std::string_view mountInfo) {
    return otherFileSystemServiceDisks(mountInfo, mountPoint());
}

std::vector<std::string> MountHelper::otherFileSystemServiceDisks(std::string_view mountInfo,
                                                                  const std::filesystem::path& mountPoint) {
    // Compared as text below, so an unresolved link here would make the drive's own mount look
    // like another one.
    const std::string own = volumes::normalisedMountPath(kernelPath(mountPoint));
    std::vector<std::string> out;
    for (const auto& e : volumes::parseMountInfo(mountInfo)) {
        if (e.fileSystemType == mountTableType && e.mountPoint != own) out.push_back(e.mountPoint);
    }
    return out;
}

bool MountHelper::saysResourceBusy(std::string_view text) {
    // Must stay in lower case: only the searched text is folded, and only its ASCII letters,
    // whatever the locale.
    constexpr std::string_view wanted = "resource busy";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto it = std::search(text.begin(), text.end(), wanted.begin(), wanted.end(),
                          [&](char a, char b) { return lower(a) == b; });
    return it != text.end();
}

std::vector<std::string> MountHelper::resources(const std::optional<std::string>& startingWith) {
    std::vector<std::string> all(allResources.begin(), allResources.end());
    // An unknown start is ignored, so the result holds only names from allResources. Starting with
    // the second gives second, first, third.
    if (!startingWith || std::find(all.begin(), all.end(), *startingWith) == all.end()) return all;
    std::vector<std::string> out{*startingWith};
    for (const auto& r : all) {
        if (r != *startingWith) out.push_back(r);
    }
    return out;
}

}  // namespace zarvo
