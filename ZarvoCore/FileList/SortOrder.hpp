#pragma once
// The orders the drive sorts by, so that every caller sorts the same way. Strings compare by
// Unicode scalar values after canonical composition, case-sensitively and without a locale
// (upper-case ASCII before lower-case); canonically equivalent strings are equal. Every sort is
// stable: elements with equal keys keep their input order.

#include "ZarvoCore/FileList/DriveNode.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct SortOrder {
    // <0, 0, >0 as a is before, equal to or after b.
    static int compare(std::string_view a, std::string_view b);
    static bool less(std::string_view a, std::string_view b) { return compare(a, b) < 0; }

    // Ascending by the string order.
    static void sortStrings(std::vector<std::string>& strings);

    // Ascending by a string key of each element.
    template <typename T, typename Key>
    static void byString(std::vector<T>& items, Key key) {
        std::stable_sort(items.begin(), items.end(),
                         [&](const T& a, const T& b) { return compare(key(a), key(b)) < 0; });
    }

    // Newest `modifiedAt` first.
    static void newestFirst(std::vector<DriveNode>& nodes);

    // The engine's pick of recently modified files that are on the service, are files, have
    // content (version 1 or more) and are not dirty: newest first, at most `count`.
    static std::vector<DriveNode> recentServerFiles(std::vector<DriveNode> nodes, std::size_t count);
};

}  // namespace zarvo
