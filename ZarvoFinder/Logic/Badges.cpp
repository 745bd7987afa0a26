/*
 * Turns lists of upload paths into a sorted path-to-badge map and compares two such maps to get
 * the smallest list of updates. Both steps lean on the ordering and unique keys of std::map, and
 * the other two functions turn a badge id into text or an icon name.
 */
#include "ZarvoFinder/Logic/Badges.hpp"

#include "ZarvoFinder/Logic/FinderPaths.hpp"

namespace zarvo::finder {

std::string badgeLabel(const std::string& badge) {
    if (badge == uploadingBadge) return "Uploading";
    if (badge == uploadedBadge) return "In the cloud";
    return {};
}

std::string emblemName(const std::string& badge) {
    return "emblem-zarvo-" + badge;
}

BadgeMap badgesOf(const std::vector<std::string>& finishedPaths,
                  const std::vector<std::string>& pendingPaths) {
    BadgeMap next;
    for (const auto& path : finishedPaths) next[nfc(path)] = uploadedBadge;
    for (const auto& path : pendingPaths) next[nfc(path)] = uploadingBadge;
    return next;
}

// Walks both sorted maps in step, so one pass is enough. Old {a: uploaded, b: uploading} against
// next {b: uploaded} gives a with an empty badge, then b with "uploaded".
std::vector<BadgeChange> badgeChanges(const BadgeMap& old, const BadgeMap& next) {
    std::vector<BadgeChange> out;
    auto a = old.begin();
    auto b = next.begin();
    while (a != old.end() || b != next.end()) {
        if (b == next.end() || (a != old.end() && a->first < b->first)) {
            out.push_back({a->first, ""});
            ++a;
        } else if (a == old.end() || b->first < a->first) {
            out.push_back({b->first, b->second});
            ++b;
        } else {
            if (a->second != b->second) out.push_back({b->first, b->second});
            ++a;
            ++b;
        }
    }
    return out;
}

}  // namespace zarvo::finder
