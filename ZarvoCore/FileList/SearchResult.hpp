#pragma once

#include "ZarvoCore/FileList/DriveNode.hpp"

#include <string>
#include <vector>

namespace zarvo {

struct SearchResult {
    DriveNode node;
    // Names of the folders from the top of the drive down to the item's parent, as stored;
    // empty for an item directly in the root.
    std::vector<std::string> folders;

    std::vector<std::string> path() const {
        auto p = folders;
        p.push_back(node.name);
        return p;
    }

    bool operator==(const SearchResult&) const = default;
};

}  // namespace zarvo
