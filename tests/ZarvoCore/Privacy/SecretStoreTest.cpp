// The keyring stores of the account keys.

#include "ZarvoCore/Privacy/SecretStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zarvo;

namespace {

// Both stores get the same entry name with different values, so a mix-up shows as a wrong value.
// The removals come first because a store that outlives the process may still hold the entry.
void expectSeparateStores(SecretStore& local, SecretStore& synced) {
    local.remove("mk.u1");
    synced.remove("mk.u1");
    EXPECT_EQ(local.read("mk.u1"), std::nullopt);
    const std::string key(32, '\x01');
    local.write("mk.u1", key);
    EXPECT_EQ(local.read("mk.u1"), key);
    EXPECT_EQ(synced.read("mk.u1"), std::nullopt);
    synced.write("mk.u1", std::string(32, '\x02'));
    EXPECT_EQ(local.read("mk.u1"), key);
    // The explicit length keeps all 32 zero bytes, so a store that cut values at the first zero
    // would fail the next check.
    local.write("mk.u1", std::string(32, '\0'));  // binary bytes, replaced
    EXPECT_EQ(local.read("mk.u1"), std::string(32, '\0'));
    local.remove("mk.u1");
    // Removing an entry that is already gone must not throw.
    local.remove("mk.u1");
    EXPECT_EQ(local.read("mk.u1"), std::nullopt);
    EXPECT_EQ(synced.read("mk.u1"), std::string(32, '\x02'));
    synced.remove("mk.u1");
}

}  // namespace

TEST(KeychainSecretStoreTest, LocalAndSyncedItemsAreSeparate) {
    // Both stores share this backing, so only the flag in the constructor can keep their items
    // apart.
    auto backing = std::make_shared<keychain::MemorySecretStore>();
    KeychainSecretStore local(std::nullopt, false, backing);
    KeychainSecretStore synced(std::nullopt, true, backing);
    EXPECT_EQ(local.service(), "app.tandry.zarvo.keys");
    expectSeparateStores(local, synced);
    MemorySecretStore memoryLocal, memorySynced;
    expectSeparateStores(memoryLocal, memorySynced);
}

TEST(KeychainSecretStoreTest, FailuresCarryTheUserText) {
    auto backing = std::make_shared<keychain::MemorySecretStore>();
    KeychainSecretStore store(std::nullopt, false, backing);
    backing->failSaves(-34018);
    try {
        store.write("mk.u", "k");
        FAIL();
    } catch (const KeychainSecretStore::Failure& f) {
        EXPECT_EQ(f.code(), -34018);
        EXPECT_STREQ(f.what(), "Tandry couldn\u2019t save your private key on this computer (error -34018).");
    }
    // Saving is allowed again first, so the failure below comes from the unreachable backing
    // alone.
    backing->failSaves(0);
    backing->setUnreachable(true);
    EXPECT_THROW(store.read("mk.u"), KeychainSecretStore::Failure);
    store.remove("mk.u");  // reports nothing
}

TEST(KeychainSecretStoreTest, RealKeyringKeepsLocalAndSyncedItemsApart) {
    const char* v = std::getenv("ZARVO_KEYRING_TEST");
    // The null test must come first, because building a std::string from a null pointer is
    // undefined. Any value other than "1" skips the test as well.
    if (!v || std::string(v) != "1") GTEST_SKIP() << "needs the keyring test entry (dbus-run-session)";
    KeychainSecretStore local(std::nullopt, false);
    KeychainSecretStore synced(std::nullopt, true);
    expectSeparateStores(local, synced);
}
