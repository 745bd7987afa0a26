// The account keys against the local service: set-up, unlock, recovery, a new recovery key and
// grants between computers, each with its failures.

#include "PrivacyFixture.hpp"

#include "Platform/Crypto/P256PrivateKey.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <signal.h>

#include <cstdlib>

extern char** environ;

using namespace zarvo;
using namespace zarvo::testing;
using Case = KeyManager::Problem::Case;

namespace {

// Passes only when f throws a KeyManager::Problem of the expected case. Returning normally is
// reported as a failure, and an exception of an unrelated type is not caught here and fails the
// test on its own.
template <typename F>
void expectProblem(Case expected, F&& f) {
    try {
        f();
        ADD_FAILURE() << "no failure";
    } catch (const KeyManager::Problem& p) {
        EXPECT_EQ(p.which(), expected) << p.what();
    }
}

// Keyring items kept in files, so that they outlive a killed process.
class FolderSecretStore final : public SecretStore {
  public:
    explicit FolderSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }
    // A missing file means no such item, while an empty file is an item with no bytes.
    std::optional<std::string> read(const std::string& name) override {
        std::ifstream in(folder_ / name, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, std::string_view bytes) override {
        // The stream is a temporary that is flushed and closed at the end of this statement. The
        // bytes have therefore left the process when write() returns, and a kill right afterwards
        // does not lose them. An existing item is replaced as a whole.
        std::ofstream(folder_ / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void remove(const std::string& name) noexcept override {
        // The overload with an error code does not throw on a file system error, which fits a
        // noexcept method. Removing an item that is not there is no error either.
        std::error_code ec;
        std::filesystem::remove(folder_ / name, ec);
    }

  private:
    std::filesystem::path folder_;
};

// Stores the keys on the service, then the process dies before it keeps anything locally.
class DyingKeysRemote final : public KeysRemote {
  public:
    explicit DyingKeysRemote(std::shared_ptr<KeysRemote> inner) : inner_(std::move(inner)) {}
    std::optional<ServerKeys> accountKeys(std::stop_token s) override { return inner_->accountKeys(s); }
    ServerKeys setAccountKeys(const ServerKeys& keys, const std::string& proof, std::stop_token s) override {
        // The order is the point: the service has the keys before the signal is raised. SIGKILL
        // cannot be caught, so no destructor or handler gets to tidy up. If the service refuses
        // the keys, this line throws and the process is not killed.
        inner_->setAccountKeys(keys, proof, s);
        ::raise(SIGKILL);
        return keys;
    }
    void replaceRecovery(const std::string& proof, const std::string& wrap, std::stop_token s) override {
        inner_->replaceRecovery(proof, wrap, s);
    }

  private:
    std::shared_ptr<KeysRemote> inner_;
};

}  // namespace

class KeyManagerServiceTest : public PrivacyFixture {};

TEST_F(KeyManagerServiceTest, SetUpUnlockAndRecoverOnAnotherComputer) {
    Computer first;
    auto keys = keysOf(first);
    EXPECT_FALSE(keys->hasKeysOnServer());
    // Without keys on the service the answer is noKeys. Once they exist, a computer that lacks the
    // master key gets notOnThisMac instead, as the second one does below.
    expectProblem(Case::noKeys, [&] { keys->unlock(); });
    const std::string text = keys->setUp();
    EXPECT_TRUE(ZK::recoveryFromText(text).has_value());
    EXPECT_TRUE(keys->hasKeysOnServer());
    // The pending entry exists only while a set-up is under way. One left behind would make a
    // later set-up look unfinished.
    EXPECT_FALSE(first.local->read("pending." + accountID).has_value());
    EXPECT_EQ(first.local->read("mk." + accountID), first.synced->read("mk." + accountID));
    const ZK::AccountKeys accountKeys = keys->unlock();

    Computer second;
    auto other = keysOf(second);
    expectProblem(Case::notOnThisMac, [&] { other->unlock(); });
    expectProblem(Case::keysExist, [&] { other->setUp(); });
    expectProblem(Case::badRecoveryText, [&] { other->recover("ABCD-EFGH"); });
    // This text is well formed, so it gets past the reading that rejects "ABCD-EFGH", but its key
    // is not the account's.
    expectProblem(Case::wrongKey, [&] { other->recover(ZK::recoveryToText(ZK::random(32))); });
    // Typed in lower case without dashes: the same key.
    std::string typed;
    for (char c : text)
        if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(other->recover(typed), accountKeys);
    // Recovery also keeps the master key on this computer, so a plain unlock works from now on.
    EXPECT_EQ(other->unlock(), accountKeys);
}

TEST_F(KeyManagerServiceTest, NewRecoveryKeyRetiresTheOldOne) {
    Computer first;
    auto keys = keysOf(first);
    const std::string old = keys->setUp();
    const std::string fresh = keys->newRecoveryKey();
    EXPECT_NE(fresh, old);
    Computer second;
    auto other = keysOf(second);
    expectProblem(Case::wrongKey, [&] { other->recover(old); });
    // Only the recovery key changes. The account keys it leads to are the same as before, so the
    // first computer still unlocks.
    EXPECT_EQ(other->recover(fresh), keys->unlock());

    Computer empty;
    expectProblem(Case::notOnThisMac, [&] { keysOf(empty)->newRecoveryKey(); });
}

TEST_F(KeyManagerServiceTest, GrantLetsASecondComputerIn) {
    Computer first;
    auto keys = keysOf(first);
    keys->setUp();
    const auto device = crypto::P256PrivateKey::generate();
    const std::string devicePublic = ZK::b64(device.publicX963());

    Computer empty;
    expectProblem(Case::notOnThisMac, [&] { keysOf(empty)->grant(devicePublic); });
    // An unreadable device key fails while it is being decoded and comes out as ZK::Failure, not
    // as a KeyManager::Problem.
    EXPECT_THROW(keys->grant("not base64 !"), ZK::Failure);

    const auto grant = keys->grant(devicePublic);
    Computer second;
    auto other = keysOf(second);
    // Opened with another device key, or a grant of another master key: nothing opens.
    expectProblem(Case::wrongKey,
                  [&] { other->receive(crypto::P256PrivateKey::generate(), grant.macPublic, grant.wrap); });
    // Sealed for the right device, but around a random master key. Opening a grant is not enough:
    // what it holds must also fit the account.
    const auto foreign =
        ZK::grantForDevice(ZK::random(32), device.publicX963(), crypto::P256PrivateKey::generate());
    expectProblem(Case::wrongKey, [&] { other->receive(device, foreign.macPublic, foreign.wrap); });
    // The same manager has just refused two grants, so this also shows that a refusal does not
    // stand in the way of a good one.
    EXPECT_EQ(other->receive(device, grant.macPublic, grant.wrap), keys->unlock());
    EXPECT_TRUE(second.local->read("mk." + accountID).has_value());
}

TEST_F(KeyManagerServiceTest, UnlocksOfflineThroughTheKeptKeyCheck) {
    Computer first;
    auto keys = keysOf(first);
    keys->setUp();
    // This runs while the service can still be reached and gives the value to compare with. By now
    // the local store holds both the master key and the key check that the offline unlock needs.
    const auto accountKeys = keys->unlock();
    // Nothing answers on this address.
    auto offline = makeClient("http://127.0.0.1:9");
    EXPECT_EQ(keysOf(first, offline)->unlock(), accountKeys);

    // The right master key, but no key check kept: the transport failure comes through.
    Computer copied;
    // With only the master key there is nothing here to test it against, so the unlock has to ask
    // the service and fails with the transport error.
    copied.local->write("mk." + accountID, *first.local->read("mk." + accountID));
    EXPECT_THROW(keysOf(copied, offline)->unlock(), APIError);
    // A wrong key with a kept key check: not on this computer.
    Computer wrong;
    // It has the full 32 bytes, so it is turned down by the key check and not for its length.
    wrong.local->write("mk." + accountID, std::string(32, 'x'));
    wrong.local->write("check." + accountID, *first.local->read("check." + accountID));
    expectProblem(Case::notOnThisMac, [&] { keysOf(wrong, offline)->unlock(); });
}

TEST_F(KeyManagerServiceTest, ASyncedKeyRepairsAWrongLocalOne) {
    Computer first;
    auto keys = keysOf(first);
    keys->setUp();
    const auto mk = *first.local->read("mk." + accountID);
    Computer mixed;
    mixed.local->write("mk." + accountID, std::string(32, 'x'));
    mixed.synced->write("mk." + accountID, mk);
    // The local key does not fit the account, so the unlock goes on to the synced one and then
    // writes that over the local entry.
    EXPECT_EQ(keysOf(mixed)->unlock(), keys->unlock());
    EXPECT_EQ(mixed.local->read("mk." + accountID), mk);
}

TEST_F(KeyManagerServiceTest, AnUnreadableKeyringIsReportedAsSuch) {
    Computer first;
    // The account has keys on the service, so the problem below cannot be noKeys. It must also
    // differ from notOnThisMac, since a keyring that cannot be read says nothing about whether the
    // key is there.
    keysOf(first)->setUp();
    auto broken = std::make_shared<keychain::MemorySecretStore>();
    broken->setUnreachable(true);
    auto store = std::make_shared<KeychainSecretStore>(std::nullopt, false, broken);
    KeyManager keys(accountID, api, store, store);
    expectProblem(Case::keychainUnavailable, [&] { keys.unlock(); });
}

TEST_F(KeyManagerServiceTest, SetUpKilledAfterTheServiceStoredTheKeysEndsWithTheSameRecoveryText) {
    const auto storeFolder = folder / "keyring";
    // A separate process is needed because the kill would take this test down too. The account,
    // token and store folder go to it through the environment, so both processes work on the same
    // keys.
    const int status =
        runSelf("SetUpChild.StoresKeysThenDies",
                {"ZARVO_CHILD_URL=" + service.apiBaseUrl(), "ZARVO_CHILD_TOKEN=" + token,
                 "ZARVO_CHILD_STORE=" + storeFolder.string(), "ZARVO_CHILD_ACCOUNT=" + accountID});
    // Must be a death by this very signal. A child that failed or skipped would exit normally and
    // leave the folder in another state than the one tested here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the set-up was not killed";

    auto store = std::make_shared<FolderSecretStore>(storeFolder / "local");
    auto synced = std::make_shared<FolderSecretStore>(storeFolder / "synced");
    const auto pending = store->read("pending." + accountID);
    // The pending entry was written before the service was asked. Its last 32 of 64 bytes are the
    // recovery key, from which the text is rebuilt below.
    ASSERT_TRUE(pending && pending->size() == 64);
    EXPECT_FALSE(store->read("mk." + accountID).has_value());
    const std::string shownBefore = ZK::recoveryToText(crypto::view(pending->substr(32)));

    KeyManager again(accountID, api, store, synced);
    // The service already has keys, and on another computer that alone makes setUp() fail with
    // keysExist. Here the pending entry lets it finish the earlier attempt and give the same text,
    // which still recovers the account.
    EXPECT_EQ(again.setUp(), shownBefore);
    EXPECT_FALSE(store->read("pending." + accountID).has_value());
    Computer other;
    EXPECT_EQ(keysOf(other)->recover(shownBefore), again.unlock());
}

// Runs only as the helper process of the test above.
TEST(SetUpChild, StoresKeysThenDies) {
    const char* url = std::getenv("ZARVO_CHILD_URL");
    // In an ordinary run the variable is missing and the test is skipped. The parent sets all four
    // together, so the others are not checked.
    if (!url) GTEST_SKIP() << "runs only as a helper process";
    const std::string token = std::getenv("ZARVO_CHILD_TOKEN");
    const std::filesystem::path store = std::getenv("ZARVO_CHILD_STORE");
    auto api = std::make_shared<ZarvoAPI>(*Url::parse(url), http::Session::make(),
                                          [token] { return std::optional<std::string>(token); });
    KeyManager keys(std::getenv("ZARVO_CHILD_ACCOUNT"), std::make_shared<DyingKeysRemote>(api),
                    std::make_shared<FolderSecretStore>(store / "local"),
                    std::make_shared<FolderSecretStore>(store / "synced"));
    keys.setUp();
    // Reached only if the kill did not happen. The child then exits normally, and the parent's
    // check of the exit status fails as well.
    FAIL() << "the set-up went on after the service stored the keys";
}
