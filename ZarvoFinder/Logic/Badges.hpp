#pragma once
// The upload badges: drive path → badge id ("uploading" or "uploaded"). The file manager is told
// only of the paths whose badge changed since it last heard.

#include <map>
#include <string>
#include <vector>

namespace zarvo::finder {

inline constexpr const char* uploadingBadge = "uploading";
inline constexpr const char* uploadedBadge = "uploaded";

// What the file manager shows for a badge: its label and the emblem icon installed for it
// ("emblem-zarvo-" + id).
std::string badgeLabel(const std::string& badge);
std::string emblemName(const std::string& badge);

using BadgeMap = std::map<std::string, std::string>;

// Finished uploads first, then pending ones over them (a path in both shows "uploading"); every
// path in NFC.
BadgeMap badgesOf(const std::vector<std::string>& finishedPaths,
                  const std::vector<std::string>& pendingPaths);

struct BadgeChange {
    std::string path;
    std::string badge;  // empty: the badge goes away

    bool operator==(const BadgeChange&) const = default;
};

// The paths whose badge differs between the two maps, in path order.
std::vector<BadgeChange> badgeChanges(const BadgeMap& old, const BadgeMap& next);

}  // namespace zarvo::finder
