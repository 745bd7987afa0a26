// Every endpoint's request shape (method, path, body) and the answer it unwraps, in one table.

#include "ScriptedPeer.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;
using Json = nlohmann::json;

namespace {

// A plain file item in the form the service sends. Only the id varies, so a row can tell that the
// item it gets back came from its own answer.
Json item(const std::string& id) {
    return Json{{"id", id},        {"parentId", "root"},  {"name", "n"},          {"kind", "file"},
                {"size", 1},       {"contentVersion", 1}, {"metadataVersion", 1}, {"createdAt", 0},
                {"modifiedAt", 0}, {"deleted", false}};
}
// The bare account object; rows put it under "user", next to "token" where the call signs in.
Json user() {
    return Json{{"id", "u"}, {"email", "e"}, {"usedBytes", 0}, {"quotaBytes", 1}, {"seq", 0}};
}
// A share link as the service describes it, without the "share" key that the row adds around it.
Json link() {
    return Json{{"url", "https://t.example/s"}, {"itemId", "i"}, {"createdAt", 1}, {"downloads", 0}};
}
// A file request has no "id" field here. The fileRequests row expects id() to be "t", which is the
// value of "token", so the two must stay in step.
Json request() {
    return Json{{"url", "https://t.example/r"},
                {"token", "t"},
                {"folderId", "f"},
                {"title", "T"},
                {"createdAt", 0},
                {"files", 0},
                {"bytes", 0}};
}

// One row of the table: the request a call must produce, the answer it is given, and the call
// itself. The name is printed with a failed check and also picks out the one row that must go
// without a token.
struct Case {
    const char* name;
    std::string method;
    // Compared with the path the peer saw. The query is a separate field of the seen request and
    // takes no part in this table.
    std::string path;
    std::optional<Json> body;  // none: no body sent
    // Sent as the body of a 200 answer. In nlohmann's brace syntax a list of pairs that start with
    // a string becomes an object, so the rows spell out Json::array wherever the service sends a
    // list; plain braces could silently build the wrong shape.
    Json answer;
    // Runs the call and, in many rows, checks a decoded value too. A row without such a check
    // still requires that its answer is accepted, since an exception would end the test.
    std::function<void(ZarvoAPI&)> call;
};

}  // namespace

// Runs each row against one peer and one client. Calls are blocking, so once a call returns, its
// request is the last one the peer has seen.
TEST(ZarvoAPIEndpointsTest, RequestShapes) {
    ScriptedPeer peer;
    // The token provider returns a fixed "t", which makes the expected Authorization header
    // "Bearer t".
    ZarvoAPI api(*Url::parse(peer.base()), http::Session::make(),
                 [] { return std::optional<std::string>("t"); });
    // Version 1 goes in while the scripted answer says 2, so the setAccountKeys row shows that the
    // result comes from the answer. The version is not part of the body that is sent.
    ServerKeys keys{"rw", "kc", "dp", "dpw", 1};
    // Arguments within a call are short and differ from each other, so two swapped ones show up as
    // a wrong path or body. To add an endpoint, add a row; the loop below needs a change only if
    // the call carries no token.
    const Case cases[] = {
        {"me",
         "GET",
         "/me",
         std::nullopt,
         {{"user", user()}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.me({}).id, "u"); }},
        {"logout", "POST", "/auth/logout", std::nullopt, Json::object(), [](ZarvoAPI& a) { a.logout({}); }},
        {"changePassword", "POST", "/auth/password", Json{{"currentPassword", "a"}, {"newPassword", "b"}},
         Json::object(), [](ZarvoAPI& a) { a.changePassword("a", "b", {}); }},
        {"deleteAccount", "POST", "/account/delete", Json{{"password", "p"}}, Json(true),
         [](ZarvoAPI& a) { a.deleteAccount("p", {}); }},
        {"browserCode",
         "POST",
         "/auth/native/token",
         Json{{"code", "c"}, {"codeVerifier", "v"}, {"deviceName", "d"}},
         {{"token", "tk"}, {"user", user()}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.signInWithBrowserCode("c", "v", "d", {}).token, "tk"); }},
        {"setPrivateFiles",
         "PUT",
         "/account/private-files",
         Json{{"state", "off"}},
         {{"user", user()}},
         [](ZarvoAPI& a) { a.setPrivateFiles(PrivateFiles::off, {}); }},
        {"holdingKey", "POST", "/account/keys/holding", std::nullopt, Json::object(),
         [](ZarvoAPI& a) { a.holdingKey({}); }},
        {"replaceRecovery", "PUT", "/account/keys/recovery", Json{{"ownerProof", "o"}, {"recoveryWrap", "r"}},
         Json::object(), [](ZarvoAPI& a) { a.replaceRecovery("o", "r", {}); }},
        {"setAccountKeys",
         "PUT",
         "/account/keys",
         Json{{"recoveryWrap", "rw"},
              {"keyCheck", "kc"},
              {"dropPublic", "dp"},
              {"dropPrivateWrap", "dpw"},
              {"ownerProof", "o"}},
         {{"keys",
           {{"recoveryWrap", "rw"},
            {"keyCheck", "kc"},
            {"dropPublic", "dp"},
            {"dropPrivateWrap", "dpw"},
            {"version", 2}}}},
         [&](ZarvoAPI& a) { EXPECT_EQ(a.setAccountKeys(keys, "o", {}).version, 2); }},
        {"waitingDevices",
         "GET",
         "/devices/waiting",
         std::nullopt,
         {{"devices", Json::array({{{"id", "d"}, {"publicKey", "p"}, {"label", "l"}, {"expiresAt", 9}}})}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.waitingDevices({}).at(0).expiresAt, 9); }},
        {"allowDevice", "POST", "/devices/d/allow", Json{{"wrap", "w"}, {"macPublic", "m"}}, Json::object(),
         [](ZarvoAPI& a) { a.allowDevice("d", "w", "m", {}); }},
        {"askDevice",
         "POST",
         "/devices",
         Json{{"publicKey", "p"}, {"label", "l"}},
         {{"device", {{"id", "d"}, {"expiresAt", 5}}}},
         [](ZarvoAPI& a) {
             // The pair holds the device id and its expiry, in that order, both taken from inside
             // the "device" object.
             EXPECT_EQ(a.askDevice("p", "l", {}), (std::pair<std::string, std::int64_t>{"d", 5}));
         }},
        {"deviceAnswer",
         "GET",
         "/devices/d",
         std::nullopt,
         {{"device", {{"status", "allowed"}, {"wrap", "w"}, {"macPublic", "m"}}}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.deviceAnswer("d", {}).kind, DeviceAnswer::Kind::allowed); }},
        {"shareLocked",
         "POST",
         "/items/i/share",
         Json{{"keyWrap", "k"}, {"wrap", "w"}, {"wrapFor", "f"}},
         {{"share", link()}},
         [](ZarvoAPI& a) { a.shareLocked("i", "k", "w", "f", {}); }},
        {"stopSharing", "DELETE", "/items/i/share", std::nullopt, Json::object(),
         [](ZarvoAPI& a) { a.stopSharing("i", {}); }},
        {"staleShares",
         "GET",
         "/shares/stale",
         std::nullopt,
         {{"items", Json::array({{{"itemId", "i"}, {"keyWrap", "k"}, {"fileNonce", "n"}}})}},
         [](ZarvoAPI& a) { EXPECT_FALSE(a.staleShares({}).at(0).wrapFor); }},
        {"rewrapShare", "PUT", "/items/i/share/wrap", Json{{"wrap", "w"}, {"wrapFor", "f"}}, Json::object(),
         [](ZarvoAPI& a) { a.rewrapShare("i", "w", "f", {}); }},
        {"missingFolderWraps",
         "GET",
         "/shares/missing",
         std::nullopt,
         {{"links", Json::array({{{"token", "t"}, {"keyWrap", "k"}, {"items", Json::array()}}})},
          {"more", true}},
         [](ZarvoAPI& a) { EXPECT_TRUE(a.missingFolderWraps({}).second); }},
        {"fileRequests",
         "GET",
         "/requests",
         std::nullopt,
         {{"requests", Json::array({request()})}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.fileRequests({}).at(0).id(), "t"); }},
        {"requestFiles",
         "POST",
         "/items/f/request",
         Json{{"title", "T"}},
         {{"request", request()}},
         [](ZarvoAPI& a) { a.requestFiles("f", std::string("T"), {}); }},
        {"closeFileRequest", "DELETE", "/requests/t", std::nullopt, Json::object(),
         [](ZarvoAPI& a) { a.closeFileRequest("t", {}); }},
        {"trash",
         "GET",
         "/trash",
         std::nullopt,
         {{"items", Json::array({{{"id", "x"},
                                  {"name", "n"},
                                  {"kind", "file"},
                                  {"size", 1},
                                  {"deletedAt", 1},
                                  {"expiresAt", 2}}})}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.trash({}).at(0).id, "x"); }},
        {"restore",
         "POST",
         "/trash/x/restore",
         std::nullopt,
         {{"item", item("x")}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.restore("x", {}).id, "x"); }},
        {"sealedItems",
         "GET",
         "/items/sealed",
         std::nullopt,
         {{"items", Json::array({item("s")})}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.sealedItems({}).size(), 1u); }},
        {"billing",
         "GET",
         "/billing",
         std::nullopt,
         {{"plans", Json::array()}, {"usedBytes", 1}, {"quotaBytes", 2}},
         [](ZarvoAPI& a) { EXPECT_FALSE(a.billing({}).subscription); }},
        {"billingPortal",
         "POST",
         "/billing/portal",
         std::nullopt,
         {{"url", "https://pay.example/p"}},
         [](ZarvoAPI& a) { EXPECT_EQ(a.billingPortal({}).host, "pay.example"); }},
        {"sendReports", "POST", "/reports", Json{{"reports", Json::array()}}, Json::object(),
         [](ZarvoAPI& a) { a.sendReports({}, {}); }},
        {"sendFeedback", "POST", "/feedback", Json{{"message", "m"}}, Json::object(),
         [](ZarvoAPI& a) { a.sendFeedback("m", std::nullopt, {}); }},
        {"createFolderLocked",
         "POST",
         "/items",
         Json{{"parentId", "p"},
              {"kind", "folder"},
              {"name", "sealed"},
              {"nameHash", "h"},
              {"clientId", "c"},
              {"onConflict", "returnExisting"}},
         {{"item", item("f")}},
         [](ZarvoAPI& a) { a.createFolder(WireName("sealed", std::string("h")), "p", "c", {}); }},
        {"moveLocked",
         "PATCH",
         "/items/i",
         Json{{"name", "sealed"}, {"nameHash", "h"}, {"parentId", "p"}},
         {{"item", item("i")}},
         [](ZarvoAPI& a) { a.move("i", WireName("sealed", std::string("h")), "p", {}); }},
    };
    for (const auto& c : cases) {
        // The peer is shared by the rows, so it is cleared before each one to keep an earlier
        // request from being taken for this row's.
        peer.clear();
        // The answer is given whatever the path. A call to a wrong path therefore still completes,
        // and the mismatch is reported by the path check under the row's name.
        peer.onAny([&](const Seen&) { return Answer{200, c.answer.dump()}; });
        c.call(api);
        auto seen = peer.last();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.path, c.path) << c.name;
        if (c.body) {
            // Both sides are compared as parsed JSON, so the order of keys and the spacing do not
            // matter, but an extra or missing key fails.
            EXPECT_EQ(Json::parse(seen.body), *c.body) << c.name;
            EXPECT_EQ(seen.headers["Content-Type"], "application/json") << c.name;
        } else {
            // No body means no Content-Type either, and that holds for POST as well as GET and
            // DELETE, as in the logout and restore rows.
            EXPECT_TRUE(seen.body.empty()) << c.name;
            EXPECT_FALSE(seen.has("Content-Type")) << c.name;
        }
        // The sign-in requests carry no token; every other one does.
        if (std::string(c.name) != "browserCode")
            EXPECT_EQ(seen.headers["Authorization"], "Bearer t") << c.name;
        else
            EXPECT_FALSE(seen.has("Authorization"));
    }
}
