/*
 * Converts the service's file, folder and trash records, and the pages that carry them, between
 * JSON and structs. A page's fromJson hands each element of items to RemoteItem::fromJson along
 * with the element's own path, so one bad item throws out of the whole page and the error tells
 * where it sits. Decoding and encoding share the kind words, and keys are written in the order
 * they are assigned, because ordered_json keeps insertion order. Unset optionals are left out,
 * which the optional readers take as none.
 */
#include "ZarvoCore/Records/RemoteItem.hpp"

#include "ZarvoCore/Records/ChangePage.hpp"

namespace zarvo {

// These words must stay in step with kindFromRaw, or records written by toJson could not be read
// back.
const char* rawValue(RemoteItem::Kind kind) {
    return kind == RemoteItem::Kind::folder ? "folder" : "file";
}

std::optional<RemoteItem::Kind> kindFromRaw(std::string_view raw) {
    if (raw == "file") return RemoteItem::Kind::file;
    if (raw == "folder") return RemoteItem::Kind::folder;
    return std::nullopt;
}

namespace {

// Fails in two ways: a missing or wrongly typed key throws from requiredString, and a string that
// is not a known kind throws here. With the path item, the second error is placed at item.kind.
RemoteItem::Kind requiredKind(const nlohmann::json& j, const char* key, std::string_view path) {
    auto raw = wire::requiredString(j, key, path);
    auto kind = kindFromRaw(raw);
    if (!kind) throw DecodingError(wire::childPath(path, key), "unknown kind");
    return *kind;
}

// Leaves the key out when there is no value. A sealed or link that is set to false is still
// written, so false and unknown remain different.
template <typename J, typename T>
void putOptional(J& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace

// Works on a copy and leaves this item unchanged. Only the name and the two sealing fields differ;
// id, parent, versions, file key and the rest carry over, so the copy still stands for the same
// item.
RemoteItem RemoteItem::renamed(std::string newName) const {
    RemoteItem copy = *this;
    copy.name = std::move(newName);
    copy.sealed.reset();
    copy.sealPublic.reset();
    return copy;
}

// Keys are read in order and the first bad one throws, so the caller gets a complete item or none.
// A deleted item is held to the same required keys as a live one.
RemoteItem RemoteItem::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    RemoteItem item;
    item.id = wire::requiredString(j, "id", path);
    item.parentId = wire::requiredString(j, "parentId", path);
    item.name = wire::requiredString(j, "name", path);
    item.kind = requiredKind(j, "kind", path);
    item.size = wire::requiredInt(j, "size", path);
    item.contentVersion = wire::requiredInt(j, "contentVersion", path);
    item.metadataVersion = wire::requiredInt(j, "metadataVersion", path);
    item.createdAt = wire::requiredInt(j, "createdAt", path);
    item.modifiedAt = wire::requiredInt(j, "modifiedAt", path);
    item.deleted = wire::requiredBool(j, "deleted", path);
    // From here on, a missing or null key leaves the field unset, but a present value of the wrong
    // type still throws.
    item.nameHash = wire::optionalString(j, "nameHash", path);
    item.fileKey = wire::optionalString(j, "fileKey", path);
    item.fileNonce = wire::optionalString(j, "fileNonce", path);
    item.sealed = wire::optionalBool(j, "sealed", path);
    item.sealPublic = wire::optionalString(j, "sealPublic", path);
    item.link = wire::optionalBool(j, "link", path);
    item.clientId = wire::optionalString(j, "clientId", path);
    return item;
}

nlohmann::ordered_json RemoteItem::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["parentId"] = parentId;
    j["name"] = name;
    j["kind"] = rawValue(kind);
    j["size"] = size;
    j["contentVersion"] = contentVersion;
    j["metadataVersion"] = metadataVersion;
    j["createdAt"] = createdAt;
    j["modifiedAt"] = modifiedAt;
    j["deleted"] = deleted;
    putOptional(j, "nameHash", nameHash);
    putOptional(j, "fileKey", fileKey);
    putOptional(j, "fileNonce", fileNonce);
    putOptional(j, "sealed", sealed);
    putOptional(j, "sealPublic", sealPublic);
    putOptional(j, "link", link);
    putOptional(j, "clientId", clientId);
    return j;
}

// Both times are required integers kept as received; the Date forms are worked out only in
// deletionDate and expirationDate.
TrashItem TrashItem::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    TrashItem t;
    t.id = wire::requiredString(j, "id", path);
    t.name = wire::requiredString(j, "name", path);
    t.kind = requiredKind(j, "kind", path);
    t.size = wire::requiredInt(j, "size", path);
    t.deletedAt = wire::requiredInt(j, "deletedAt", path);
    t.expiresAt = wire::requiredInt(j, "expiresAt", path);
    return t;
}

nlohmann::ordered_json TrashItem::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["name"] = name;
    j["kind"] = rawValue(kind);
    j["size"] = size;
    j["deletedAt"] = deletedAt;
    j["expiresAt"] = expiresAt;
    return j;
}

namespace {
// Fits RemoteItem::fromJson to the decode(element, path) call that wire::requiredArray makes; both
// page types use it.
RemoteItem decodeItem(const nlohmann::json& j, const std::string& path) {
    return RemoteItem::fromJson(j, path);
}
}  // namespace

// seq and hasMore are required even when items is empty, so a page without changes still says
// where to go on from.
ChangePage ChangePage::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    ChangePage page;
    page.items = wire::requiredArray<RemoteItem>(j, "items", path, decodeItem);
    page.seq = wire::requiredInt(j, "seq", path);
    page.hasMore = wire::requiredBool(j, "hasMore", path);
    return page;
}

nlohmann::ordered_json ChangePage::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Creates the array before the loop, so an empty page writes [] and not a missing key, which
    // fromJson would refuse.
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : items) j["items"].push_back(item.toJson());
    j["seq"] = seq;
    j["hasMore"] = hasMore;
    return j;
}

ChildrenPage ChildrenPage::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    ChildrenPage page;
    page.items = wire::requiredArray<RemoteItem>(j, "items", path, decodeItem);
    // Missing and null both mean that no page follows.
    page.nextCursor = wire::optionalString(j, "nextCursor", path);
    return page;
}

nlohmann::ordered_json ChildrenPage::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : items) j["items"].push_back(item.toJson());
    putOptional(j, "nextCursor", nextCursor);
    return j;
}

}  // namespace zarvo
