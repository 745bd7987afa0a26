// The request template and the endpoints' wire shapes, against a scripted peer.

#include "Platform/Clock/Cancellation.hpp"
#include "ScriptedPeer.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Returns text rather than a Json value, so that it can be spliced into the raw answer strings
// below.
std::string itemJson(const std::string& id, const std::string& name = "n") {
    return Json{{"id", id},        {"parentId", "root"},  {"name", name},         {"kind", "file"},
                {"size", 1},       {"contentVersion", 1}, {"metadataVersion", 1}, {"createdAt", 0},
                {"modifiedAt", 0}, {"deleted", false}}
        .dump();
}

// A client wired to its own peer, token and clock. The token provider holds this and the options
// hold the clock's address, so a Client must stay where it was built.
struct Client {
    ScriptedPeer peer;
    // Read through the provider at the time of a request, so a test signs out by resetting it,
    // with no need to build a new client.
    std::optional<std::string> token = "tok";
    ManualClock clock;
    // Declared last and so destroyed first, while the clock and the peer it points to still exist.
    std::unique_ptr<ZarvoAPI> api;
    Client() {
        ZarvoAPI::Options o;
        o.clock = &clock;
        api = std::make_unique<ZarvoAPI>(
            *Url::parse(peer.base()), http::Session::make(), [this] { return token; }, o);
    }
};

// Runs f and returns the APIError it throws, for tests that compare the error's details. An
// exception of another type passes through and fails the test.
APIError apiErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const APIError& e) {
        return e;
    }
    // The failure is already recorded here; the error returned next only lets the caller's
    // comparison compile and run.
    ADD_FAILURE() << "no APIError";
    return APIError(APIError::Case::offline);
}

}  // namespace

TEST(ZarvoAPITemplateTest, SendsHeadersTokenAndCompactBody) {
    Client c;
    c.peer.on("/items", Answer{200, R"({"item":)" + itemJson("f1") + "}"});
    // With the third argument empty and the fourth false, the body is just the three fields
    // compared below: clientId, onConflict and nameHash are left out, not sent as null.
    auto item = c.api->createFolder(WireName::plain("Photos"), "root", std::nullopt, false, {});
    EXPECT_EQ(item.id, "f1");
    auto seen = c.peer.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.headers["Accept"], "application/json");
    EXPECT_EQ(seen.headers["X-Tandry-Client"], "private-files-1");
    EXPECT_EQ(seen.headers["Authorization"], "Bearer tok");
    EXPECT_EQ(seen.headers["Content-Type"], "application/json");
    EXPECT_EQ(Json::parse(seen.body), (Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "Photos"}}));
}

TEST(ZarvoAPITemplateTest, SignedOutSendsNothingAndSignInNeedsNoToken) {
    Client c;
    c.token.reset();
    // The unauthorized error is raised before anything is sent, for a GET and for a PUT with a
    // body, as the empty request list below confirms.
    EXPECT_EQ(apiErrorOf([&] { c.api->me({}); }).kind(), APIError::Case::unauthorized);
    EXPECT_EQ(apiErrorOf([&] { c.api->setPrivateFiles(PrivateFiles::on, {}); }).kind(),
              APIError::Case::unauthorized);
    EXPECT_TRUE(c.peer.requests().empty());

    Json user = {{"id", "u"}, {"email", "e"}, {"usedBytes", 0}, {"quotaBytes", 1}, {"seq", 0}};
    // The client is still signed out here, so login has to go through without asking for a token.
    c.peer.on("/auth/login", Answer{200, Json{{"token", "new"}, {"user", user}}.dump()});
    auto signIn = c.api->login("a@b.c", "pw", {});
    EXPECT_EQ(signIn.token, "new");
    EXPECT_FALSE(c.peer.last().has("Authorization"));
    EXPECT_EQ(Json::parse(c.peer.last().body), (Json{{"email", "a@b.c"}, {"password", "pw"}}));

    // A 200 answer that lacks the token is no sign-in; it must fail rather than return an empty
    // token.
    c.peer.on("/auth/native/token", Answer{200, Json{{"user", user}}.dump()});
    EXPECT_THROW(c.api->signInWithBrowserCode("c", "v", "d", {}), DecodingError);
}

TEST(ZarvoAPITemplateTest, AnUnwritableBodyFailsBeforeTheTokenIsAsked) {
    Client c;
    c.token.reset();
    // Bytes that are not UTF-8 cannot be written as JSON, so the call fails while its body is
    // being built and the peer sees no request.
    EXPECT_THROW(c.api->login(std::string("\xff\xfe"), "pw", {}), json::JsonError);
    EXPECT_TRUE(c.peer.requests().empty());
}

TEST(ZarvoAPITemplateTest, MapsAnswersToErrors) {
    Client c;
    // A known error code selects a specific case, so 401 with invalid_credentials differs from a
    // bare 401, while 404 is notFound whatever its code. Otherwise status, code and message are
    // kept. If "error" is not a string, as with 5, the message is dropped too and the code becomes
    // "unknown".
    const struct {
        int status;
        std::string body;
        APIError expected;
    } cases[] = {
        {401, "", APIError(APIError::Case::unauthorized)},
        {401, "<html>", APIError(APIError::Case::unauthorized)},
        {401, R"({"error":"invalid_credentials"})", APIError(APIError::Case::invalidCredentials)},
        {403, R"({"error":"wrong_password"})", APIError(APIError::Case::wrongPassword)},
        {403, "{}", APIError::server(403, "unknown", std::nullopt)},
        {404, R"({"error":"whatever"})", APIError(APIError::Case::notFound)},
        {409, R"({"error":"version_conflict"})", APIError(APIError::Case::versionConflict)},
        {409, R"({"error":"odd","message":"Odd."})", APIError::server(409, "odd", std::string("Odd."))},
        {500, "<html>oops</html>", APIError::server(500, "unknown", std::nullopt)},
        {500, R"({"error":5,"message":"m"})", APIError::server(500, "unknown", std::nullopt)},
    };
    for (const auto& k : cases) {
        c.peer.on("/me", Answer{k.status, k.body});
        EXPECT_EQ(apiErrorOf([&] { c.api->me({}); }), k.expected) << k.status << " " << k.body;
    }
}

TEST(ZarvoAPITemplateTest, OKAcceptsAnyJsonButNotAnEmptyBody) {
    Client c;
    // Only the fact that the answer is JSON counts for logout, not its shape.
    for (std::string body : {"{}", "[]", "null", "true", "\"x\""}) {
        c.peer.on("/auth/logout", Answer{200, body});
        EXPECT_NO_THROW(c.api->logout({})) << body;
    }
    c.peer.on("/auth/logout", Answer{200, ""});
    EXPECT_THROW(c.api->logout({}), DecodingError);
    // Answers the JSON reader refuses are decoding errors too, never the library's own.
    for (std::string body : {std::string("[1e999]"), std::string(R"({"n":-1e400})"),
                             std::string(10000, '[') + std::string(10000, ']')}) {
        // nlohmann reports a number too large for a double, such as 1e999, as out_of_range and not
        // as a parse error, so catching parse errors alone would let it escape.
        c.peer.on("/auth/logout", Answer{200, body});
        // Only the first 20 characters are printed, since the nested arrays make a body of 20000.
        EXPECT_THROW(c.api->logout({}), DecodingError) << body.substr(0, 20);
    }
}

TEST(ZarvoAPITemplateTest, QueryOrderAndIdsAsOneSegment) {
    Client c;
    c.peer.onAny([](const Seen&) { return Answer{200, "{}"}; });
    c.api->remove("a b/c", false, std::nullopt, {});
    auto raw = c.peer.last();
    EXPECT_EQ(raw.path, "/items/a b/c");  // httplib decodes; the wire form is checked below
    // Unset options add nothing to the query: there is no recursive=0.
    EXPECT_TRUE(raw.query.empty());
    c.api->remove("x", true, 7, {});
    EXPECT_EQ(c.peer.last().query, "recursive=1&baseContentVersion=7");
    // "." and ".." are dot segments, which URL resolution removes, so such an id would address a
    // different path. It is refused instead.
    EXPECT_THROW(c.api->remove("..", false, std::nullopt, {}), UrlError);
    EXPECT_THROW(c.api->item(".", {}), UrlError);

    c.peer.on("/changes", Answer{200, R"({"items":[],"seq":3,"hasMore":false})"});
    EXPECT_EQ(c.api->changes(0, {}).seq, 3);
    // A zero position is still sent, and the limit of 500 comes from the client, not from this
    // caller. The query is compared as text, so the order of its parts matters.
    EXPECT_EQ(c.peer.last().query, "since=0&limit=500");
    c.peer.on("/items/f/children", Answer{200, R"({"items":[]})"});
    c.api->children("f", "cur", 50, {});
    EXPECT_EQ(c.peer.last().query, "limit=50&cursor=cur");
}

TEST(ZarvoAPITemplateTest, UpdateBodiesAndMilliseconds) {
    Client c;
    c.peer.onAny([](const Seen&) { return Answer{200, R"({"item":)" + itemJson("i") + "}"}; });
    // With nothing to change the request still goes out, carrying an empty object.
    c.api->update("i", std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_EQ(c.peer.last().body, "{}");
    EXPECT_EQ(c.peer.last().method, "PATCH");
    // 1500 microseconds are 1.5 ms and go out as 2, so the fraction is not simply cut off.
    c.api->update("i", WireName::plain("n"), std::nullopt, Date(std::chrono::microseconds(1500)), {});
    EXPECT_EQ(Json::parse(c.peer.last().body), (Json{{"name", "n"}, {"modifiedAt", 2}}));
    c.api->relock("i", WireName("sealed", std::string("h")), 4, {});
    EXPECT_EQ(Json::parse(c.peer.last().body),
              (Json{{"baseMetadataVersion", 4}, {"name", "sealed"}, {"nameHash", "h"}}));
    // Among unseal candidates a plain name carries an empty nameHash, whereas the update above
    // leaves the key out for a plain name.
    c.api->unseal("i", {WireName("a", std::string("ha")), WireName::plain("b")}, "fk", {});
    EXPECT_EQ(Json::parse(c.peer.last().body),
              (Json{{"unseal",
                     {{"fileKey", "fk"},
                      {"candidates", Json::array({{{"name", "a"}, {"nameHash", "ha"}},
                                                  {{"name", "b"}, {"nameHash", ""}}})}}}}));
}

TEST(ZarvoAPITemplateTest, ContentLinksInBatchesOf200) {
    Client c;
    int calls = 0;
    std::vector<std::size_t> sizes;
    c.peer.onAny([&](const Seen& s) {
        ++calls;
        auto ids = Json::parse(s.body)["ids"];
        sizes.push_back(ids.size());
        Json urls = Json::array();
        for (auto& id : ids)
            urls.push_back(
                Json{{"item", Json::parse(itemJson(id.get<std::string>()))}, {"url", "https://s.example/x"}});
        return Answer{200, Json{{"urls", urls}}.dump()};
    });
    // An empty list is answered locally, without a request.
    EXPECT_TRUE(c.api->contentURLs({}, {}).empty());
    EXPECT_EQ(calls, 0);
    std::vector<std::string> ids;
    // 201 ids are one more than a batch holds, which gives requests of 200 and 1, with the links
    // joined into one result.
    for (int i = 0; i < 201; ++i) ids.push_back("i" + std::to_string(i));
    auto links = c.api->contentURLs(ids, {});
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 1}));
    ASSERT_EQ(links.size(), 201u);
    // The scripted answer names no expiry, so the client sets it itself, 3000 s after its clock's
    // now. The manual clock stands still, which makes an exact comparison possible.
    EXPECT_EQ(links[0].expires, c.clock.now() + 3000s);
}

TEST(ZarvoAPITemplateTest, RangedReadsThroughEveryAnswer) {
    Client c;
    RawPeer storage;
    const std::string body15 = "0123456789ABCDE";
    const auto url = *Url::parse(storage.url("/storage/blob?sig=secret"));
    // Storage ignores the range and sends all 15 bytes. The client cuts out its own part: 10 to 20
    // gives the five bytes from index 10, and 20 to 30 starts past the end and gives nothing.
    storage.answer(200, body15);
    EXPECT_EQ(c.api->fetch(url, {10, 20}, {}), "ABCDE");
    EXPECT_EQ(c.api->fetch(url, {20, 30}, {}), "");
    const auto head = storage.lastHead();
    // Ranges here exclude their end while the HTTP header includes it, so {20, 30} is sent as
    // 20-29.
    EXPECT_NE(head.find("Range: bytes=20-29\r\n"), std::string::npos);
    // Storage gets neither the token nor the client's own headers. The colon after Accept keeps a
    // header such as Accept-Encoding from matching.
    for (const char* h : {"Authorization", "X-Tandry-Client", "Accept:"})
        EXPECT_EQ(head.find(h), std::string::npos) << h;

    // A whole object answered 200 is cut at the range's end, not read to its end.
    storage.answer(200, std::string(8 << 20, 'z'));
    EXPECT_EQ(c.api->fetch(url, {0, 4}, {}), "zzzz");

    // A 206 may hold fewer bytes than asked for, provided it starts where the range starts.
    storage.answer(206, "7 bytes", "Content-Range: bytes 10-16/100\r\n");
    EXPECT_EQ(c.api->fetch(url, {10, 20}, {}), "7 bytes");
    // The same bytes labelled as starting at 0 instead of 10 must be refused, or data from the
    // wrong offset would be returned.
    storage.answer(206, "7 bytes", "Content-Range: bytes 0-6/100\r\n");
    EXPECT_EQ(apiErrorOf([&] { c.api->fetch(url, {10, 20}, {}); }).status(), 206);

    // 416 says that the range lies outside the object, which reads as no bytes and not as an
    // error.
    storage.answer(416, "");
    EXPECT_EQ(c.api->fetch(url, {0, 1}, {}), "");
    for (int refused : {401, 403}) {
        storage.answer(refused, "");
        EXPECT_THROW(c.api->fetch(url, {0, 1}, {}), DriveRemoteError);
    }
    // 204 is in the success range but still counts as a failed read, because it can carry no
    // content.
    for (int status : {204, 404, 500}) {
        storage.answer(status, "");
        EXPECT_EQ(
            apiErrorOf([&] {
                c.api->fetch(url, {0, 1048576}, {});
            }),
            APIError::server(status, "storage", "Storage read failed (" + std::to_string(status) + ")."));
    }
    EXPECT_NE(storage.lastHead().find("Range: bytes=0-1048575\r\n"), std::string::npos);
}

TEST(ZarvoAPITemplateTest, ThreeTransportFailuresRenewTheSessionsAtMostEvery30Seconds) {
    ManualClock clock;
    ZarvoAPI::Options o;
    o.clock = &clock;
    auto shared = http::Session::shared();
    // A port nothing listens on: connection refused counts as a transport failure.
    ZarvoAPI api(
        *Url::parse("http://127.0.0.1:9"), shared, [] { return std::optional<std::string>("t"); }, o);
    // Kept from before the renewal, to check afterwards that the replaced upload session was
    // invalidated.
    auto firstUploads = api.connections().uploads;
    auto fail = [&] { EXPECT_EQ(apiErrorOf([&] { api.me({}); }).kind(), APIError::Case::offline); };
    fail();
    fail();
    EXPECT_EQ(api.connections().failures, 2);
    EXPECT_EQ(api.connections().api, shared);
    // The third failure in a row renews the sessions and sets the count back to 0. The shared
    // session is replaced but left valid, while the client's former upload session is invalidated.
    fail();
    auto renewed = api.connections();
    EXPECT_EQ(renewed.failures, 0);
    EXPECT_NE(renewed.api, shared);
    EXPECT_FALSE(shared->isInvalidated());
    EXPECT_TRUE(firstUploads->isInvalidated());

    for (int i = 0; i < 4; ++i) fail();
    EXPECT_EQ(api.connections().failures, 4);  // within 30 s: no renewal, the count goes on
    EXPECT_EQ(api.connections().api, renewed.api);
    clock.advance(30s);
    // The fifth failure since the renewal comes exactly 30 s after it, and that is enough for the
    // next one.
    fail();
    EXPECT_NE(api.connections().api, renewed.api);
    EXPECT_EQ(api.connections().failures, 0);
}

TEST(ZarvoAPITemplateTest, AnyAnswerResetsTheFailureCount) {
    Client c;
    c.peer.on("/me", Answer{500, "{}"});
    // Two recorded failures are one short of a renewal. The 500 that follows is an error to the
    // caller, yet it shows that the connection works, so the count returns to 0.
    c.api->recordTransportFailure();
    c.api->recordTransportFailure();
    EXPECT_THROW(c.api->me({}), APIError);
    EXPECT_EQ(c.api->connections().failures, 0);
}

TEST(ZarvoAPITemplateTest, KeysDevicesAndStartFreshTranslations) {
    Client c;
    ServerKeys keys{"rw", "kc", "dp", "dpw", 3};
    c.peer.on("/account/keys", Answer{409, R"({"error":"keys_exist"})"});
    EXPECT_THROW(c.api->setAccountKeys(keys, "proof", {}), KeyManagerProblem);
    EXPECT_EQ(Json::parse(c.peer.last().body), (Json{{"recoveryWrap", "rw"},
                                                     {"keyCheck", "kc"},
                                                     {"dropPublic", "dp"},
                                                     {"dropPrivateWrap", "dpw"},
                                                     {"ownerProof", "proof"}}));
    // Null keys are a valid reply when reading, meaning that the account has none, but not after
    // setting them, where the stored keys must come back.
    c.peer.on("/account/keys", Answer{200, R"({"keys":null})"});
    EXPECT_FALSE(c.api->accountKeys({}));
    EXPECT_FALSE(c.api->dropPrivateWrap({}));
    EXPECT_THROW(c.api->setAccountKeys(keys, "p", {}), DecodingError);

    c.peer.on("/account/keys/start-fresh", Answer{409, R"({"error":"too_many_files"})"});
    try {
        c.api->startFresh(false, {});
        FAIL();
    } catch (const StartFresh& s) {
        EXPECT_EQ(s.which(), StartFresh::Case::tooManyFiles);
    }
    // Without the override no body is sent at all; with it, the body is exactly {"anyway":true},
    // as checked further down.
    EXPECT_FALSE(c.peer.last().has("Content-Type"));
    c.peer.on("/account/keys/start-fresh", Answer{409, R"({"error":"plan_too_small"})"});
    EXPECT_THROW(
        {
            try {
                c.api->startFresh(true, {});
            } catch (const StartFresh& s) {
                EXPECT_EQ(s.which(), StartFresh::Case::lockedFiles);
                // Thrown again so that EXPECT_THROW also sees it; the inner catch is there only to
                // check the case.
                throw;
            }
        },
        StartFresh);
    EXPECT_EQ(c.peer.last().body, R"({"anyway":true})");
    // A refusal without a reason is taken as lockedFiles; a reason such as no_keys selects its own
    // case.
    c.peer.on("/account/keys/start-fresh", Answer{200, R"({"allowed":false})"});
    EXPECT_EQ(c.api->canStartFresh({}).which(), StartFresh::Case::lockedFiles);
    c.peer.on("/account/keys/start-fresh", Answer{200, R"({"allowed":false,"reason":"no_keys"})"});
    EXPECT_EQ(c.api->canStartFresh({}).which(), StartFresh::Case::noKeys);

    c.peer.on("/devices/d1/deny", Answer{409, R"({"error":"not_waiting"})"});
    EXPECT_THROW(c.api->denyDevice("d1", {}), DeviceApprovalGone);
    EXPECT_EQ(c.peer.last().body, "{}");
    EXPECT_NO_THROW(c.api->cancelAsk("d1", {}));
    // An approval without macPublic is incomplete and is treated as denied.
    c.peer.on("/devices/d1", Answer{200, R"({"device":{"status":"allowed","wrap":"w"}})"});
    EXPECT_EQ(c.api->deviceAnswer("d1", {}).kind, DeviceAnswer::Kind::denied);
    // Status words are matched with their case, so "Allowed" is unknown and the device keeps
    // waiting, even though both key fields are present.
    c.peer.on("/devices/d1", Answer{200, R"({"device":{"status":"Allowed","wrap":"w","macPublic":"m"}})"});
    EXPECT_EQ(c.api->deviceAnswer("d1", {}).kind, DeviceAnswer::Kind::waiting);
}

TEST(ZarvoAPITemplateTest, SharesAndRequestsBodies) {
    Client c;
    c.peer.on("/items/i/share", Answer{200, "{}"});
    // A 200 answer without a share is reported as notFound when creating one, while shareLink
    // below reads a null share as having no link.
    EXPECT_EQ(apiErrorOf([&] { c.api->share("i", {}); }).kind(), APIError::Case::notFound);
    EXPECT_FALSE(c.peer.last().has("Content-Type"));
    c.peer.on("/items/i/share", Answer{200, R"({"share":null})"});
    EXPECT_FALSE(c.api->shareLink("i", {}));
    c.peer.on(
        "/items/i/share",
        Answer{200, R"({"share":{"url":"https://t.example/s","itemId":"i","createdAt":1,"downloads":0}})"});
    EXPECT_EQ(c.api->shareFolderLocked("i", "kw", "w", 9, {}).itemId, "i");
    EXPECT_EQ(Json::parse(c.peer.last().body),
              (Json{{"keyWrap", "kw"}, {"wrap", "w"}, {"metadataVersion", 9}}));

    c.peer.on("/shares/tok/wraps", Answer{200, "{}"});
    // A missing fileNonce is sent as an explicit null, unlike the optional fields that are left
    // out elsewhere.
    c.api->saveFolderWraps("tok", {FolderWrap{"a", "w", std::nullopt, 2}}, {});
    EXPECT_EQ(
        Json::parse(c.peer.last().body),
        (Json{{"wraps",
               Json::array(
                   {{{"itemId", "a"}, {"wrap", "w"}, {"fileNonce", nullptr}, {"metadataVersion", 2}}})}}));
    // An empty list still makes a request here, in contrast to contentURLs.
    c.api->saveFolderWraps("tok", {}, {});
    EXPECT_EQ(c.peer.last().body, R"({"wraps":[]})");

    c.peer.on(
        "/items/f/request",
        Answer{
            200,
            R"({"request":{"url":"https://t.example/r","token":"t","folderId":"f","title":"","createdAt":0,"files":0,"bytes":0}})"});
    // Without a title the body is an empty object, and Content-Type is still set.
    c.api->requestFiles("f", std::nullopt, {});
    EXPECT_EQ(c.peer.last().body, "{}");
    EXPECT_EQ(c.peer.last().headers["Content-Type"], "application/json");

    c.peer.on("/shares/ids", Answer{200, R"({"ids":["a","b","a"]})"});
    // The ids come back as a set, so the repeated "a" counts once.
    EXPECT_EQ(c.api->sharedItemIDs({}), (std::set<std::string>{"a", "b"}));

    // The checkout address decides the kind here; with neither address nor flag, the plan counts
    // as unchanged.
    c.peer.on("/billing/checkout", Answer{200, R"({"url":"https://pay.example/c","changed":false})"});
    EXPECT_EQ(c.api->choosePlan("p", {}).kind, PlanChoice::Kind::checkout);
    c.peer.on("/billing/checkout", Answer{200, "{}"});
    EXPECT_EQ(c.api->choosePlan("p", {}).kind, PlanChoice::Kind::unchanged);
    c.peer.on("/billing/portal", Answer{200, "{}"});
    EXPECT_THROW(c.api->billingPortal({}), DecodingError);
    c.peer.on("/feedback", Answer{200, "{}"});
    // An empty map is sent as an empty details object; passing nullopt leaves the key out.
    c.api->sendFeedback("hi", std::map<std::string, std::string>{}, {});
    EXPECT_EQ(Json::parse(c.peer.last().body), (Json{{"message", "hi"}, {"details", Json::object()}}));
}

TEST(ZarvoAPITemplateTest, PreviewGoesToStorageWithoutTheToken) {
    Client c;
    // The upload takes two steps: the service names an address, then the image is put there. The
    // address points back at the same peer, so last() shows the storage request.
    c.peer.on("/items/i/thumb", Answer{200, Json{{"url", c.peer.base() + "/storage/thumb"}}.dump()});
    c.peer.on("/storage/thumb", Answer{201, ""});
    RemoteItem item;
    item.id = "i";
    c.api->uploadPreview(item, "JPEGDATA", {});
    auto put = c.peer.last();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.headers["Content-Type"], "image/jpeg");
    EXPECT_EQ(put.body, "JPEGDATA");
    EXPECT_FALSE(put.has("Authorization") || put.has("X-Tandry-Client"));
    // The storage answer's own error code is not used: the result is "unknown", not "ignored".
    c.peer.on("/storage/thumb", Answer{403, R"({"error":"ignored"})"});
    EXPECT_EQ(apiErrorOf([&] { c.api->uploadPreview(item, "J", {}); }),
              APIError::server(403, "unknown", std::nullopt));
}

TEST(ZarvoAPITemplateTest, StopTokenEndsARequestWithCancellation) {
    Client c;
    // The answer is held back for 1500 ms and the stop comes after about 100 ms, so it reaches a
    // request that is still waiting.
    c.peer.onAny([](const Seen&) {
        std::this_thread::sleep_for(1500ms);
        return Answer{200, "{}"};
    });
    std::stop_source stop;
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_THROW(c.api->logout(stop.get_token()), CancellationError);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    t.join();
    // A cancelled request says nothing about the connection, so it must not count towards renewing
    // the sessions.
    EXPECT_EQ(c.api->connections().failures, 0);
}
