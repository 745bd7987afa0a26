// The session token between a running client and the real keyring (gnome-keyring on a private
// bus of the test's own): the keyring is read when the token is needed anew, never per request,
// and a keyring that goes away is not a sign-out.

#include "Platform/Keychain/Keychain.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/PrivateKeyring.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

constexpr const char* schema = TokenStore::schemaName;

using zarvo::testing::CountedKeyring;

class TokenKeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = zarvo::testing::PrivateKeyring::unusable()) GTEST_SKIP() << *why;
        keyring = std::make_unique<zarvo::testing::PrivateKeyring>();
        service = std::make_unique<zarvo::testing::DevServiceProcess>();
        folder = fs::temp_directory_path() / ("token-keyring-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        counted = std::make_shared<CountedKeyring>(schema);
        drive = std::make_shared<TokenStore>(counted);
        ZarvoAPI::Options options;
        options.uploadsDirectory = folder / "Uploads";
        options.tokenRefused = [store = drive](const std::string& refused) {
            return store->refused(refused);
        };
        api = std::make_unique<ZarvoAPI>(
            *Url::parse(service->apiBaseUrl()), http::Session::make(),
            [store = drive] { return store->token(); }, options);
    }
    void TearDown() override {
        api.reset();
        service.reset();
        keyring.reset();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // What the app does after a sign-in: its own store saves the token in the keyring.
    static void appSaves(const std::string& token) {
        TokenStore(std::make_shared<keychain::SecretServiceStore>(schema)).save(token);
    }
    void endSession(const std::string& token) {
        ASSERT_EQ(service->request("POST", "auth/logout", token).status, 200);
    }
    RemoteItem upload(const std::string& name) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << "contents of " << name;
        return api->uploadNewFile(path, name, RemoteItem::rootID, "client-" + name,
                                  Date(std::chrono::seconds(1700000000)), nullptr, {});
    }

    std::unique_ptr<zarvo::testing::PrivateKeyring> keyring;
    std::unique_ptr<zarvo::testing::DevServiceProcess> service;
    fs::path folder;
    std::shared_ptr<CountedKeyring> counted;
    std::shared_ptr<TokenStore> drive;  // the drive's store, read through its client
    std::unique_ptr<ZarvoAPI> api;
};

}  // namespace

TEST_F(TokenKeyringTest, RequestsUseTheTokenInHandAndReadTheKeyringOnlyWhenItIsNeededAnew) {
    const auto first = service->signIn();
    appSaves(first);

    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(api->me({}));
    upload("a.txt");
    EXPECT_EQ(counted->reads, 1) << "read once, at the first request";

    // A sign-in elsewhere replaced the token, and the old session ended: the refusal reads the
    // keyring again and the request goes once more with the new token.
    const auto second = service->signIn();
    appSaves(second);
    endSession(first);
    EXPECT_NO_THROW(api->me({}));
    EXPECT_EQ(counted->reads, 2);
    EXPECT_EQ(drive->token(), second);
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(api->me({}));
    EXPECT_EQ(counted->reads, 2);

    // Signed out for real: the keyring holds only the refused token.
    endSession(second);
    try {
        api->me({});
        FAIL() << "a refused token was accepted";
    } catch (const APIError& e) {
        EXPECT_EQ(e.kind(), APIError::Case::unauthorized);
    }
    EXPECT_EQ(counted->reads, 3);
}

TEST_F(TokenKeyringTest, AKeyringThatGoesAwayIsNotASignOut) {
    const auto first = service->signIn();
    appSaves(first);
    EXPECT_NO_THROW(api->me({}));

    // The bus and the keyring die under the running client: uploads go on with the token in hand.
    keyring->stopAll();
    EXPECT_NO_THROW(api->me({}));
    EXPECT_EQ(upload("while-gone.txt").name, "while-gone.txt");

    // A refusal now can't be checked against the keyring: that is what the caller learns, not an
    // expired session.
    const auto second = service->signIn();
    endSession(first);
    try {
        api->me({});
        FAIL() << "answered with a refused token";
    } catch (const TokenUnreadable& e) {
        EXPECT_NE(std::string(e.what()).find("keyring"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
        FAIL() << "not the keyring's error: " << e.what();
    }

    // A new bus at the same address, a new keyring holding the new sign-in: the next refusal
    // reads it and the client goes on.
    keyring->startAll();
    appSaves(second);
    EXPECT_NO_THROW(api->me({}));
    EXPECT_EQ(drive->token(), second);
    EXPECT_EQ(upload("after.txt").name, "after.txt");

    // The keyring daemon alone restarts on a bus that stays: read again on the next refusal too.
    keyring->stopKeyring();
    keyring->startKeyring();
    const auto third = service->signIn();
    appSaves(third);
    endSession(second);
    EXPECT_NO_THROW(api->me({}));
    EXPECT_EQ(drive->token(), third);
}
