// Waiting for an account's next change: answered the moment a change commits, at the timeout
// with nothing, and never by holding a worker per waiting client.

#include "ServiceCalls.hpp"
#include "tests/Support/PatientClient.hpp"

#include <future>
#include <thread>

using namespace devservice_test;
using zarvo::testing::DevServiceOptions;

namespace {

// Tests that call holds() start their service with these options, since it polls a test route.
// Extra arguments are handed on to the service's command line.
DevServiceOptions withFaults(std::vector<std::string> extraArgs = {}) {
    DevServiceOptions options;
    options.testFaults = true;
    options.extraArgs = std::move(extraArgs);
    return options;
}

// allChanges moves `since` to the end of the account's feed. A wait that starts from the returned
// value can only be ended by a later change or by its timeout.
std::int64_t currentSeq(DevServiceProcess& service, const std::string& token) {
    std::int64_t since = 0;
    allChanges(service, token, since);
    return since;
}

// Runs the wait on its own thread. The service is captured by reference and must outlive the
// future; the token is copied. The future's destructor blocks until the request ends, so a test
// that fails early may still take up to the timeout to return. The default of 50 seconds stays
// below the minute that the service accepts at most.
std::future<HttpAnswer> waitAsync(DevServiceProcess& service, const std::string& token, std::int64_t since,
                                  int timeoutSeconds = 50) {
    return std::async(std::launch::async, [&service, token, since, timeoutSeconds] {
        return service.request(
            "GET",
            "/changes/wait?since=" + std::to_string(since) + "&timeout=" + std::to_string(timeoutSeconds),
            token);
    });
}

// Whether the service holds `count` waiting requests, as its own test route tells.
bool holds(DevServiceProcess& service, std::size_t count) {
    // The waits are sent from other threads, so their arrival has to be polled for: 600 tries, 50
    // ms apart, give them at least 30 seconds.
    for (int i = 0; i < 600; ++i) {
        auto answer = service.request("GET", "/__test/held");
        if (answer.status == 200 && answer.json().value("held", std::size_t(0)) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(ChangeWaitTest, AWaitEndsWhenAChangeOfItsAccountCommitsAndNotForAnotherAccount) {
    DevServiceProcess service(withFaults());
    service.addAccount("other@example.com", "another long password");
    const std::string token = service.signIn();
    const std::string other = service.signIn("other@example.com", "another long password");
    const auto since = currentSeq(service, token);

    auto mine = waitAsync(service, token, since);
    // The short timeout lets this wait run out within the test, where the default would add most
    // of a minute.
    auto theirs = waitAsync(service, other, currentSeq(service, other), 2);
    // Both waits must be held before the folder is created. Otherwise the change could commit
    // first, the wait would find itself behind and be answered at once, and nothing would have
    // been woken.
    ASSERT_TRUE(holds(service, 2));
    createFolder(service, token, "root", "Arrived");
    auto answer = mine.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.json()["changed"].get<bool>());
    EXPECT_GT(answer.json()["seq"].get<std::int64_t>(), since);

    // The other account's wait saw nothing and ends at its own timeout.
    auto quiet = theirs.get();
    ASSERT_EQ(quiet.status, 200) << quiet.body;
    EXPECT_FALSE(quiet.json()["changed"].get<bool>());
    EXPECT_TRUE(holds(service, 0));
}

// The folder already lies past cursor 0, so there is nothing to wait for. The returned seq is the
// account's latest, from which a client can go on waiting.
TEST(ChangeWaitTest, AWaitBehindTheAccountIsAnsweredAtOnce) {
    DevServiceProcess service;
    const std::string token = service.signIn();
    createFolder(service, token, "root", "Before");
    auto answer = service.request("GET", "/changes/wait?since=0", token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.json()["changed"].get<bool>());
    EXPECT_EQ(answer.json()["seq"].get<std::int64_t>(), currentSeq(service, token));
}

TEST(ChangeWaitTest, RefusedWaitsSayWhy) {
    DevServiceProcess service;
    const std::string token = service.signIn();
    struct Case {
        const char* what;
        std::string target;
        std::string token;
        int status;
    };
    // The 400 cases carry a valid token, so the cursor or the timeout is what gets refused. 0 and
    // 61 lie just outside the accepted range of timeouts.
    const Case cases[] = {
        {"no session", "/changes/wait?since=0", "", 401},
        {"an unknown token", "/changes/wait?since=0", "not-a-token", 401},
        {"a cursor that is not a number", "/changes/wait?since=abc", token, 400},
        {"a negative cursor", "/changes/wait?since=-1", token, 400},
        {"a timeout past a minute", "/changes/wait?since=0&timeout=61", token, 400},
        {"a timeout of nothing", "/changes/wait?since=0&timeout=0", token, 400},
    };
    for (const auto& c : cases) {
        auto answer = service.request("GET", c.target, c.token);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_TRUE(answer.json().contains("error")) << c.what;
    }
    // A client too old for the service is told to update, as on every other route.
    auto plain = zarvo::testing::patientClient("127.0.0.1", service.port());
    // The token is valid and only the X-Tandry-Client header is left out, so the 426 comes from
    // the client check and not from the session.
    auto old = plain.Get("/changes/wait?since=0", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 426);
}

TEST(ChangeWaitTest, ManyMoreWaitersThanWorkersLeaveTheServiceFreeAndAllWakeOnOneChange) {
    // Forty waits on four workers are ten for each. If a held wait kept its worker, the first four
    // would use up the pool and even the polling in holds() would get no answer.
    DevServiceProcess service(withFaults({"--threads", "4"}));
    const std::string token = service.signIn();
    const auto since = currentSeq(service, token);
    constexpr int kWaiters = 40;
    std::vector<std::future<HttpAnswer>> waits;
    for (int i = 0; i < kWaiters; ++i) waits.push_back(waitAsync(service, token, since));
    ASSERT_TRUE(holds(service, kWaiters));

    // Four workers, forty held requests: ordinary requests are still answered.
    auto account = service.request("GET", "/me", token);
    EXPECT_EQ(account.status, 200) << account.body;
    createFolder(service, token, "root", "Wakes everyone");
    // All the waits share one account and one cursor, so the single new folder must end every one
    // of them.
    for (auto& w : waits) {
        auto answer = w.get();
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(answer.json()["changed"].get<bool>());
    }
    EXPECT_TRUE(holds(service, 0));
}

TEST(ChangeWaitTest, AClientThatHangsUpWhileWaitingIsLetGoAndItsConnectionServesOnAfterAnAnswer) {
    DevServiceProcess service(withFaults());
    const std::string token = service.signIn();
    const auto since = currentSeq(service, token);
    {
        httplib::Client gone("127.0.0.1", service.port());
        // One second is shorter than the wait, so the client gives up while the service still
        // holds the request. Leaving the block destroys the client and closes its socket.
        gone.set_read_timeout(1);
        auto cut = gone.Get("/changes/wait?since=" + std::to_string(since),
                            {{"Authorization", "Bearer " + token}, {"X-Tandry-Client", "private-files-1"}});
        EXPECT_FALSE(cut);  // gave up after a second; the client closes its end
    }
    // Nothing has changed in the account since the wait began, so no change can have ended it.
    EXPECT_TRUE(holds(service, 0));

    // One keep-alive connection: a wait, its answer, then an ordinary request on the same socket.
    httplib::Client kept("127.0.0.1", service.port());
    kept.set_keep_alive(true);
    kept.set_read_timeout(60);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}, {"X-Tandry-Client", "private-files-1"}};
    // The lambda uses `kept` by reference, so its result must be collected before the same client
    // sends the next request.
    auto waited = std::async(std::launch::async, [&] {
        return kept.Get("/changes/wait?since=" + std::to_string(since), headers);
    });
    ASSERT_TRUE(holds(service, 1));
    createFolder(service, token, "root", "Answer");
    auto first = waited.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto second = kept.Get("/me", headers);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200) << second->body;
}
