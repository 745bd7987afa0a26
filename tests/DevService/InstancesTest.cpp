// Two service processes on one PostgreSQL database answer any request of either: nothing that
// matters lives in one process's memory.

#include "ServiceCalls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace devservice_test;
using zarvo::testing::DevServiceOptions;
using zarvo::testing::RecordsBackend;

class InstancesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (zarvo::testing::testPostgres().empty())
            GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset)";
        DevServiceOptions options;
        options.backend = RecordsBackend::postgres;
        options.testFaults = true;
        a = std::make_unique<DevServiceProcess>(options);
        b = DevServiceProcess::peerOf(*a);
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }

    std::unique_ptr<DevServiceProcess> a, b;
};

TEST_F(InstancesTest, EitherInstanceAnswersWhatTheOtherStarted) {
    // A session made on A is good on B, and ended on B it is gone on A.
    std::string token = a->signIn();
    auto me = b->request("GET", "/me", token);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["user"]["email"], a->email());

    // Reserved and sent through A, committed on B; its contents read through either.
    std::string key = uploadBlob(*a, token, "shared contents");
    auto made = b->request("POST", "/items", token,
                           Json{{"parentId", "root"}, {"kind", "file"}, {"name", "a.txt"}, {"blobKey", key}});
    ASSERT_EQ(made.status, 201) << made.body;
    std::string fileId = made.json()["item"]["id"];
    EXPECT_EQ(download(*a, token, fileId), "shared contents");

    // A change on A is on B's change page, after B's, in one order.
    std::int64_t since = 0;
    auto folder = createFolder(*a, token, "root", "made on A");
    auto changes = allChanges(*b, token, since);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["id"], fileId);
    EXPECT_EQ(changes[1]["id"], folder["id"]);
    EXPECT_EQ(a->request("GET", "/me", token).json()["user"]["usedBytes"], 15);

    auto out = b->request("POST", "/auth/logout", token);
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(a->request("GET", "/me", token).status, 401);
}

// Wrong passwords counted on A hold the account back on B too.
TEST_F(InstancesTest, RepeatedWrongPasswordsAreHeldBackByEveryInstance) {
    for (int i = 0; i < 5; ++i) {
        auto wrong = a->request("POST", "/auth/login", "",
                                Json{{"email", a->email()}, {"password", "wrong password"}});
        EXPECT_EQ(wrong.status, 401) << wrong.body;
    }
    auto held =
        b->request("POST", "/auth/login", "", Json{{"email", a->email()}, {"password", a->password()}});
    EXPECT_EQ(held.status, 429) << held.body;
}

}  // namespace

namespace {

// Held on B until word of A's change reaches it; at its timeout it would answer "changed": false.
TEST_F(InstancesTest, AClientWaitingOnOneInstanceHearsOfAChangeCommittedOnTheOther) {
    std::string token = a->signIn();
    std::int64_t since = 0;
    allChanges(*b, token, since);
    auto waited = std::async(std::launch::async, [&] {
        return b->request("GET", "/changes/wait?since=" + std::to_string(since) + "&timeout=60", token);
    });
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        held = b->request("GET", "/__test/held").json().value("held", 0) == 1;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held) << "B never held the wait";
    createFolder(*a, token, "root", "made on A");
    auto answer = waited.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.json()["changed"].get<bool>()) << "B's client never heard of A's change";
    EXPECT_GT(answer.json()["seq"].get<std::int64_t>(), since);
}

}  // namespace
