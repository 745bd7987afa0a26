/*
 * Plain value types for links and requests, with fromJson() and toJson() on those that are both
 * read and written. Members in std::optional may be missing from the JSON, while the others are
 * required when reading. The defaulted comparisons take in every field, so a new field counts
 * towards equality at once, but the JSON conversions have to be extended by hand.
 */
#pragma once
// Share links, folder links that still lack key wraps, and file requests.

#include "Platform/Url/Url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct SharedLink {
    Url url;
    std::string itemId;
    std::int64_t createdAt = 0;
    std::int64_t downloads = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    std::optional<bool> locked;
    std::optional<std::string> keyWrap;
    std::optional<std::string> wrapFor;
    std::optional<std::string> fileNonce;
    std::optional<std::string> kind;

    bool operator==(const SharedLink&) const = default;
    // Identity is the item's alone: two links to one item share an id even when their urls differ,
    // though == tells them apart. The reference is valid only as long as this object.
    const std::string& id() const { return itemId; }

    static SharedLink fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

struct FolderLinkMissing {
    struct Item {
        std::string id;
        std::string kind;  // any text
        std::string name;
        std::optional<std::string> nameHash;
        std::optional<std::string> fileKey;
        std::optional<std::string> fileNonce;
        // Required when reading, so the 0 stands only in an Item built in code.
        std::int64_t metadataVersion = 0;

        bool operator==(const Item&) const = default;
        static Item fromJson(const nlohmann::json& j, std::string_view path = {});
        nlohmann::ordered_json toJson() const;
    };

    std::string token;
    std::string keyWrap;
    std::vector<Item> items;

    bool operator==(const FolderLinkMissing&) const = default;
    static FolderLinkMissing fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

// One item's wrap for a folder link, as sent back (an absent nonce goes as null).
struct FolderWrap {
    std::string itemId;
    std::string wrap;
    std::optional<std::string> fileNonce;
    std::int64_t metadataVersion = 0;

    bool operator==(const FolderWrap&) const = default;
};

struct FileRequest {
    Url url;
    std::string token;
    std::string folderId;
    std::optional<std::string> folderName;
    std::string title;
    std::int64_t createdAt = 0;
    std::int64_t files = 0;
    std::int64_t bytes = 0;

    bool operator==(const FileRequest&) const = default;
    // A request is identified by its token, not by its folder, so several requests for one folder
    // stay distinct.
    const std::string& id() const { return token; }

    static FileRequest fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

}  // namespace zarvo
