#pragma once
// Stand-ins for what the app model calls (service, mount helper, desktop), a container folder of
// the test's own, and a hand-driven main thread whose timers follow the test's clock.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "tests/ZarvoCore/Privacy/ApprovalSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace zarvo::testing {

using namespace std::chrono_literals;

class FakeService : public AppModel::Service {
  public:
    Account me() override {
        std::lock_guard g(lock);
        ++meCalls;
        if (!meErrors.empty()) {
            auto e = meErrors.front();
            if (meErrors.size() > 1) meErrors.pop_front();
            if (e) std::rethrow_exception(e);
        }
        return account;
    }
    void logout() override {
        std::lock_guard g(lock);
        ++logouts;
    }
    ZarvoAPI::SignIn signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                           const std::string& deviceName) override {
        std::lock_guard g(lock);
        exchanges.push_back({code, verifier, deviceName});
        return {"token-" + code, account};
    }
    std::vector<WebUpload> webUploads() override { return {}; }
    void sendReports(const std::vector<DiagnosticReport>&) override {}
    void removeWebUpload(const std::string& id) override {
        std::lock_guard g(lock);
        removedWebUploads.push_back(id);
    }

    // Each refresh takes the next; the last one repeats; a null one answers.
    void answerMe(std::vector<std::exception_ptr> errors) {
        std::lock_guard g(lock);
        meErrors.assign(errors.begin(), errors.end());
    }

    struct Exchange {
        std::string code, verifier, device;
    };
    std::mutex lock;
    Account account{"acct-1", "ada@example.com", 10, 100, 1, std::nullopt, std::nullopt};
    std::deque<std::exception_ptr> meErrors;
    std::vector<Exchange> exchanges;
    std::vector<std::string> removedWebUploads;
    int meCalls = 0;
    int logouts = 0;
};

class FakeDrive : public AppModel::Drive {
  public:
    AppModel::DriveStatus checkSetup() override {
        note("checkSetup");
        if (hang) hang();
        std::lock_guard g(lock);
        return {mounted ? AppModel::DriveStatus::Kind::mounted : AppModel::DriveStatus::Kind::unmounted, {}};
    }
    void mount() override {
        note("mount");
        std::lock_guard g(lock);
        ++mounts;
        if (mountError) std::rethrow_exception(mountError);
        mounted = true;
        running = true;
    }
    void unmount(std::chrono::milliseconds) override {
        note("unmount");
        std::function<void()> last;
        {
            std::lock_guard g(lock);
            ++unmounts;
            if (unmountError) std::rethrow_exception(unmountError);
            mounted = false;
            running = false;
            last = onStopped;
        }
        if (last) last();
    }
    void endStaleExtensionProcesses() override { note("endStale"); }
    bool isMounted() override {
        note("isMounted");
        std::lock_guard g(lock);
        return mounted;
    }
    bool driveRunning() override {
        std::lock_guard g(lock);
        return running;
    }
    void refreshFolders() override { note("refreshFolders"); }

    void note(const char* what) {
        std::lock_guard g(lock);
        threads.insert(std::this_thread::get_id());
        calls.push_back(what);
    }

    std::mutex lock;
    bool mounted = false;
    bool running = false;
    int mounts = 0;
    int unmounts = 0;
    std::exception_ptr mountError;
    std::exception_ptr unmountError;
    // What the drive does as it stops (writes its last status).
    std::function<void()> onStopped;
    std::function<void()> hang;
    std::set<std::thread::id> threads;
    std::vector<std::string> calls;
};

class FakeShell : public AppModel::Shell {
  public:
    void openBrowser(const Url& page) override { pages.push_back(page); }
    void notifySignedOut() override { ++signedOutNotices; }
    void registerOpenAtLogin() override { ++loginItems; }
    bool sendsErrorReports() override { return true; }
    bool openSoftwareUpdates() override {
        if (hasUpdater) ++updatesOpened;
        return hasUpdater;
    }
    void restartComputer(std::function<void(std::string)> refused) override {
        ++restarts;
        if (refusal && refused) refused(*refusal);
    }

    std::vector<Url> pages;
    bool hasUpdater = false;
    int updatesOpened = 0;
    int restarts = 0;
    std::optional<std::string> refusal;
    int signedOutNotices = 0;
    int loginItems = 0;
};

// A container folder of the test's own ("ZARVO_CONTAINER").
// Waits until the settings writer has written every change made so far; the bound only keeps a
// hang from stopping the suite.
inline bool settingsWritten() {
    return SettingsWriter::shared().drain(std::chrono::minutes(2));
}

// Holds the settings writer with a job that waits for the test, as a disk that stands still
// would: changes made meanwhile queue behind it.
class HeldSettingsWriter {
  public:
    HeldSettingsWriter() {
        SettingsWriter::shared().post([gate = gate_] {
            std::unique_lock guard(gate->lock);
            gate->changed.wait(guard, [&] { return gate->released; });
        });
    }
    ~HeldSettingsWriter() { release(); }
    HeldSettingsWriter(const HeldSettingsWriter&) = delete;
    HeldSettingsWriter& operator=(const HeldSettingsWriter&) = delete;

    void release() {
        std::lock_guard guard(gate_->lock);
        gate_->released = true;
        gate_->changed.notify_all();
    }

  private:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class ScopedContainer {
  public:
    ScopedContainer() {
        char pattern[] = "/tmp/zarvo-app-model-XXXXXX";
        root_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("ZARVO_CONTAINER")) old_ = old;
        ::setenv("ZARVO_CONTAINER", (root_ / "box").c_str(), 1);
        SharedContainer::createContainer();
    }
    ~ScopedContainer() {
        // The settings writer's jobs find the container through the environment: none may run
        // into the next test's.
        if (!settingsWritten()) ADD_FAILURE() << "the settings writer did not finish";
        if (old_) {
            ::setenv("ZARVO_CONTAINER", old_->c_str(), 1);
        } else {
            ::unsetenv("ZARVO_CONTAINER");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

  private:
    std::filesystem::path root_;
    std::optional<std::string> old_;
};

// Writes drive-status.json as the drive does, with a modification time of its own.
inline void writeStatus(const drivestatus::Status& status) {
    files::writeAtomically(SharedContainer::statusFile(), status.encode());
}

// The status file as the drive wrote it a while ago.
inline void ageStatusFile() {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 10;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, SharedContainer::statusFile().c_str(), times, 0);
}

inline drivestatus::Status statusWith(std::int64_t pendingUploads, std::int64_t pendingChanges = 0,
                                      std::optional<std::string> driveVersion = std::string("1.0 (1)")) {
    drivestatus::Status s;
    s.pendingUploads = pendingUploads;
    s.pendingChanges = pendingChanges;
    s.driveVersion = std::move(driveVersion);
    return s;
}

// Options whose privacy model has a service client that nothing answers: the model only needs one to exist.
inline AppModel::Options optionsWithSilentClient() {
    AppModel::Options options;
    options.tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    options.api = std::make_shared<ZarvoAPI>(*Url::parse("http://127.0.0.1:9"), http::Session::make(),
                                             [] { return std::optional<std::string>(); });
    return options;
}

// An app model over the fakes, its private-files model with a client nothing answers: the start of
// the fixtures for views and windows that only read the model.
struct SilentAppModel {
    ScopedContainer container;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<AppModel> model =
        AppModel::make(executor, service, drive, shell, optionsWithSilentClient());
};

inline std::exception_ptr apiError(APIError::Case c) {
    return std::make_exception_ptr(APIError(c));
}

}  // namespace zarvo::testing
