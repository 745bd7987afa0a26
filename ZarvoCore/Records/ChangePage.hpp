#pragma once
// Pages of the change feed and of a folder listing.

#include "ZarvoCore/Records/RemoteItem.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct ChangePage {
    std::vector<RemoteItem> items;  // service order, deletions included
    std::int64_t seq = 0;           // ask for the changes since this next time
    bool hasMore = false;

    ChangePage with(std::vector<RemoteItem> newItems) const {
        return ChangePage{std::move(newItems), seq, hasMore};
    }

    // One malformed item fails the whole page.
    static ChangePage fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

struct ChildrenPage {
    std::vector<RemoteItem> items;
    std::optional<std::string> nextCursor;  // absent on the last page

    static ChildrenPage fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

}  // namespace zarvo
