// The asking computer's side against a scripted service on a hand-driven main thread.

#include "ApprovalSupport.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Privacy/DeviceAsk.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;
using State = DeviceAsk::State;
using Kind = DeviceAnswer::Kind;

// Every ask in these tests polls and retries at this pace. The executor's clock moves only when a
// test moves it, so five seconds cost no real time.
constexpr auto interval = 5s;

// Answers asks with "ask-1", "ask-2", ... unless a failure is queued; answers polls from a queue,
// "waiting" when it is empty.
class ScriptedAskRemote : public DeviceAskRemote {
  public:
    // Key and label are recorded before a queued failure is thrown, so a refused registration
    // still counts in keys. The id comes from that count: after two failures the first ask that
    // succeeds is "ask-3". Clearing keys starts the ids again at "ask-1", which the looping tests
    // below rely on.
    std::pair<std::string, std::int64_t> askDevice(const std::string& publicKey, const std::string& label,
                                                   std::stop_token) override {
        keys.push_back(publicKey);
        labels.push_back(label);
        if (!askFailures.empty()) {
            // The failure leaves the queue before it is thrown, so each queued one spoils exactly
            // one registration and the next attempt goes on to the following entry.
            auto e = askFailures.front();
            askFailures.pop_front();
            std::rethrow_exception(e);
        }
        return {"ask-" + std::to_string(keys.size()), 0};
    }
    // The id is noted before the answer is chosen, so polls also counts the polls that fail. An
    // entry without a value stands for a failed poll, while an empty queue gives a default answer
    // and keeps the ask going.
    DeviceAnswer deviceAnswer(const std::string& id, std::stop_token) override {
        polls.push_back(id);
        if (answers.empty()) return DeviceAnswer{};
        auto a = answers.front();
        answers.pop_front();
        if (!a) throw APIError(APIError::Case::offline);
        return *a;
    }
    // The id is recorded first and the call then fails every time, so each test that expects a
    // withdrawal also shows that a failed one leaves the ask's state alone.
    void cancelAsk(const std::string& id, std::stop_token) override {
        cancelled.push_back(id);
        throw APIError(APIError::Case::offline);  // ignored by the ask
    }

    std::vector<std::string> keys, labels, polls, cancelled;
    std::deque<std::exception_ptr> askFailures;
    std::deque<std::optional<DeviceAnswer>> answers;  // none: the poll fails
};

class DeviceAskTest : public ::testing::Test {
  protected:
    DeviceAskTest() {
        // The ask is made in the body because it needs the executor and both fakes. The observers
        // are attached before any start, and they hear changes only: the starting state, asking
        // with no code, never shows up in states or codes.
        ask = DeviceAsk::make(keys, remote, executor, "Work laptop", interval);
        ask->observeState([this](const State& s) { states.push_back(s); });
        ask->observeMatchCode([this](const auto& c) { codes.push_back(c); });
    }

    // The code the scripted service would show for the n-th registered key.
    std::string codeOf(std::size_t n) const { return ZK::matchCode(ZK::unb64(remote->keys.at(n))); }

    // A grant of `masterKey` for the last registered key.
    DeviceAnswer allowedFor(const ZK::Bytes& masterKey) {
        // A second key store that holds the master key plays the approving computer. The ask must
        // have registered before this is called, because back() needs at least one key.
        auto g = MemoryDeviceKeys(masterKey).grant(remote->keys.back(), {});
        return DeviceAnswer{Kind::allowed, g.wrap, g.macPublic};
    }

    ManualExecutor executor;
    std::shared_ptr<ScriptedAskRemote> remote = std::make_shared<ScriptedAskRemote>();
    std::shared_ptr<MemoryDeviceKeys> keys = std::make_shared<MemoryDeviceKeys>();
    std::shared_ptr<DeviceAsk> ask;
    std::vector<State> states;
    std::vector<std::optional<std::string>> codes;
};

TEST_F(DeviceAskTest, RegistersShowsTheCodeOfItsKeyAndPollsAtOnceThenEveryInterval) {
    ask->start();
    executor.drain();
    ASSERT_EQ(remote->keys.size(), 1u);
    // The key is an uncompressed P-256 point: one prefix byte and two coordinates of 32 bytes, 65
    // in all. Unpadded base64 turns 63 of them into 84 characters and the last two into 3, which
    // makes 87.
    EXPECT_EQ(remote->keys[0].size(), 87u);
    EXPECT_EQ(ZK::unb64(remote->keys[0]).size(), 65u);
    EXPECT_EQ(remote->labels[0], "Work laptop");
    EXPECT_EQ(ask->state().get(), State::waiting());
    EXPECT_EQ(ask->matchCode().get(), codeOf(0));
    EXPECT_EQ(remote->polls, std::vector<std::string>{"ask-1"});

    // One nanosecond short of the interval must not poll yet, and the nanosecond after it must.
    // This pins the second poll to exactly five seconds after the first, which drain() already ran
    // without moving the clock.
    executor.advance(interval - 1ns);
    EXPECT_EQ(remote->polls.size(), 1u);
    executor.advance(1ns);
    EXPECT_EQ(remote->polls.size(), 2u);
    // Polls that keep the state tell no observer.
    executor.advance(interval);
    EXPECT_EQ(states, (std::vector<State>{State::waiting()}));
    EXPECT_EQ(codes.size(), 1u);
}

TEST_F(DeviceAskTest, AnAllowedGrantIsStoredAndEndsDoneBeforeTheOwnerHears) {
    const auto masterKey = ZK::random(32);
    int unlocked = 0;
    ask->onUnlocked = [&] {
        // Checked inside the callback, because a check after advance() could not tell whether the
        // state changed before or after the owner was called.
        EXPECT_EQ(ask->state().get(), State::done());
        ++unlocked;
    };
    ask->start();
    executor.drain();
    // The grant can be queued only now: it needs the registered key, and the poll made during
    // drain() has to find the queue empty so that the ask is waiting first.
    remote->answers.push_back(allowedFor(masterKey));
    executor.advance(interval);
    EXPECT_EQ(ask->state().get(), State::done());
    EXPECT_EQ(unlocked, 1);
    EXPECT_EQ(keys->masterKey(), masterKey);
    // Nothing more is sent, and nothing is withdrawn.
    executor.advance(interval * 3);
    EXPECT_EQ(remote->polls.size(), 2u);
    EXPECT_TRUE(remote->cancelled.empty());
}

TEST_F(DeviceAskTest, AGrantAlreadyBeingOpenedFinishesEvenWhenStopped) {
    const auto masterKey = ZK::random(32);
    int unlocked = 0;
    ask->onUnlocked = [&] { ++unlocked; };
    ask->start();
    executor.drain();
    remote->answers.push_back(allowedFor(masterKey));
    // The steps are taken one at a time here, since advance() would carry the grant through to the
    // end and leave no moment in which to stop.
    executor.fire(interval);
    executor.runBackground();  // the poll brings the grant
    executor.runMain();        // and the grant is being opened
    ASSERT_EQ(executor.pendingBackground(), 1u);
    // The answer has already been handled on the main thread and only its opening is left, so the
    // stop comes too late to drop it. A stop while the poll itself is still out does drop the
    // answer, as the last test shows.
    ask->stop();
    executor.drain();
    EXPECT_EQ(ask->state().get(), State::done());
    EXPECT_EQ(unlocked, 1);
    EXPECT_EQ(keys->masterKey(), masterKey);
    EXPECT_TRUE(remote->cancelled.empty());  // the service had already answered it
}

TEST_F(DeviceAskTest, AGrantThatDoesNotOpenFailsWithoutTellingTheOwner) {
    bool unlocked = false;
    ask->onUnlocked = [&] { unlocked = true; };
    ask->start();
    executor.drain();
    // Sealed for some other key.
    auto other = crypto::P256PrivateKey::generate();
    // The grant is well formed and holds a real master key, but it is sealed to a key this ask
    // never registered. Opening it fails, so no master key may be stored and the ask ends as
    // failed.
    auto g = MemoryDeviceKeys(ZK::random(32)).grant(ZK::b64(other.publicX963()), {});
    remote->answers.push_back(DeviceAnswer{Kind::allowed, g.wrap, g.macPublic});
    executor.advance(interval);
    EXPECT_EQ(ask->state().get(), State::failed(DeviceAsk::receiveFailedText));
    EXPECT_FALSE(unlocked);
    EXPECT_FALSE(keys->masterKey());
}

TEST_F(DeviceAskTest, LabelsAreCutToSixtyUserPerceivedCharacters) {
    std::string thumbs;  // one character of two code points each
    for (int i = 0; i < 61; ++i) thumbs += "\U0001F44D\U0001F3FD";
    struct Case {
        std::string label;
        std::size_t sentCharacters;
    };
    // The thumbs tell the ways of counting apart. Each takes two code points and eight UTF-8
    // bytes, so a cut at 60 code points would leave only 30 of them, and a cut at 60 bytes would
    // split one.
    for (const auto& c :
         {Case{std::string(61, 'a'), 60}, Case{std::string(60, 'a'), 60}, Case{thumbs, 60}, Case{"", 0}}) {
        auto a = DeviceAsk::make(keys, remote, executor, c.label, interval);
        EXPECT_EQ(text::graphemeCount(a->label()), c.sentCharacters);
        // The count alone would accept sixty wrong characters, so the label must also be the
        // untouched beginning of what was given.
        EXPECT_TRUE(c.label.starts_with(a->label()));
    }
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\U0001F44D\U0001F3FD";
    EXPECT_EQ(DeviceAsk::make(keys, remote, executor, sixty, interval)->label(), sixty);
}

TEST_F(DeviceAskTest, TooManyAsksEndTheAskAndOtherRefusalsAskAgainWithANewKey) {
    // The queue is used up in order: offline at once, the server error after five seconds and the
    // 429 after ten. The first two lead to another try, the last one ends the ask.
    remote->askFailures.push_back(std::make_exception_ptr(APIError(APIError::Case::offline)));
    remote->askFailures.push_back(std::make_exception_ptr(APIError::server(500, "oops", std::nullopt)));
    remote->askFailures.push_back(
        std::make_exception_ptr(APIError::server(429, "too_many_requests", "Slow down")));
    ask->start();
    executor.drain();
    // A failed registration waits a full interval before the next try, so drain() sees just one.
    // An expired ask, in contrast, is made again without waiting.
    EXPECT_EQ(remote->keys.size(), 1u);
    EXPECT_EQ(ask->state().get(), State::asking());
    EXPECT_EQ(ask->matchCode().get(), std::nullopt);
    executor.advance(interval);
    ASSERT_EQ(remote->keys.size(), 2u);
    EXPECT_NE(remote->keys[0], remote->keys[1]);
    executor.advance(interval);
    EXPECT_EQ(remote->keys.size(), 3u);
    EXPECT_EQ(ask->state().get(), State::failed(DeviceAsk::tooManyTriesText));
    executor.advance(interval * 5);
    EXPECT_EQ(remote->keys.size(), 3u);
    // No registration succeeded, so there was never an id to poll with.
    EXPECT_TRUE(remote->polls.empty());
}

TEST_F(DeviceAskTest, AFailedPollKeepsWaitingWithTheSameCode) {
    ask->start();
    executor.drain();
    remote->answers.push_back(std::nullopt);
    remote->answers.push_back(std::nullopt);
    executor.advance(interval);
    executor.advance(interval);
    // One poll came from drain() and found the ask waiting, the next two failed at five and ten
    // seconds. The fourth below shows that a failure still sets the timer for the next poll.
    EXPECT_EQ(remote->polls.size(), 3u);
    EXPECT_EQ(ask->state().get(), State::waiting());
    EXPECT_EQ(ask->matchCode().get(), codeOf(0));
    executor.advance(interval);
    EXPECT_EQ(remote->polls.size(), 4u);
}

TEST_F(DeviceAskTest, AnExpiredAskIsMadeAgainAtOnceWithANewKeyAndCode) {
    ask->start();
    executor.drain();
    remote->answers.push_back(DeviceAnswer{Kind::expired, {}, {}});
    executor.advance(interval);
    ASSERT_EQ(remote->keys.size(), 2u);
    EXPECT_NE(remote->keys[0], remote->keys[1]);
    EXPECT_EQ(ask->state().get(), State::waiting());
    EXPECT_EQ(ask->matchCode().get(), codeOf(1));
    // "ask-1" is polled at once and again after five seconds, when it turns out to have expired.
    // The new ask is registered and polled within the same advance(), so "ask-2" appears without
    // another interval.
    EXPECT_EQ(remote->polls, (std::vector<std::string>{"ask-1", "ask-1", "ask-2"}));
    // On the way the screen showed asking with no code.
    EXPECT_EQ(states, (std::vector<State>{State::waiting(), State::asking(), State::waiting()}));
    EXPECT_EQ(codes, (std::vector<std::optional<std::string>>{codeOf(0), std::nullopt, codeOf(1)}));
    EXPECT_TRUE(remote->cancelled.empty());
}

TEST_F(DeviceAskTest, ADeniedAskEndsAndKeepsItsCode) {
    ask->start();
    executor.drain();
    remote->answers.push_back(DeviceAnswer{Kind::denied, {}, {}});
    executor.advance(interval);
    EXPECT_EQ(ask->state().get(), State::denied());
    // A denial leaves the code on show, unlike a stop, which clears it.
    EXPECT_EQ(ask->matchCode().get(), codeOf(0));
    executor.advance(interval * 3);
    EXPECT_EQ(remote->polls.size(), 2u);
    // The service already ended it; stopping now withdraws nothing.
    ask->stop();
    executor.drain();
    EXPECT_TRUE(remote->cancelled.empty());
}

TEST_F(DeviceAskTest, StopWhileWaitingWithdrawsOnceAndPollsNoMore) {
    ask->start();
    executor.drain();
    ask->stop();
    // The second stop finds nothing left to withdraw, so the id appears only once in cancelled.
    ask->stop();
    executor.advance(interval * 3);
    EXPECT_EQ(remote->cancelled, std::vector<std::string>{"ask-1"});
    EXPECT_EQ(remote->polls.size(), 1u);
    // Stopping leaves the state where it was and takes away only the code, so state alone does not
    // tell whether an ask is still running.
    EXPECT_EQ(ask->state().get(), State::waiting());
    EXPECT_EQ(ask->matchCode().get(), std::nullopt);
}

TEST_F(DeviceAskTest, StartWhileWaitingWithdrawsTheOldAskAndMakesANewOne) {
    ask->start();
    executor.drain();
    ask->start();
    // Both values are checked before the executor runs again: start() resets them itself and does
    // not wait for the service.
    EXPECT_EQ(ask->state().get(), State::asking());
    EXPECT_EQ(ask->matchCode().get(), std::nullopt);
    executor.drain();
    EXPECT_EQ(remote->cancelled, std::vector<std::string>{"ask-1"});
    ASSERT_EQ(remote->keys.size(), 2u);
    EXPECT_NE(remote->keys[0], remote->keys[1]);
    EXPECT_EQ(ask->matchCode().get(), codeOf(1));
    // Only the new ask is polled from now on.
    executor.advance(interval);
    // One poll of "ask-1" from the first start, then "ask-2" at once and after five seconds. A
    // timer left over from the old ask would add another "ask-1".
    EXPECT_EQ(remote->polls, (std::vector<std::string>{"ask-1", "ask-2", "ask-2"}));
}

TEST_F(DeviceAskTest, ARegistrationThatReturnsAfterAStopIsWithdrawnAndChangesNothing) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "start" : "stop");
        remote->keys.clear();
        remote->polls.clear();
        remote->cancelled.clear();
        auto a = DeviceAsk::make(keys, remote, executor, "Desk", interval);
        a->start();
        // Only the main-thread step runs, which leaves the registration queued in the background.
        // The stop or start below therefore comes before the ask knows its id and can withdraw
        // nothing yet.
        executor.runMain();
        ASSERT_EQ(executor.pendingBackground(), 1u);  // the registration is on its way
        restart ? a->start() : a->stop();
        executor.runBackground();  // the old registration comes back as "ask-1"
        executor.drain();
        executor.advance(interval * 2);
        // The late id is withdrawn as soon as it comes back, because otherwise the service would
        // keep an ask that nobody polls.
        EXPECT_EQ(remote->cancelled, std::vector<std::string>{"ask-1"});
        if (restart) {
            EXPECT_EQ(a->state().get(), State::waiting());
            EXPECT_EQ(a->matchCode().get(), codeOf(1));
            EXPECT_EQ(remote->polls, (std::vector<std::string>{"ask-2", "ask-2", "ask-2"}));
        } else {
            EXPECT_EQ(a->state().get(), State::asking());
            EXPECT_EQ(a->matchCode().get(), std::nullopt);
            EXPECT_TRUE(remote->polls.empty());
        }
        // Both passes share the executor and the remote, so an ask left running would go on
        // polling into whatever follows.
        a->stop();
        executor.drain();
    }
}

TEST_F(DeviceAskTest, AnAnswerThatArrivesAfterAStopChangesNothing) {
    for (auto kind : {Kind::denied, Kind::expired, Kind::allowed}) {
        SCOPED_TRACE(static_cast<int>(kind));
        remote->keys.clear();
        remote->cancelled.clear();
        auto a = DeviceAsk::make(keys, remote, executor, "Desk", interval);
        bool unlocked = false;
        a->onUnlocked = [&] { unlocked = true; };
        a->start();
        executor.drain();
        remote->answers.push_back(kind == Kind::allowed ? allowedFor(ZK::random(32))
                                                        : DeviceAnswer{kind, {}, {}});
        executor.fire(interval);
        ASSERT_EQ(executor.pendingBackground(), 1u);  // the poll is out
        a->stop();
        executor.drain();
        executor.advance(interval * 2);
        EXPECT_EQ(a->state().get(), State::waiting());
        EXPECT_EQ(a->matchCode().get(), std::nullopt);
        // Still one key: an expiry that arrives after the stop must not set off a new
        // registration.
        EXPECT_EQ(remote->keys.size(), 1u);
        EXPECT_EQ(remote->cancelled, std::vector<std::string>{"ask-1"});
        EXPECT_FALSE(unlocked);
    }
    // Counted over all three passes, so not even the allowed answer got as far as being opened.
    EXPECT_EQ(keys->receives(), 0);
}

}  // namespace
}  // namespace zarvo::testing
