/*
 * Converts share links, folder links awaiting key wraps, and file requests between JSON and their
 * structs. Reading goes through the wire helpers, which are given the key and the path so far, so
 * an error can say where in the document it arose. Writing mirrors reading key for key, and an
 * optional value that is absent leaves its key out. A field added to a struct has to be added to
 * both directions here, or it is lost on the way.
 */
#include "ZarvoCore/API/SharedLink.hpp"

#include "ZarvoCore/Records/Wire.hpp"

namespace zarvo {

namespace {

// An empty optional writes no key at all, not a null. A value that is present is written even when
// it is false, 0 or "", because the test is on the optional and not on what it holds.
template <typename J, typename T>
void putOptional(J& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

Url requiredUrlValue(const nlohmann::json& j, const char* key, std::string_view path) {
    auto text = wire::requiredString(j, key, path);
    auto url = Url::parse(text);
    // Text that parses but names no host is refused as well, so a Url read through here has a
    // host. The error carries the path of the key, not just of the object around it.
    if (!url || url->host.empty()) throw DecodingError(wire::childPath(path, key), "not a URL");
    return *url;
}

}  // namespace

SharedLink SharedLink::fromJson(const nlohmann::json& j, std::string_view path) {
    // The result is dropped here: the call stands as a check on `j` before its keys are read.
    wire::object(j, path);
    SharedLink s;
    s.url = requiredUrlValue(j, "url", path);
    s.itemId = wire::requiredString(j, "itemId", path);
    s.createdAt = wire::requiredInt(j, "createdAt", path);
    s.downloads = wire::requiredInt(j, "downloads", path);
    s.name = wire::optionalString(j, "name", path);
    s.size = wire::optionalInt(j, "size", path);
    s.locked = wire::optionalBool(j, "locked", path);
    // These optional fields are read independently of one another, so a link with a keyWrap but no
    // wrapFor is accepted; code that needs both must test both.
    s.keyWrap = wire::optionalString(j, "keyWrap", path);
    s.wrapFor = wire::optionalString(j, "wrapFor", path);
    s.fileNonce = wire::optionalString(j, "fileNonce", path);
    s.kind = wire::optionalString(j, "kind", path);
    return s;
}

nlohmann::ordered_json SharedLink::toJson() const {
    // ordered_json keeps keys in the order they are inserted, so the order of these statements is
    // the order in the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["url"] = url.toString();
    j["itemId"] = itemId;
    j["createdAt"] = createdAt;
    j["downloads"] = downloads;
    putOptional(j, "name", name);
    putOptional(j, "size", size);
    putOptional(j, "locked", locked);
    putOptional(j, "keyWrap", keyWrap);
    putOptional(j, "wrapFor", wrapFor);
    putOptional(j, "fileNonce", fileNonce);
    putOptional(j, "kind", kind);
    return j;
}

FolderLinkMissing::Item FolderLinkMissing::Item::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    Item i;
    i.id = wire::requiredString(j, "id", path);
    i.kind = wire::requiredString(j, "kind", path);
    i.name = wire::requiredString(j, "name", path);
    i.nameHash = wire::optionalString(j, "nameHash", path);
    i.fileKey = wire::optionalString(j, "fileKey", path);
    i.fileNonce = wire::optionalString(j, "fileNonce", path);
    i.metadataVersion = wire::requiredInt(j, "metadataVersion", path);
    return i;
}

nlohmann::ordered_json FolderLinkMissing::Item::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["kind"] = kind;
    j["name"] = name;
    putOptional(j, "nameHash", nameHash);
    putOptional(j, "fileKey", fileKey);
    putOptional(j, "fileNonce", fileNonce);
    j["metadataVersion"] = metadataVersion;
    return j;
}

FolderLinkMissing FolderLinkMissing::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    FolderLinkMissing f;
    f.token = wire::requiredString(j, "token", path);
    f.keyWrap = wire::requiredString(j, "keyWrap", path);
    // `p` is the path handed in for the single element, so an error inside an item points to that
    // item and not to the whole list.
    f.items = wire::requiredArray<Item>(
        j, "items", path, [](const nlohmann::json& e, const std::string& p) { return Item::fromJson(e, p); });
    return f;
}

nlohmann::ordered_json FolderLinkMissing::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["token"] = token;
    j["keyWrap"] = keyWrap;
    // Set before the loop so that a link without items still writes "items" as an empty array; the
    // reader requires the key.
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& i : items) j["items"].push_back(i.toJson());
    return j;
}

FileRequest FileRequest::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    FileRequest r;
    r.url = requiredUrlValue(j, "url", path);
    r.token = wire::requiredString(j, "token", path);
    r.folderId = wire::requiredString(j, "folderId", path);
    r.folderName = wire::optionalString(j, "folderName", path);
    r.title = wire::requiredString(j, "title", path);
    r.createdAt = wire::requiredInt(j, "createdAt", path);
    r.files = wire::requiredInt(j, "files", path);
    r.bytes = wire::requiredInt(j, "bytes", path);
    return r;
}

nlohmann::ordered_json FileRequest::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["url"] = url.toString();
    j["token"] = token;
    j["folderId"] = folderId;
    putOptional(j, "folderName", folderName);
    j["title"] = title;
    j["createdAt"] = createdAt;
    j["files"] = files;
    j["bytes"] = bytes;
    return j;
}

}  // namespace zarvo
