// The app's drive controller in a program of its own, so the helper's tests can run it as
// another user against the real helper, with short pauses.
// Usage: zarvo-test-app SOCKET MOUNT-POINT FILE-SYSTEM-PROGRAM mount|unmount|restart
// Prints {"ok":true,"result":...} or {"ok":false,"message":...,"unreachable":...,
// "timedOut":...,"needsRestart":...}.

#include "Platform/Volumes/MountTable.hpp"
#include "Tandry/DriveController/DriveController.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <cstdio>
#include <string>

// Exit status 0 means only that a JSON line was printed: a refused drive operation also ends with
// 0, so callers must read "ok". Wrong use gives 64, and an exception other than DriveSetupError is
// not caught here.
int main(int argc, char** argv) {
    using namespace zarvo;
    using namespace std::chrono_literals;
    if (argc != 5) {
        std::fprintf(stderr, "usage: zarvo-test-app SOCKET MOUNT-POINT FILE-SYSTEM-PROGRAM OPERATION\n");
        return 64;
    }
    const std::filesystem::path mountPoint = argv[2];
    auto options = DriveController::Options::defaults();
    options.socketPath = argv[1];
    options.fileSystemProgram = argv[3];
    options.mountLimit = 60s;
    // Each pause is 50ms so that retries go by quickly in a test, while the limits on mounting,
    // unmounting and restarting stay long enough for a slow machine.
    options.retryPause = options.busyPause = options.healPause = options.helperPoll = 50ms;
    options.helperWait = 0ms;
    // The path is captured by value and the mount table is read again on each call, so the answer
    // follows mounts made since the last one.
    options.isMounted = [mountPoint] { return MountHelper::isMounted(mountPoint, volumes::readMountInfo()); };
    options.diagnostics = [] { return std::string("diagnostics"); };
    int reports = 0;
    // The callback holds a reference to the counter, which is declared before the controller and
    // so outlives it.
    options.report = [&](const DiagnosticReport&) { ++reports; };
    DriveController drive(options);
    const std::string op = argv[4];
    json::Json out;
    try {
        if (op == "mount") {
            drive.mount();
            out = {{"ok", true}, {"result", nullptr}, {"reports", reports}};
        } else if (op == "unmount") {
            drive.unmount(40s);
            out = {{"ok", true}, {"result", nullptr}};
        } else if (op == "restart") {
            out = {{"ok", true}, {"result", drive.restartFileSystemService(60s)}};
        } else {
            std::fprintf(stderr, "zarvo-test-app: unknown operation %s\n", op.c_str());
            return 64;
        }
    } catch (const DriveSetupError& e) {
        out = {{"ok", false},
               {"message", e.message},
               {"unreachable", e.unreachable},
               {"timedOut", e.timedOut},
               {"needsRestart", e.needsRestart}};
    }
    std::printf("%s\n", json::write(out).c_str());
    return 0;
}
