// zarvo-finder-agent: the file manager extension's per-user agent. It holds the service client,
// the keyring and the account keys, so the file manager's process never sees a session token or
// a key. The service manager starts it on demand with its socket; by hand it listens on
// ZARVO_FINDER_SOCKET or $XDG_RUNTIME_DIR/zarvo-finder.sock.

#include "AgentServer.hpp"

#include "Platform/Http/Http.hpp"
#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Services/Services.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoFinder/Logic/AgentLink.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* usage =
    "Usage: zarvo-finder-agent [--idle-seconds N]\n"
    "\n"
    "Answers the file manager extension of Tandry: badges, menus, keep on this\n"
    "computer, share links and file requests. Started on demand by its systemd\n"
    "user socket; by hand it listens on ZARVO_FINDER_SOCKET or\n"
    "$XDG_RUNTIME_DIR/zarvo-finder.sock. With --idle-seconds it exits after that\n"
    "long without a caller (default: 600 when started by its socket, never by hand).\n"
    "--version shows the version and exits.\n";

template <class T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zarvo;
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<std::chrono::seconds> idle;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--version") {
            auto version = DiagnosticReport::programVersion();
            if (version.ends_with(" (?)"))
                version.resize(version.size() - 4);  // no build number in this build
            std::printf("zarvo-finder-agent %s\n", version.c_str());
            return 0;
        }
        if (argument == "--idle-seconds" && i + 1 < argc) {
            try {
                idle = std::chrono::seconds(std::stol(argv[++i]));
            } catch (const std::exception&) {
                std::fprintf(stderr, "zarvo-finder-agent: --idle-seconds takes a number\n");
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "zarvo-finder-agent: unknown argument %s (see --help)\n", argument.c_str());
        return 2;
    }
    ipc::Fd listener;
    const auto handedOver = services::listenFds();
    const auto socket = finder::agentSocket();
    try {
        if (handedOver.empty()) {
            listener = ipc::listenAt(socket, 0600);
        } else {
            listener = ipc::Fd(handedOver.front());
            if (!idle) idle = std::chrono::seconds(600);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarvo-finder-agent: can't listen on %s: %s\n", socket.c_str(), e.what());
        return 1;
    }
    auto api = std::make_shared<ZarvoAPI>(
        ZarvoConfig::apiBaseURL(), http::Session::shared(), [] { return TokenStore::shared().token(); },
        TokenStore::clientOptions());
    auto service = std::make_shared<ServiceCalls>(
        api, [] { return ZarvoConfig::apiBaseURL(); }, unowned<SecretStore>(KeychainSecretStore::local()),
        unowned<SecretStore>(KeychainSecretStore::icloud()));
    auto finder = std::make_shared<FinderSync>(FinderSync::standardOptions(), service);
    // The file list is loaded before the first menu asks for it (a large drive takes seconds).
    std::thread([finder] { finder->lookUp(finder->mountPoint()); }).detach();
    AgentServer server(finder);
    server.run(listener.get(), idle);
    return 0;
}
