/*
 * Checks three parts of the app separately: the browser sign-in attempt, the notifier for waiting
 * devices, and the test of whether a program runs from its installed folder. The sign-in tests
 * build an attempt from an address and a device name, then inspect its page and feed it callback
 * URLs. The notifier tests share a fixture in which a fake center records what is posted and
 * withdrawn, while two counters note which window was asked to open. The location test is a plain
 * table of paths.
 */
#include "Tandry/AppModel/AppLocation.hpp"
#include "Tandry/AppModel/BrowserSignIn.hpp"
#include "Tandry/AppModel/DeviceNotifier.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "tests/ZarvoCore/Privacy/ApprovalSupport.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

TEST(BrowserSignInTest, ThePageCarriesTheChallengeStateAndDevice) {
    // The address ends in a slash here, and the page path must still come out as "/app/connect"
    // without a doubled one. The space in the device name has to be escaped as %20.
    BrowserSignIn s(*Url::parse("https://tandry.example/"), "desk one");
    EXPECT_EQ(s.page().path, "/app/connect");
    EXPECT_EQ(*s.page().query,
              "code_challenge=" + s.challenge() + "&state=" + s.state() + "&device=desk%20one");
    // 43 characters are what 32 bytes take in base64url without padding, and 22 are what 16 bytes
    // take.
    EXPECT_EQ(s.verifier().size(), 43u);
    EXPECT_EQ(s.state().size(), 22u);
    EXPECT_EQ(s.challenge(), BrowserSignIn::challengeFor(s.verifier()));
    for (const auto& text : {s.verifier(), s.state(), s.challenge()}) {
        // The allowed set has no "=", "+" or "/", so the values can stand in a query without
        // escaping.
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    // Worked out apart (SHA-256 of the text, base64url).
    EXPECT_EQ(BrowserSignIn::challengeFor("dBjftJeZ4CVP-mJ92K9bTHvVlhoZ0JJJ9fQKjwFJqrE"),
              "zEQZ4aMllsY_WnF6-lmR3OU2hwhV0sv2qF8Y764F6Vg");
    // An empty device name is replaced by a general one.
    EXPECT_EQ(BrowserSignIn(*Url::parse("https://tandry.example"), "").deviceName(), "Linux");
}

TEST(BrowserSignInTest, OnlyThisAttemptsCallbackGivesACode) {
    BrowserSignIn s(*Url::parse("https://tandry.example"), "desk");
    const std::string st = s.state();
    struct Case {
        std::string url;
        std::optional<std::string> code;  // none: the invalid-callback error
    };
    // The first state in the URL decides: the right one followed by "other" passes, the reverse
    // fails. An empty code after "=" is returned as an empty string, while a code with no "="
    // counts as missing. Scheme and host must match, the host in lower case.
    const std::vector<Case> cases = {
        {"zarvo://auth?state=" + st + "&code=abc", "abc"},
        {"zarvo://auth?code=abc&state=" + st, "abc"},
        {"zarvo://auth?state=" + st + "&code=", ""},
        {"zarvo://auth?state=" + st + "&state=other&code=x", "x"},
        {"zarvo://auth?state=other&state=" + st + "&code=x", std::nullopt},
        {"zarvo://auth?state=other&code=abc", std::nullopt},
        {"zarvo://AUTH?state=" + st + "&code=abc", std::nullopt},
        {"zarvo://elsewhere?state=" + st + "&code=abc", std::nullopt},
        {"https://auth?state=" + st + "&code=abc", std::nullopt},
        {"zarvo://auth?state=" + st, std::nullopt},
        {"zarvo://auth?state=" + st + "&code", std::nullopt},
        {"zarvo://auth?state&code=abc", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.code) {
            EXPECT_EQ(s.code(c.url), *c.code);
            continue;
        }
        try {
            (void)s.code(c.url);
            // Reached only if code() returned without throwing, which would mean a wrong callback
            // was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const APIError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.code(), "invalid_callback");
            EXPECT_STREQ(e.what(), BrowserSignIn::invalidCallbackText);
        }
    }
}

// Plays the notification server with two separate ways to fail: notifications not available at all
// (allowed), or a single post turned down (accepts).
class FakeCenter : public DeviceNotifier::Center {
  public:
    bool canNotify() override { return allowed; }
    bool post(const DeviceNotifier::Notification& n) override {
        // Recorded before the answer is given, so a post that is turned down still appears in the
        // list.
        posted.push_back(n);
        return accepts;
    }
    void remove(const std::string& identifier) override { removed.push_back(identifier); }

    bool allowed = true;
    bool accepts = true;
    std::vector<DeviceNotifier::Notification> posted;
    std::vector<std::string> removed;
};

class DeviceNotifierTest : public ::testing::Test {
  protected:
    // The notifier gets two callbacks: the first opens the approval window, the second the main
    // window. Both only count here. The notifier is declared last because it is built from the
    // center and the requests.
    DeviceNotifierTest()
        : requests(DeviceRequests::make(executor)),
          notifier(
              center, requests, [this] { ++windows; }, [this] { ++mains; }) {}

    ManualExecutor executor;
    FakeCenter center;
    std::shared_ptr<DeviceRequests> requests;
    int windows = 0;
    int mains = 0;
    DeviceNotifier notifier;
};

TEST_F(DeviceNotifierTest, KeepsOneNotificationForTheDeviceNowWaiting) {
    // The key can't be decoded, so the notification shows dashes where the numbers would be. The
    // space at the end of the name is kept and shows up in the title.
    const WaitingDevice a{"a1", "not base64 !", "Ada\u2019s laptop ", 0};
    const WaitingDevice b{"b2", "", "Phone", 0};
    notifier.notifyWaitingDevice(a);
    // The same device again posts nothing, since its notification is already up.
    notifier.notifyWaitingDevice(a);
    ASSERT_EQ(center.posted.size(), 1u);
    EXPECT_EQ(center.posted[0].identifier, "device-a1");
    EXPECT_EQ(center.posted[0].title, "Allow Ada\u2019s laptop ?");
    EXPECT_EQ(center.posted[0].subtitle, "\u2013\u2013\u2013 \u2013\u2013\u2013");
    EXPECT_EQ(center.posted[0].body,
              "Check these numbers match. It will be able to open all your encrypted files.");
    ASSERT_EQ(center.posted[0].actions.size(), 2u);
    EXPECT_EQ(center.posted[0].actions[1].title, "Don\u2019t Allow");

    // A new device replaces the old one: the first notification is withdrawn by its identifier,
    // "device-" and the device's ID, before the list is left with b2 as the one shown.
    notifier.notifyWaitingDevice(b);
    EXPECT_EQ(center.removed, std::vector<std::string>{"device-a1"});
    EXPECT_EQ(center.posted.back().identifier, "device-b2");
    EXPECT_EQ(notifier.shown(), "b2");

    // When nobody waits any more, the notification is withdrawn and nothing new is posted.
    notifier.notifyWaitingDevice(std::nullopt);
    EXPECT_EQ(center.removed.back(), "device-b2");
    EXPECT_EQ(center.posted.size(), 2u);
    EXPECT_EQ(notifier.shown(), std::nullopt);
}

TEST_F(DeviceNotifierTest, WithoutNotificationsTheApprovalWindowOpensInstead) {
    center.allowed = false;
    notifier.notifyWaitingDevice(WaitingDevice{"a1", "", "Laptop", 0});
    EXPECT_EQ(windows, 1);
    // These two have no window to fall back on: nothing is posted, and the later total of 2 shows
    // that they opened no approval window.
    notifier.notifySignedOut();
    notifier.notifyFailedCopies("t", "b");
    EXPECT_TRUE(center.posted.empty());

    center.allowed = true;
    // Notifications are available but this post is refused. The window opens as before, and the
    // device isn't remembered as shown.
    center.accepts = false;
    notifier.notifyWaitingDevice(WaitingDevice{"a1", "", "Laptop", 0});
    EXPECT_EQ(windows, 2);
    EXPECT_EQ(notifier.shown(), std::nullopt);
}

TEST_F(DeviceNotifierTest, ClicksGoWhereTheNotificationSays) {
    notifier.notifySignedOut();
    ASSERT_EQ(center.posted.size(), 1u);
    EXPECT_EQ(center.posted[0].title, "Tandry got signed out");
    EXPECT_EQ(center.posted[0].body, "Click here to sign in again. Your files are safe.");
    notifier.handle("signed-out", DeviceNotifier::defaultAction);
    EXPECT_EQ(mains, 1);

    // Nobody waits now: Allow does nothing, a click brings the app forward.
    notifier.handle("device-a1", DeviceNotifier::allowKey);
    EXPECT_EQ(windows, 0);
    // Runs whatever the Allow above may have queued, so the window counted below comes from the
    // click alone.
    executor.drain();
    notifier.handle("device-a1", DeviceNotifier::defaultAction);
    EXPECT_EQ(windows, 1);
}

TEST_F(DeviceNotifierTest, ANewNotificationServerIsShownTheDeviceStillWaiting) {
    const WaitingDevice a{"a1", "", "Laptop", 0};
    notifier.notifyWaitingDevice(a);
    ASSERT_EQ(center.posted.size(), 1u);

    // The server went away with the notification: the next one shows it again, once.
    notifier.serverChanged(a);
    // The device is already shown on the new server, so this call adds nothing and the total stays
    // at 2.
    notifier.notifyWaitingDevice(a);
    ASSERT_EQ(center.posted.size(), 2u);
    EXPECT_EQ(center.posted[1].identifier, "device-a1");
    EXPECT_TRUE(center.removed.empty()) << "nothing to withdraw from a server that is gone";

    // No server comes back: the approval window asks instead.
    center.allowed = false;
    // The device was shown before, but with no server to show it now it must not be remembered as
    // shown.
    notifier.serverChanged(a);
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(notifier.shown(), std::nullopt);

    // Nobody waits: nothing to show.
    center.allowed = true;
    notifier.serverChanged(std::nullopt);
    EXPECT_EQ(center.posted.size(), 2u);
    EXPECT_EQ(windows, 1);
}

TEST(AppLocationTest, OnlyTheInstalledFolderItselfIsInside) {
    struct Case {
        const char* program;
        bool outside;
    };
    // Only a direct child of the folder is inside, whatever the program is called.
    // "/usr/lib/../bin/tandry" comes down to /usr/bin and is inside, while "/usr/bin/sub/tandry"
    // is one level too deep.
    const std::vector<Case> cases = {
        {"/usr/bin/tandry", false},
        {"/usr/bin/other-name", false},
        {"/usr/lib/../bin/tandry", false},
        {"/usr/bin/sub/tandry", true},
        {"/home/ada/build/Tandry/App/tandry", true},
        {"/usr/local/bin/tandry", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(AppLocation::isOutsideInstalledPlace(c.program, "/usr/bin"), c.outside);
        // A slash at the end of the installed folder must not change the answer.
        EXPECT_EQ(AppLocation::isOutsideInstalledPlace(c.program, "/usr/bin/"), c.outside);
    }
}

}  // namespace
}  // namespace zarvo::testing
