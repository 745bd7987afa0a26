// `tandry`: the app. A second start hands its arguments ("zarvo://" URLs, --quit, --sign-in,
// --sign-out, --toggle-search, --settings, --other-server) to the running one and ends.

#include "Platform/Log/Log.hpp"
#include "Tandry/App/AccessibilityStatus.hpp"
#include "Tandry/App/DesktopAppearance.hpp"
#include "Tandry/App/Drop/FileDrops.hpp"
#include "Tandry/App/TrayApp.hpp"
#include "Tandry/Instance/AppInstance.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <QApplication>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage = R"(Usage: tandry [option...] [zarvo://...]
       tandry --add PATH... [--into FOLDER]

The Tandry drive's app, in the tray. One app runs per user: a later start hands its
arguments to the running app and ends.

  --sign-in               sign in with the browser
  --sign-out              sign out
  --panel                 open the panel
  --main                  open the main window
  --settings              open Settings
  --other-server          use another server: its address, checked before it is kept
  --feedback              open the feedback window
  --allow-device          let another device of the account read your private files
  --turn-on-private-files turn private files back on
  --toggle-search         open or close the search window
  --add PATH...           copy files and folders into the drive (--into FOLDER: there)
  --drop                  open the window that takes dropped files
  --choose-files          choose files to add in the desktop's file chooser
  --stop PATH...          stop the uploads of these files
  --undo-stop             take back the last --stop
  --put-back              put back files left over from stopped uploads
  --dismiss-failed-copies forget copies into the drive that failed
  --send-crash-reports    send the waiting error reports and end
  --quit                  end the running app
  --help, --version       say this, or the version, and end

See tandry(1).
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace zarvo;
    // Answered before Qt starts: they need no display (over SSH, in scripts).
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--version") {
            auto version = DiagnosticReport::programVersion();
            if (version.ends_with(" (?)"))
                version.resize(version.size() - 4);  // no build number in this build
            std::printf("tandry %s\n", version.c_str());
            return 0;
        }
    }
    QApplication app(argc, argv);
    app.setApplicationName("Tandry");
    app.setQuitOnLastWindowClosed(false);
    QStringList arguments = app.arguments();
    arguments.removeFirst();
    // Paths to add mean this start's folder, also when a running app takes them.
    arguments = FileDrops::absolutePaths(arguments);

    // The drive learns the error-report choice from the container's marker.
    const bool reports = TrayApp::sendsErrorReports();
    SharedContainer::prepare();
    SharedContainer::setErrorReportsOff(!reports);
    const bool crashTest = arguments.contains("--crash-test");
    const bool sendNow = arguments.contains("--send-crash-reports");
    std::vector<std::string> handed;
    for (const auto& a : arguments) handed.push_back(a.toStdString());
    if (handed.empty()) handed.push_back("--reopen");
    std::filesystem::path socket;
    // A later start only hands its arguments over; the running one keeps the crash record.
    if (!crashTest && !sendNow) {
        try {
            socket = instance::socketPath();
            if (instance::handOver(socket, handed, std::chrono::seconds(10))) return 0;
        } catch (const instance::InstanceError& e) {
            std::fprintf(stderr, "tandry: %s\n", e.what());
            return 1;
        }
    }
    // A crash of this run becomes a report at the next start; one left by the last run is queued now.
    CrashReports::follow(DiagnosticReport::Source::app, ErrorReporter::shared(), reports);
    if (crashTest) {
        std::fputs("crash test (ignore)\n", stderr);
        std::abort();
    }
    if (sendNow) {
        // Sends what is queued now, without starting the rest of the app.
        ReportQueue queue(SharedContainer::reportsDirectory());
        if (!reports) {
            queue.clear();
            return 0;
        }
        ZarvoAPI api(
            ZarvoConfig::apiBaseURL(), http::Session::make(), [] { return TokenStore::shared().token(); },
            TokenStore::clientOptions());
        queue.flush([&api](const std::vector<DiagnosticReport>& batch) { api.sendReports(batch, {}); });
        return 0;
    }

    // Assistive technology turned on while the app runs finds it too.
    AccessibilityStatus accessibility;
    // Light or dark as the desktop prefers, also when that changes while the app runs.
    DesktopAppearance appearance;
    appearance.follow();
    TrayApp tray;
    // Another start may hold the socket meanwhile: one starting up, or one quitting (that takes
    // up to 30 s). Hand over to it once it listens, or take its place once it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    try {
        while (!tray.start(socket)) {
            if (instance::handOver(socket, handed, std::chrono::seconds(10))) return 0;
            if (std::chrono::steady_clock::now() > deadline) {
                std::fputs("tandry: another start of the app holds its socket and does not answer\n", stderr);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tandry: %s\n", e.what());
        return 1;
    }
    tray.handle(arguments);
    const int code = app.exec();
    // A setting changed just before quitting may still be on its way to the disk.
    if (!SettingsWriter::shared().drain(std::chrono::seconds(10)))
        log::logger("App").error("settings: quitting before every change was written");
    // Work still out on the pool (a helper call, a request to the service) posts back to the models
    // when it ends, and they go with `tray`: it gets a moment, then the process ends without it.
    if (!QThreadPool::globalInstance()->waitForDone(5000)) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
