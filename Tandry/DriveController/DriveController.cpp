/*
 * Drives the mount helper over its local socket and turns each failure into a DriveSetupError
 * whose flags steer the recovery. Requests pass through callOnce, and most through callWithRetry,
 * which repeats only a failed connection. A mount first gives the helper time to answer, then asks
 * once; a busy failure leads to ending leftover drive processes and a second request, and a
 * further failure to heal, which restarts the drive and asks a last time. The time and outcome of
 * the last restart are shared between callers under healLock_, so restarts stay at least
 * healInterval apart.
 */
#include "Tandry/DriveController/DriveController.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Foundation/MountHelper/LeftoverProcesses.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#ifndef ZARVO_INSTALL_BINDIR
#define ZARVO_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::size_t reportDetailsLimit = 6000;

log::Logger& driveLog() {
    return log::logger("Drive");
}

// A missing key and a value that isn't text both come back as an empty string; hasText is there to
// tell those from a text that is really empty.
std::string optionalText(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasText(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string();
}

// The start of a path inside the home folder shows as "~".
std::string withHome(const std::string& path) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    std::string prefix = home;
    if (path == prefix) return "~";
    // The character after the prefix must be a slash: with HOME=/home/ann, /home/ann/x shows as
    // ~/x while /home/annex/x stays whole.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
        std::string shown = "~";
        shown.append(path, prefix.size(), std::string::npos);
        return shown;
    }
    return path;
}

bool isProgram(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// The count is in bytes and may shrink to avoid splitting a character: "aé" takes 3 bytes, so a
// count of 2 would fall inside the é and steps back to 1, giving "a".
std::string firstCharacters(const std::string& text, std::size_t count) {
    if (text.size() <= count) return text;
    // Keep whole UTF-8 characters.
    while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xc0) == 0x80) --count;
    return text.substr(0, count);
}

}  // namespace

DriveController::FuseCheck DriveController::FuseCheck::here() {
    FuseCheck check;
    struct stat st {};
    // Looks at the device without opening it, so one that exists but can't be opened still counts
    // as present; explainFailure finds that case by the failure's text.
    check.device = ::stat("/dev/fuse", &st) == 0 && S_ISCHR(st.st_mode);
    check.mountTool = isProgram("/usr/bin/fusermount3") || isProgram("/bin/fusermount3");
    return check;
}

std::optional<std::string> DriveController::explainFailure(const std::string& failure,
                                                           const FuseCheck& fuse) {
    // The matches are exact, case-sensitive pieces of messages, so rewording such a message also
    // means changing it here. The order decides between causes: with no FUSE device, even a
    // failure that names the keyring is explained by the missing device.
    auto says = [&failure](std::string_view part) { return failure.find(part) != std::string::npos; };
    if (!fuse.device || says("/dev/fuse cannot be opened")) return std::string(noFuseDeviceText);
    if (!fuse.mountTool || says("fusermount3 is not installed")) return std::string(noFuseToolText);
    if (says("The drive can't take the app's ")) return std::string(sessionRefusedText);
    if (says("The keyring (Secret Service)")) return std::string(noKeyringText);
    if (says("Could not connect to the server.") || says("could not be found.") ||
        says("The Internet connection appears to be offline.") ||
        says("The server's name could not be looked up."))
        return std::string(noServiceText);
    return std::nullopt;
}

DriveController::Options DriveController::Options::defaults() {
    Options options;
    options.socketPath = std::string(MountHelper::socketPath);
    options.fileSystemProgram = fs::path(ZARVO_INSTALL_BINDIR) / "zarvofs";
    return options;
}

// options_ is declared before clock_ and so is set first, which lets clock_ read the moved
// options. clock_ is a reference, so a clock passed in must outlive the controller.
DriveController::DriveController(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::system()) {
    if (!options_.isMounted) options_.isMounted = [] { return MountHelper::isMounted(); };
}

// A stop request ends the wait with an exception, which is how mounting is cancelled between its
// steps.
void DriveController::pause(std::chrono::milliseconds time, std::stop_token stop) {
    clock_.sleepOrThrow(time, stop, Clock::Timeline::continuous);
}

Json DriveController::callOnce(const Json& request, std::chrono::milliseconds timeout) {
    try {
        return ipc::call(options_.socketPath, request, timeout);
    } catch (const ipc::IpcError& e) {
        switch (e.kind()) {
            case ipc::IpcError::Kind::timedOut:
                // unreachable stays false, so callWithRetry doesn't send the request again: the
                // helper may still be working on it. Whole seconds are shown, so 2500 ms reads as
                // "2 s".
                throw DriveSetupError(
                    "The Tandry helper didn't answer within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                        " s.",
                    false, true);
            case ipc::IpcError::Kind::unreachable:
                // The one case marked unreachable, and with that the one that callWithRetry
                // repeats.
                throw DriveSetupError(std::string("Can't reach the Tandry helper: ") + e.what(), true);
            case ipc::IpcError::Kind::badMessage:
                break;
        }
        throw DriveSetupError("The Tandry helper isn't available.");
    }
}

Json DriveController::callWithRetry(const Json& request, std::chrono::milliseconds timeout) {
    try {
        return callOnce(request, timeout);
    } catch (const DriveSetupError& e) {
        if (!e.unreachable) throw;
    }
    // The empty stop token means this short pause can't be cancelled. The second call then gets
    // the full time limit afresh.
    pause(options_.retryPause, {});
    return callOnce(request, timeout);
}

std::int64_t DriveController::version(std::chrono::milliseconds timeout) {
    auto reply = callOnce({{"op", "version"}}, timeout);
    auto it = reply.find("version");
    if (it == reply.end() || !it->is_number_integer())
        throw DriveSetupError("The Tandry helper isn't available.");
    return it->get<std::int64_t>();
}

void DriveController::unmount(std::chrono::milliseconds timeout) {
    auto reply = callWithRetry({{"op", "unmount"}}, timeout);
    // Any text under "error" means failure, even an empty one.
    if (hasText(reply, "error")) throw DriveSetupError(optionalText(reply, "error"));
}

std::string DriveController::restartFileSystemService(std::chrono::milliseconds timeout) {
    // A reply without a summary gives an empty string, which heal does not count as a refusal.
    return optionalText(callWithRetry({{"op", "restart"}}, timeout), "summary");
}

Json DriveController::sessionSettings() {
    // The drive must use this app's container and reach this app's keyring: its container, the
    // XDG folders and the session bus go with the request (the helper takes them only when they
    // are the caller's own).
    Json settings = Json::object();
    settings["ZARVO_CONTAINER"] = SharedContainer::url().string();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
        // Unset and empty variables are left out of the request instead of being sent as empty
        // values.
        if (const char* value = std::getenv(name); value && *value) settings[name] = value;
    }
    return settings;
}

std::string DriveController::requestMount(std::uint32_t uid, std::uint32_t gid,
                                          std::chrono::milliseconds timeout) {
    auto reply = callWithRetry(
        {{"op", "mount"}, {"uid", uid}, {"gid", gid}, {"environment", sessionSettings()}}, timeout);
    // The mount point alone decides success; an "error" text is looked at only when it is missing.
    if (hasText(reply, "mountPoint")) return optionalText(reply, "mountPoint");
    auto error = optionalText(reply, "error");
    throw DriveSetupError(error.empty() ? std::string(MountHelper::mountFailedText) : error);
}

// A failed version call of any kind counts as "not yet", while a cancellation from the pause
// passes through. With a zero time the deadline has been reached after the first failure, so it
// asks exactly once.
bool DriveController::waitForHelper(std::chrono::milliseconds within, std::stop_token stop) {
    const auto deadline = clock_.continuousNow() + within;
    for (;;) {
        try {
            version(options_.versionLimit);
            return true;
        } catch (const DriveSetupError&) {
        }
        if (clock_.continuousNow() >= deadline) return false;
        pause(options_.helperPoll, stop);
        // Checked again after the pause so that no new call starts past the deadline; a call begun
        // just before it can still run for up to versionLimit.
        if (clock_.continuousNow() >= deadline) return false;
    }
}

void DriveController::ensureHelperAnswers(std::stop_token stop) {
    // The single quick question spares a running helper's caller the polling. The result of the
    // longer wait is ignored, as the mount request itself will report a helper that is still away.
    if (waitForHelper(std::chrono::milliseconds(0), stop)) return;
    // The service manager starts the helper on demand; give a helper that is being replaced or
    // restarted the time to come back.
    waitForHelper(options_.helperWait, stop);
}

DriveController::Status DriveController::checkSetup() {
    // Comes first, so a mounted drive is reported as such even when the socket or the program is
    // gone.
    if (options_.isMounted()) return {Status::Kind::mounted, {}};
    struct stat st {};
    if (::stat(options_.socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {Status::Kind::needsHelperApproval, {}};
    if (!isProgram(options_.fileSystemProgram)) return {Status::Kind::needsExtension, {}};
    return {Status::Kind::unmounted, {}};
}

void DriveController::endStaleExtensionProcesses() {
    // While the drive is mounted its process is serving files, not left over, and must not be
    // ended.
    if (options_.isMounted()) return;
    // Matched by the program they run, never by a command line, and only this user's.
    LeftoverProcesses::end(options_.fileSystemProgram, {static_cast<std::uint32_t>(::getuid())},
                           options_.staleGraceSeconds);
}

std::string DriveController::diagnostics() {
    if (options_.diagnostics) return options_.diagnostics();
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    std::string lines = "app: " + withHome(ec ? std::string("unknown") : self.string());
    lines += "\ndrive extension: ";
    lines += isProgram(options_.fileSystemProgram) ? "on" : "not listed";
    auto trail = StartupTrace::read();
    lines += "\ndrive's last start:\n" + (trail ? *trail : std::string("none"));
    return lines;
}

void DriveController::mount(std::stop_token stop) {
    ensureHelperAnswers(stop);
    const auto uid = static_cast<std::uint32_t>(::getuid());
    const auto gid = static_cast<std::uint32_t>(::getgid());
    try {
        requestMount(uid, gid, options_.mountLimit);
        return;
    } catch (const DriveSetupError& e1) {
        // Only a busy mount or this particular message is worth the recovery. Everything else, a
        // helper timeout included, goes out now with its flags kept and the diagnostics added.
        if (!MountHelper::saysResourceBusy(e1.message) &&
            e1.message.find("Unable to invoke task") == std::string::npos)
            throw DriveSetupError(e1.message + "\n" + diagnostics(), e1.unreachable, e1.timedOut,
                                  e1.needsRestart);
    }
    // Taken before the processes are ended, since the next steps may change what it shows.
    auto before = diagnostics();
    endStaleExtensionProcesses();
    pause(options_.busyPause, stop);
    try {
        requestMount(uid, gid, options_.mountLimit);
        return;
    } catch (const DriveSetupError& e2) {
        auto after = diagnostics();
        // heal either returns with the drive mounted or throws, so mount returning normally means
        // a mount request succeeded.
        heal(e2.message + "\nbefore the retry:\n" + before + "\nafter the retry:\n" + after, e2.unreachable,
             e2.timedOut, stop);
    }
}

void DriveController::heal(const std::string& message, bool unreachable, bool timedOut,
                           std::stop_token stop) {
    std::optional<Clock::ContinuousInstant> last;
    bool lastFailed = false;
    const auto now = clock_.continuousNow();
    {
        // Reading the last time and claiming the new one happen under one lock, so of two threads
        // failing together only one restarts the drive. The time is set before the restart runs,
        // and a failed restart uses up the interval too.
        std::lock_guard lock(healLock_);
        last = lastHeal_;
        lastFailed = lastHealFailed_;
        if (!lastHeal_ || now - *lastHeal_ >= options_.healInterval) lastHeal_ = now;
    }
    // Compares with the earlier time, not the one just stored. With 1200 s, a failure 600 s after
    // the last restart is thrown at once, carrying that restart's outcome as needsRestart; at
    // exactly 1200 s a new restart goes ahead.
    if (last && now - *last < options_.healInterval)
        throw DriveSetupError(message, unreachable, timedOut, lastFailed);

    std::string reply;
    try {
        reply = restartFileSystemService(options_.restartLimit);
    } catch (const std::exception&) {
        reply = helperDidNotAnswer;
    }
    auto failed = [&] {
        std::lock_guard lock(healLock_);
        lastHealFailed_ = true;
    };
    // The helper refuses in its reply text, not by an exception. Only the start is compared for
    // "skipped", so a reason may follow it.
    if (reply.rfind("skipped", 0) == 0 || reply == helperDidNotAnswer || reply == "not allowed") {
        failed();
        throw DriveSetupError(message + "\nrestarting the file system service: " + reply, unreachable,
                              timedOut, true);
    }
    pause(options_.healPause, stop);
    try {
        // Calls requestMount and not mount, which would run the whole recovery again from inside
        // it.
        requestMount(static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid()),
                     options_.mountLimit);
    } catch (const DriveSetupError& e3) {
        failed();
        // unreachable and timedOut still describe the failure that led here; the last one appears
        // only in the text.
        throw DriveSetupError(
            message + "\nrestarting the file system service:\n" + reply + "\nafter it:\n" + e3.message,
            unreachable, timedOut, true);
    }
    {
        // Clears an earlier failure, so an error held back during the next interval doesn't ask
        // for a restart.
        std::lock_guard lock(healLock_);
        lastHealFailed_ = false;
    }
    // A healed mount is still filed as an error, because the user sees nothing of it. The original
    // failure comes first in the details, so the cut at the limit takes the restart reply before
    // it.
    DiagnosticReport report(DiagnosticReport::Kind::error, DiagnosticReport::Source::app,
                            "mount: healed by restarting the file system service",
                            firstCharacters(message + "\nrestart:\n" + reply, reportDetailsLimit),
                            clock_.now());
    if (options_.report) {
        options_.report(report);
    } else {
        ErrorReporter::shared().report(report);
    }
    driveLog().notice("mount healed by restarting the drive");
}

}  // namespace zarvo
