/*
 * Puts the in-memory store and the Secret Service store through the same two check functions, so
 * that both have to answer alike. A missing item reads as nullopt, while failures arrive as
 * KeychainError. Each check first removes the items it is about to use, because a real keyring may
 * still hold them from an earlier run. The tests on a real keyring skip where none is available,
 * and the last one stops and starts a private keyring under a living store.
 */
#include "Platform/Keychain/Keychain.hpp"
#include "tests/Support/PrivateKeyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace zarvo::keychain;

namespace {

// Runs against a real keyring only where the test entry started one (ZARVO_KEYRING_TEST=1).
bool realKeyringHere() {
    const char* v = std::getenv("ZARVO_KEYRING_TEST");
    // getenv gives null for an unset variable, and a std::string must not be built from null, so
    // the pointer is tested first.
    return v && std::string(v) == "1";
}

void checkStoreReadReplaceDelete(SecretStore& store) {
    const Attributes a{{"service", "app.tandry.test.session"}, {"account", "default"}};
    const Attributes b{{"service", "app.tandry.test.session"}, {"account", "other"}};
    store.remove(a);
    store.remove(b);
    EXPECT_EQ(store.read(a), std::nullopt);

    store.save(a, "Tandry test", "first-token");
    EXPECT_EQ(store.read(a), "first-token");
    // a and b share the service and differ only in the account, so a match on the service alone
    // would find the wrong item here.
    EXPECT_EQ(store.read(b), std::nullopt);

    // Saving under equal attributes replaces the secret. The new one has 12 characters but 15
    // bytes in UTF-8, so a length counted in characters would cut it short.
    store.save(a, "Tandry test", "sëcond-tökén");
    EXPECT_EQ(store.read(a), "sëcond-tökén");

    store.save(b, "Tandry test", "b");
    store.remove(a);
    EXPECT_EQ(store.read(a), std::nullopt);
    EXPECT_EQ(store.read(b), "b");
    store.remove(b);
    store.remove(b);  // nothing left: no failure
}

// As the Secret Service matches: a query finds and removes every item holding at least its
// attributes, never one holding fewer.
void checkAttributesMatchAsSubsets(SecretStore& store) {
    // narrow is contained in wide, and wide in wider. other differs from wide only in its
    // accessGroup, so narrow matches both while neither matches the other.
    const Attributes narrow{{"service", "app.tandry.test.subset"}, {"account", "default"}};
    const Attributes wide{
        {"service", "app.tandry.test.subset"}, {"account", "default"}, {"accessGroup", "team.shared"}};
    const Attributes other{
        {"service", "app.tandry.test.subset"}, {"account", "default"}, {"accessGroup", "team.other"}};
    const Attributes wider{{"service", "app.tandry.test.subset"},
                           {"account", "default"},
                           {"accessGroup", "team.shared"},
                           {"extra", "x"}};
    // This one removal clears what an earlier run may have left of both wide and other.
    store.remove(narrow);

    store.save(wide, "Tandry test", "wide");
    EXPECT_EQ(store.read(wide), "wide");
    EXPECT_EQ(store.read(narrow), "wide") << "a query finds an item holding more attributes";
    EXPECT_EQ(store.read(other), std::nullopt);
    EXPECT_EQ(store.read(wider), std::nullopt) << "never one holding fewer";

    // From here narrow matches two items, so it is not read again until both are gone; which of
    // the two would answer is not checked.
    store.save(other, "Tandry test", "other");
    EXPECT_EQ(store.read(wide), "wide");
    EXPECT_EQ(store.read(other), "other");

    store.remove(narrow);
    EXPECT_EQ(store.read(wide), std::nullopt) << "a removal takes every item holding the attributes";
    EXPECT_EQ(store.read(other), std::nullopt);
    EXPECT_EQ(store.read(narrow), std::nullopt);
}

}  // namespace

TEST(MemorySecretStoreTest, StoresReadsReplacesAndDeletes) {
    MemorySecretStore store;
    checkStoreReadReplaceDelete(store);
}

TEST(MemorySecretStoreTest, AttributesMatchAsSubsetsAsInTheRealKeyring) {
    MemorySecretStore store;
    checkAttributesMatchAsSubsets(store);
}

TEST(MemorySecretStoreTest, FailedSaveKeepsTheOldSecret) {
    MemorySecretStore store;
    const Attributes a{{"service", "s"}};
    store.save(a, "l", "old");
    // The old secret has to be saved before this call, since later saves throw with the given
    // code.
    store.failSaves(-25308);
    try {
        store.save(a, "l", "new");
        FAIL();
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.code(), -25308);
    }
    // A save that deleted the old item before writing the new one would lose it here.
    EXPECT_EQ(store.read(a), "old");
}

TEST(SecretServiceStoreTest, StoresReadsReplacesAndDeletesInARealKeyring) {
    if (!realKeyringHere()) GTEST_SKIP() << "needs the keyring test entry (dbus-run-session)";
    SecretServiceStore store("app.tandry.Test");
    // The two checks use different service names, so they can share one store without meeting each
    // other's items.
    checkStoreReadReplaceDelete(store);
    checkAttributesMatchAsSubsets(store);
}

TEST(SecretServiceStoreTest, NoSecretServiceIsAClearError) {
    if (realKeyringHere()) GTEST_SKIP() << "a keyring is running here";
    // A bus that does not exist: nothing can answer for the Secret Service.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tandry-test-bus", 1);
    // The store is built after the address is changed, so that it cannot pick up the earlier bus
    // while being constructed.
    SecretServiceStore store("app.tandry.Test");
    try {
        store.save({{"service", "x"}}, "l", "secret");
        FAIL() << "saved without a keyring";
    } catch (const KeychainError& e) {
        EXPECT_NE(std::string(e.what()).find("Secret Service"), std::string::npos);
        // The search is case-sensitive and includes a closing quote, so the words "Secret Service"
        // in the message do not match it.
        EXPECT_EQ(std::string(e.what()).find("secret\""), std::string::npos);
    }
}

// The keyring goes away under a running store: reads fail as unreachable (never as "no item")
// and work again once a keyring is back, without a restart of the process.
TEST(SecretServiceStoreTest, ReadsAgainWhenTheKeyringComesBack) {
    if (auto why = zarvo::testing::PrivateKeyring::unusable()) GTEST_SKIP() << *why;
    zarvo::testing::PrivateKeyring keyring;
    SecretServiceStore store("app.tandry.Test");
    const Attributes a{{"service", "app.tandry.test.back"}, {"account", "default"}};
    // Holds what the store should return at the moment. It changes with each save, so the second
    // round checks that the secret saved in the first one outlives another stop and start.
    std::string kept = "kept";
    store.save(a, "Tandry test", kept);
    ASSERT_EQ(store.read(a), kept);

    struct Case {
        const char* name;
        std::function<void()> stop, start;
    };
    const Case cases[] = {
        {"the bus and the keyring, back at the same address", [&] { keyring.stopAll(); },
         [&] { keyring.startAll(); }},
        {"the keyring daemon alone", [&] { keyring.stopKeyring(); }, [&] { keyring.startKeyring(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.stop();
        // The first read may be the one that discovers the broken connection, and the second
        // starts after that failure is known; both must report unreachable.
        for (int i = 0; i < 2; ++i) {
            try {
                store.read(a);
                ADD_FAILURE() << "read without a keyring";
            } catch (const KeychainError& e) {
                EXPECT_TRUE(e.unreachable()) << e.what();
            }
        }
        c.start();
        // The same store object is read again on purpose: it has to recover by itself after the
        // two failures.
        EXPECT_EQ(store.read(a), kept);
        kept = std::string("saved after: ") + c.name;
        store.save(a, "Tandry test", kept);
        EXPECT_EQ(store.read(a), kept);
    }
    // A keyring that restarted while nothing was asked: the first read after needs no failure first.
    keyring.stopKeyring();
    keyring.startKeyring();
    EXPECT_EQ(store.read(a), kept);
}
