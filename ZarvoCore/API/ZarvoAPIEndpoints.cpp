// The service's endpoints: each fills the request template's arguments and unwraps its answer.

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Records/Wire.hpp"

#include <fmt/format.h>

#include <charconv>

namespace zarvo {

namespace {

using Json = nlohmann::json;

// The path handed to fromJson repeats the key just unwrapped, so a decoding error inside the
// record names its place from the top of the answer.
RemoteItem itemEnvelope(const Json& j) {
    return RemoteItem::fromJson(wire::requiredValue(j, "item", ""), "item");
}

Account userEnvelope(const Json& j) {
    return Account::fromJson(wire::requiredValue(j, "user", ""), "user");
}

// An answer without a share gives nullopt instead of an error. The callers decide what that means:
// shareLink passes it on as "not shared", while the three calls that create a link treat it as a
// failure.
std::optional<SharedLink> shareEnvelope(const Json& j) {
    if (auto* s = wire::optionalValue(j, "share", "")) return SharedLink::fromJson(*s, "share");
    return std::nullopt;
}

// T needs a static fromJson taking the element and its path. The path p comes from requiredArray
// for each element, so a decoding error points at the element and not just at the list. A missing
// list is an error, not an empty result.
template <typename T>
std::vector<T> arrayOf(const Json& j, const char* key) {
    return wire::requiredArray<T>(j, key, "",
                                  [](const Json& e, const std::string& p) { return T::fromJson(e, p); });
}

// Parsing alone is not enough: text that parses but has no host is refused too, so callers can
// hand the result straight to a transfer. Both failures become a DecodingError carrying the full
// path of the key.
Url requiredUrl(const Json& j, const char* key, std::string_view path = {}) {
    auto text = wire::requiredString(j, key, path);
    auto url = Url::parse(text);
    if (!url || url->host.empty()) throw DecodingError(wire::childPath(path, key), "not a URL");
    return *url;
}

// The hash is left out of the body, not sent as null, when the name has none. Creating, renaming
// and relocking all go through here, so a name and its hash travel together.
void addName(Json& body, const WireName& name) {
    body["name"] = name.text();
    if (name.hash()) body["nameHash"] = *name.hash();
}

// Both parts must match. Some answers get a kind of their own, such as notFound or
// versionConflict, and those give false here whatever their status.
bool isServer(const APIError& e, int status) {
    return e.kind() == APIError::Case::server && e.status() == status;
}

}  // namespace

// ---- Drive endpoints ----

Account ZarvoAPI::account(std::stop_token stop) {
    return me(stop);
}

Account ZarvoAPI::me(std::stop_token stop) {
    return userEnvelope(send("GET", {"me"}, {}, std::nullopt, true, stop));
}

ChangePage ZarvoAPI::changes(std::int64_t since, std::stop_token stop) {
    return changes(since, changePageSize, stop);
}

// since and limit travel as decimal text in the query. The overload without a limit asks for
// changePageSize entries. One call reads one page, so a caller that wants everything has to call
// again with a later since.
ChangePage ZarvoAPI::changes(std::int64_t since, std::int64_t limit, std::stop_token stop) {
    return ChangePage::fromJson(send("GET", {"changes"},
                                     {{"since", std::to_string(since)}, {"limit", std::to_string(limit)}},
                                     std::nullopt, true, stop));
}

ChangeWait ZarvoAPI::waitForChanges(std::int64_t since, std::chrono::seconds limit, std::stop_token stop) {
    // Under the request's own time limit, so the service answers before the client gives up.
    const auto seconds = std::clamp<std::int64_t>(limit.count(), 1, 50);
    // The limit is clamped above to 1 to 50 seconds: a limit of 0 is sent as 1 and a limit of 120
    // as 50. A caller asking for longer therefore gets a quiet answer early and must be ready to
    // wait again.
    Json answer;
    try {
        answer = send("GET", {"changes", "wait"},
                      {{"since", std::to_string(since)}, {"timeout", std::to_string(seconds)}}, std::nullopt,
                      true, stop);
    } catch (const APIError& e) {
        // A 404 or 405 means this service does not offer the waiting call. The caller then gets a
        // default-constructed ChangeWait with no sequence number read from an answer. Every other
        // error is passed on, so a network failure is not mistaken for a missing endpoint.
        if (e.kind() == APIError::Case::notFound || (e.kind() == APIError::Case::server && e.status() == 405))
            return {};
        throw;
    }
    ChangeWait wait;
    wait.outcome =
        wire::requiredBool(answer, "changed", "") ? ChangeWait::Outcome::changed : ChangeWait::Outcome::quiet;
    wait.seq = wire::requiredInt(answer, "seq", "");
    return wait;
}

ContentURL ZarvoAPI::contentURL(const std::string& id, std::stop_token stop) {
    auto answer = send("GET", {"items", id, "download"}, {}, std::nullopt, true, stop);
    auto item = RemoteItem::fromJson(wire::requiredValue(answer, "item", ""), "item");
    auto url = requiredUrl(answer, "url");
    // The expiry is not read from the answer. It is counted on this client's clock, from the
    // moment the answer is in, using the fixed span trustedFor.
    return ContentURL{std::move(item), std::move(url), clock().now() + ContentURL::trustedFor};
}

// The ids are asked for in groups of at most idsPerLinkRequest. With a group size of 100, 250 ids
// would make requests for 0 to 99, 100 to 199 and 200 to 249; an empty list makes none. Links are
// appended as the service returns them and are not matched against the ids, so callers should pair
// them by item id, not by position. An error in a later group loses the links of the earlier ones.
std::vector<ContentURL> ZarvoAPI::contentURLs(const std::vector<std::string>& ids, std::stop_token stop) {
    std::vector<ContentURL> links;
    for (std::size_t start = 0; start < ids.size(); start += idsPerLinkRequest) {
        const std::size_t end = std::min(ids.size(), start + idsPerLinkRequest);
        Json body = {{"ids", Json::array()}};
        for (std::size_t i = start; i < end; ++i) body["ids"].push_back(ids[i]);
        auto answer = send("POST", {"items", "content-urls"}, {}, body, true, stop);
        struct Entry {
            RemoteItem item;
            Url url;
        };
        auto entries =
            wire::requiredArray<Entry>(answer, "urls", "", [](const Json& e, const std::string& p) {
                return Entry{
                    RemoteItem::fromJson(wire::requiredValue(e, "item", p), wire::childPath(p, "item")),
                    requiredUrl(e, "url", p)};
            });
        // Read again for each group, after its answer, so links from a late group are not given
        // the age of the first one.
        const Date expires = clock().now() + ContentURL::trustedFor;
        for (auto& e : entries) links.push_back(ContentURL{std::move(e.item), std::move(e.url), expires});
    }
    return links;
}

// Reads one half-open range of a stored object: lower is included, upper is not. The range must
// hold at least one byte, since the Range header cannot express an empty one. The body is
// collected by onBody while perform runs, and the status is judged only afterwards. The result may
// be shorter than the range when the object ends inside it.
std::string ZarvoAPI::fetch(const Url& url, ByteRange range, std::stop_token stop) {
    http::Request r;
    r.url = url.toString();
    r.timeout = std::chrono::seconds(60);
    // HTTP ranges include their last byte, hence the minus one: a range from 100 up to 200 is sent
    // as "bytes=100-199", which is 100 bytes.
    r.headers.push_back({"Range", fmt::format("bytes={}-{}", range.lower, range.upper - 1)});
    // Storage may ignore the range (200) and send everything: keep only the range, and stop
    // reading past its end instead of taking the whole object into memory.
    std::string bytes;
    // The whole range up front (within reason): growing piece by piece copies and faults in
    // fresh pages several times per read.
    bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(range.count(), 16 << 20)));
    // Position in the whole object of the next byte to arrive. It is used only for a 200 answer,
    // where the body starts at byte 0 and not at range.lower.
    std::int64_t at = 0;
    // The callback holds bytes, at and range by reference, so it must not be called after this
    // method returns. Returning false ends the reading of the body.
    r.onBody = [&](long status, std::string_view chunk) {
        if (status == 200) {
            // Keeps the overlap of this chunk with the range. For the range 100 to 200, a first
            // chunk of 150 bytes covers 0 to 150 and adds its bytes from 100 on, which is 50. A
            // second chunk covering 150 to 300 adds 150 to 200, another 50, and reading stops
            // because 300 is past the range. A chunk that ends before byte 100 adds nothing but
            // still moves the position.
            const std::int64_t chunkStart = at;
            const std::int64_t chunkEnd = at + static_cast<std::int64_t>(chunk.size());
            at = chunkEnd;
            const std::int64_t from = std::max(chunkStart, range.lower);
            const std::int64_t to = std::min(chunkEnd, range.upper);
            if (to > from)
                bytes.append(chunk.substr(static_cast<std::size_t>(from - chunkStart),
                                          static_cast<std::size_t>(to - from)));
            return chunkEnd < range.upper;
        }
        if (status == 206) {
            // The chunk is appended whole, so the buffer can briefly exceed the range. With 100
            // bytes asked for, exactly 100 still returns true and lets the transfer finish
            // normally; 101 or more returns false, and the surplus is cut off below.
            bytes.append(chunk);
            // A part longer than asked is cut at the range's end.
            return static_cast<std::int64_t>(bytes.size()) < range.count() + 1;
        }
        // Other answers: their body is not read.
        return false;
    };
    auto response = perform(std::move(r), false, stop);
    const long status = response.status;
    // The callback has already cut these bytes to the range, so no start check or trimming is
    // needed here.
    if (status == 200) return bytes;
    if (status == 206) {
        // The part must start where the range starts; otherwise its bytes belong elsewhere.
        if (auto cr = response.header("Content-Range")) {
            // Stays -1 when the header has another unit or no leading number, because from_chars
            // leaves its target untouched on failure. A start of -1 cannot equal a valid lower
            // bound, so such a header is refused like a wrong start. For "bytes 100-199/500" the
            // parse stops at the dash and gives 100.
            std::int64_t first = -1;
            auto text = std::string_view(*cr);
            if (text.rfind("bytes ", 0) == 0) {
                text.remove_prefix(6);
                std::from_chars(text.data(), text.data() + text.size(), first);
            }
            if (first != range.lower)
                throw APIError::server(206, "storage", std::string("Storage read failed (206)."));
        }
        if (static_cast<std::int64_t>(bytes.size()) > range.count())
            bytes.resize(static_cast<std::size_t>(range.count()));
        return bytes;
    }
    // Content links are only good for a while, and storage refuses a stale one with 401 or 403.
    // The separate error lets the caller tell this from a failed read and ask for a new link.
    if (status == 401 || status == 403) throw DriveRemoteError(DriveRemoteError::Case::urlExpired);
    // The range starts at or beyond the end of the object, so there is nothing to read. That is an
    // empty result, not a failure.
    if (status == 416) return {};
    throw APIError::server(static_cast<int>(status), "storage",
                           fmt::format("Storage read failed ({}).", status));
}

RemoteItem ZarvoAPI::createFolder(const std::string& name, const std::string& parentId,
                                  const std::string& clientId, std::stop_token stop) {
    return createFolder(WireName::plain(name), parentId, std::optional<std::string>(clientId), true, stop);
}

RemoteItem ZarvoAPI::createFolder(const WireName& name, const std::string& parentId,
                                  const std::string& clientId, std::stop_token stop) {
    return createFolder(name, parentId, std::optional<std::string>(clientId), true, stop);
}

// The other two overloads end up here, always with a clientId and with returnExisting set, so a
// name conflict asks for the folder that is already there. Without returnExisting the onConflict
// field is left out, and a conflict is handled in the service's default way.
RemoteItem ZarvoAPI::createFolder(const WireName& name, const std::string& parentId,
                                  const std::optional<std::string>& clientId, bool returnExisting,
                                  std::stop_token stop) {
    Json body = {{"parentId", parentId}, {"kind", "folder"}};
    addName(body, name);
    if (clientId) body["clientId"] = *clientId;
    if (returnExisting) body["onConflict"] = "returnExisting";
    return itemEnvelope(send("POST", {"items"}, {}, body, true, stop));
}

RemoteItem ZarvoAPI::item(const std::string& id, std::stop_token stop) {
    return itemEnvelope(send("GET", {"items", id}, {}, std::nullopt, true, stop));
}

RemoteItem ZarvoAPI::move(const std::string& id, const std::string& name, const std::string& parentId,
                          std::stop_token stop) {
    return update(id, WireName::plain(name), parentId, std::nullopt, stop);
}

RemoteItem ZarvoAPI::move(const std::string& id, const WireName& name, const std::string& parentId,
                          std::stop_token stop) {
    return update(id, name, parentId, std::nullopt, stop);
}

// Only the fields that are given go into the PATCH, so an absent one is not mentioned at all,
// which differs from sending null. Both move overloads use this with no modifiedAt, leaving that
// time out of the request.
RemoteItem ZarvoAPI::update(const std::string& id, const std::optional<WireName>& name,
                            const std::optional<std::string>& parentId, const std::optional<Date>& modifiedAt,
                            std::stop_token stop) {
    // Starts as an empty object because a default Json is null; with no fields given the body is
    // then {} and not null.
    Json body = Json::object();
    if (name) addName(body, *name);
    if (parentId) body["parentId"] = *parentId;
    if (modifiedAt) body["modifiedAt"] = json::millisFromDate(*modifiedAt);
    return itemEnvelope(send("PATCH", {"items", id}, {}, body, true, stop));
}

void ZarvoAPI::remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                      std::stop_token stop) {
    remove(id, false, baseContentVersion, stop);
}

// With a base version the delete only applies to the content the caller knows. If the service
// reports a conflict, the newer version may be this client's own upload whose answer never
// arrived. In that case the delete is repeated against that version.
void ZarvoAPI::remove(const std::string& id, bool recursive, std::optional<std::int64_t> baseContentVersion,
                      std::stop_token stop) {
    Query query;
    if (recursive) query.emplace_back("recursive", "1");
    if (baseContentVersion) query.emplace_back("baseContentVersion", std::to_string(*baseContentVersion));
    try {
        send("DELETE", {"items", id}, query, std::nullopt, true, stop);
    } catch (const APIError& e) {
        // Without a base version there is nothing to compare an own commit with, so the conflict
        // goes to the caller, as does every other error.
        if (e.kind() != APIError::Case::versionConflict || !baseContentVersion) throw;
        // For example, the caller knows version 4, and its own commit made version 5 without the
        // answer getting through. The delete with 4 conflicts, the lookup returns the item at 5,
        // and the delete is sent again with 5. If the newer content is someone else's, the lookup
        // gives nothing and the original conflict is rethrown, so their change is not deleted.
        const auto mine = ownUnansweredCommit(id, *baseContentVersion, stop);
        if (!mine) throw;
        remove(id, recursive, mine->contentVersion, stop);
    }
}

// The first page is asked for without a cursor. Later pages pass the cursor from the page before,
// unchanged.
ChildrenPage ZarvoAPI::children(const std::string& folderId, const std::optional<std::string>& cursor,
                                std::int64_t limit, std::stop_token stop) {
    Query query{{"limit", std::to_string(limit)}};
    if (cursor) query.emplace_back("cursor", *cursor);
    return ChildrenPage::fromJson(
        send("GET", {"items", folderId, "children"}, query, std::nullopt, true, stop));
}

std::vector<TrashItem> ZarvoAPI::trash(std::stop_token stop) {
    return arrayOf<TrashItem>(send("GET", {"trash"}, {}, std::nullopt, true, stop), "items");
}

RemoteItem ZarvoAPI::restore(const std::string& id, std::stop_token stop) {
    return itemEnvelope(send("POST", {"trash", id, "restore"}, {}, std::nullopt, true, stop));
}

// Works in two steps: the service hands out an upload address for the item, then the image goes to
// that address through perform instead of send. A failure in the second step leaves the address
// unused, and a new call asks for another one.
void ZarvoAPI::uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token stop) {
    auto target = send("POST", {"items", item.id, "thumb"}, {}, std::nullopt, true, stop);
    const Url url = requiredUrl(target, "url");
    http::Request r;
    r.method = "PUT";
    r.url = url.toString();
    r.timeout = std::chrono::seconds(60);
    r.headers.push_back({"Content-Type", "image/jpeg"});
    r.body = jpeg;
    r.hasBody = true;
    r.onBody = [](long, std::string_view) { return true; };  // the storage's body is not read
    auto response = perform(std::move(r), false, stop);
    // Storage services differ in which success code they give to a PUT, so the whole 2xx range
    // counts.
    if (response.status >= 200 && response.status <= 299) return;
    // The body was discarded by onBody, so there is no error code or message to pass on and the
    // error is built from the status alone.
    throw APIError::fromResponse(static_cast<int>(response.status), std::nullopt, std::nullopt);
}

// ---- Account and sign-in ----

ZarvoAPI::SignIn ZarvoAPI::signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                                 const std::string& deviceName, std::stop_token stop) {
    // Here and in login the flag before the stop token is false, unlike the other send calls of
    // this class: these calls are what obtains the token, so they cannot depend on one.
    auto answer =
        send("POST", {"auth", "native", "token"}, {},
             Json{{"code", code}, {"codeVerifier", verifier}, {"deviceName", deviceName}}, false, stop);
    // Both parts are required. An answer with a token but no user throws, and the token in it is
    // not returned.
    return SignIn{wire::requiredString(answer, "token", ""), userEnvelope(answer)};
}

ZarvoAPI::SignIn ZarvoAPI::login(const std::string& email, const std::string& password,
                                 std::stop_token stop) {
    auto answer =
        send("POST", {"auth", "login"}, {}, Json{{"email", email}, {"password", password}}, false, stop);
    return SignIn{wire::requiredString(answer, "token", ""), userEnvelope(answer)};
}

void ZarvoAPI::logout(std::stop_token stop) {
    send("POST", {"auth", "logout"}, {}, std::nullopt, true, stop);
}

void ZarvoAPI::changePassword(const std::string& current, const std::string& newPassword,
                              std::stop_token stop) {
    send("POST", {"auth", "password"}, {}, Json{{"currentPassword", current}, {"newPassword", newPassword}},
         true, stop);
}

void ZarvoAPI::deleteAccount(const std::string& password, std::stop_token stop) {
    send("POST", {"account", "delete"}, {}, Json{{"password", password}}, true, stop);
}

Account ZarvoAPI::setPrivateFiles(PrivateFiles state, std::stop_token stop) {
    return userEnvelope(
        send("PUT", {"account", "private-files"}, {}, Json{{"state", rawValue(state)}}, true, stop));
}

// ---- Keys and devices ----

std::optional<ServerKeys> ZarvoAPI::accountKeys(std::stop_token stop) {
    // An account without keys is a normal state and gives nullopt; only a failed request or a
    // malformed record throws.
    auto answer = send("GET", {"account", "keys"}, {}, std::nullopt, true, stop);
    if (auto* keys = wire::optionalValue(answer, "keys", "")) return ServerKeys::fromJson(*keys, "keys");
    return std::nullopt;
}

// The version in the given keys is not sent. The returned record is the service's own and carries
// the version it assigned, so callers should keep that one instead of their input.
ServerKeys ZarvoAPI::setAccountKeys(const ServerKeys& keys, const std::string& ownerProof,
                                    std::stop_token stop) {
    Json body = {{"recoveryWrap", keys.recoveryWrap},
                 {"keyCheck", keys.keyCheck},
                 {"dropPublic", keys.dropPublic},
                 {"dropPrivateWrap", keys.dropPrivateWrap},
                 {"ownerProof", ownerProof}};
    try {
        auto answer = send("PUT", {"account", "keys"}, {}, body, true, stop);
        return ServerKeys::fromJson(wire::requiredValue(answer, "keys", ""), "keys");
    } catch (const APIError& e) {
        // Only this code means that keys are already set. Another 409 stays an APIError, so it is
        // not mistaken for that case.
        if (isServer(e, 409) && e.code() == "keys_exist")
            throw KeyManagerProblem(KeyManagerProblem::Case::keysExist);
        throw;
    }
}

void ZarvoAPI::holdingKey(std::stop_token stop) {
    send("POST", {"account", "keys", "holding"}, {}, std::nullopt, true, stop);
}

void ZarvoAPI::replaceRecovery(const std::string& ownerProof, const std::string& recoveryWrap,
                               std::stop_token stop) {
    send("PUT", {"account", "keys", "recovery"}, {},
         Json{{"ownerProof", ownerProof}, {"recoveryWrap", recoveryWrap}}, true, stop);
}

// A refusal is an ordinary return value here, whereas startFresh throws it.
StartFresh ZarvoAPI::canStartFresh(std::stop_token stop) {
    auto answer = send("GET", {"account", "keys", "start-fresh"}, {}, std::nullopt, true, stop);
    const bool allowed = wire::requiredBool(answer, "allowed", "");
    const auto reason = wire::optionalString(answer, "reason", "");
    if (allowed) return StartFresh(StartFresh::Case::allowed);
    // A missing reason, or one that fromRaw does not know, counts as lockedFiles. A newer service
    // with a new reason therefore still reads as a refusal and never as permission:
    // "too_many_files" gives tooManyFiles, while "something_else" gives lockedFiles.
    return StartFresh::fromRaw(reason.value_or("")).value_or(StartFresh(StartFresh::Case::lockedFiles));
}

// Refusals are thrown as StartFresh values, not as APIError, so callers need a handler for both
// types. A 404 becomes noKeys, and a 409 is translated from its code with the same lockedFiles
// fallback as canStartFresh.
Account ZarvoAPI::startFresh(bool anyway, std::stop_token stop) {
    try {
        std::optional<Json> body;
        // The body exists only when the caller insists; otherwise the request goes out with no
        // body at all instead of "anyway": false.
        if (anyway) body = Json{{"anyway", true}};
        return userEnvelope(send("POST", {"account", "keys", "start-fresh"}, {}, body, true, stop));
    } catch (const APIError& e) {
        if (e.kind() == APIError::Case::notFound) throw StartFresh(StartFresh::Case::noKeys);
        if (isServer(e, 409))
            throw StartFresh::fromRaw(e.code()).value_or(StartFresh(StartFresh::Case::lockedFiles));
        throw;
    }
}

std::vector<WaitingDevice> ZarvoAPI::waitingDevices(std::stop_token stop) {
    return arrayOf<WaitingDevice>(send("GET", {"devices", "waiting"}, {}, std::nullopt, true, stop),
                                  "devices");
}

// The request may have been answered elsewhere or have run out while the user was deciding. The
// service then says 409 with "not_waiting", which becomes DeviceApprovalGone so callers can drop
// the entry instead of showing a failure. denyDevice does the same.
void ZarvoAPI::allowDevice(const std::string& id, const std::string& wrap, const std::string& macPublic,
                           std::stop_token stop) {
    try {
        send("POST", {"devices", id, "allow"}, {}, Json{{"wrap", wrap}, {"macPublic", macPublic}}, true,
             stop);
    } catch (const APIError& e) {
        if (isServer(e, 409) && e.code() == "not_waiting") throw DeviceApprovalGone();
        throw;
    }
}

void ZarvoAPI::denyDevice(const std::string& id, std::stop_token stop) {
    try {
        send("POST", {"devices", id, "deny"}, {}, Json::object(), true, stop);
    } catch (const APIError& e) {
        if (isServer(e, 409) && e.code() == "not_waiting") throw DeviceApprovalGone();
        throw;
    }
}

// The returned id is the one to pass to deviceAnswer when asking for the outcome and to cancelAsk
// when giving up. The expiry is handed on as the service's plain number, without conversion to a
// Date.
std::pair<std::string, std::int64_t> ZarvoAPI::askDevice(const std::string& publicKey,
                                                         const std::string& label, std::stop_token stop) {
    auto answer = send("POST", {"devices"}, {}, Json{{"publicKey", publicKey}, {"label", label}}, true, stop);
    const auto& device = wire::requiredValue(answer, "device", "");
    return {wire::requiredString(device, "id", "device"), wire::requiredInt(device, "expiresAt", "device")};
}

// Made to be asked repeatedly: waiting means ask again, and the other kinds are final. Only an
// allowed answer carries the wrap and the public key.
DeviceAnswer ZarvoAPI::deviceAnswer(const std::string& id, std::stop_token stop) {
    auto answer = send("GET", {"devices", id}, {}, std::nullopt, true, stop);
    const auto& device = wire::requiredValue(answer, "device", "");
    const auto status = wire::requiredString(device, "status", "device");
    const auto wrap = wire::optionalString(device, "wrap", "device");
    const auto macPublic = wire::optionalString(device, "macPublic", "device");
    if (status == "allowed") {
        if (wrap && macPublic) return DeviceAnswer{DeviceAnswer::Kind::allowed, *wrap, *macPublic};
        // Allowed without both values gives the asking device nothing to work with, so it is
        // reported as denied. Callers can rely on both being present when the kind is allowed.
        return DeviceAnswer{DeviceAnswer::Kind::denied, {}, {}};
    }
    if (status == "denied") return DeviceAnswer{DeviceAnswer::Kind::denied, {}, {}};
    if (status == "expired") return DeviceAnswer{DeviceAnswer::Kind::expired, {}, {}};
    // Any status not matched above counts as waiting, so an unknown word does not end the ask
    // early.
    return DeviceAnswer{DeviceAnswer::Kind::waiting, {}, {}};
}

void ZarvoAPI::cancelAsk(const std::string& id, std::stop_token stop) {
    try {
        // Uses the same deny request as the approving side, with this computer's own ask id. Even
        // DeviceApprovalGone and a stopped request are swallowed here.
        denyDevice(id, stop);
    } catch (...) {
        // Withdrawing an ask never fails: whatever the answer, the ask is over for this computer.
    }
}

// ---- Shares and file requests ----

SharedLink ZarvoAPI::share(const std::string& id, std::stop_token stop) {
    auto link = shareEnvelope(send("POST", {"items", id, "share"}, {}, std::nullopt, true, stop));
    // A success answer without a share still leaves the caller with no link to show, so it is
    // raised as notFound. Both locked variants do the same.
    if (!link) throw APIError(APIError::Case::notFound);
    return *link;
}

SharedLink ZarvoAPI::shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                 const std::string& wrapFor, std::stop_token stop) {
    auto link =
        shareEnvelope(send("POST", {"items", id, "share"}, {},
                           Json{{"keyWrap", keyWrap}, {"wrap", wrap}, {"wrapFor", wrapFor}}, true, stop));
    if (!link) throw APIError(APIError::Case::notFound);
    return *link;
}

// Posts to the same address as shareLocked, but states the metadataVersion the wrap was made for
// where that call sends wrapFor.
SharedLink ZarvoAPI::shareFolderLocked(const std::string& id, const std::string& keyWrap,
                                       const std::string& wrap, std::int64_t metadataVersion,
                                       std::stop_token stop) {
    auto link = shareEnvelope(
        send("POST", {"items", id, "share"}, {},
             Json{{"keyWrap", keyWrap}, {"wrap", wrap}, {"metadataVersion", metadataVersion}}, true, stop));
    if (!link) throw APIError(APIError::Case::notFound);
    return *link;
}

std::optional<SharedLink> ZarvoAPI::shareLink(const std::string& id, std::stop_token stop) {
    return shareEnvelope(send("GET", {"items", id, "share"}, {}, std::nullopt, true, stop));
}

void ZarvoAPI::stopSharing(const std::string& id, std::stop_token stop) {
    send("DELETE", {"items", id, "share"}, {}, std::nullopt, true, stop);
}

std::vector<SharedLink> ZarvoAPI::shareLinks(std::stop_token stop) {
    return arrayOf<SharedLink>(send("GET", {"shares"}, {}, std::nullopt, true, stop), "shares");
}

std::vector<StaleShare> ZarvoAPI::staleShares(std::stop_token stop) {
    return arrayOf<StaleShare>(send("GET", {"shares", "stale"}, {}, std::nullopt, true, stop), "items");
}

// Replaces the wrap on an existing link and names in wrapFor what it belongs to. The id is the
// item's, as found in a StaleShare, not the link's token.
void ZarvoAPI::rewrapShare(const std::string& id, const std::string& wrap, const std::string& wrapFor,
                           std::stop_token stop) {
    send("PUT", {"items", id, "share", "wrap"}, {}, Json{{"wrap", wrap}, {"wrapFor", wrapFor}}, true, stop);
}

// The flag tells whether more links remain beyond this list, so a caller has to save these wraps
// and ask again until it is false.
std::pair<std::vector<FolderLinkMissing>, bool> ZarvoAPI::missingFolderWraps(std::stop_token stop) {
    auto answer = send("GET", {"shares", "missing"}, {}, std::nullopt, true, stop);
    auto links = arrayOf<FolderLinkMissing>(answer, "links");
    return {std::move(links), wire::requiredBool(answer, "more", "")};
}

// The link is addressed by its token here, not by an item id. All wraps go out in one request, and
// an empty list is sent as an empty array.
void ZarvoAPI::saveFolderWraps(const std::string& token, const std::vector<FolderWrap>& wraps,
                               std::stop_token stop) {
    Json list = Json::array();
    for (const auto& w : wraps) {
        // A missing nonce is written as an explicit null, unlike the optional fields of other
        // requests, so every entry has the same four keys.
        list.push_back(Json{{"itemId", w.itemId},
                            {"wrap", w.wrap},
                            {"fileNonce", w.fileNonce ? Json(*w.fileNonce) : Json(nullptr)},
                            {"metadataVersion", w.metadataVersion}});
    }
    send("PUT", {"shares", token, "wraps"}, {}, Json{{"wraps", list}}, true, stop);
}

FileRequest ZarvoAPI::requestFiles(const std::string& folderId, const std::optional<std::string>& title,
                                   std::stop_token stop) {
    Json body = Json::object();
    if (title) body["title"] = *title;
    auto answer = send("POST", {"items", folderId, "request"}, {}, body, true, stop);
    return FileRequest::fromJson(wire::requiredValue(answer, "request", ""), "request");
}

std::vector<FileRequest> ZarvoAPI::fileRequests(std::stop_token stop) {
    return arrayOf<FileRequest>(send("GET", {"requests"}, {}, std::nullopt, true, stop), "requests");
}

void ZarvoAPI::closeFileRequest(const std::string& token, std::stop_token stop) {
    send("DELETE", {"requests", token}, {}, std::nullopt, true, stop);
}

// ---- Feedback, reports and billing ----

void ZarvoAPI::sendFeedback(const std::string& message,
                            const std::optional<std::map<std::string, std::string>>& details,
                            std::stop_token stop) {
    Json body = {{"message", message}};
    if (details) {
        // Set to an object first, so an empty map is sent as {} while absent details leave the key
        // out altogether.
        body["details"] = Json::object();
        for (const auto& [k, v] : *details) body["details"][k] = v;
    }
    send("POST", {"feedback"}, {}, body, true, stop);
}

void ZarvoAPI::sendReports(const std::vector<DiagnosticReport>& reports, std::stop_token stop) {
    Json list = Json::array();
    for (const auto& r : reports) list.push_back(r.toJson());
    // Encoding is checked before anything is sent.
    auto text = json::write(list);
    // The body is built from the parsed text, so what is sent is exactly what passed the encoding
    // check.
    send("POST", {"reports"}, {}, Json{{"reports", json::parse(text)}}, true, stop);
}

Billing ZarvoAPI::billing(std::stop_token stop) {
    return Billing::fromJson(send("GET", {"billing"}, {}, std::nullopt, true, stop));
}

PlanChoice ZarvoAPI::choosePlan(const std::string& planId, std::stop_token stop) {
    auto answer = send("POST", {"billing", "checkout"}, {}, Json{{"planId", planId}}, true, stop);
    // A url takes precedence over changed: the user still has to finish at checkout, so the plan
    // has not switched yet. Without a url, changed set to true means the switch is done, and false
    // or a missing value means nothing changed.
    if (wire::optionalValue(answer, "url", ""))
        return PlanChoice{PlanChoice::Kind::checkout, requiredUrl(answer, "url")};
    const auto changed = wire::optionalBool(answer, "changed", "");
    return PlanChoice{changed.value_or(false) ? PlanChoice::Kind::switched : PlanChoice::Kind::unchanged,
                      std::nullopt};
}

Url ZarvoAPI::billingPortal(std::stop_token stop) {
    return requiredUrl(send("POST", {"billing", "portal"}, {}, std::nullopt, true, stop), "url");
}

// ---- Private-file endpoints ----

RemoteItem ZarvoAPI::relock(const std::string& id, const WireName& name, std::int64_t baseMetadataVersion,
                            std::stop_token stop) {
    // Same address as update, but the base version lets the service refuse the new name if the
    // item's metadata has moved on. That refusal reaches the caller; there is no retry as in
    // remove.
    Json body = {{"baseMetadataVersion", baseMetadataVersion}};
    addName(body, name);
    return itemEnvelope(send("PATCH", {"items", id}, {}, body, true, stop));
}

// The set drops repeated ids and makes membership checks cheap; the order of the answer is lost.
std::set<std::string> ZarvoAPI::sharedItemIDs(std::stop_token stop) {
    auto answer = send("GET", {"shares", "ids"}, {}, std::nullopt, true, stop);
    auto ids = json::Object(answer).stringArray("ids");
    return std::set<std::string>(ids.begin(), ids.end());
}

std::vector<RemoteItem> ZarvoAPI::sealedItems(std::stop_token stop) {
    return arrayOf<RemoteItem>(send("GET", {"items", "sealed"}, {}, std::nullopt, true, stop), "items");
}

RemoteItem ZarvoAPI::unseal(const std::string& id, const std::vector<WireName>& candidates,
                            const std::string& fileKey, std::stop_token stop) {
    // The candidates keep the caller's order. Unlike addName, a candidate without a hash is sent
    // with an empty nameHash, so each entry has both keys.
    Json list = Json::array();
    for (const auto& c : candidates)
        list.push_back(Json{{"name", c.text()}, {"nameHash", c.hash().value_or("")}});
    // nlohmann::json turns a braced list into an object when every element is a pair starting with
    // a string. Both levels here rely on that; an element of another shape would turn the level
    // into an array.
    Json body = {{"unseal", {{"fileKey", fileKey}, {"candidates", list}}}};
    return itemEnvelope(send("PATCH", {"items", id}, {}, body, true, stop));
}

// Fetches the whole key record on each call and keeps nothing, so callers that need more than this
// field should use accountKeys once.
std::optional<std::string> ZarvoAPI::dropPrivateWrap(std::stop_token stop) {
    if (auto keys = accountKeys(stop)) return keys->dropPrivateWrap;
    return std::nullopt;
}

// ---- Records of the private-files code ----

ServerKeys ServerKeys::fromJson(const nlohmann::json& j, std::string_view path) {
    // Checked first, so a value that is not an object is reported as such and not as a missing
    // field. The two readers below start the same way.
    wire::object(j, path);
    ServerKeys k;
    k.recoveryWrap = wire::requiredString(j, "recoveryWrap", path);
    k.keyCheck = wire::requiredString(j, "keyCheck", path);
    k.dropPublic = wire::requiredString(j, "dropPublic", path);
    k.dropPrivateWrap = wire::requiredString(j, "dropPrivateWrap", path);
    k.version = wire::requiredInt(j, "version", path);
    return k;
}

WaitingDevice WaitingDevice::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    WaitingDevice d;
    d.id = wire::requiredString(j, "id", path);
    d.publicKey = wire::requiredString(j, "publicKey", path);
    d.label = wire::requiredString(j, "label", path);
    d.expiresAt = wire::requiredInt(j, "expiresAt", path);
    return d;
}

// Only wrapFor may be missing; an entry lacking any other field fails the decoding of the whole
// list.
StaleShare StaleShare::fromJson(const nlohmann::json& j, std::string_view path) {
    wire::object(j, path);
    StaleShare s;
    s.itemId = wire::requiredString(j, "itemId", path);
    s.keyWrap = wire::requiredString(j, "keyWrap", path);
    s.fileNonce = wire::requiredString(j, "fileNonce", path);
    s.wrapFor = wire::optionalString(j, "wrapFor", path);
    return s;
}

// These words are also what fromRaw reads, so a new case has to be added in both places or it will
// not survive the round trip.
const char* StartFresh::rawValue() const {
    switch (case_) {
        case Case::allowed:
            return "allowed";
        case Case::lockedFiles:
            return "locked_files";
        case Case::tooManyFiles:
            return "too_many_files";
        case Case::noKeys:
            return "no_keys";
    }
    // Reached only if case_ holds a value outside the enum. It gives the same cautious word that
    // the callers of fromRaw fall back to.
    return "locked_files";
}

// The match is exact, including letter case. An unknown word gives nullopt, which leaves the
// choice of fallback to the caller.
std::optional<StartFresh> StartFresh::fromRaw(std::string_view raw) {
    if (raw == "allowed") return StartFresh(Case::allowed);
    if (raw == "locked_files") return StartFresh(Case::lockedFiles);
    if (raw == "too_many_files") return StartFresh(Case::tooManyFiles);
    if (raw == "no_keys") return StartFresh(Case::noKeys);
    return std::nullopt;
}

}  // namespace zarvo
