// The app model's polling loop keeps private share links opening, against the local service: a
// visitor with only the URL opens a shared file's new contents and an item added to a shared
// folder after the loop's share-link step ran.

#include "AppModelSupport.hpp"
#include "PrivacyFixture.hpp"

#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

// The test changes files through `remote`, while the model is given a client of its own for the
// share-link step. Both draw on the key stores of `computer`, so they work with the same account
// keys.
class AppModelShareLinksServiceTest : public PrivacyFixture {
  protected:
    AppModelShareLinksServiceTest() {
        auto keys = keysOf(computer);
        keys->setUp();
        api->setPrivateFiles(PrivateFiles::on, {});
        remote = DriveLock::remote(std::make_shared<ForwardingRemote>(api), keys.get(), api->account({}),
                                   folder / "Drive", std::nullopt);

        // FakeService answers me() with this record, so the model signs in as the account that
        // `api` uses and not as the fake's built-in one.
        service.account = api->account({});
        drive.mounted = true;
        auto tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
        tokens->save("token");
        AppModel::Options options;
        options.clock = &clock;
        options.tokens = tokens;
        options.userDefaults = folder / "settings.json";
        options.report = [](const DiagnosticReport&) {};
        options.api = makeClient();
        options.privacy.localKeys = computer.local;
        options.privacy.syncedKeys = computer.synced;
        model = AppModel::make(executor, service, drive, shell, options);
    }
    ~AppModelShareLinksServiceTest() override {
        // Queued work is run off here, in the destructor's body, while the model and the fakes
        // still exist.
        model->stopLoops();
        executor.drain();
    }

    // The model's clock and its timers together, a tick's worth at a time.
    void advance(std::chrono::nanoseconds by) {
        // Half-second steps let timers fire in between instead of in one jump: 55 s makes 110
        // steps. An amount that is no multiple of the step is rounded up, so 700 ms moves both by
        // 1 s.
        const auto step = std::chrono::nanoseconds(500ms);
        for (auto left = by; left > std::chrono::nanoseconds::zero(); left -= step) {
            // The clock moves first, so work run by the executor already reads the new time.
            clock.advance(step);
            executor.advance(step);
        }
    }

    bool visitorOpens(const Url& url, const std::string& kind, const nlohmann::json& items,
                      const std::string& folderName = {}) {
        nlohmann::json c = {{"url", url.toString()}, {"kind", kind}, {"items", items}};
        if (!folderName.empty()) c["name"] = folderName;
        const auto casePath = folder / "share-case.json";
        // The temporary stream closes at the end of this statement, so the script finds the whole
        // case on disk.
        std::ofstream(casePath) << c.dump();
        const std::string command = "python3 " + std::string(ZARVO_SHARE_CHECK) + " " + casePath.string();
        return std::system(command.c_str()) == 0;
    }
    static nlohmann::json expected(const std::string& name, const std::filesystem::path& contents) {
        // The contents are given as the path of a local file, not as bytes.
        return {{"name", name}, {"contents", contents.string()}};
    }

    ScopedContainer container;
    Computer computer;
    std::shared_ptr<LockedRemote> remote;
    ManualClock clock;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    // Declared last and so destroyed first, before the executor, clock and fakes it was made with.
    std::shared_ptr<AppModel> model;
};

TEST_F(AppModelShareLinksServiceTest, AVisitorOpensNewContentsAndLaterAdditionsAfterTheLoopsShareStep) {
    model->start();
    executor.drain();
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    ASSERT_TRUE(model->shareMaker()) << "the account keys are on this computer";

    const Date now = std::chrono::system_clock::now();
    const auto first = file("v1.bin", 3000, 1);
    const RemoteItem notes =
        remote->uploadNewFile(first, "notes.txt", "root", "client-notes", now, false, nullptr, {});
    const RemoteItem trip = remote->createFolder("Trip", "root", "client-trip", {});
    const auto plan = file("plan.bin", 1000, 2);
    remote->uploadNewFile(plan, "plan.txt", trip.id, "client-plan", now, false, nullptr, {});
    const Url fileURL = model->shareMaker()->link(notes.id);
    const Url folderURL = model->shareMaker()->link(trip.id);
    ASSERT_TRUE(fileURL.fragment);
    ASSERT_TRUE(folderURL.fragment);

    // An edit of the shared file, and a file added to the shared folder.
    const auto second = file("v2.bin", 70000, 3);
    remote->uploadContents(notes.id, second, notes.contentVersion, now, "Office", "resume-2", nullptr, {});
    const auto later = file("later.bin", 4000, 4);
    remote->uploadNewFile(later, "later.txt", trip.id, "client-later", now, false, nullptr, {});
    // One entry each, for the edited notes.txt and the added later.txt, shows there is work
    // waiting, so the empty lists further down mean something. plan.txt was in the folder before
    // its link was made and isn't counted.
    ASSERT_EQ(api->staleShares({}).size(), 1u);
    ASSERT_EQ(api->missingFolderWraps({}).first.size(), 1u);

    // The step runs once a minute, counted from the loop's start.
    advance(55s);
    EXPECT_EQ(api->staleShares({}).size(), 1u);
    // 55 s and 6 s make 61 s, just past the minute, so the step has come due once.
    advance(6s);
    EXPECT_TRUE(api->staleShares({}).empty());
    EXPECT_TRUE(api->missingFolderWraps({}).first.empty());

    // The visitor must get `second`, the edit, not the first upload. array() is spelled out
    // because a braced list holding one JSON value can be taken as a copy of that value; the two
    // objects in the folder's list form an array without it.
    EXPECT_TRUE(visitorOpens(fileURL, "file", nlohmann::json::array({expected("notes.txt", second)})));
    EXPECT_TRUE(visitorOpens(folderURL, "folder", {expected("plan.txt", plan), expected("later.txt", later)},
                             "Trip"));
}

}  // namespace
}  // namespace zarvo::testing
