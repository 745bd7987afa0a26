/*
 * Checks that a time limit is put on reading account keys but not on changing them. Each call runs
 * on its own thread against a slow inner remote, while the test moves a shared manual clock
 * forward. The clock may be advanced only once the expected number of sleepers wait on it, or a
 * late sleeper would start counting from the new time.
 */
#include "ZarvoCore/API/HurriedKeysRemote.hpp"

#include "Platform/Http/Http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace zarvo {
namespace {
using namespace std::chrono_literals;

// A keys remote whose calls hang on the manual clock until stopped or the clock passes `delay`.
class SlowKeys : public KeysRemote {
  public:
    // The clock is held by reference and has to outlive this remote.
    SlowKeys(ManualClock& clock, Clock::Duration delay) : clock_(clock), delay_(delay) {}
    std::optional<ServerKeys> accountKeys(std::stop_token stop) override {
        clock_.sleepOrThrow(delay_, stop);
        return ServerKeys{"r", "k", "p", "w", 3};
    }
    ServerKeys setAccountKeys(const ServerKeys& keys, const std::string&, std::stop_token stop) override {
        clock_.sleepOrThrow(delay_, stop);
        return keys;
    }
    void replaceRecovery(const std::string&, const std::string&, std::stop_token stop) override {
        clock_.sleepOrThrow(delay_, stop);
    }

  private:
    ManualClock& clock_;
    Clock::Duration delay_;
};

TEST(HurriedKeysRemoteTest, ReadingKeysTimesOutButChangesWaitForTheInnerRemote) {
    ManualClock clock;
    HurriedKeysRemote hurried(std::make_shared<SlowKeys>(clock, 1h), 10s, clock);

    auto read = std::async(std::launch::async, [&] { return hurried.accountKeys({}); });
    // A read puts two sleepers on the clock, the inner call (1 h) and the limit (10 s). Advancing
    // 10 s wakes just the limit.
    ASSERT_TRUE(clock.waitForSleepers(2));
    clock.advance(10s);
    try {
        read.get();
        FAIL() << "no time-out";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(e.code(), http::TransportCode::timedOut);
    }

    auto set = std::async(std::launch::async, [&] {
        return hurried.setAccountKeys(ServerKeys{"a", "b", "c", "d", 1}, "proof", {});
    });
    // One sleeper this time, as a change runs without a limit. The two advances of 30 minutes add
    // up to the inner delay of 1 h.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(30min);
    EXPECT_EQ(set.wait_for(50ms), std::future_status::timeout);  // no limit: still waiting
    clock.advance(30min);
    EXPECT_EQ(set.get().version, 1);
}

TEST(HurriedKeysRemoteTest, FastAnswerPassesThrough) {
    ManualClock clock;
    HurriedKeysRemote hurried(std::make_shared<SlowKeys>(clock, 1s), 10s, clock);
    auto read = std::async(std::launch::async, [&] { return hurried.accountKeys({}); });
    ASSERT_TRUE(clock.waitForSleepers(2));
    clock.advance(1s);
    // The inner answer comes after 1 s, before the 10 s limit, and its fourth field arrives
    // unchanged.
    EXPECT_EQ(read.get()->dropPrivateWrap, "w");
}

}  // namespace
}  // namespace zarvo
