// `tandry`: the app. A second start hands its arguments ("zarvo://" URLs, --quit, --sign-in,
// --sign-out, --toggle-search, --settings) to the running one and ends.

#include "Tandry/App/Drop/FileDrops.hpp"
#include "Tandry/App/TrayApp.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace zarvo;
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
    // A later start only hands its arguments over; the running one keeps the crash record.
    if (!crashTest && !sendNow && TrayApp::handOver(arguments)) return 0;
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
        ZarvoAPI api(ZarvoConfig::apiBaseURL(), http::Session::make(),
                     [] { return TokenStore::shared().token(); });
        queue.flush([&api](const std::vector<DiagnosticReport>& batch) { api.sendReports(batch, {}); });
        return 0;
    }

    TrayApp tray;
    if (!tray.start()) {
        // Another start won the socket meanwhile: hand over to it.
        return TrayApp::handOver(arguments) ? 0 : 1;
    }
    tray.handle(arguments);
    return app.exec();
}
