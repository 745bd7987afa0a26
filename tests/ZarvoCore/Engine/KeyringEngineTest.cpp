// The engine against the local service with its session token in the real keyring (gnome-keyring
// on a private bus): its passes read the keyring once, not per request, and go on with the token
// in hand while the keyring is gone.

#include "DevServiceProcess.hpp"
#include "EngineFixture.hpp"
#include "PrivateKeyring.hpp"
#include "UploadsTestPeer.hpp"

#include "Platform/Keychain/Keychain.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zarvo {
namespace {

using Peer = UploadsTestPeer;

using zarvo::testing::CountedKeyring;

TEST(KeyringEngineTest, PassesReadTheKeyringOnceAndOutliveIt) {
    if (auto why = testing::PrivateKeyring::unusable()) GTEST_SKIP() << *why;
    testing::PrivateKeyring keyring;
    testing::DevServiceProcess service;
    testing::ScratchFolder folder;
    auto counted = std::make_shared<CountedKeyring>(TokenStore::schemaName);
    TokenStore(counted).save(service.signIn());  // the app's sign-in
    // The drive's own store starts with nothing in hand, as a program does at its start.
    auto tokens = std::make_shared<TokenStore>(counted);
    ZarvoAPI::Options options;
    options.uploadsDirectory = folder.path() / "Uploads";
    options.tokenRefused = [tokens](const std::string& refused) { return tokens->refused(refused); };
    auto api = std::make_shared<ZarvoAPI>(
        *Url::parse(service.apiBaseUrl()), http::Session::make(), [tokens] { return tokens->token(); },
        options);
    ZarvoDrive::Configuration c(folder.path() / "Drive", "Dev", ChunkStore::Limits{});
    c.freeSpace = [] { return std::int64_t{1} << 40; };
    auto drive = ZarvoDrive::create(api, c);

    for (int pass = 0; pass < 4; ++pass) {
        drive->sync();
        auto node = Peer::newFile(*drive, "before-" + std::to_string(pass) + ".txt", "bytes");
        Peer::upload(*drive, node.id);
        EXPECT_TRUE(drive->tree().node(node.id)->remoteID);
    }
    EXPECT_EQ(counted->reads, 1);

    keyring.stopAll();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_NO_THROW(drive->sync());
        auto node = Peer::newFile(*drive, "while-gone-" + std::to_string(pass) + ".txt", "bytes");
        Peer::upload(*drive, node.id);
        EXPECT_TRUE(drive->tree().node(node.id)->remoteID) << "pass " << pass;
        EXPECT_FALSE(drive->tree().node(node.id)->dirty) << "pass " << pass;
    }
    EXPECT_EQ(drive->status().lastError, std::nullopt);
    EXPECT_EQ(counted->reads, 1);
    drive->stop();
}

}  // namespace
}  // namespace zarvo
