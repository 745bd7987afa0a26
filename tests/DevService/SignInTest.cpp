/*
 * Checks over HTTP how people sign in, by password or through the browser, and how sessions are
 * refused, ended and kept. The tests of the first suite share one service process, so what one
 * changes in an account is seen by the others; the password change therefore works on an account
 * of its own. API calls go through the service's request helper, which sends the client header,
 * while a bare HTTP client is used for pages and for requests where that header must be absent or
 * outdated. The restart test starts a separate process because it kills it.
 */
#include "DevService/Crypto.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/PatientClient.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

using zarvo::testing::DevServiceProcess;

namespace {

// One shared service keeps these tests fast; each test uses its own sessions.
class SignInTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, not before each one.
    static void SetUpTestSuite() { service = new DevServiceProcess(); }
    static void TearDownTestSuite() {
        delete service;
        // The suite can be set up again in the same process when tests are repeated, so no
        // dangling pointer is left behind.
        service = nullptr;
    }
    // Static because the suite's setup runs before any fixture object exists, and because every
    // test gets a new object but must reach the same process.
    static DevServiceProcess* service;
};
DevServiceProcess* SignInTest::service = nullptr;

// Percent-encodes a value for a form body. Letters, digits and - _ . ~ stay; any other byte
// becomes % and two hex digits, so an '&' or '=' in a password can't be taken for the end of a
// field.
std::string formEncode(const std::string& s) {
    std::string out;
    static constexpr char digits[] = "0123456789ABCDEF";
    // Read as unsigned because a byte above 127 can be negative as a plain char, which isalnum
    // doesn't allow and which would index before the start of digits.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            // The upper four bits give the first digit and the lower four the second: '@' is 64,
            // so 64 >> 4 = 4 and 64 & 15 = 0 make "%40".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace

TEST_F(SignInTest, HealthAnswersWithoutClientHeader) {
    auto client = zarvo::testing::patientClient("127.0.0.1", service->port());
    auto res = client.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // What the app looks for before it keeps an address typed for another server.
    EXPECT_EQ(nlohmann::json::parse(res->body).value("service", ""), "tandry") << res->body;
}

TEST_F(SignInTest, LoginGivesTokenThatReadsAccount) {
    std::string token = service->signIn();
    auto me = service->request("GET", "/me", token);
    ASSERT_EQ(me.status, 200) << me.body;
    auto user = me.json()["user"];
    EXPECT_EQ(user["email"], service->email());
    // The account is shared by the suite, so this holds only as long as no test here uploads
    // anything to it.
    EXPECT_EQ(user["usedBytes"], 0);
    EXPECT_EQ(user["privateFiles"], "off");
    EXPECT_TRUE(user["seq"].is_number_integer());
    EXPECT_GT(user["quotaBytes"].get<std::int64_t>(), 0);
}

TEST_F(SignInTest, LoginIgnoresLetterCaseOfEmail) {
    std::string upper = service->email();
    // toupper is defined only for values of unsigned char, hence the inner cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(service->signIn(upper, service->password()).empty());
}

// A wrong password and an unknown email get the same status and code, so the answer doesn't give
// away which accounts exist. Missing or mistyped fields are a bad request instead.
TEST_F(SignInTest, RefusalsCarryTheExpectedCodes) {
    struct Case {
        const char* name;
        nlohmann::json body;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"wrong password",
         {{"email", service->email()}, {"password", "not the password"}},
         401,
         "invalid_credentials"},
        {"unknown email",
         {{"email", "nobody@example.com"}, {"password", "whatever1"}},
         401,
         "invalid_credentials"},
        {"missing password", {{"email", service->email()}}, 400, "invalid_request"},
        {"password not text", {{"email", service->email()}, {"password", 12}}, 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        auto answer = service->request("POST", "/auth/login", "", c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.json()["error"], c.code) << c.name;
        EXPECT_TRUE(answer.json()["message"].is_string()) << c.name;
    }
}

TEST_F(SignInTest, ApiWantsClientHeaderAndBearerToken) {
    auto client = zarvo::testing::patientClient("127.0.0.1", service->port());
    // The token is valid and only the client header is missing, so the 426 can't come from the
    // session.
    auto noHeader = client.Get("/me", {{"Authorization", "Bearer " + service->signIn()}});
    ASSERT_TRUE(noHeader);
    EXPECT_EQ(noHeader->status, 426);
    // This request has an outdated client header and no token, and still gets 426 instead of 401:
    // the client is checked before the session.
    auto oldClient = client.Get("/me", {{"X-Tandry-Client", "private-files-0"}});
    ASSERT_TRUE(oldClient);
    EXPECT_EQ(oldClient->status, 426);

    auto noToken = service->request("GET", "/me");
    EXPECT_EQ(noToken.status, 401);
    EXPECT_EQ(noToken.json()["error"], "unauthorized");
    auto badToken = service->request("GET", "/me", "made-up-token");
    EXPECT_EQ(badToken.status, 401);
}

// Both sessions belong to the same account, so ending one by account instead of by token would
// fail the last check.
TEST_F(SignInTest, LogoutEndsOnlyThatSession) {
    std::string first = service->signIn();
    std::string second = service->signIn();
    EXPECT_EQ(service->request("POST", "/auth/logout", first).status, 200);
    EXPECT_EQ(service->request("GET", "/me", first).status, 401);
    EXPECT_EQ(service->request("GET", "/me", second).status, 200);
}

TEST_F(SignInTest, BrowserSignInExchangesCodeOnceWithMatchingVerifier) {
    using namespace zarvo::devservice;
    // The verifier stays with the caller and only its SHA-256 hash, the challenge, goes through
    // the browser. Whoever sees the code on its way back can't exchange it without the verifier.
    std::string verifier = base64Url(randomBytes(32));
    std::string challenge = base64Url(sha256(verifier));
    std::string state = base64Url(randomBytes(16));

    auto web = zarvo::testing::patientClient("127.0.0.1", service->port());
    auto page =
        web.Get("/app/connect?code_challenge=" + challenge + "&state=" + state + "&device=Office%20Mac");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    // The page has to carry the state along, because it must come back unchanged in the final
    // redirect.
    EXPECT_NE(page->body.find(state), std::string::npos);

    // In a form body '+' stands for a space, so this is the same device name as "Office%20Mac" in
    // the page's address.
    std::string form = "code_challenge=" + challenge + "&state=" + state +
                       "&device=Office+Mac&email=" + formEncode(service->email()) +
                       "&password=" + formEncode("wrong password");
    auto refused = web.Post("/app/connect", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // A refused sign-in must not redirect, since the redirect is what delivers the code.
    EXPECT_FALSE(refused->has_header("Location"));

    form = "code_challenge=" + challenge + "&state=" + state +
           "&device=Office+Mac&email=" + formEncode(service->email()) +
           "&password=" + formEncode(service->password());
    auto done = web.Post("/app/connect", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 302);
    std::string location = done->get_header_value("Location");
    std::string prefix = "zarvo://auth?state=" + state + "&code=";
    // The code is whatever follows the prefix, so the prefix has to match first; otherwise the cut
    // below would give a wrong code or throw on a short address.
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    std::string code = location.substr(prefix.size());

    // A new random verifier doesn't hash to the challenge the code was issued for.
    auto wrongVerifier = service->request(
        "POST", "/auth/native/token", "",
        nlohmann::json{
            {"code", code}, {"codeVerifier", base64Url(randomBytes(32))}, {"deviceName", "Office Mac"}});
    EXPECT_EQ(wrongVerifier.status, 400);
    // The failed attempt used the code up.
    auto again =
        service->request("POST", "/auth/native/token", "",
                         nlohmann::json{{"code", code}, {"codeVerifier", verifier}, {"deviceName", "Mac"}});
    EXPECT_EQ(again.status, 400);

    // A fresh round with the right verifier gives a session.
    done = web.Post("/app/connect", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(done);
    // The form still holds the right password and the same challenge, so the first verifier fits
    // this new code too.
    code = done->get_header_value("Location").substr(prefix.size());
    auto exchanged =
        service->request("POST", "/auth/native/token", "",
                         nlohmann::json{{"code", code}, {"codeVerifier", verifier}, {"deviceName", "Mac"}});
    ASSERT_EQ(exchanged.status, 200) << exchanged.body;
    std::string token = exchanged.json()["token"];
    EXPECT_EQ(exchanged.json()["user"]["email"], service->email());
    EXPECT_EQ(service->request("GET", "/me", token).status, 200);
}

TEST_F(SignInTest, PagesTheAppOpensInTheBrowserExist) {
    auto web = zarvo::testing::patientClient("127.0.0.1", service->port());
    const std::pair<const char*, const char*> pages[] = {{"/app", "Your account"},
                                                         {"/app/signup", "--add-account"},
                                                         {"/app/settings", "--password NEW"},
                                                         {"/app/plan", "--quota"}};
    // Each page is recognised by a piece of text it must contain, which tells it apart from a
    // general page that also answers 200.
    for (const auto& [path, says] : pages) {
        auto res = web.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(res->body.find(says), std::string::npos) << path;
    }
}

TEST_F(SignInTest, ConnectPageRefusesBadChallengeAndEscapesState) {
    auto web = zarvo::testing::patientClient("127.0.0.1", service->port());
    // Opened without its parameters, the page explains how to sign in instead of refusing.
    auto bare = web.Get("/app/connect");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200);
    EXPECT_NE(bare->body.find("scripts/run"), std::string::npos);
    EXPECT_EQ(bare->body.find("<form"), std::string::npos);
    auto bad = web.Get("/app/connect?code_challenge=short&state=abc");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // A SHA-256 hash is 32 bytes, which makes 43 base64url characters without padding. This one
    // has the right form, so the next request gets as far as showing the state; "short" above
    // doesn't.
    std::string challenge(43, 'a');
    // The state decodes to "><script>. Put into the page unescaped, it would close the attribute
    // it stands in and start a script.
    auto tricky = web.Get("/app/connect?code_challenge=" + challenge + "&state=%22%3E%3Cscript%3E");
    ASSERT_TRUE(tricky);
    EXPECT_EQ(tricky->status, 200);
    EXPECT_EQ(tricky->body.find("<script>"), std::string::npos);
}

TEST_F(SignInTest, PasswordChangeChecksCurrentPasswordAndEndsOtherSessions) {
    service->addAccount("changer@example.com", "first password");
    std::string keep = service->signIn("changer@example.com", "first password");
    std::string other = service->signIn("changer@example.com", "first password");
    auto wrong = service->request(
        "POST", "/auth/password", keep,
        nlohmann::json{{"currentPassword", "nope nope"}, {"newPassword", "second password"}});
    // 403 and not 401, because the session is fine and only the password given is wrong. The
    // session goes on and is used for the next attempt.
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json()["error"], "wrong_password");
    auto ok = service->request(
        "POST", "/auth/password", keep,
        nlohmann::json{{"currentPassword", "first password"}, {"newPassword", "second password"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    // The session that made the change stays; the other one of the same account ends.
    EXPECT_EQ(service->request("GET", "/me", keep).status, 200);
    EXPECT_EQ(service->request("GET", "/me", other).status, 401);
    EXPECT_THROW(service->signIn("changer@example.com", "first password"), std::runtime_error);
    EXPECT_FALSE(service->signIn("changer@example.com", "second password").empty());
}

TEST(DevServiceProcessTest, RestartKeepsAccountsAndPort) {
    DevServiceProcess service;
    int port = service.port();
    std::string token = service.signIn();
    // SIGKILL can't be caught, so the service gets no chance to save anything on the way out. The
    // account and the session must already be stored by then.
    service.kill(SIGKILL);
    EXPECT_FALSE(service.running());
    service.restart();
    EXPECT_EQ(service.port(), port);
    // The token from before the kill still works, so sessions don't live in the process's memory
    // alone.
    EXPECT_EQ(service.request("GET", "/me", token).status, 200);
}
