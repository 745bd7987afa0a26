/*
 * Finds out what this desktop has in place and turns the findings into the numbered set-up steps.
 * probe() gathers facts from the file system, a socket connection and the list of running
 * processes into a DesktopSetup; setupSteps() then works from its arguments alone, so equal inputs
 * give equal lists. The flags build on each other: the helper comes first, then the drive, then
 * the recovery key or the file manager's extension. Because each condition requires the earlier
 * ones, at most one step is active at a time.
 */
#include "Tandry/Windows/SetupSteps.hpp"

#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zarvo {
namespace {

// Stops at the first folder where this user may execute the program. An empty entry, which a shell
// reads as the current folder, is skipped.
bool onPath(const std::string& program, const std::string& path) {
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const auto candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Connects and hangs up without sending anything. A connection proves more than the file's
// existence: a socket file left behind by a dead process refuses it.
bool answers(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The path and its closing zero must fit into sun_path (108 bytes on Linux, so 107 characters
    // at most). A longer one counts as no answer; cutting it would name another socket.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The module the package and scripts/package install into the file manager's extension folder.
constexpr std::string_view extensionModuleName = "libzarvo-finder.so";

// The error_code form makes a missing or unreadable folder count as "not there" where the plain
// form could throw.
bool holdsTandryExtension(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / extensionModuleName, ec);
}

// A file manager already running loads new extensions only when it starts again: the step is done
// when every running instance of this user has the module mapped (none running counts as done).
bool runningFileManagersLoadedIt(const std::filesystem::path& processRoot) {
    std::error_code ec;
    const uid_t me = ::getuid();
    // Processes come and go during the walk. An error ends the loop without throwing, and the
    // answer then rests on the processes seen so far.
    for (std::filesystem::directory_iterator it(processRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = it->path().filename().string();
        // Only all-digit names under /proc are processes; entries such as "meminfo" are passed
        // over.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info {};
        // A process that has ended since the listing fails stat and is skipped, as are other
        // users' processes.
        if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != me) continue;
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "nautilus") continue;
        std::ifstream maps(it->path() / "maps");
        bool mapped = false;
        // A line of maps ends with the mapped file's path, so the name is compared with the line's
        // end and must follow a slash: "/x/libzarvo-finder.so" matches, "/x/my-libzarvo-finder.so"
        // doesn't. Linux adds " (deleted)" when the file was replaced on disk, so an instance that
        // still runs a replaced module counts as not having loaded it.
        for (std::string line; !mapped && std::getline(maps, line);)
            mapped = line.size() > extensionModuleName.size() &&
                     line.compare(line.size() - extensionModuleName.size(), extensionModuleName.size(),
                                  extensionModuleName) == 0 &&
                     line[line.size() - extensionModuleName.size() - 1] == '/';
        if (!mapped) return false;
    }
    return true;
}

}  // namespace

DesktopSetup::Places DesktopSetup::defaultPlaces() {
    Places places;
    if (const char* path = std::getenv("PATH")) places.path = path;
    // A helper of the caller's own (development, tests), as the drive controller uses.
    const char* socket = std::getenv("ZARVO_HELPER_SOCKET");
    places.helperSocket = socket && *socket ? std::filesystem::path(socket)
                                            : std::filesystem::path(std::string(MountHelper::socketPath));
    places.extensionFolders = {"/usr/lib/x86_64-linux-gnu/nautilus/extensions-4",
                               "/usr/lib/nautilus/extensions-4", "/usr/local/lib/nautilus/extensions-4"};
    return places;
}

DesktopSetup DesktopSetup::probe(const Places& places) {
    DesktopSetup found;
    found.helperAnswers = answers(places.helperSocket);
    // The device may be there but closed to this user (a container without it).
    found.fuseDevice = ::access(places.fuseDevice.c_str(), R_OK | W_OK) == 0;
    // defaultPlaces() leaves the path empty when PATH is not set; the two standard folders are
    // searched then.
    found.fusermount = onPath("fusermount3", places.path.empty() ? "/usr/bin:/bin" : places.path);
    found.fileManagerExtension = probeExtension(places);
    return found;
}

bool DesktopSetup::probeExtension(const Places& places) {
    bool installed = false;
    for (const auto& folder : places.extensionFolders)
        if (holdsTandryExtension(folder)) installed = true;
    // The running file managers are looked at only once the module is in at least one folder, as
    // before that none could load it.
    return installed && runningFileManagersLoadedIt(places.processRoot);
}

// The step shows for a new user during the intro, and again once the account has private files on,
// so it stays in the list as done after the key is saved. A user in the intro who is not new
// doesn't get it from the first condition.
bool showsKeyStep(const AppModel& model) {
    const auto& privacy = model.privacy();
    const bool newUserIntro =
        privacy && privacy->step.get().kind == PrivacyStep::Kind::intro && privacy->step.get().newUser;
    const auto& account = model.account.get();
    return newUserIntro || (account && account->privateFiles == PrivateFiles::on);
}

std::string setupIntroText(bool keyStep) {
    return std::string(keyStep ? "A few quick steps." : "A few commands to run once.") +
           "\nTandry waits and continues on its own.";
}

std::vector<SetupStep> setupSteps(const AppModel::DriveStatus& status, const PrivacyStep& step,
                                  const std::optional<Account>& account, bool keyStep,
                                  const DesktopSetup& desktop) {
    using Kind = AppModel::DriveStatus::Kind;
    // The model's status and the probe must agree: either one alone can hold the step open.
    const bool helperDone = status.kind != Kind::needsHelperApproval && desktop.helperAnswers;
    const bool fuseReady = desktop.fuseDevice && desktop.fusermount;
    const bool driveDone = helperDone && status.kind != Kind::needsExtension && fuseReady;
    std::vector<SetupStep> steps;

    SetupStep signedIn{1, true, false, "Signed in", std::nullopt, std::nullopt, SetupStep::Action::none};
    if (account) signedIn.detail = account->email;
    steps.push_back(signedIn);

    // A socket that is there but takes no connection: the unit is enabled, its service stuck.
    const bool stuck = status.kind != Kind::needsHelperApproval && !desktop.helperAnswers;
    SetupStep helper{2,
                     helperDone,
                     !helperDone,
                     "Start the Tandry mount helper",
                     helperDone ? std::optional<std::string>()
                     : stuck
                         ? std::string("The mount helper doesn\u2019t answer. Run: ") + helperRestartCommand
                         : std::string("Run: ") + helperCommand,
                     std::nullopt,
                     SetupStep::Action::checkAgain};
    if (helper.active) helper.button = "Check Again";
    steps.push_back(helper);

    // Only the first obstacle is named, in the order device, fusermount3, drive program, so the
    // user gets one command at a time. With none of them, the general sentence stays.
    std::string fuseDetail = "Tandry\u2019s drive uses FUSE (/dev/fuse and fusermount3).";
    if (!desktop.fuseDevice) {
        fuseDetail = std::string("/dev/fuse is missing or closed. Run: ") + fuseModuleCommand;
    } else if (!desktop.fusermount) {
        fuseDetail = std::string("fusermount3 is missing. Run: ") + fusePackageCommand;
    } else if (status.kind == Kind::needsExtension) {
        fuseDetail = std::string("The drive program is missing. Run: ") + reinstallCommand;
    }
    // Example: the helper answers but /dev/fuse is missing. Step 2 is done, step 3 is active with
    // the modprobe command, and steps 4 and 5 stay inactive because driveDone is false.
    SetupStep drive{3,          driveDone,    helperDone && !driveDone,     "Turn on the Tandry drive",
                    fuseDetail, std::nullopt, SetupStep::Action::checkAgain};
    if (drive.active) drive.button = "Check Again";
    steps.push_back(drive);

    // The file manager's extension is a convenience: it never holds up the recovery key.
    const bool keyActive = keyStep && driveDone && step.kind == PrivacyStep::Kind::intro && step.newUser;
    // While the key step is active this one waits, even with the extension missing; it takes its
    // turn when the key step is over.
    SetupStep files{4,
                    desktop.fileManagerExtension,
                    driveDone && !desktop.fileManagerExtension && !keyActive,
                    "Add Tandry to Files",
                    desktop.fileManagerExtension
                        ? std::optional<std::string>("Badges and share links in the file manager.")
                        : std::optional<std::string>(std::string("Run: ") + extensionCommand),
                    std::nullopt,
                    SetupStep::Action::checkAgain};
    if (files.active) files.button = "Check Again";
    steps.push_back(files);

    if (keyStep) {
        SetupStep key{5,
                      step.kind == PrivacyStep::Kind::none,
                      keyActive,
                      "Save your recovery key",
                      std::string("Your files are end-to-end encrypted. This key is your backup."),
                      std::nullopt,
                      SetupStep::Action::saveKey};
        if (key.active) key.button = "Save Key\u2026";
        steps.push_back(key);
    }
    return steps;
}

}  // namespace zarvo
