#pragma once
// The app's one model: sign-in state, the account, the drive's connection and published status,
// and the loops that keep them current. Every member runs on the main thread of its
// MainExecutor; whatever blocks (service calls, helper calls, the keyring, anything on the mounted
// volume) runs through `background` and posts its outcome back, where the model checks its state
// again before it uses it. Views bind to the Observed fields and call the operations.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Url/Url.hpp"
#include "Tandry/AppModel/BrowserSignIn.hpp"
#include "Tandry/AppModel/EjectWatcher.hpp"
#include "Tandry/DriveController/DriveController.hpp"
#include "Tandry/Privacy/PrivacyModel.hpp"
#include "Tandry/UploadBatch/UploadBatch.hpp"
#include "ZarvoCore/API/SignOutGrace.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/WebUpload.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/AddToZarvo/AddToZarvo.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"
#include "ZarvoCore/Privacy/DeviceRequests.hpp"
#include "ZarvoCore/Privacy/ShareMaker.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class AppModel : public std::enable_shared_from_this<AppModel> {
  public:
    enum class Phase { launching, signedOut, signedIn };
    using DriveStatus = DriveController::Status;

    // The service calls the model makes; each blocks and runs off the main thread.
    class Service {
      public:
        virtual ~Service() = default;
        virtual Account me() = 0;
        virtual void logout() = 0;
        virtual ZarvoAPI::SignIn signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                                       const std::string& deviceName) = 0;
        virtual std::vector<WebUpload> webUploads() = 0;
        virtual void sendReports(const std::vector<DiagnosticReport>& reports) = 0;
        virtual void removeWebUpload(const std::string& id) = 0;
    };

    // The mount helper's side; each blocks and runs off the main thread.
    class Drive {
      public:
        virtual ~Drive() = default;
        virtual DriveStatus checkSetup() = 0;
        virtual void mount() = 0;                                   // throws
        virtual void unmount(std::chrono::milliseconds limit) = 0;  // throws
        virtual void endStaleExtensionProcesses() = 0;
        virtual bool isMounted() = 0;
        // Whether a file-system program of this user still runs.
        virtual bool driveRunning() = 0;
        // The pending folder-refresh requests, answered on the volume.
        virtual void refreshFolders() = 0;
    };

    // What the desktop does for the model; called on the main thread, returns at once.
    class Shell {
      public:
        virtual ~Shell() = default;
        virtual void openBrowser(const Url& page) = 0;
        virtual void notifySignedOut() = 0;
        virtual void registerOpenAtLogin() = 0;
        virtual bool sendsErrorReports() = 0;
        // Opens the desktop's software updates; false when none is installed.
        virtual bool openSoftwareUpdates() { return false; }
        // Asks the system to restart the computer (the user's own session manager may still ask);
        // `refused` runs on the main thread with the system's reason when it says no.
        virtual void restartComputer(std::function<void(std::string)> refused) {
            if (refused) refused("this desktop can't be asked to restart");
        }
    };

    struct Options {
        Clock* clock = nullptr;  // the system clock when none
        std::string appVersion;  // compared with the drive's `driveVersion`
        Url webURL = *Url::parse("https://tandry.app");
        std::string deviceName;
        std::shared_ptr<TokenStore> tokens;
        std::filesystem::path statusFile;       // drive-status.json
        std::chrono::seconds signInLimit{600};  // a browser never reports a cancel
        std::chrono::milliseconds unmountLimit{40000};
        // What this computer offers FUSE; looked at on each failed mount when empty.
        std::function<DriveController::FuseCheck()> fuseCheck;
        // How long a sign-out waits for the stopped drive's last status.
        std::chrono::milliseconds stoppedStatusWait{20000};
        std::chrono::milliseconds stoppedStatusPoll{200};
        std::chrono::milliseconds folderRefreshPause{1000};
        // Files a report; to the app's error reporter when empty.
        std::function<void(const DiagnosticReport&)> report;

        // Adding files and stopped uploads (AppModelDrop.cpp, AppModelStops.cpp).
        std::filesystem::path driveRoot;        // the mount point when empty
        std::filesystem::path leftoversFolder;  // Downloads/"Tandry stopped uploads" when empty
        std::filesystem::path userDefaults;     // $XDG_CONFIG_HOME/Tandry/settings.json when empty
        // What drops and stops check and copy with; only ever called off the main thread.
        std::shared_ptr<AddToZarvo::FileManager> fileManager;
        std::chrono::milliseconds dropFoldersLimit{2000};
        std::chrono::milliseconds stopUndoTime{5000};
        std::chrono::milliseconds putBackPoll{2000};
        // Posts the failed-copies notice.
        std::function<void(const std::string& title, const std::string& body)> notifyFailedCopies;
        // Puts the drive back in the file manager's sidebar; runs off the main thread.
        std::function<void()> restoreSidebar;
        // Private files: the model has a privacy model only with a service client.
        std::shared_ptr<ZarvoAPI> api;
        PrivacyModel::Options privacy;
    };

    static constexpr const char* graceText =
        "Tandry can\u2019t reach your account right now. It keeps trying, and nothing is lost.";
    static constexpr const char* expiredText = "Your session has expired. Please sign in again.";
    static constexpr const char* mountFailedText =
        "Tandry couldn\u2019t connect the drive. It will try again in a moment.";
    static constexpr const char* stillMovingText =
        "Tandry is still moving a stopped upload to Downloads. Please wait a moment, then sign out.";
    static constexpr const char* stillSavingText =
        "Tandry is still saving your latest changes (new folders, renames, deletes). Please wait a "
        "moment, then sign out.";
    static constexpr const char* unconfirmedText =
        "Tandry couldn\u2019t confirm that everything is uploaded. Please try again in a moment.";
    static std::string stillUploadingText(std::int64_t count);

    MainExecutor& executor() const { return executor_; }

    // The executor and the seams must outlive the model.
    static std::shared_ptr<AppModel> make(MainExecutor& executor, Service& service, Drive& drive,
                                          Shell& shell, Options options);
    ~AppModel();

    // ---- What views read ----
    Observed<Phase> phase{Phase::launching};
    Observed<std::optional<Account>> account;
    Observed<DriveStatus> driveStatus;
    Observed<drivestatus::Status> sync;
    Observed<bool> isBusy{false};
    Observed<std::optional<std::string>> errorMessage;
    // Why the drive did not connect, in words, with what to do; none when the failure names
    // nothing the user can fix, and once the drive connects.
    Observed<std::optional<std::string>> driveProblem;
    Observed<bool> needsAppUpdate{false};
    Observed<std::vector<WebUpload>> webUploads;
    // The current run of uploads, folded from every reread of the drive's status.
    Observed<UploadBatch> uploads;
    bool needsAttention() const;
    bool signingIn() const { return browserSignIn_ != nullptr; }

    const std::shared_ptr<DeviceRequests>& devices() const { return devices_; }
    // ---- Private files (AppModelPrivacy.cpp) ----
    const std::shared_ptr<PrivacyModel>& privacy() const { return privacy_; }
    const std::shared_ptr<ZarvoAPI>& api() const { return options_.api; }
    const std::shared_ptr<ShareMaker>& shareMaker() const { return shareMaker_; }
    bool needsRecoveryKey() const;
    // The technical details that feedback carries when the user leaves them on.
    std::map<std::string, std::string> feedbackDetails() const;

    // ---- Operations; each returns at once, `done` runs on the main thread at the end ----
    using Done = std::function<void()>;
    void start(Done done = {});
    void connect(Done done = {});
    void connectIfReady(Done done = {});
    void refresh(Done done = {});
    void signInWithBrowser();
    // A "zarvo://" URL that reached the app; a sign-in callback ends the running attempt.
    void openURL(const std::string& url);
    void cancelSignIn();
    void signOut(Done done = {});
    void checkOutdatedDrive(Done done = {});
    void flushReports(Done done = {});
    void readStatus();
    void resetLocalState();
    void startLoops();
    // Ends the loops; the model stays usable for a later start.
    void stopLoops();
    // Quitting: unmounts when mounted and calls `done` when that ended or after `limit`.
    void quit(std::chrono::milliseconds limit, Done done);

    // ---- Adding files, stopping uploads, failed copies, web uploads ----
    struct Arriving {
        drivestatus::UploadFile file;
        Date since{};
        bool operator==(const Arriving&) const = default;
    };
    struct StopNotice {
        std::string text;
        std::vector<std::string> paths;
        bool operator==(const StopNotice&) const = default;
    };
    struct PutBack {
        int done = 0;
        int total = 0;
        bool operator==(const PutBack&) const = default;
    };
    // Data dropped with no file behind it, saved into the drive under a free name.
    struct DroppedData {
        std::string name;
        std::string bytes;
    };
    static constexpr const char* notConnectedText = "Tandry isn\u2019t connected right now";
    static constexpr const char* stuckText =
        "Couldn\u2019t move a stopped upload to Downloads. Tandry will try again.";
    static constexpr const char* backText = "Your stopped uploads are back in Tandry";
    static constexpr const char* notBackText =
        "Some stopped uploads couldn\u2019t go back yet. Tandry will try again.";
    static std::string couldNotAddText(const std::vector<std::string>& names);

    Observed<bool> isDropping{false};
    Observed<int> dropCount{0};
    Observed<std::vector<std::filesystem::path>> dropFolders;
    Observed<std::optional<std::string>> addMessage;
    Observed<std::vector<Arriving>> arriving;
    Observed<std::map<std::string, std::filesystem::path>> droppedOriginals;
    // `sync` with the arriving files folded in: what the upload card counts.
    Observed<drivestatus::Status> uploadStatus;
    Observed<std::optional<StopNotice>> stopNotice;
    Observed<std::int64_t> leftoverBytes{0};
    Observed<std::optional<PutBack>> puttingBack;
    Observed<std::vector<drivestatus::FailedCopy>> failedCopies;
    Observed<std::optional<Date>> uploadsPausedUntil;

    std::filesystem::path driveRoot() const;
    std::filesystem::path leftoversFolder() const;
    std::string drivePath(const std::filesystem::path& path) const;
    void beginDrop();
    // The drag left without a drop.
    void endDrag();
    // Shows the drive in the file manager with `open`; an ejected drive is connected first and
    // opened only once mounted.
    void openInFinder(std::function<void(const std::filesystem::path&)> open);
    void drop(std::vector<std::filesystem::path> paths, std::optional<std::filesystem::path> into,
              Done done = {});
    void dropData(std::vector<DroppedData> items, std::optional<std::filesystem::path> into, Done done = {});
    void showAddMessage(std::string text, std::chrono::milliseconds duration);
    void refreshUploads();
    void stopUploads(std::vector<std::string> paths);
    void undoStop();
    void finishStop(std::vector<std::string> paths, Done done = {});
    void finishStaleStops();
    void collectStopped(Done done = {});
    // The dropped original of a drive path while it still holds what the drive holds; checked
    // off the main thread, `then` runs on it.
    void droppedOriginal(const std::string& path,
                         std::function<void(std::optional<std::filesystem::path>)> then);
    void checkLeftovers(Done done = {});
    void putBackLeftovers(Done done = {});
    bool isInCloud(const std::string& path, Date since) const;
    void updateFailedCopies(const std::optional<std::vector<drivestatus::FailedCopy>>& copies);
    void dismissFailedCopies();
    std::optional<WebUpload> activeWebUpload() const;
    void removeWebUpload(const WebUpload& upload);
    bool uploadsArePaused() const;
    // ---- Shared with the settings and menus (AppModelSettings.cpp) ----
    // Opens the service's web page at `path` ("app", "app/plan", "app/settings") in the browser.
    void openWebPage(const std::string& path);
    // Points the service client and the sign-in and web pages at another server; only while
    // signed out with no sign-in running (false, and nothing changes, otherwise).
    bool useServer(const Url& api, const Url& web);
    const Url& webURL() const { return options_.webURL; }
    // Asks the drive to drop the cached pieces of what is not kept on this computer.
    static void requestClearRecentFiles();
    // The page that tells how this version is updated (the package manager installs the code).
    static constexpr const char* updatePage = "app/download";
    // "Update Tandry…": the update page in the browser.
    void openUpdatePage();
    // "Open Software Update…": the desktop's software updates, else the update page.
    void openSoftwareUpdates();
    // "Finish Setting Up…": a step put off with Not Now comes back.
    void finishSettingUp();
    // "Restart Computer…" once confirmed: a refusal is reported and its text given to `refused`
    // ("Tandry couldn't restart this computer: …").
    void restartComputer(std::function<void(std::string)> refused);
    static std::string restartRefusedText(const std::string& reason);

    // Decodes of drive-status.json so far (an unchanged file is not read again).
    std::uint64_t statusDecodes() const { return statusDecodes_; }
    // The polling loop's wake-ups so far.
    std::uint64_t ticks() const { return ticks_; }

  private:
    AppModel(MainExecutor& executor, Service& service, Drive& drive, Shell& shell, Options options);

    // Runs `work` off the main thread and `then` with its outcome on it, while the model lives.
    template <class Work, class Then>
    void offMain(Work work, Then then) {
        runOffMain(executor_, std::weak_ptr<AppModel>(weak_from_this()), std::move(work), std::move(then));
    }
    void report(std::string message, std::optional<std::string> details = std::nullopt);
    // Writes to the stored token (save, clear) run one after another in the order asked, off the
    // main thread: a slow keyring must never let an older clear land after a newer save. `then`
    // runs on the main thread with whether the write worked, while the model lives.
    void writeToken(std::function<void(TokenStore&)> write,
                    std::function<void(bool ok, std::exception_ptr error)> then = {});
    // Queues a report only while the user lets the app send them: one made while the choice is
    // off never waits in the queue for a later send.
    void fileReport(const DiagnosticReport& r);
    void mount(Done done);
    void mountAttempt(Done done);
    void afterMount();
    void refreshFailed(std::exception_ptr error, Done done);
    void commonTail(Done done);
    void signedIn(const ZarvoAPI::SignIn& result);
    void endSignIn(std::optional<std::string> message);
    void prepareForAccount(const Account& account, std::function<void(bool)> then);
    // Waits off the main thread for the status the stopped drive wrote after `unmountStarted`;
    // none when it did not come or cannot be read.
    void confirmStopped(Date unmountStarted, std::function<void(std::optional<drivestatus::Status>)> then);
    // The drive stayed: it is connected again and the loops go on.
    void refuseAfterStop(std::string message);
    void scheduleTick(std::uint64_t generation);
    void tick(std::uint64_t generation);
    // Keeps private share links opening: new contents wrapped again, items added to shared folders
    // wrapped; errors wait for the next period.
    void refreshShareLinks(Done done);
    void startFolderRefresh();
    void makePrivacy();
    void useDeviceApproval(const Account& account, Done done);
    std::int64_t pendingStops(Date now) const;
    void readStatusFile();
    void afterStatusRead();
    // Runs `work` on a thread of its own and `then` on the main thread with its value, or with
    // none when `limit` passed first. The work owns what it holds and may outlive the model.
    template <class T>
    void withTimeout(std::chrono::milliseconds limit, std::function<T()> work,
                     std::function<void(std::optional<T>)> then);
    void copyDrop(std::shared_ptr<AddToZarvo::Plan> plan, std::vector<std::string> announced, Done done);
    void openMailbox();
    void closeMailbox();
    static std::string drivePathIn(const std::filesystem::path& root, const std::filesystem::path& path);
    struct PutBackRun;
    void putBackNext(std::shared_ptr<PutBackRun> run, Done done);
    std::optional<Date> userDefaultDate(const char* key) const;
    void setUserDefaultDate(const char* key, Date value);
    void foldUploads();
    static Date fileClockNow();

    MainExecutor& executor_;
    Service& service_;
    Drive& drive_;
    Shell& shell_;
    Options options_;
    Clock& clock_;
    std::shared_ptr<DeviceRequests> devices_;
    EjectWatcher ejectWatcher_;

    SignOutGrace signOutGrace_;
    bool ejectedByUser_ = false;
    std::optional<Clock::ContinuousInstant> mountedSince_;
    std::optional<Clock::ContinuousInstant> lastOutdatedTry_;
    std::unique_ptr<BrowserSignIn> browserSignIn_;
    std::uint64_t signInAttempt_ = 0;
    bool connecting_ = false;
    std::vector<Done> connectWaiters_;
    bool signingOut_ = false;
    // Set up with the options, once the status file's path is known.
    std::optional<drivestatus::Reader> statusReader_;
    // `sync` holds what `statusReader_` gave, with the stop count folded in.
    bool syncFromDecoded_ = false;
    std::uint64_t statusDecodes_ = 0;

    // The polling loop: a generation number, so that a stopped loop's timer does nothing.
    std::uint64_t loopGeneration_ = 0;
    bool loopRunning_ = false;
    std::uint64_t ticks_ = 0;
    // The loop generation whose service and helper steps are still running.
    std::optional<std::uint64_t> tickWorkGeneration_;
    struct Marks {
        Clock::ContinuousInstant account, relock, devices, reports, webUploads;
    } marks_{};
    std::jthread folderRefresh_;

    // Adding files and stopping uploads.
    std::uint64_t addMessageGeneration_ = 0;
    std::uint64_t stopGeneration_ = 0;
    std::set<std::string> finishingStops_;
    bool collecting_ = false;
    bool scanningLeftovers_ = false;
    std::optional<Clock::ContinuousInstant> lastStuckMessage_;
    std::optional<Clock::ContinuousInstant> lastLeftoverCheck_;
    std::optional<Clock::ContinuousInstant> lastStaleStops_;
    // User-default dates set in this session, by key.
    std::map<std::string, Date> datesSet_;
    // Lets threads that outlive the model post back only while it lives.
    struct Mailbox {
        std::mutex lock;
        MainExecutor* executor = nullptr;
        void post(std::function<void()> work) {
            std::lock_guard g(lock);
            if (executor) executor->post(std::move(work));
        }
        void close() {
            std::lock_guard g(lock);
            executor = nullptr;
        }
    };
    std::shared_ptr<Mailbox> mailbox_;
    struct TokenWrites {
        std::mutex lock;
        std::deque<std::function<void()>> waiting;
        bool running = false;
    };
    std::shared_ptr<TokenWrites> tokenWrites_ = std::make_shared<TokenWrites>();
    std::shared_ptr<PrivacyModel> privacy_;
    std::shared_ptr<ShareMaker> shareMaker_;
    std::optional<std::string> toldHoldingKey_;
};

}  // namespace zarvo
