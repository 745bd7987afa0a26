#include "FileSystemExtension/ZarvoFSExtension.hpp"

#include "FileSystemExtension/IdleMemory.hpp"
#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace zarvo {

namespace {

// Messages for whoever started us. The mount helper stops reading our output once the volume is
// up, so a write can fail with EPIPE: that must never end a drive that is serving files.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

constexpr const char* usage = R"(Usage: zarvofs [-u uid] [-g gid] [-o uid=N,gid=N] [mount point]

Mounts the Tandry drive of the signed-in user and serves it until it is unmounted or the
program is told to stop (SIGTERM, SIGINT, SIGHUP), then unmounts it cleanly.

  -u uid, -g gid        the owner the drive's files show (the caller's by default)
  -o uid=N,gid=N        the same, as mount options
  mount point           an absolute path (default: ZARVO_MOUNT_POINT, else /Volumes/Tandry)
  -h, --help            show this text and exit
  --version             show the version and exit

Exit status: 0 after a clean unmount, 1 when FUSE is not usable, 2 when the drive can't be
loaded (signed out, no keys, another drive still serving the same files), 3 when it can't be
mounted.
)";

// How long a start waits for the drive before it (still saving after its unmount) to end.
constexpr auto previousDriveWait = std::chrono::seconds(45);

// One drive at a time on the account's files: two would load and save the same file list over
// each other. The lock is the Drive folder itself, held until this process ends, so a drive that
// is killed leaves none behind. Returns the descriptor that holds it, or -1 with `why` set.
int lockDriveFolder(const std::filesystem::path& folder, std::string& why) {
    (void)files::tryCreateDirectories(folder, files::privateFolderMode);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why =
            fmt::format("The drive's folder {} can't be opened: {}.", folder.string(), std::strerror(errno));
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + previousDriveWait;
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = fmt::format("The drive's folder {} can't be locked: {}.", folder.string(),
                              std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= until) {
            why = fmt::format("Another Tandry drive is still serving these files ({}).", folder.string());
            ::close(fd);
            return -1;
        }
        if (!told) {
            say("zarvofs: waiting for the drive that ran before to finish\n");
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fd;
}

}  // namespace

int ZarvoFSExtension::main(const std::vector<std::string>& arguments) {
    // Stop signals are taken by one thread of the session; every thread made from here on
    // inherits the block.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            std::fflush(stdout);
            return 0;
        }
        if (argument == "--version") {
            auto version = DiagnosticReport::programVersion();
            if (version.ends_with(" (?)"))
                version.resize(version.size() - 4);  // no build number in this build
            std::printf("zarvofs %s\n", version.c_str());
            std::fflush(stdout);
            return 0;
        }
    }

    std::vector<std::string> options;
    std::filesystem::path mountPoint = ZarvoConfig::mountPoint();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if ((argument == "-u" || argument == "-g" || argument == "-o") && i + 1 < arguments.size()) {
            options.push_back(argument);
            options.push_back(arguments[++i]);
        } else if (!argument.empty() && argument.front() == '/') {
            mountPoint = argument;
        } else {
            options.push_back(argument);
        }
    }

    std::string why;
    if (!filesystem::fuseUsable(&why)) {
        say("zarvofs: FUSE is not usable here: {}\n", why);
        return 1;
    }
    // A watchdog that gives up must not leave a dead volume behind.
    StartupTrace::setGiveUpHook([mountPoint] { filesystem::unmountLazily(mountPoint); });

    // Everything the drive writes holds the user's file names, contents or account: whatever
    // makes a file or folder here, it is the user's alone.
    ::umask(077);
    if (!SharedContainer::prepare())
        say("zarvofs: the container {} could not be made private to this user\n",
            SharedContainer::url().string());

    std::string busy;
    const int lock = lockDriveFolder(SharedContainer::driveDirectory(), busy);
    if (lock < 0) {
        say("zarvofs: {}\n", busy);
        return 2;
    }

    auto loaded = fileSystem.load(options);
    if (!loaded.volume) {
        say("zarvofs: {}\n", loaded.message);
        return 2;
    }

    filesystem::SessionOptions sessionOptions;
    sessionOptions.mountPoint = mountPoint;
    sessionOptions.fileSystemName = ZarvoVolume::volumeName;
    sessionOptions.handleSignals = true;
    sessionOptions.onMounted = [mountPoint] {
        say("zarvofs: Tandry is mounted at {}\n", mountPoint.string());
    };
    try {
        filesystem::FuseSession session(loaded.volume, sessionOptions);
        IdleMemory idleMemory;
        session.run();
    } catch (const filesystem::MountError& e) {
        say("zarvofs: {}\n", e.what());
        return 3;
    }
    StartupTrace::setGiveUpHook({});
    say("zarvofs: Tandry is unmounted\n");
    return 0;
}

}  // namespace zarvo
