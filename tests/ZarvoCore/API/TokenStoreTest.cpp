/*
 * Checks how a sign-in token is kept and when refused requests add up to a sign-out. The token
 * tests lay TokenStore objects over one in-memory secret store, so what one of them saves or
 * clears can be looked for through another, and failures are switched on in that memory store. The
 * grace tests hand SignOutGrace made-up instants, so hours pass without waiting.
 */
#include "ZarvoCore/API/SignOutGrace.hpp"
#include "ZarvoCore/API/TokenStore.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace std::chrono_literals;

TEST(TokenStoreTest, SavesReadsReplacesAndClears) {
    auto memory = std::make_shared<keychain::MemorySecretStore>();
    TokenStore store(memory);
    EXPECT_EQ(store.token(), std::nullopt);
    store.save("tok-1");
    store.save("tök-2 ✓");
    EXPECT_EQ(store.token(), "tök-2 ✓");
    // Two saves leave one item: the second replaced the first under the same service and account.
    EXPECT_EQ(memory->count(), 1u);
    EXPECT_EQ(memory->read({{"service", TokenStore::serviceName}, {"account", "default"}}), "tök-2 ✓");
    store.clear();
    EXPECT_EQ(store.token(), std::nullopt);
    // Clearing with nothing stored must not throw.
    store.clear();
}

TEST(TokenStoreTest, FailedSaveNamesTheErrorAndKeepsTheOldToken) {
    auto memory = std::make_shared<keychain::MemorySecretStore>();
    TokenStore store(memory);
    store.save("old");
    memory->failSaves(-25308);
    try {
        store.save("new");
        FAIL();
    } catch (const TokenStoreError& e) {
        EXPECT_EQ(e.status(), -25308);
        EXPECT_STREQ(e.what(), "Tandry couldn\u2019t save your sign-in on this computer (error -25308).");
    }
    // A failed save must leave the earlier token in use.
    EXPECT_EQ(store.token(), "old");
}

TEST(TokenStoreTest, UnreadableReadsAsSignedOutButAnUnreachableKeyringIsNot) {
    auto memory = std::make_shared<keychain::MemorySecretStore>();
    const keychain::Attributes item{{"service", TokenStore::serviceName}, {"account", "default"}};
    // Bytes 0xff and 0xfe cannot occur in UTF-8, so an item exists but its value is not text; that
    // reads as no token instead of an error.
    memory->save(item, "l", std::string("\xff\xfe", 2));
    EXPECT_EQ(TokenStore(memory).token(), std::nullopt);

    memory->save(item, "l", "tok");
    TokenStore inHand(memory);
    // This read puts the token in hand, which the checks after the keyring becomes unreachable
    // depend on.
    EXPECT_EQ(inHand.token(), "tok");
    memory->setUnreachable(true);
    EXPECT_EQ(inHand.token(), "tok") << "the token in hand stays in use";
    EXPECT_THROW(TokenStore(memory).token(), TokenUnreadable) << "nothing in hand: not a sign-out";
    EXPECT_THROW(inHand.refused("tok"), TokenUnreadable);
    EXPECT_EQ(inHand.token(), "tok");
    // Clearing drops the token in hand even while the keyring is unreachable, so the next token()
    // has to read the keyring and throws.
    inHand.clear();  // never fails
    EXPECT_THROW(inHand.token(), TokenUnreadable);
}

// Another program's save is seen after the service refuses the token in hand, not before.
TEST(TokenStoreTest, ARefusalReadsTheKeyringAgain) {
    auto memory = std::make_shared<keychain::MemorySecretStore>();
    // Two stores over one memory act as two programs, each with its own token in hand.
    TokenStore app(memory), drive(memory);
    app.save("old");
    EXPECT_EQ(drive.token(), "old");
    app.save("new");
    EXPECT_EQ(drive.token(), "old");
    // True means that a token other than the refused one is now in hand; false means that the
    // keyring offered nothing newer.
    EXPECT_TRUE(drive.refused("old"));
    EXPECT_EQ(drive.token(), "new");
    EXPECT_TRUE(drive.refused("old")) << "a late refusal of the old token: the new one is in hand already";
    EXPECT_FALSE(drive.refused("new")) << "the keyring holds the refused token itself";
    EXPECT_EQ(drive.token(), "new");
    app.clear();
    EXPECT_FALSE(drive.refused("new"));
    EXPECT_EQ(drive.token(), std::nullopt);
    app.save("again");
    EXPECT_EQ(drive.token(), "again") << "with none in hand the keyring is read";
}

TEST(TokenStoreTest, AccessGroupIsPartOfTheItemOnlyWhenGiven) {
    auto memory = std::make_shared<keychain::MemorySecretStore>();
    TokenStore grouped(memory, "team.app.tandry.zarvo.shared");
    grouped.save("g");
    EXPECT_EQ(memory->read({{"service", TokenStore::serviceName},
                            {"account", "default"},
                            {"accessGroup", "team.app.tandry.zarvo.shared"}}),
              "g");
    // The keyring matches attributes as subsets: a store without a group finds the grouped
    // item, one of another group does not, and clearing without a group removes it.
    EXPECT_EQ(TokenStore(memory).token(), "g");
    EXPECT_EQ(TokenStore(memory, "team.other").token(), std::nullopt);
    TokenStore(memory, "team.other").clear();
    EXPECT_EQ(TokenStore(memory, "team.app.tandry.zarvo.shared").token(), "g");
    TokenStore(memory).clear();
    EXPECT_EQ(TokenStore(memory, "team.app.tandry.zarvo.shared").token(), std::nullopt);
    EXPECT_EQ(memory->count(), 0u);
}

TEST(SignOutGraceTest, NeedsThreeAnswersAndSixHours) {
    const SignOutGrace::Instant t0{std::chrono::hours(100)};
    {
        SignOutGrace g;
        EXPECT_FALSE(g.unauthorized(t0));
        EXPECT_FALSE(g.unauthorized(t0 + 20s));
        EXPECT_FALSE(g.unauthorized(t0 + 40s));  // three within a minute
    }
    {
        SignOutGrace g;
        bool out = false;
        auto t = t0;
        // The loop adds 30 s once more after the call that returned true, so the check takes it
        // off again. Six hours are 720 steps, which makes the 721st call the first to return true.
        for (; !out; t += 30s) out = g.unauthorized(t);
        EXPECT_EQ(t - 30s - t0, SignOutGrace::minimumTime);  // the first call at or after 6 h
    }
    {
        SignOutGrace g;
        EXPECT_FALSE(g.unauthorized(t0));
        EXPECT_FALSE(g.unauthorized(t0 + 7h));  // only two answers
        EXPECT_TRUE(g.unauthorized(t0 + 7h + 1s));
        EXPECT_TRUE(g.unauthorized(t0 + 7h + 2s));  // not reset by itself
    }
    {
        SignOutGrace g;
        g.unauthorized(t0);
        g.unauthorized(t0 + 1s);
        // The limit is inclusive: the third answer comes one nanosecond short and fails, the
        // fourth comes exactly on it.
        EXPECT_FALSE(g.unauthorized(t0 + SignOutGrace::minimumTime - 1ns));
        EXPECT_TRUE(g.unauthorized(t0 + SignOutGrace::minimumTime));
    }
}

TEST(SignOutGraceTest, ReachingTheAccountStartsAfresh) {
    const SignOutGrace::Instant t0{std::chrono::hours(1)};
    SignOutGrace g;
    // The tenth answer falls at t0 + 4 h 30 min, so the count is long met and only the time is
    // short.
    for (int i = 0; i < 10; ++i) g.unauthorized(t0 + i * 30min);  // five hours of 401s
    g.reachedAccount();
    EXPECT_EQ(g.answers, 0);
    EXPECT_FALSE(g.firstAt);
    EXPECT_FALSE(g.unauthorized(t0 + 5h + 1s));
    EXPECT_FALSE(g.unauthorized(t0 + 6h + 1s));
    // Third answer since the reset, but only 1 h 59 min 59 s after the first of them. Had the old
    // start at t0 been kept, the span would be 7 h and this would return true.
    EXPECT_FALSE(g.unauthorized(t0 + 7h));  // a new 6-hour span began at 5 h
}

TEST(SignOutGraceTest, SleepCountsOnATestClock) {
    ManualClock clock;
    SignOutGrace g;
    EXPECT_FALSE(g.unauthorized(clock.continuousNow()));
    clock.advance(1min);
    EXPECT_FALSE(g.unauthorized(clock.continuousNow()));
    // continuousNow() has to include time asleep: the third answer then comes 7 h 1 min after the
    // first.
    clock.advanceAsleep(7h);  // the machine sleeps between the second and third answer
    EXPECT_TRUE(g.unauthorized(clock.continuousNow()));
}
