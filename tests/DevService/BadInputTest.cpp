// Bad requests get a 4xx with an error body and change nothing; another
// account's items are invisible.

#include "ServiceCalls.hpp"
#include "tests/Support/PatientClient.hpp"

using namespace devservice_test;

namespace {

// GoogleTest builds a new fixture for each test, so each one gets its own service process and
// session, and nothing carries over. Requests go through service.request when the body is a Json
// value, and through raw() when its exact text matters.
class BadInputTest : public ::testing::Test {
  protected:
    BadInputTest() : token(service.signIn()) {}

    // Sends the body text exactly as given, which is how cut-off JSON and bytes that are not UTF-8
    // reach the service. Any method other than POST or PATCH goes out as GET, without the body and
    // type. If no response comes, the answer keeps its default fields and the failure shows in the
    // caller's status check.
    HttpAnswer raw(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& type = "application/json") {
        auto client = zarvo::testing::patientClient("127.0.0.1", service.port());
        // Without the client header the service answers 426, which would hide the refusal a test
        // is after.
        httplib::Headers headers = {{"X-Tandry-Client", "private-files-1"},
                                    {"Authorization", "Bearer " + token}};
        httplib::Result r = method == "POST"    ? client.Post(path, headers, body, type)
                            : method == "PATCH" ? client.Patch(path, headers, body, type)
                                                : client.Get(path, headers);
        HttpAnswer a;
        if (r) {
            a.status = r->status;
            a.body = r->body;
        }
        return a;
    }

    // Must stay declared before token: members are initialized in declaration order, and token's
    // initializer calls signIn() on this service.
    DevServiceProcess service;
    std::string token;
};

// Checks both the status and the shape of the error body. The is_object() test has to come first,
// since looking up a key in a JSON array throws; on an object, a missing key reads as null and
// fails is_string().
void expectRefusal(const HttpAnswer& answer, int status, const std::string& what) {
    EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
    auto j = answer.json();
    EXPECT_TRUE(j.is_object() && j["error"].is_string() && j["message"].is_string())
        << what << ": " << answer.body;
}

}  // namespace

TEST_F(BadInputTest, MalformedBodiesAndNamesChangeNothing) {
    auto folder = createFolder(service, token, "root", "Kept");
    std::int64_t since = 0;
    // Moves `since` past the creation of the folder, so the last check of the test sees only what
    // the bad requests might have added.
    allChanges(service, token, since);

    expectRefusal(raw("POST", "/items", "{\"parentId\": "), 400, "malformed JSON");
    expectRefusal(raw("POST", "/items", "[1, 2]"), 400, "not an object");
    // These 2 MiB hold nothing but spaces. Judged as JSON they would be a 400, so the 413 shows
    // that the size is checked first.
    expectRefusal(raw("POST", "/items", std::string(2 << 20, ' ')), 413, "oversized body");
    // The folder exists, so the 400 is about the type of the name and not about a missing item.
    expectRefusal(raw("PATCH", "/items/" + folder["id"].get<std::string>(), "{\"name\": 5}"), 400,
                  "name not text");

    struct Case {
        const char* what;
        Json body;
        int status;
    };
    // A malformed parent id such as "../root" is a 400, while a well-formed id that matches
    // nothing is a 404.
    const Case cases[] = {
        {"no fields", Json::object(), 400},
        {"no name", {{"parentId", "root"}, {"kind", "folder"}}, 400},
        {"unknown kind", {{"parentId", "root"}, {"kind", "link"}, {"name", "x"}}, 400},
        {"empty name", {{"parentId", "root"}, {"kind", "folder"}, {"name", ""}}, 400},
        {"dot", {{"parentId", "root"}, {"kind", "folder"}, {"name", "."}}, 400},
        {"dot dot", {{"parentId", "root"}, {"kind", "folder"}, {"name", ".."}}, 400},
        {"slash", {{"parentId", "root"}, {"kind", "folder"}, {"name", "a/b"}}, 400},
        {"too long", {{"parentId", "root"}, {"kind", "folder"}, {"name", std::string(256, 'a')}}, 400},
        {"bad hash", {{"parentId", "root"}, {"kind", "folder"}, {"name", "x"}, {"nameHash", "ABC"}}, 400},
        {"parent path trick", {{"parentId", "../root"}, {"kind", "folder"}, {"name", "x"}}, 400},
        {"missing parent", {{"parentId", "nothere"}, {"kind", "folder"}, {"name", "x"}}, 404},
        {"file without blob", {{"parentId", "root"}, {"kind", "file"}, {"name", "x"}}, 400},
        {"bad onConflict",
         {{"parentId", "root"}, {"kind", "folder"}, {"name", "x"}, {"onConflict", "overwrite"}},
         400},
    };
    for (const auto& c : cases)
        expectRefusal(service.request("POST", "/items", token, c.body), c.status, c.what);
    // The bytes FF and FE never occur in valid UTF-8. The text goes through raw() because the JSON
    // library refuses to serialize such a string.
    auto badUtf8 = raw("POST", "/items", "{\"parentId\":\"root\",\"kind\":\"folder\",\"name\":\"\xff\xfe\"}");
    EXPECT_EQ(badUtf8.status, 400);

    expectRefusal(service.request("GET", "/changes?since=abc", token), 400, "since not a number");
    expectRefusal(service.request("GET", "/changes?limit=0", token), 400, "limit zero");
    EXPECT_TRUE(allChanges(service, token, since).empty());
}

TEST_F(BadInputTest, PathTricksAreRefused) {
    // %2F decodes to a slash, %2e to a dot and %00 to a NUL byte, while %zz is not a valid escape
    // at all.
    const char* paths[] = {
        "/items/..%2F..%2Fservice.db",
        "/items/%2e%2e",
        "/items/a%00b",
        "/items/%zz",
        "/items//children",
        "/storage/content/..%2F..%2Fservice.db?expires=1&sig=x",
        "/../service.db",
        "/items/a.b/children",
    };
    // These paths may be stopped at different points, so any 4xx will do; a 5xx would mean that
    // one got far enough to break something.
    for (const char* p : paths) {
        auto answer = service.request("GET", p, token);
        EXPECT_GE(answer.status, 400) << p;
        EXPECT_LT(answer.status, 500) << p;
    }
    // Here the exact status counts: 400 for a malformed id, 404 for an unknown route, 405 for a
    // known route with the wrong method.
    expectRefusal(service.request("DELETE", "/items/..", token), 400, "delete dot dot");
    expectRefusal(service.request("PATCH", "/items/!!", token, Json::object()), 400, "bad id");
    expectRefusal(service.request("GET", "/no/such/thing", token), 404, "unknown path");
    expectRefusal(service.request("PUT", "/me", token, Json::object()), 405, "wrong method");
}

// The first account owns a folder, a file and an uploaded blob that no item uses yet; the second
// then tries to reach them. The expected 404 gives no hint that the id exists, as a 403 would.
TEST_F(BadInputTest, AnotherAccountsItemsAnswerNotFound) {
    auto folder = createFolder(service, token, "root", "Mine");
    auto file = createFile(service, token, folder["id"], "secret.txt", "mine only");
    std::string fileId = file["id"], folderId = folder["id"];
    std::string mine = uploadBlob(service, token, "unclaimed");

    service.addAccount("intruder@example.com", "intruder password");
    std::string other = service.signIn("intruder@example.com", "intruder password");
    struct Case {
        const char* method;
        std::string path;
        std::optional<Json> body;
    };
    const Case cases[] = {
        {"GET", "/items/" + fileId, {}},
        {"PATCH", "/items/" + fileId, Json{{"name", "taken.txt"}}},
        {"DELETE", "/items/" + fileId, {}},
        {"GET", "/items/" + fileId + "/download", {}},
        {"GET", "/items/" + folderId + "/children", {}},
        {"POST", "/items/" + fileId + "/share", Json::object()},
        {"POST", "/items/" + folderId + "/request", Json::object()},
        {"POST", "/items/" + fileId + "/thumb", {}},
        {"POST", "/items", Json{{"parentId", folderId}, {"kind", "folder"}, {"name", "in yours"}}},
        {"POST", "/uploads", Json{{"size", 4}, {"replaces", fileId}}},
    };
    for (const auto& c : cases) expectRefusal(service.request(c.method, c.path, other, c.body), 404, c.path);
    // The rest of this body is valid and the parent is the caller's own root, so the blob key is
    // the only ground for the 409.
    auto steal =
        service.request("POST", "/items", other,
                        Json{{"parentId", "root"}, {"kind", "file"}, {"name", "x"}, {"blobKey", mine}});
    EXPECT_EQ(steal.status, 409);
    // This route takes a list and leaves out ids the caller cannot see, so the check is for an
    // empty `urls` and not for a 404.
    auto urls = service.request("POST", "/items/content-urls", other, Json{{"ids", {fileId}}});
    EXPECT_TRUE(urls.json()["urls"].empty());
    std::int64_t since = 0;
    // Read from cursor 0, the second account's whole feed is empty: none of its attempts created
    // an item on its own side either.
    EXPECT_TRUE(allChanges(service, other, since).empty());

    // The owner still reads the old content and name, so neither the DELETE nor the PATCH above
    // took effect.
    EXPECT_EQ(download(service, token, fileId), "mine only");
    EXPECT_EQ(service.request("GET", "/items/" + fileId, token).json()["item"]["name"], "secret.txt");
}

// The service refuses exactly the names the client keeps out of the volume, on creation and on
// renaming; every other name the client shows is taken, so both sides agree on each item.
TEST_F(BadInputTest, NamesAreJudgedAsTheClientJudgesThem) {
    auto folder = createFolder(service, token, "root", "Renamed");
    std::string id = folder["id"];
    struct Case {
        const char* what;
        std::string name;
        bool taken;
    };
    // The NUL case needs the explicit length 3; built from the literal alone, the string would end
    // at "a", a valid name. The limit lies between 255 bytes, taken, and 256, refused.
    const Case cases[] = {
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"slash", "a/b", false},
        {"NUL", std::string("a\0b", 3), false},
        {"256 bytes", std::string(256, 'a'), false},
        {"255 bytes", std::string(255, 'b'), true},
        {"only spaces", "   ", true},
        {"line break", "two\nlines", true},
        {"right-to-left override", "evil\u202Etxt.exe", true},
        {"dots inside", "..hidden..", true},
    };
    int n = 0;
    // Each name is tried twice: for a new folder in the root, then as a new name for the folder
    // made at the start.
    for (const auto& c : cases) {
        auto created = service.request("POST", "/items", token,
                                       Json{{"parentId", "root"}, {"kind", "folder"}, {"name", c.name}});
        EXPECT_EQ(created.status, c.taken ? 201 : 400) << c.what << ": " << created.body;
        if (c.taken) {
            // Rename the created folder out of the way, then the other one to the name.
            std::string made = created.json()["item"]["id"];
            // Both folders sit in the root, so the new one has to give up the name before the
            // other can take it. The counter keeps the names distinct: "moved 0", "moved 1" and so
            // on.
            auto moved = service.request("PATCH", "/items/" + made, token,
                                         Json{{"name", "moved " + std::to_string(n++)}});
            EXPECT_EQ(moved.status, 200) << c.what << ": " << moved.body;
        }
        auto renamed = service.request("PATCH", "/items/" + id, token, Json{{"name", c.name}});
        EXPECT_EQ(renamed.status, c.taken ? 200 : 400) << c.what << ": " << renamed.body;
        if (c.taken) {
            // Reading the name back shows that it is stored unaltered; three spaces, for example,
            // are not trimmed.
            EXPECT_EQ(service.request("GET", "/items/" + id, token).json()["item"]["name"], c.name) << c.what;
        }
    }
    expectRefusal(raw("PATCH", "/items/" + id, "{\"name\":\"\xff\xfe\"}"), 400, "rename to bad UTF-8");
}
