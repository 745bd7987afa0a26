// Two computers of one account, each with its own session, main thread and keys in memory, let
// one another in through the local service.

#include "ApprovalSupport.hpp"
#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Privacy/DeviceAsk.hpp"
#include "ZarvoCore/Privacy/DeviceRequests.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;
using State = DeviceAsk::State;

class DeviceApprovalServiceTest : public ::testing::Test {
  protected:
    static DevServiceOptions withTestControls() {
        DevServiceOptions o;
        o.testFaults = true;
        return o;
    }

    DeviceApprovalServiceTest() : service(withTestControls()) {
        ask = DeviceAsk::make(newKeys, client(&asks), newMac, "New laptop \U0001F4BB", 50ms);
        ask->onUnlocked = [this] { ++unlocked; };
        requests = DeviceRequests::make(oldMac);
        oldMac.sync([&] { requests->use(std::make_shared<DeviceApproval>(oldKeys, client())); });
    }
    ~DeviceApprovalServiceTest() override {
        newMac.sync([&] { ask->stop(); });
    }

    std::shared_ptr<ZarvoAPI> client(std::atomic<int>* asksSent = nullptr) {
        ZarvoAPI::Options options;
        options.retryPauseUnit = 0.01;
        if (asksSent) {
            options.onRequest = [asksSent](const std::string& method, const std::string& path) {
                if (method == "POST" && path == "devices") ++*asksSent;
            };
        }
        auto token = service.signIn();
        return std::make_shared<ZarvoAPI>(
            *Url::parse(service.apiBaseUrl()), http::Session::make(),
            [token] { return std::optional<std::string>(token); }, options);
    }

    std::optional<std::string> askCode() {
        std::optional<std::string> code;
        newMac.sync([&] { code = ask->matchCode().get(); });
        return code;
    }
    // Checks on the old computer until it shows a device other than `seen`.
    std::optional<WaitingDevice> shown(const std::string& notID = {}) {
        std::optional<WaitingDevice> device;
        oldMac.waitFor([&] {
            device = requests->current().get();
            if (device && device->id != notID) return true;
            requests->check();
            return false;
        });
        return device;
    }
    bool askReaches(const State& state) {
        return newMac.waitFor([&] { return ask->state().get() == state; });
    }

    DevServiceProcess service;
    const ZK::Bytes masterKey = ZK::random(32);
    std::shared_ptr<MemoryDeviceKeys> oldKeys = std::make_shared<MemoryDeviceKeys>(masterKey);
    std::shared_ptr<MemoryDeviceKeys> newKeys = std::make_shared<MemoryDeviceKeys>();
    std::atomic<int> asks{0};
    std::atomic<int> unlocked{0};
    LoopExecutor oldMac;
    LoopExecutor newMac;
    std::shared_ptr<DeviceAsk> ask;
    std::shared_ptr<DeviceRequests> requests;
};

TEST_F(DeviceApprovalServiceTest, BothComputersShowTheSameCodeAndTheKeyArrives) {
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    auto device = shown();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->matchCode(), askCode());
    EXPECT_EQ(device->label, "New laptop \U0001F4BB");
    EXPECT_EQ(device->matchCode().size(), 7u);

    oldMac.sync([&] { requests->allow(); });
    ASSERT_TRUE(askReaches(State::done()));
    EXPECT_EQ(newKeys->masterKey(), masterKey);
    EXPECT_EQ(unlocked, 1);
    oldMac.waitFor([&] { return !requests->busy().get(); });
    oldMac.sync([&] {
        EXPECT_EQ(requests->current().get(), std::nullopt);
        EXPECT_EQ(requests->error().get(), std::nullopt);
    });
}

TEST_F(DeviceApprovalServiceTest, ARefusalEndsTheAskAndKeepsItsCode) {
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    auto code = askCode();
    ASSERT_TRUE(shown());
    oldMac.sync([&] { requests->deny(); });
    ASSERT_TRUE(askReaches(State::denied()));
    EXPECT_EQ(askCode(), code);
    EXPECT_FALSE(newKeys->masterKey());
    EXPECT_EQ(unlocked, 0);
}

TEST_F(DeviceApprovalServiceTest, AnAskThatRunsOutIsMadeAgainAndTheNewOneCanBeLetIn) {
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    auto first = shown();
    ASSERT_TRUE(first);
    auto firstCode = askCode();

    service.advanceClock(16 * 60 * 1000);
    ASSERT_TRUE(newMac.waitFor([&] {
        auto c = ask->matchCode().get();
        return c && c != firstCode && ask->state().get() == State::waiting();
    }));
    EXPECT_EQ(asks, 2);
    // The old computer drops the device that ran out and shows the new ask.
    auto second = shown(first->id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->matchCode(), askCode());

    oldMac.sync([&] { requests->allow(); });
    ASSERT_TRUE(askReaches(State::done()));
    EXPECT_EQ(newKeys->masterKey(), masterKey);
}

TEST_F(DeviceApprovalServiceTest, TooManyWaitingAsksEndTheAskAtOnce) {
    auto token = service.signIn();
    for (int i = 0; i < 5; ++i) {
        auto key = ZK::b64(crypto::P256PrivateKey::generate().publicX963());
        ASSERT_EQ(
            service.request("POST", "devices", token, nlohmann::json{{"publicKey", key}, {"label", "Other"}})
                .status,
            200);
    }
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::failed(DeviceAsk::tooManyTriesText)));
    std::this_thread::sleep_for(200ms);  // four intervals: no second ask
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(askCode(), std::nullopt);
}

TEST_F(DeviceApprovalServiceTest, AStoppedAskIsWithdrawnAndAnAnswerToItIsGone) {
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    ASSERT_TRUE(shown());
    newMac.sync([&] { ask->stop(); });
    // The withdrawal is on its way; the answer finds the ask no longer waiting.
    ASSERT_TRUE(oldMac.waitFor([&] {
        if (requests->busy().get()) return false;
        if (requests->error().get()) return true;
        requests->allow();
        return false;
    }));
    oldMac.sync([&] {
        EXPECT_EQ(requests->error().get(), DeviceRequests::goneText);
        EXPECT_EQ(requests->current().get(), std::nullopt);
    });
    EXPECT_FALSE(newKeys->masterKey());
}

}  // namespace
}  // namespace zarvo::testing
