// Two service processes on one PostgreSQL database answer any request of either: nothing that
// matters lives in one process's memory.

#include "ServiceCalls.hpp"

#include <gtest/gtest.h>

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
        auto wrong = a->request("POST", "/auth/login", "", Json{{"email", a->email()}, {"password", "wrong password"}});
        EXPECT_EQ(wrong.status, 401) << wrong.body;
    }
    auto held = b->request("POST", "/auth/login", "", Json{{"email", a->email()}, {"password", a->password()}});
    EXPECT_EQ(held.status, 429) << held.body;
}

}  // namespace
