#include "FileSystemExtension/ZarvoFSExtension.hpp"

#include "Platform/FileSystem/FuseSession.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <cstdio>
#include <string>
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
