// `tandry`: the app. A second start hands its arguments ("zarvo://" URLs) to the running one and
// ends.

#include "Tandry/App/TrayApp.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("Tandry");
    app.setQuitOnLastWindowClosed(false);
    QStringList arguments = app.arguments();
    arguments.removeFirst();
    if (arguments.contains("--crash-test")) {
        std::fputs("crash test (ignore)\n", stderr);
        std::abort();
    }
    if (zarvo::TrayApp::handOver(arguments)) return 0;
    zarvo::TrayApp tray;
    if (!tray.start()) {
        // Another start won the socket meanwhile: hand over to it.
        return zarvo::TrayApp::handOver(arguments) ? 0 : 1;
    }
    tray.handle(arguments);
    return app.exec();
}
