// The approving computer's side against a scripted list of waiting devices.

#include "ApprovalSupport.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Privacy/DeviceRequests.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

// Plays the service's list of waiting devices. The list fails through listFails and the answers
// through outcome, so a test can show a device successfully and then have the answer to it
// refused.
class ScriptedDevices : public DevicesRemote {
  public:
    enum class Outcome { done, gone, fails };

    std::vector<WaitingDevice> waitingDevices(std::stop_token) override {
        if (listFails) throw APIError(APIError::Case::offline);
        return devices;
    }
    void allowDevice(const std::string& id, const std::string& wrap, const std::string& macPublic,
                     std::stop_token) override {
        // Recorded before act() can throw, so allowed and denied hold every answer that was sent,
        // including those the service then refuses.
        allowed.push_back({id, wrap, macPublic});
        act();
    }
    void denyDevice(const std::string& id, std::stop_token) override {
        denied.push_back(id);
        act();
    }

    std::vector<WaitingDevice> devices;
    bool listFails = false;
    Outcome outcome = Outcome::done;
    std::vector<std::vector<std::string>> allowed;
    std::vector<std::string> denied;

  private:
    // Gone and a plain server error are kept apart because they must end differently: the first
    // clears the shown device, the second keeps it. With done it returns normally.
    void act() {
        if (outcome == Outcome::gone) throw DeviceApproval::Gone();
        if (outcome == Outcome::fails) throw APIError::server(500, "oops", std::nullopt);
    }
};

// Each call makes a new key, so two devices with the same id are not equal. Tests that compare
// with the shown device therefore keep the value they listed. The default expiry is late enough
// for check() to list the device.
WaitingDevice device(const std::string& id, std::int64_t expiresAt = 4102444800000) {
    return WaitingDevice{id, ZK::b64(crypto::P256PrivateKey::generate().publicX963()), "Mac " + id,
                         expiresAt};
}

Date atMs(std::int64_t ms) {
    return Date(std::chrono::milliseconds(ms));
}

class DeviceRequestsTest : public ::testing::Test {
  protected:
    DeviceRequestsTest() {
        // The approval is set before the observer is attached, so currentChanges counts only what
        // the test itself brings about.
        requests->use(approval);
        requests->observeCurrent([this](const auto&) { ++currentChanges; });
    }

    // The members are built in this order, and it matters: approval takes keys and remote, and
    // requests takes the executor, so those have to come first.
    ManualExecutor executor;
    std::shared_ptr<ScriptedDevices> remote = std::make_shared<ScriptedDevices>();
    std::shared_ptr<MemoryDeviceKeys> keys = std::make_shared<MemoryDeviceKeys>(ZK::random(32));
    std::shared_ptr<DeviceApproval> approval = std::make_shared<DeviceApproval>(keys, remote);
    std::shared_ptr<DeviceRequests> requests = DeviceRequests::make(executor);
    int currentChanges = 0;
};

TEST_F(DeviceRequestsTest, WaitingLeavesOutAsksThatRanOutAndKeepsTheServiceOrder) {
    remote->devices = {device("c", 1001), device("a", 1000), device("b", 999), device("d", 5000)};
    // The time is 1000.999 ms. "c" expires at 1001 and is still in, "a" at exactly 1000 and "b" at
    // 999 are out. Rounding the time up to a whole millisecond would lose "c" as well.
    auto listed = approval->waiting(atMs(1000) + std::chrono::microseconds(999));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "c");
    EXPECT_EQ(listed[1].id, "d");
    EXPECT_EQ(approval->next(atMs(1000))->id, "c");
    // At 5000 the last device has reached its expiry, and an expiry equal to the current time
    // already counts as run out.
    EXPECT_EQ(approval->next(atMs(5000)), std::nullopt);
}

TEST_F(DeviceRequestsTest, CheckKeepsTheShownDeviceWhileItIsListed) {
    auto a = device("a"), b = device("b"), c = device("c");
    remote->devices = {a, b};
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->current().get(), a);

    // Still listed, after another and with other values: it stays as shown.
    auto changed = a;
    changed.label = "Renamed";
    // "c" now comes first and "a" carries another label. The shown device is matched by id and
    // kept with its old values, so whoever is comparing codes does not see it change, and the
    // observer stays at one call.
    remote->devices = {c, changed};
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->current().get(), a);
    EXPECT_EQ(currentChanges, 1);

    // Once "a" is no longer listed, the first device in the service's order takes its place, here
    // "c" and not "b".
    remote->devices = {c, b};
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->current().get(), c);

    remote->devices = {};
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->current().get(), std::nullopt);

    // A list that cannot be fetched changes nothing.
    remote->devices = {a};
    requests->check();
    executor.drain();
    remote->listFails = true;
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->current().get(), a);
}

TEST_F(DeviceRequestsTest, AnswersClearOrKeepTheDeviceAndSayWhy) {
    using Outcome = ScriptedDevices::Outcome;
    struct Case {
        bool allow;
        Outcome outcome;
        bool stays;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {true, Outcome::done, false, std::nullopt},
        {true, Outcome::gone, false, DeviceRequests::goneText},
        {true, Outcome::fails, true, DeviceRequests::failedText},
        {false, Outcome::done, false, std::nullopt},
        {false, Outcome::gone, false, DeviceRequests::goneText},
        {false, Outcome::fails, true, DeviceRequests::failedText},
    };
    std::vector<bool> busy;
    requests->observeBusy([&](bool b) { busy.push_back(b); });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.allow ? "allow " : "deny ") + std::to_string(static_cast<int>(c.outcome)));
        auto shown = device("x");
        remote->devices = {shown};
        remote->outcome = c.outcome;
        requests->check();
        executor.drain();
        // Drops whatever the steps before the answer reported, so that the list below holds only
        // the changes of this one allow or deny.
        busy.clear();
        c.allow ? requests->allow() : requests->deny();
        executor.drain();
        EXPECT_EQ(requests->current().get(), c.stays ? std::optional(shown) : std::nullopt);
        EXPECT_EQ(requests->error().get(), c.error);
        EXPECT_FALSE(requests->busy().get());
        EXPECT_EQ(busy, (std::vector<bool>{true, false}));
        // Taking the approval away clears the shown device between cases. Otherwise the "x" that
        // stays after a failure would still be shown in the next round, where the new "x" has the
        // same id but another key.
        requests->use(nullptr);
        requests->use(approval);
    }
    // The three allow cases each sent one answer, the gone and the failed one included.
    ASSERT_EQ(remote->allowed.size(), 3u);
    // What was sent opens with the device's key to this computer's master key: checked end to end
    // in the service test; here only its shape.
    EXPECT_EQ(remote->allowed[0][2].size(), 87u);
}

TEST_F(DeviceRequestsTest, ACheckThatShowsADeviceClearsTheErrorAndOneThatFindsNoneLeavesIt) {
    remote->devices = {device("a")};
    remote->outcome = ScriptedDevices::Outcome::fails;
    requests->check();
    executor.drain();
    requests->allow();
    executor.drain();
    ASSERT_EQ(requests->error().get(), DeviceRequests::failedText);

    remote->devices = {};
    requests->check();
    // Finding no device leaves the failure text standing. Only a check that brings up a device,
    // like the one for "b" below, clears it.
    executor.drain();
    EXPECT_EQ(requests->error().get(), DeviceRequests::failedText);

    remote->devices = {device("b")};
    requests->check();
    executor.drain();
    EXPECT_EQ(requests->error().get(), std::nullopt);

    // The outcome is still a failure, so this answer brings the text back for dismissError() to
    // clear.
    requests->allow();
    executor.drain();
    requests->dismissError();
    EXPECT_EQ(requests->error().get(), std::nullopt);
}

TEST_F(DeviceRequestsTest, NothingHappensWithoutAnApprovalADeviceOrWhileBusy) {
    auto fresh = DeviceRequests::make(executor);
    fresh->check();
    fresh->allow();
    fresh->deny();
    EXPECT_EQ(executor.pendingBackground(), 0u);

    remote->devices = {device("a")};
    requests->allow();  // nothing shown yet
    EXPECT_EQ(executor.pendingBackground(), 0u);
    requests->check();
    executor.drain();
    requests->allow();
    ASSERT_EQ(executor.pendingBackground(), 1u);
    EXPECT_TRUE(requests->busy().get());
    // While an answer is on its way, none of these three may queue work: the count of one below is
    // still the first allow.
    requests->check();
    requests->allow();
    requests->deny();
    EXPECT_EQ(executor.pendingBackground(), 1u);

    // Taking the approval away clears what is shown but not the answer on its way.
    requests->use(nullptr);
    EXPECT_EQ(requests->current().get(), std::nullopt);
    EXPECT_TRUE(requests->busy().get());
    executor.drain();
    EXPECT_FALSE(requests->busy().get());
    EXPECT_EQ(remote->allowed.size(), 1u);
}

TEST_F(DeviceRequestsTest, AListAskedForBeforeTheApprovalWasTakenAwayShowsNothing) {
    remote->devices = {device("a")};
    requests->check();
    // The list request was made before this line and still returns "a" during drain(). Its result
    // belongs to an approval no longer in use and has to be dropped.
    requests->use(nullptr);
    executor.drain();
    EXPECT_EQ(requests->current().get(), std::nullopt);
}

TEST_F(DeviceRequestsTest, AListFetchedBeforeAnAnswerDoesNotBringTheAnsweredDeviceBack) {
    auto a = device("a");
    remote->devices = {a};
    requests->check();
    executor.drain();
    requests->check();  // its list still holds "a"
    requests->allow();
    // Two jobs are queued, the list first and the answer second. Running the last one first lets
    // the answer clear "a" before the older list comes in. The remote still lists "a", so only the
    // order of the requests can tell that the list is out of date.
    executor.runBackgroundLast();  // the answer comes back first
    executor.runMain();
    ASSERT_EQ(requests->current().get(), std::nullopt);
    executor.drain();
    EXPECT_EQ(requests->current().get(), std::nullopt);
}

TEST_F(DeviceRequestsTest, AnUnreadableDeviceKeyShowsDashesAndCannotBeLetIn) {
    auto bad = WaitingDevice{"bad", "not base64!", "Odd", 4102444800000};
    // Two groups of three en dashes with a space between them, the same layout as a real code of
    // seven characters.
    EXPECT_EQ(bad.matchCode(), "\u2013\u2013\u2013 \u2013\u2013\u2013");
    auto good = device("good");
    EXPECT_EQ(good.matchCode(), ZK::matchCode(ZK::unb64(good.publicKey)));
    EXPECT_EQ(good.matchCode().size(), 7u);

    remote->devices = {bad};
    requests->check();
    executor.drain();
    requests->allow();
    executor.drain();
    // The failure happens on this computer while the grant is being made, so nothing reaches the
    // service, and the device stays shown as after any other failed answer.
    EXPECT_EQ(requests->current().get(), bad);
    EXPECT_EQ(requests->error().get(), DeviceRequests::failedText);
    EXPECT_TRUE(remote->allowed.empty());

    // No master key on this computer fails the same way, before anything is sent.
    auto keyless = std::make_shared<DeviceApproval>(std::make_shared<MemoryDeviceKeys>(), remote);
    requests->use(keyless);
    remote->devices = {good};
    // Showing "good" clears the error left by "bad", so the text expected below comes from the
    // answer made without a master key.
    requests->check();
    executor.drain();
    requests->allow();
    executor.drain();
    EXPECT_EQ(requests->error().get(), DeviceRequests::failedText);
    EXPECT_TRUE(remote->allowed.empty());
}

}  // namespace
}  // namespace zarvo::testing
