#pragma once
// The app's side of the mount helper: one fresh connection per call with a time limit, one
// retry when the connection itself fails, the set-up check, and mounting with its recovery steps
// (clear leftover drive processes and try again; as a last step restart the drive through the
// helper, at most once in 20 minutes). Every operation blocks; the app runs them off its UI
// thread.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace zarvo {

// The one error of every helper call and of mounting; its text is what the user sees.
class DriveSetupError : public std::runtime_error {
  public:
    DriveSetupError(std::string message, bool unreachable = false, bool timedOut = false,
                    bool needsRestart = false)
        : std::runtime_error(message),
          message(std::move(message)),
          unreachable(unreachable),
          timedOut(timedOut),
          needsRestart(needsRestart) {}

    std::string message;
    bool unreachable;   // the connection to the helper failed
    bool timedOut;      // the helper did not reply within the call's time limit
    bool needsRestart;  // restarting the drive failed or was not possible
};

class DriveController {
  public:
    // The drive's set-up and connection state as the app shows it.
    struct Status {
        enum class Kind {
            failed,
            mounted,
            unmounted,
            needsHelperApproval,
            needsExtension,
            needsMacUpdate,
            ejected,
            needsRestart
        };
        Kind kind = Kind::unmounted;
        std::string text;  // for `failed`
        bool operator==(const Status&) const = default;
    };

    struct Options {
        std::filesystem::path socketPath;
        // The file-system program: whether it is installed, and the processes to end.
        std::filesystem::path fileSystemProgram;
        std::chrono::milliseconds versionLimit = std::chrono::seconds(3);
        std::chrono::milliseconds mountLimit = std::chrono::seconds(150);
        std::chrono::milliseconds restartLimit = std::chrono::seconds(60);
        std::chrono::milliseconds retryPause = std::chrono::milliseconds(500);
        std::chrono::milliseconds busyPause = std::chrono::seconds(2);
        std::chrono::milliseconds healPause = std::chrono::seconds(3);
        std::chrono::milliseconds helperWait = std::chrono::seconds(20);
        std::chrono::milliseconds helperPoll = std::chrono::seconds(1);
        std::chrono::seconds healInterval = std::chrono::seconds(1200);
        double staleGraceSeconds = 5;
        std::function<bool()> isMounted;
        // The diagnostics text added to a failure; the standard one when empty.
        std::function<std::string()> diagnostics;
        // Files a report; to the app's error reporter when empty.
        std::function<void(const DiagnosticReport&)> report;
        Clock* clock = nullptr;  // the system clock when none

        // The installed helper and program, the drive's mount table.
        static Options defaults();
    };

    explicit DriveController(Options options = Options::defaults());

    // The state before connecting: mounted, unmounted, or what is missing.
    Status checkSetup();
    // Connects the drive with the recovery steps. Throws DriveSetupError; CancellationError
    // when stopped.
    void mount(std::stop_token stop = {});
    // Throws DriveSetupError (such as the helper's "The drive is in use by …").
    void unmount(std::chrono::milliseconds timeout);
    // The helper's reply text; refusals and skips come back as text.
    std::string restartFileSystemService(std::chrono::milliseconds timeout);
    // One mount request (with the one retry); the mount point.
    std::string requestMount(std::uint32_t uid, std::uint32_t gid, std::chrono::milliseconds timeout);
    // What this app's session hands its drive in a mount request: the container, the XDG folders
    // and the session bus that are set here.
    static json::Json sessionSettings();
    // The helper's version, one call.
    std::int64_t version(std::chrono::milliseconds timeout);
    // Asks the version until it answers or the time is up; a zero time asks once.
    bool waitForHelper(std::chrono::milliseconds within, std::stop_token stop = {});
    // Makes sure the helper answers before a mount; mounting goes on either way.
    void ensureHelperAnswers(std::stop_token stop = {});
    // Ends this user's drive processes while no volume is mounted.
    void endStaleExtensionProcesses();
    // Restarts the drive through the helper and mounts once more (throttled).
    void heal(const std::string& message, bool unreachable, bool timedOut, std::stop_token stop = {});
    // What is known about this machine's drive, for a failure text.
    std::string diagnostics();

    static constexpr const char* helperDidNotAnswer = "the helper didn't answer";

    // What this computer offers FUSE: its device and the tool that mounts for users.
    struct FuseCheck {
        bool device = true;     // /dev/fuse is there
        bool mountTool = true;  // fusermount3 is installed
        static FuseCheck here();
    };
    // Why a mount failed, in words, with what to do; none when the failure text names nothing the
    // user can fix.
    static std::optional<std::string> explainFailure(const std::string& failure, const FuseCheck& fuse);
    static constexpr const char* noFuseDeviceText =
        "Tandry can\u2019t find FUSE on this computer (/dev/fuse is missing). Install the fuse3 package "
        "or load its module (sudo modprobe fuse), then click Try Again.";
    static constexpr const char* noFuseToolText =
        "Tandry needs fusermount3 to connect the drive. Install the fuse3 package, then click Try Again.";
    static constexpr const char* noKeyringText =
        "Tandry can\u2019t reach your keyring, so the drive can\u2019t read your sign-in. Make sure a "
        "keyring "
        "(such as GNOME Keyring) runs and is unlocked in your session, then click Try Again.";
    static constexpr const char* noServiceText =
        "The drive can\u2019t reach the Tandry service. Check your internet connection; Tandry will try "
        "again "
        "in a moment.";
    static constexpr const char* sessionRefusedText =
        "The drive can\u2019t use your session\u2019s folders or keyring: they must be your own. Sign out of "
        "the desktop and in again, then click Try Again.";

  private:
    json::Json callOnce(const json::Json& request, std::chrono::milliseconds timeout);
    json::Json callWithRetry(const json::Json& request, std::chrono::milliseconds timeout);
    void pause(std::chrono::milliseconds time, std::stop_token stop);

    Options options_;
    Clock& clock_;
    std::mutex healLock_;
    std::optional<Clock::ContinuousInstant> lastHeal_;
    bool lastHealFailed_ = false;
};

}  // namespace zarvo
