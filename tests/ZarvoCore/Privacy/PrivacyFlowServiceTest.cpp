// Turning private files on, and getting a computer without the keys back to work.

#include "PrivacyFixture.hpp"

#include "ZarvoCore/Privacy/PrivacyFlow.hpp"

using namespace zarvo;
using namespace zarvo::testing;

// Walks the steps of PrivacyFlow, with one Computer standing for each machine and the local
// service holding the account. A flow shows a recovery key from start(), turns private files on in
// confirmSaved(), or takes the key in unlock() where a computer lacks the keys. Key managers made
// for the same Computer share its stores, so keys set up through one are found by the next.
class PrivacyFlowServiceTest : public PrivacyFixture {
  protected:
    std::unique_ptr<PrivacyFlow> flowOf(const Computer& c, bool lockedLeft = false) {
        return std::make_unique<PrivacyFlow>(
            api->account({}), keysOf(c), api, [] { return false; }, [this] { ++marked; },
            [lockedLeft] { return lockedLeft; });
    }
    static std::string lowerWithoutDashes(const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    // Counts calls of the flow's fifth argument: one for each successful confirmSaved() or
    // unlock(), none for a refused key.
    int marked = 0;
};

TEST_F(PrivacyFlowServiceTest, TurnsOnOnlyOnceTheRecoveryKeyIsTypedBack) {
    Computer first;
    auto flow = flowOf(first);
    EXPECT_EQ(flow->step(), PrivacyStep::none());  // no keys anywhere yet
    const PrivacyStep shown = flow->start();
    ASSERT_EQ(shown.kind, PrivacyStep::Kind::saveKey);
    std::string oneWrong = shown.text;
    // Swaps the first character for another letter, so the text keeps its length and shape and
    // differs in one place.
    oneWrong[0] = oneWrong[0] == 'A' ? 'B' : 'A';
    for (const std::string& typed :
         {oneWrong, shown.text.substr(0, shown.text.size() - 1), std::string("nonsense")}) {
        EXPECT_THROW(flow->confirmSaved(typed, shown.text), PrivacyFlow::NotTheKey);
    }
    EXPECT_NE(api->account({}).privateFiles, PrivateFiles::on);
    EXPECT_EQ(marked, 0);
    // The key is accepted in lower case and without its dashes, so a person need not copy its
    // layout.
    const Account on = flow->confirmSaved(lowerWithoutDashes(shown.text), shown.text);
    EXPECT_EQ(on.privateFiles, PrivateFiles::on);
    EXPECT_EQ(flow->account().privateFiles, PrivateFiles::on);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(flow->step(), PrivacyStep::none());
}

TEST_F(PrivacyFlowServiceTest, ANewRecoveryKeyReplacesTheOldOneOnlyAfterConfirmation) {
    Computer first;
    const std::string old = keysOf(first)->setUp();
    auto flow = flowOf(first);
    const PrivacyStep shown = flow->start();
    ASSERT_EQ(shown.kind, PrivacyStep::Kind::saveKey);
    EXPECT_NE(shown.text, old);

    // The user left before typing the new key back: the old one still opens the account.
    Computer second;
    EXPECT_NO_THROW(keysOf(second)->recover(old));
    Computer third;
    EXPECT_THROW(keysOf(third)->recover(shown.text), KeyManager::Problem);

    flow->confirmSaved(shown.text, shown.text);
    // A computer that has recovered already holds the keys, so this try starts from empty stores.
    Computer fourth;
    EXPECT_THROW(keysOf(fourth)->recover(old), KeyManager::Problem);
    EXPECT_NO_THROW(keysOf(fourth)->recover(shown.text));
}

TEST_F(PrivacyFlowServiceTest, AComputerWithoutTheKeysIsAskedToUnlock) {
    Computer first;
    auto firstFlow = flowOf(first);
    const auto shown = firstFlow->start();
    firstFlow->confirmSaved(shown.text, shown.text);

    Computer second;
    auto flow = flowOf(second);
    EXPECT_EQ(flow->start(), PrivacyStep::unlock());
    EXPECT_EQ(flow->step(), PrivacyStep::unlock());
    EXPECT_THROW(flow->unlock("ABCD"), KeyManager::Problem);
    // The one call so far came from the first computer's confirmSaved(); the refused ABCD added
    // none.
    EXPECT_EQ(marked, 1);
    flow->unlock(shown.text);
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(flow->step(), PrivacyStep::none());
}

TEST_F(PrivacyFlowServiceTest, WithPrivateFilesOffOnlyLockedItemsLeftAskForAnUnlock) {
    Computer first;
    // Sets up the account's keys without turning private files on, so the second computer lacks
    // keys that do exist. Only the last callback's answer then decides between no step and an
    // unlock.
    keysOf(first)->setUp();
    Computer second;
    EXPECT_EQ(flowOf(second, false)->step(), PrivacyStep::none());
    EXPECT_EQ(flowOf(second, true)->step(), PrivacyStep::unlock());
}
