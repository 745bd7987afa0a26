// The privacy model against the local service: turning private files on with the recovery key
// typed back, unlocking another computer with the key or by a grant, and starting fresh.

#include "PrivacyFixture.hpp"
#include "Tandry/Privacy/PrivacyModel.hpp"
#include "Tandry/Privacy/SettingsFileFlags.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/DeviceApproval.hpp"
#include "ZarvoCore/Privacy/DeviceRequests.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "tests/ZarvoCore/Privacy/ApprovalSupport.hpp"

#include <algorithm>
#include <cctype>

using namespace zarvo;
using namespace zarvo::testing;
using namespace std::chrono_literals;

namespace {

// One computer's app: its keyring stores, its user defaults and its privacy model.
struct App {
    // Wires a PrivacyModel to this computer's own key stores and flags file. The callbacks capture
    // this, so the App must stay at one address, which the tests ensure by holding it in a
    // unique_ptr.
    App(LoopExecutor& loop, std::shared_ptr<ZarvoAPI> api, const std::filesystem::path& defaults,
        std::string label) {
        savedKeys = std::make_shared<SettingsFileFlags>(defaults);
        PrivacyModel::Options options;
        options.localKeys = computer.local;
        options.syncedKeys = computer.synced;
        options.savedKeys = savedKeys;
        options.deviceLabel = std::move(label);
        // A short interval between asks lets an approval be noticed well within the waits of the
        // tests.
        options.askInterval = 100ms;
        // Stores whether the model was busy at the moment of the report, which can't be found out
        // afterwards. It reads model, which is assigned only when make returns, so it relies on no
        // report coming before that.
        options.report = [this](const DiagnosticReport& r) {
            std::lock_guard g(lock);
            reports.push_back({r.message, model->busy.get()});
        };
        model = PrivacyModel::make(loop, std::move(api), options);
        model->accountChanged = [this](const Account& a) {
            std::lock_guard g(lock);
            accounts.push_back(a);
        };
        // Calls done at once, as if the app had nothing to do after an unlock, so the model can
        // carry on. The counter is atomic because the test thread reads it.
        model->unlocked = [this](std::function<void()> done) {
            ++unlockedCalls;
            done();
        };
    }

    struct Report {
        std::string message;
        bool whileBusy = false;
    };
    // Returns a copy made under the lock, so the caller can look through it while further reports
    // arrive.
    std::vector<Report> reportsSoFar() {
        std::lock_guard g(lock);
        return reports;
    }

    Computer computer;
    std::shared_ptr<SettingsFileFlags> savedKeys;
    std::shared_ptr<PrivacyModel> model;
    std::mutex lock;
    std::vector<Account> accounts;
    std::vector<Report> reports;
    std::atomic<int> unlockedCalls{0};
};

// The key as a person might type it: lower case, spaces for dashes, the letter O for zero.
std::string typedLoosely(std::string key) {
    // "AB0-1C" becomes "abo 1c". The zero turns into a lower-case o, so the reader has to undo the
    // case, the separators and the lookalike letter together.
    for (auto& c : key) {
        if (c == '-')
            c = ' ';
        else if (c == '0')
            c = 'o';
        else
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

// Another well-formed key: one group differs.
std::string otherKey(std::string key) {
    // Only the first character changes: A becomes B and anything else becomes A, so the result
    // differs from the key whatever it starts with. The key must not be empty.
    key[0] = key[0] == 'A' ? 'B' : 'A';
    return key;
}

// Points the shared container at a folder of the test for as long as the object lives. The
// environment variable is set before the container is created, so that it is created there.
class ScopedContainerFolder {
  public:
    explicit ScopedContainerFolder(const std::filesystem::path& folder) {
        ::setenv("ZARVO_CONTAINER", folder.c_str(), 1);
        SharedContainer::createContainer();
    }
    ~ScopedContainerFolder() {
        // The saved-key flags are written on the settings writer: none may land in a folder
        // being removed.
        if (!SettingsWriter::shared().drain(std::chrono::minutes(2)))
            ADD_FAILURE() << "the settings writer did not finish";
        ::unsetenv("ZARVO_CONTAINER");
    }
};

}  // namespace

// Adds to the privacy fixture a container folder and a main loop that the models of all computers
// in a test share.
class PrivacyModelServiceTest : public PrivacyFixture {
  protected:
    PrivacyModelServiceTest() : container(folder / "container") {}

    // Each app gets its own service client and its own defaults file, named after it, so two apps
    // share state only through the service and the container folder. The name is also the device
    // label that an approver sees.
    std::unique_ptr<App> app(const std::string& name) {
        return std::make_unique<App>(loop, makeClient(), folder / (name + ".json"), name);
    }
    // Runs an operation on the main thread and waits until it ended.
    void operate(const std::function<void(PrivacyModel::Done)>& operation) {
        // The operation is started on the loop's thread, while the wait happens on the test's. On
        // a timeout ASSERT_TRUE returns from this helper only, so the test body goes on after the
        // failure.
        std::atomic<bool> ended{false};
        loop.sync([&] { operation([&] { ended = true; }); });
        ASSERT_TRUE(loop.waitFor([&] { return ended.load(); }, 60s));
    }
    // Reads a value on the loop's thread, where the model changes it, and hands back a copy. T has
    // to be named by the caller, since it can't be deduced from a lambda, and it needs a default
    // constructor.
    template <class T>
    T onMain(const std::function<T()>& f) {
        T value{};
        loop.sync([&] { value = f(); });
        return value;
    }
    PrivacyStep stepOf(App& a) {
        return onMain<PrivacyStep>([&] { return a.model->step.get(); });
    }
    std::optional<std::string> errorOf(App& a) {
        return onMain<std::optional<std::string>>([&] { return a.model->error.get(); });
    }
    Account me() { return api->me({}); }

    // Members are destroyed in reverse order: the loop goes first, then the container drains the
    // settings writer, and the base fixture with its folder comes last.
    ScopedContainerFolder container;
    LoopExecutor loop;
};

// One account passes through three computers, and each part builds on the state the one before
// left: the first turns private files on, the second unlocks with the key, the third is approved
// by the first and later starts fresh.
TEST_F(PrivacyModelServiceTest, TurnsOnTypesBackUnlocksLetsInAndStartsFresh) {
    auto first = app("first");
    auto& model = *first->model;
    operate([&](auto done) { model.update(me(), done); });
    EXPECT_EQ(stepOf(*first), PrivacyStep::none());

    // Turn on: the new key shows, held against refreshes.
    operate([&](auto done) { model.turnOn(done); });
    // Kept whole, so that the step after the refresh can be compared with it, key text included.
    const PrivacyStep shown = stepOf(*first);
    ASSERT_EQ(shown.kind, PrivacyStep::Kind::saveKey) << errorOf(*first).value_or("");
    const std::string key = shown.text;
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(onMain<bool>([&] { return model.holding.get(); }));
    // A refresh normally sets the step from the account. While the model is holding it must leave
    // the step alone, or the user would lose sight of a key not yet written down.
    operate([&](auto done) { model.update(me(), done); });
    EXPECT_EQ(stepOf(*first), shown);

    loop.sync([&] { model.keySaved(); });
    EXPECT_EQ(stepOf(*first), PrivacyStep::typeBack(key));

    // Typed back wrong, then right (loosely typed).
    operate([&](auto done) { model.confirmKey(otherKey(key), done); });
    EXPECT_EQ(errorOf(*first), std::string(PrivacyModel::notTheKeyText));
    EXPECT_EQ(stepOf(*first), PrivacyStep::typeBack(key));
    operate([&](auto done) { model.confirmKey(typedLoosely(key), done); });
    EXPECT_EQ(errorOf(*first), std::nullopt);
    EXPECT_EQ(stepOf(*first), PrivacyStep::none());
    EXPECT_TRUE(onMain<bool>([&] { return model.recoverySaved.get(); }));
    // Asked of the service afresh, so this shows that private files are on there and not just in
    // the model. The next checks show that the app was told as well.
    EXPECT_EQ(me().privateFiles, PrivateFiles::on);
    ASSERT_FALSE(first->accounts.empty());
    EXPECT_EQ(first->accounts.back().privateFiles, PrivateFiles::on);

    // A second computer needs the key: wrong and malformed keys keep it on the unlock step.
    auto second = app("second");
    auto& other = *second->model;
    operate([&](auto done) { other.update(me(), done); });
    ASSERT_EQ(stepOf(*second), PrivacyStep::unlock());
    // While the unlock step shows, the model also asks to be let in by another computer. The ask
    // goes away once the key has unlocked this one.
    EXPECT_TRUE(onMain<bool>([&] { return other.ask.get() != nullptr; }));
    struct Case {
        std::string typed;
        const char* error;
    };
    // A well-formed key that isn't this account's gets one text; a key one character short and one
    // of spaces alone get the other. The error is thus chosen by whether the input can be read as
    // a key at all.
    for (const Case& c : {Case{otherKey(key), PrivacyModel::wrongKeyText},
                          Case{key.substr(0, key.size() - 1), PrivacyModel::badRecoveryText},
                          Case{"   ", PrivacyModel::badRecoveryText}}) {
        operate([&](auto done) { other.unlock(c.typed, done); });
        EXPECT_EQ(errorOf(*second), std::string(c.error)) << c.typed;
        EXPECT_EQ(stepOf(*second), PrivacyStep::unlock());
    }
    operate([&](auto done) { other.unlock(typedLoosely(key), done); });
    EXPECT_EQ(errorOf(*second), std::nullopt);
    EXPECT_EQ(stepOf(*second), PrivacyStep::none());
    EXPECT_TRUE(onMain<bool>([&] { return other.ask.get() == nullptr; }));
    EXPECT_EQ(second->unlockedCalls.load(), 1);
    // The unlock must leave its result in this computer's own store, and it notes the recovery key
    // as saved, since the user has just typed it.
    EXPECT_TRUE(second->computer.local->read("mk." + accountID).has_value());
    EXPECT_TRUE(second->savedKeys->recoverySaved(accountID));

    // A third computer is let in while an operation of its own runs: the let-in waits for it.
    auto third = app("third");
    auto& late = *third->model;
    operate([&](auto done) { late.update(me(), done); });
    ASSERT_EQ(stepOf(*third), PrivacyStep::unlock());
    // The ask has a match code only after some background work. Waiting for it here means the
    // request is ready before the approving side looks for one.
    ASSERT_TRUE(
        loop.waitFor([&] { return late.ask.get() && late.ask.get()->matchCode().get().has_value(); }));
    auto requests = DeviceRequests::make(loop);
    // The approver works with the first computer's stores, which hold the keys since private files
    // were turned on there.
    auto holder = keysOf(first->computer);
    loop.sync([&] {
        requests->use(std::make_shared<DeviceApproval>(std::make_shared<KeyManagerDeviceKeys>(holder), api));
    });
    loop.sync([&] { requests->check(); });
    ASSERT_TRUE(loop.waitFor([&] { return requests->current().get().has_value(); }));
    // Each side has its own idea of the code, and the user compares the two by eye, so they have
    // to be equal.
    EXPECT_EQ(onMain<std::string>([&] { return requests->current().get()->matchCode(); }),
              onMain<std::string>([&] { return *late.ask.get()->matchCode().get(); }));

    // Holds the next start-fresh request for 8 seconds, so checkLostKey is still running when the
    // approval arrives. With count 1 the later start-fresh requests aren't slowed.
    service.injectFault({{"method", "GET"},
                         {"path", "/account/keys/start-fresh"},
                         {"action", "stall"},
                         {"stallMs", 8000},
                         {"count", 1}});
    std::atomic<bool> checked{false};
    // Started with sync and not with operate, which would wait out the stall and so lose the
    // overlap that is wanted.
    loop.sync([&] { late.checkLostKey([&] { checked = true; }); });
    loop.sync([&] { requests->allow(); });
    ASSERT_TRUE(loop.waitFor([&] { return !third->reportsSoFar().empty(); }, 60s));
    const auto letIn = third->reportsSoFar().front();
    EXPECT_EQ(letIn.message, PrivacyModel::letInReport);
    // Checks the premise of this part. If the model was no longer busy when it reported the
    // let-in, the steps below would pass without having tried the overlap.
    ASSERT_TRUE(letIn.whileBusy) << "the approval came after the check: no race was tried";
    // The approval is known but not yet applied: the step stays at unlock until the running check
    // has ended.
    EXPECT_EQ(stepOf(*third), PrivacyStep::unlock());
    // Both ends are waited for: the stalled check must report back, and the let-in held behind it
    // must then take effect.
    ASSERT_TRUE(loop.waitFor([&] { return checked.load() && late.step.get() == PrivacyStep::none(); }, 60s));
    EXPECT_EQ(onMain<std::optional<StartFresh::Case>>([&] { return late.lostKeyAnswer.get(); }),
              StartFresh::Case::allowed);
    ASSERT_TRUE(loop.waitFor([&] { return third->unlockedCalls.load() == 1; }));
    EXPECT_TRUE(third->computer.local->read("mk." + accountID).has_value());

    // Lost key with locked files: refused with the answer for the alert, then started fresh anyway.
    auto locked = service.request("POST", "/items", token,
                                  nlohmann::json{{"parentId", "root"},
                                                 {"kind", "folder"},
                                                 {"name", "c2VhbGVk"},
                                                 {"nameHash", std::string(64, 'a')}});
    ASSERT_EQ(locked.status, 201) << locked.body;
    // Removes the earlier allowed answer, so the value checked next can only come from startFresh.
    loop.sync([&] { late.lostKeyAnswer.set(std::nullopt); });
    // With false the model doesn't go ahead when there are locked files. That isn't an error: the
    // reason is left in lostKeyAnswer for the alert to show.
    operate([&](auto done) { late.startFresh(false, done); });
    EXPECT_EQ(onMain<std::optional<StartFresh::Case>>([&] { return late.lostKeyAnswer.get(); }),
              StartFresh::Case::lockedFiles);
    EXPECT_EQ(errorOf(*third), std::nullopt);
    // With true it goes ahead in spite of the locked files. The answer is cleared, private files
    // are off and the saved-key flag is gone, since the old recovery key no longer counts.
    operate([&](auto done) { late.startFresh(true, done); });
    EXPECT_EQ(errorOf(*third), std::nullopt);
    EXPECT_EQ(onMain<std::optional<StartFresh::Case>>([&] { return late.lostKeyAnswer.get(); }),
              std::nullopt);
    EXPECT_EQ(stepOf(*third), PrivacyStep::none());
    EXPECT_EQ(me().privateFiles, PrivateFiles::off);
    EXPECT_FALSE(third->savedKeys->recoverySaved(accountID));
    EXPECT_EQ(third->reportsSoFar().back().message, PrivacyModel::startedFreshAnywayReport);
    EXPECT_EQ(third->accounts.back().privateFiles, PrivateFiles::off);
    // One call came from the let-in and one from starting fresh.
    EXPECT_EQ(third->unlockedCalls.load(), 2);
}

// Follows a file from one computer to another: the first writes it locked, approves the newcomer,
// and the newcomer reads it with keys from its own stores.
TEST_F(PrivacyModelServiceTest, AllowedComputerReadsAPrivateFileOfTheFirst) {
    // The first computer: keys, private files on, one locked file written through its drive's remote.
    Computer firstComputer;
    auto firstKeys = keysOf(firstComputer);
    // The keys are set up before private files are turned on and before the remote that locks with
    // them is made.
    firstKeys->setUp();
    api->setPrivateFiles(PrivateFiles::on, {});
    // The remote is given a plain pointer to the keys. firstKeys is declared earlier and so
    // outlives it.
    auto firstRemote = DriveLock::remote(std::make_shared<ForwardingRemote>(api), firstKeys.get(),
                                         api->account({}), folder / "Drive1", std::nullopt);
    const auto source = file("secret.bin", 70000, 3);
    const RemoteItem written = firstRemote->uploadNewFile(
        source, "Secret plans.txt", "root", "c-secret", std::chrono::system_clock::now(), false, nullptr, {});
    // A file key on the returned item shows that the upload was locked, without which the read at
    // the end would prove little.
    ASSERT_TRUE(written.fileKey.has_value());

    // The new computer asks; the first one's approval shows the same code and allows it.
    auto newcomer = app("newcomer");
    auto& model = *newcomer->model;
    operate([&](auto done) { model.update(me(), done); });
    ASSERT_EQ(stepOf(*newcomer), PrivacyStep::unlock());
    ASSERT_TRUE(
        loop.waitFor([&] { return model.ask.get() && model.ask.get()->matchCode().get().has_value(); }));
    auto requests = DeviceRequests::make(loop);
    loop.sync([&] {
        requests->use(
            std::make_shared<DeviceApproval>(std::make_shared<KeyManagerDeviceKeys>(firstKeys), api));
        requests->check();
    });
    ASSERT_TRUE(loop.waitFor([&] { return requests->current().get().has_value(); }));
    const auto waiting = onMain<WaitingDevice>([&] { return *requests->current().get(); });
    EXPECT_EQ(waiting.label, "newcomer");
    EXPECT_EQ(waiting.matchCode(), onMain<std::string>([&] { return *model.ask.get()->matchCode().get(); }));
    loop.sync([&] { requests->allow(); });
    // Busy is waited for along with the step, so the let-in has fully ended before the calls are
    // counted.
    ASSERT_TRUE(
        loop.waitFor([&] { return model.step.get() == PrivacyStep::none() && !model.busy.get(); }, 60s));
    EXPECT_EQ(newcomer->unlockedCalls.load(), 1);
    EXPECT_FALSE(onMain<bool>([&] { return requests->busy().get(); }));

    // Its own keys now open the file.
    auto secondKeys = keysOf(newcomer->computer);
    auto secondRemote = DriveLock::remote(std::make_shared<ForwardingRemote>(makeClient()), secondKeys.get(),
                                          api->account({}), folder / "Drive2", std::nullopt);
    ASSERT_TRUE(secondRemote->hasKeys());
    // The whole file is fetched, from 0 to the size in the link's item, and must equal the plain
    // source bytes. Locked bytes passed through unopened would fail here.
    auto link = secondRemote->contentURL(written.id, {});
    EXPECT_EQ(secondRemote->fetch(link.url, {0, link.item.size}, {}), read(source));
}
