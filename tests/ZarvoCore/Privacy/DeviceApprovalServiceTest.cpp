// Two computers of one account, each with its own session, main thread and keys in memory, let
// one another in through the local service.

#include "ApprovalSupport.hpp"
#include "DevServiceProcess.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Privacy/DeviceAsk.hpp"
#include "ZarvoCore/Privacy/DeviceRequests.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;
using State = DeviceAsk::State;

// The ask and newKeys belong to newMac, the requests and oldKeys to oldMac. Once set up, each
// model is called only through sync() or waitFor() of its own computer, because its state lives on
// that main thread.
class DeviceApprovalServiceTest : public ::testing::Test {
  protected:
    static DevServiceOptions withTestControls() {
        DevServiceOptions o;
        o.testFaults = true;
        return o;
    }

    // Sixty characters of seven code points each, as a long name of a computer may be.
    static std::string longLabel() {
        std::string label;
        // Each round adds four emoji and three joiners, which show as one character. Sixty rounds
        // make 420 code points, or 1500 bytes in UTF-8, so a limit counted in either unit would
        // cut the label far too early.
        for (int i = 0; i < 60; ++i) label += "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
        return label;
    }

    DeviceApprovalServiceTest() : service(withTestControls()) {
        // The "!" is a sixty-first character, there to be cut off. The 50ms is the interval
        // between the ask's looks at the service, short so that tests don't wait long.
        ask = DeviceAsk::make(newKeys, client(&asks), newMac, longLabel() + "!", 50ms);
        ask->onUnlocked = [this] { ++unlocked; };
        requests = DeviceRequests::make(oldMac);
        oldMac.sync([&] { requests->use(std::make_shared<DeviceApproval>(oldKeys, client())); });
    }
    ~DeviceApprovalServiceTest() override {
        // The ask's callback points into this fixture, so the ask is stopped on its own thread
        // before any member goes away.
        newMac.sync([&] { ask->stop(); });
    }

    // Every call signs in again, so no two clients share a token or an HTTP session. The counter
    // is written from whichever thread sends the request, hence the atomic, and it must outlive
    // the client.
    std::shared_ptr<ZarvoAPI> client(std::atomic<int>* asksSent = nullptr) {
        ZarvoAPI::Options options;
        options.retryPauseUnit = 0.01;
        if (asksSent) {
            options.onRequest = [asksSent](const std::string& method, const std::string& path) {
                // Only the making of an ask is counted; looking at it, answering it or withdrawing
                // it uses another method or path.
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
    // Checks on the old computer until it shows a device other than `notID`, one check at a time,
    // so that no earlier list arrives later.
    std::optional<WaitingDevice> shown(const std::string& notID = {}) {
        // Up to 20 checks with a second's wait for each, so about 20 seconds before giving up.
        std::optional<WaitingDevice> device;
        for (int attempt = 0; attempt < 20; ++attempt) {
            oldMac.sync([&] { requests->check(); });
            if (oldMac.waitFor(
                    [&] {
                        device = requests->current().get();
                        return device && device->id != notID;
                    },
                    std::chrono::seconds(1))) {
                return device;
            }
        }
        // By now `device` may hold the one that was to be skipped, so it isn't returned.
        return std::nullopt;
    }
    bool askReaches(const State& state) {
        return newMac.waitFor([&] { return ask->state().get() == state; });
    }

    DevServiceProcess service;
    // Random for each test, so a match on the new computer can only come from the grant.
    const ZK::Bytes masterKey = ZK::random(32);
    std::shared_ptr<MemoryDeviceKeys> oldKeys = std::make_shared<MemoryDeviceKeys>(masterKey);
    // Starts without a key; receive() is the only thing that fills it.
    std::shared_ptr<MemoryDeviceKeys> newKeys = std::make_shared<MemoryDeviceKeys>();
    std::atomic<int> asks{0};
    std::atomic<int> unlocked{0};
    // The executors come after the service, keys and counters and before the models. Members are
    // destroyed in reverse, so the models go first, and each executor then joins its threads while
    // what they use still exists.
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
    // One code comes from the old computer's list and the other from the new computer's own ask; a
    // person compares the two before allowing.
    EXPECT_EQ(device->matchCode(), askCode());
    EXPECT_EQ(device->label, longLabel());
    EXPECT_EQ(device->matchCode().size(), 7u);

    oldMac.sync([&] { requests->allow(); });
    ASSERT_TRUE(askReaches(State::done()));
    EXPECT_EQ(newKeys->masterKey(), masterKey);
    EXPECT_EQ(unlocked, 1);
    // The new computer can be done while the old one's call is still finishing, so the checks
    // below wait until it is no longer busy.
    oldMac.waitFor([&] { return !requests->busy().get(); });
    oldMac.sync([&] {
        EXPECT_EQ(requests->current().get(), std::nullopt);
        EXPECT_EQ(requests->error().get(), std::nullopt);
    });
}

// The same, with each computer's key manager and its own keyring: the new one can unlock after.
TEST_F(DeviceApprovalServiceTest, KeyManagersOfTwoComputersHandTheAccountKeysOver) {
    auto api = client();
    auto accountID = api->account({}).id;
    // Makes a new store on each call, so the two managers have no secret in common on the computer
    // side.
    auto keyring = [] { return std::make_shared<MemorySecretStore>(); };
    auto oldManager = std::make_shared<KeyManager>(accountID, api, keyring(), keyring());
    oldManager->setUp();
    auto newManager = std::make_shared<KeyManager>(accountID, client(), keyring(), keyring());
    // Without this the last comparison would prove little: the new computer can't open the
    // account's keys before the grant.
    EXPECT_THROW(newManager->unlock(), KeyManager::Problem);

    // The fixture's ask is stopped before it is replaced, on the thread it belongs to.
    newMac.sync([&] { ask->stop(); });
    ask =
        DeviceAsk::make(std::make_shared<KeyManagerDeviceKeys>(newManager), client(), newMac, "Laptop", 50ms);
    oldMac.sync([&] {
        requests->use(
            std::make_shared<DeviceApproval>(std::make_shared<KeyManagerDeviceKeys>(oldManager), api));
    });
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    auto device = shown();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->matchCode(), askCode());
    oldMac.sync([&] { requests->allow(); });
    ASSERT_TRUE(askReaches(State::done()));
    EXPECT_EQ(newManager->unlock(), oldManager->unlock());
}

TEST_F(DeviceApprovalServiceTest, ARefusalEndsTheAskAndKeepsItsCode) {
    newMac.sync([&] { ask->start(); });
    ASSERT_TRUE(askReaches(State::waiting()));
    // Taken before the refusal, to compare with what is still shown after it.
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

    // Sixteen minutes in milliseconds, 960,000, which is past the life of an ask on the service.
    service.advanceClock(16 * 60 * 1000);
    // Code and state are read in one go on the main thread. The code may be missing between the
    // two asks, so it must be present as well as different.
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
    // Five asks with keys of their own are left waiting on the account, so the one started below
    // is the sixth and is turned away.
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
    auto device = shown();
    ASSERT_TRUE(device);
    newMac.sync([&] { ask->stop(); });
    // Once the withdrawal has landed, the answer finds the ask no longer waiting.
    const auto token = service.signIn();
    bool withdrawn = false;
    for (int i = 0; i < 500 && !withdrawn; ++i) {
        // A withdrawn ask can still be fetched by its id, with a status other than "waiting". The
        // loop allows about five seconds for it.
        withdrawn =
            service.request("GET", "devices/" + device->id, token).json()["device"]["status"] != "waiting";
        if (!withdrawn) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(withdrawn);
    // The old computer hasn't checked again, so it still shows the device and answers an ask that
    // is over.
    oldMac.sync([&] { requests->allow(); });
    ASSERT_TRUE(oldMac.waitFor([&] { return !requests->busy().get(); }));
    oldMac.sync([&] {
        EXPECT_EQ(requests->error().get(), DeviceRequests::goneText);
        EXPECT_EQ(requests->current().get(), std::nullopt);
    });
    EXPECT_FALSE(newKeys->masterKey());
}

}  // namespace
}  // namespace zarvo::testing
