// zarvo-mount-helper: mounts and unmounts the drive for the signed-in user. The service manager
// starts it on demand with the listening socket; started by hand it listens on --socket.

#include "Platform/Log/Log.hpp"
#include "Platform/Services/Services.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoMountHelper/Helper.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

int main(int argc, char** argv) {
    using namespace zarvo;
    // Writing to a caller that has hung up then fails with EPIPE instead of ending the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    HelperSettings settings;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Looked for before parsing, so --help and --version answer even beside arguments that
    // fromArguments() would reject, and without opening a socket.
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(HelperSettings::usage(), stdout);
            return 0;
        }
        if (argument == "--version") {
            auto version = DiagnosticReport::programVersion();
            // Cuts the four characters of the suffix: "1.2 (?)" prints as "1.2".
            if (version.ends_with(" (?)"))
                version.resize(version.size() - 4);  // no build number in this build
            std::printf("zarvo-mount-helper %s (protocol %lld)\n", version.c_str(),
                        static_cast<long long>(MountHelper::version));
            return 0;
        }
    }
    try {
        settings = HelperSettings::fromArguments(arguments);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zarvo-mount-helper: %s\n", e.what());
        // Status 2 marks a bad command line; failures after it return 1.
        return 2;
    }
    std::error_code ec;
    // The link gives the real path of the running file, whatever name it was started by. Helper
    // fingerprints that path to notice a replacement.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "zarvo-mount-helper: can't find its own program: %s\n", ec.message().c_str());
        return 1;
    }
    ipc::Fd listener;
    auto handedOver = services::listenFds();
    try {
        // A handed-over socket wins and socketPath is then not used; only the first one is served.
        // Mode 0666 lets any user connect, as callers are judged one by one after that.
        listener =
            handedOver.empty() ? ipc::listenAt(settings.socketPath, 0666) : ipc::Fd(handedOver.front());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarvo-mount-helper: can't listen on %s: %s\n", settings.socketPath.c_str(),
                     e.what());
        return 1;
    }
    Helper helper(settings, executable);
    // Only logged here; run() is still entered.
    if (auto why = helper.refusalForAll())
        log::logger("MountHelper").error("refusing every caller: {}", *why);
    // Both ways run() can end, idle or replaced, exit with status 0. The listener must stay open
    // until it returns.
    helper.run(listener.get());
    return 0;
}
