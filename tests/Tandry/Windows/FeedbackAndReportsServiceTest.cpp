// Feedback and the private-files screens' reports against the local service.

#include "DevServiceProcess.hpp"
#include "Tandry/Windows/FeedbackForm.hpp"
#include "tests/Tandry/AppModel/AppModelSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace zarvo::testing {
namespace {

// A desktop whose error-report choice the test sets.
class ChoosingShell : public AppModel::Shell {
  public:
    void openBrowser(const Url&) override {}
    void notifySignedOut() override {}
    void registerOpenAtLogin() override {}
    bool sendsErrorReports() override { return reports.load(); }
    // Atomic because the test changes it from its own thread, outside loop.sync, while the model
    // may be reading it.
    std::atomic<bool> reports{true};
};

// The account's service, answering the model's account questions from the local service.
class RealService : public FakeService {
  public:
    // Shares the client that the model gets through its options, so both talk to the same
    // signed-in account. Whatever is not overridden here keeps the behaviour of FakeService.
    explicit RealService(std::shared_ptr<ZarvoAPI> api) : api_(std::move(api)) {}
    Account me() override { return api_->me({}); }

  private:
    std::shared_ptr<ZarvoAPI> api_;
};

// Starts a local service, signs in, and brings a model up against it before each test body runs.
// The test thread touches the model inside loop.sync and waits outside it, so that the loop stays
// free to finish the work.
class FeedbackAndReportsTest : public ::testing::Test {
  protected:
    FeedbackAndReportsTest()
        : service(DevServiceOptions{.testFaults = true, .quotaBytes = {}, .extraArgs = {}}),
          token(service.signIn()),
          api(std::make_shared<ZarvoAPI>(*Url::parse(service.apiBaseUrl()), http::Session::make(),
                                         [this] { return std::optional<std::string>(token); })),
          account(api) {
        tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
        tokens->save(token);
        AppModel::Options options;
        options.tokens = tokens;
        options.appVersion = "1.2 (3)";
        options.api = api;
        // Reports may come in on another thread than the test's, so the list is only touched under
        // the lock.
        options.report = [this](const DiagnosticReport& r) {
            std::lock_guard g(lock);
            reports.push_back(r.message);
        };
        model = AppModel::make(loop, account, drive, shell, options);
        std::atomic<bool> started{false};
        loop.sync([&] { model->start([&] { started = true; }); });
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(loop.waitFor([&] { return started.load(); }, std::chrono::seconds(60)));
    }
    ~FeedbackAndReportsTest() override {
        // The loops are stopped before any member is destroyed, since the report callback reaches
        // into this fixture for lock and reports.
        loop.sync([&] { model->stopLoops(); });
    }

    // The feedback rows the service stored: message and details (JSON text, or "null").
    std::vector<std::pair<std::string, std::string>> storedFeedback() {
        // The script prints one row a line with a tab between message and details. Line breaks
        // inside a message become spaces so that a row stays on one line, and a NULL in the
        // details column comes out as Python's "None".
        const std::string command =
            "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
            "[print(m.replace(chr(10),' ') + chr(9) + str(d)) for m,d in "
            "c.execute('SELECT message, details FROM feedback ORDER BY rowid')]\" " +
            (service.dataDir() / "service.db").string();
        std::vector<std::pair<std::string, std::string>> rows;
        FILE* out = ::popen(command.c_str(), "r");
        // An empty list makes the caller's check of the row count fail, so a command that could
        // not start does not pass unnoticed.
        if (!out) return rows;
        char line[8192];
        while (std::fgets(line, sizeof line, out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            const auto tab = text.find('\t');
            rows.emplace_back(text.substr(0, tab), tab == std::string::npos ? "" : text.substr(tab + 1));
        }
        ::pclose(out);
        return rows;
    }

    // The order of these members matters. The service must run before it can hand out a token, the
    // client reads that token, and the account needs the client. The model comes last, so the
    // fixture lets go of it before the loop, account, drive and shell it was made with.
    ScopedContainer container;
    DevServiceProcess service;
    std::string token;
    std::shared_ptr<ZarvoAPI> api;
    RealService account;
    FakeDrive drive;
    ChoosingShell shell;
    std::shared_ptr<TokenStore> tokens;
    std::mutex lock;
    std::vector<std::string> reports;
    LoopExecutor loop;
    std::shared_ptr<AppModel> model;
};

TEST_F(FeedbackAndReportsTest, FeedbackCarriesExactlyTheDetailKeysOrNone) {
    auto form = FeedbackForm::make(loop, model);
    for (const bool details : {true, false}) {
        std::atomic<bool> sent{false};
        loop.sync([&] {
            form->message.set(details ? "  With details\n" : "Without");
            form->includeDetails.set(details);
            // A failed ASSERT only leaves this lambda. The message is then not sent, and the wait
            // below ends the test.
            ASSERT_TRUE(form->canSend());
            form->send([&] { sent = true; });
            EXPECT_FALSE(form->canSend());  // busy
        });
        ASSERT_TRUE(loop.waitFor([&] { return sent.load(); }, std::chrono::seconds(60)));
        loop.sync([&] {
            EXPECT_TRUE(form->sent.get());
            EXPECT_EQ(form->error.get(), std::nullopt);
            // Closing after a successful send empties the message, so the second pass starts from
            // a clean form.
            form->close();
            EXPECT_EQ(form->message.get(), "");
        });
    }
    const auto rows = storedFeedback();
    // Must be an ASSERT, as both rows are indexed below.
    ASSERT_EQ(rows.size(), 2u);
    // The leading spaces are kept; the last space is the typed line break, replaced by
    // storedFeedback().
    EXPECT_EQ(rows[0].first, "  With details ");  // as typed
    const auto details = nlohmann::json::parse(rows[0].second);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted by default, so the expected list is in alphabetical
    // order, not in the order of sending.
    for (const auto& [k, v] : details.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "drive", "macOS", "offline", "pendingUploads",
                                              "quotaBytes", "usedBytes"}));
    EXPECT_EQ(details["appVersion"], "1.2 (3)");
    EXPECT_EQ(details["drive"], "mounted");
    EXPECT_EQ(rows[1].second, "None");  // no details at all, not an empty map
}

TEST_F(FeedbackAndReportsTest, AFailedSendKeepsTheMessageAndShowsWhy) {
    auto form = FeedbackForm::make(loop, model);
    // The service takes faults because the fixture starts it with testFaults. This one answers a
    // single POST to /feedback with status 400.
    service.injectFault({{"method", "POST"},
                         {"path", "/feedback"},
                         {"status", 400},
                         {"error", "bad"},
                         {"message", "No."},
                         {"count", 1}});
    std::atomic<bool> ended{false};
    loop.sync([&] {
        form->message.set("Hello");
        // The callback runs after a failure too, so it says only that the attempt is over; sent
        // and error tell how it went.
        form->send([&] { ended = true; });
    });
    ASSERT_TRUE(loop.waitFor([&] { return ended.load(); }, std::chrono::seconds(60)));
    loop.sync([&] {
        EXPECT_FALSE(form->sent.get());
        EXPECT_TRUE(form->error.get().has_value());
        EXPECT_EQ(form->message.get(), "Hello");
    });
}

TEST_F(FeedbackAndReportsTest, ThePrivateFilesReportsFollowTheChoiceAtOnce) {
    // Starting fresh on an account without keys records its report; with reports off, none is queued.
    for (const bool choice : {false, true}) {
        // Changed while the model is already running, so the choice has to be looked up when a
        // report is made and not once at the start.
        shell.reports = choice;
        {
            std::lock_guard g(lock);
            reports.clear();
        }
        std::atomic<bool> ended{false};
        loop.sync([&] { model->privacy()->startFresh(false, [&] { ended = true; }); });
        ASSERT_TRUE(loop.waitFor([&] { return ended.load(); }, std::chrono::seconds(60)));
        std::lock_guard g(lock);
        // Searches for this one message instead of comparing the whole list, since the model may
        // report other things meanwhile.
        const bool recorded =
            std::find(reports.begin(), reports.end(), PrivacyModel::startedFreshReport) != reports.end();
        EXPECT_EQ(recorded, choice) << "reports " << (choice ? "on" : "off");
    }
}

}  // namespace
}  // namespace zarvo::testing
