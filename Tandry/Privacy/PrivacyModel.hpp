#pragma once
// The app's model of private files: the one private-files screen to show (`step`), the user's
// operations on private files each run one at a time under `busy` and `error`, and whether the
// account's recovery key was confirmed on this computer.
//
// Every member runs on the main thread of its MainExecutor. Calls into the key manager, the
// flow and the service block, so they run off the main thread and post their outcome back;
// other main-thread work (account refreshes, view actions) may run in between, which `busy`
// and `holding` keep apart.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"
#include "ZarvoCore/Privacy/DeviceAsk.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/PrivacyFlow.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoCore/Records/Account.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class PrivacyModel : public std::enable_shared_from_this<PrivacyModel> {
  public:
    enum class AfterUnlock { turnOn, newKey };

    // Per account: whether its recovery key was confirmed on this computer. Called from any
    // thread (the flow reads and marks it while it works).
    class SavedKeys {
      public:
        virtual ~SavedKeys() = default;
        virtual bool recoverySaved(const std::string& accountID) = 0;
        virtual void setRecoverySaved(const std::string& accountID, bool saved) = 0;
    };

    struct Options {
        std::shared_ptr<SecretStore> localKeys;   // this computer's keyring
        std::shared_ptr<SecretStore> syncedKeys;  // the keyring items that travel with the user
        std::shared_ptr<SavedKeys> savedKeys;
        // The label other devices see for this computer's let-in request.
        std::string deviceLabel;
        std::chrono::nanoseconds askInterval = std::chrono::seconds(3);
        // Files a diagnostic report (the caller honours the user's error-report choice).
        std::function<void(const DiagnosticReport&)> report;
    };

    static constexpr const char* notTheKeyText = "That\u2019s not the key on screen.";
    static constexpr const char* wrongKeyText = "That key doesn\u2019t match. Check it and try again.";
    static constexpr const char* badRecoveryText = "A recovery key has 52 letters and numbers.";
    static constexpr const char* letInReport = "connect: let in from another device";
    static constexpr const char* startedFreshReport = "connect: started fresh (lost key, nothing locked)";
    static constexpr const char* startedFreshAnywayReport =
        "connect: started fresh anyway (lost key, locked files to Recently Deleted)";

    // The executor and the api outlive the model.
    static std::shared_ptr<PrivacyModel> make(MainExecutor& executor, std::shared_ptr<ZarvoAPI> api,
                                              Options options);

    // ---- What views read ----
    Observed<PrivacyStep> step;
    Observed<std::shared_ptr<DeviceAsk>> ask;
    Observed<bool> showsKeyField{false};
    Observed<bool> busy{false};
    Observed<std::optional<std::string>> error;
    Observed<bool> recoverySaved{false};
    Observed<bool> holding{false};
    Observed<std::optional<PrivacyStep>> dismissed;
    Observed<std::optional<StartFresh::Case>> lostKeyAnswer;

    // Installed by the owner.
    std::function<void(const Account&)> accountChanged = [](const Account&) {};
    std::function<void(std::function<void()> done)> unlocked = [](std::function<void()> done) { done(); };
    std::function<bool()> lockedItemsLeft = [] { return false; };

    const std::shared_ptr<KeyManager>& keys() const { return keys_; }
    const std::optional<Account>& account() const { return account_; }
    bool hasFlow() const { return flow_ != nullptr; }
    std::optional<AfterUnlock> afterUnlock() const { return afterUnlock_; }

    // Views write these; a new step runs what entering or leaving it needs.
    void setStep(PrivacyStep value);
    void setShowsKeyField(bool value) { showsKeyField.set(value); }
    void setDismissed(std::optional<PrivacyStep> value) { dismissed.set(std::move(value)); }
    void setError(std::optional<std::string> value) { error.set(std::move(value)); }
    void clearLostKeyAnswer(StartFresh::Case shown);

    // ---- Operations; each returns at once, `done` runs on the main thread at the end ----
    using Done = std::function<void()>;
    void reset();
    void update(const Account& account, Done done = {});
    void resumeDismissedStep();
    void notNow(Done done = {});
    void turnOn(Done done = {});
    void keySaved();
    void showKeyAgain();
    void confirmKey(std::string typed, Done done = {});
    void turnOff(Done done = {});
    void turnBackOn(Done done = {});
    void newRecoveryKey(Done done = {});
    void unlock(std::string typed, Done done = {});
    void checkLostKey(Done done = {});
    void startFresh(bool anyway, Done done = {});

  private:
    PrivacyModel(MainExecutor& executor, std::shared_ptr<ZarvoAPI> api, Options options);

    // The end of one piece of work: none, or the failure the frame shows.
    using Finish = std::function<void(std::exception_ptr)>;
    void run(std::function<void(Finish)> work, Done done);
    void stepChanged();
    void finishFlow();
    void letIn();
    void continueAfterUnlock(Finish finish);
    void record(const char* message);
    bool savedKeyDefault(const std::string& accountID) const;

    // Runs `work` off the main thread and `then` with its outcome on it, while the model lives.
    template <class Work, class Then>
    void offMain(Work work, Then then) {
        runOffMain(executor_, std::weak_ptr<PrivacyModel>(weak_from_this()), std::move(work),
                   std::move(then));
    }

    MainExecutor& executor_;
    std::shared_ptr<ZarvoAPI> api_;
    Options options_;
    std::shared_ptr<KeyManager> keys_;
    std::shared_ptr<PrivacyFlow> flow_;
    std::optional<Account> account_;
    std::optional<AfterUnlock> afterUnlock_;
};

// The text a failure shows under the private-files screens.
std::string privacyErrorText(const std::exception_ptr& error);

}  // namespace zarvo
