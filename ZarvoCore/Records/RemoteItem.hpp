#pragma once
// The service's record of one file or folder, and of an item in the trash.

#include "ZarvoCore/Records/Wire.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct RemoteItem {
    enum class Kind { file, folder };

    static constexpr const char* rootID = "root";

    std::string id;
    std::string parentId;
    std::string name;
    Kind kind = Kind::file;
    std::int64_t size = 0;
    std::int64_t contentVersion = 0;
    std::int64_t metadataVersion = 0;
    std::int64_t createdAt = 0;   // ms since 1970
    std::int64_t modifiedAt = 0;  // ms since 1970
    bool deleted = false;
    std::optional<std::string> nameHash;
    std::optional<std::string> fileKey;
    std::optional<std::string> fileNonce;
    std::optional<bool> sealed;
    std::optional<std::string> sealPublic;
    std::optional<bool> link;
    // The id the creating computer gave the item, where the change feed tells it.
    std::optional<std::string> clientId{};

    bool operator==(const RemoteItem&) const = default;

    bool isFolder() const { return kind == Kind::folder; }
    Date creationDate() const { return json::dateFromMillis(createdAt); }
    Date modificationDate() const { return json::dateFromMillis(modifiedAt); }

    // A copy with another name; the sealing of the old name no longer applies.
    RemoteItem renamed(std::string newName) const;

    static RemoteItem fromJson(const nlohmann::json& j, std::string_view path = {});
    // Keys in declaration order; absent optional fields are left out.
    nlohmann::ordered_json toJson() const;
};

const char* rawValue(RemoteItem::Kind kind);
// "file" or "folder" exactly; anything else is none.
std::optional<RemoteItem::Kind> kindFromRaw(std::string_view raw);

struct TrashItem {
    std::string id;
    std::string name;
    RemoteItem::Kind kind = RemoteItem::Kind::file;
    std::int64_t size = 0;
    std::int64_t deletedAt = 0;
    std::int64_t expiresAt = 0;

    bool operator==(const TrashItem&) const = default;

    bool isFolder() const { return kind == RemoteItem::Kind::folder; }
    Date deletionDate() const { return json::dateFromMillis(deletedAt); }
    Date expirationDate() const { return json::dateFromMillis(expiresAt); }

    static TrashItem fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

}  // namespace zarvo
