// Qt's own floor under the app's memory: a program of the same kind and nothing of the app's (a
// QApplication with a tray icon and a menu, Qt Quick windows of Qt Quick Controls, each on a QML
// engine of its own as the app's windows are), its windows shown until drawn and then hidden, as
// the app's are after a walk. Prints the resident and proportional memory, file-backed (shared
// libraries, fonts) and anonymous (heaps, the QML engines' memory, window buffers).
//
// Usage: bench_QtFloor [engines, default 1]   (the app holds 5: windows, panel, settings, search, drop)
// Run it as the app runs: QT_QUICK_BACKEND=software on the walk's display.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A window of the kind the app shows: controls, text, a field with the keys.
constexpr const char* view = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
ApplicationWindow {
    width: 500; height: 420; visible: true; title: "Floor"
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 24; spacing: 12
        Label { text: "A heading"; font.pointSize: 18; font.bold: true }
        Label { text: "Some body text that wraps over a line or two, as a screen of the app does."; wrapMode: Text.Wrap; Layout.fillWidth: true }
        TextField { placeholderText: "A field"; focus: true; Layout.fillWidth: true }
        CheckBox { text: "A choice" }
        RowLayout { Button { text: "Cancel" } Button { text: "Continue"; highlighted: true } }
        Item { Layout.fillHeight: true }
    }
}
)";

long kib(const char* file, const char* field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream words(line.substr(std::string(field).size()));
            long value = 0;
            words >> value;
            return value;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int engines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QPixmap dot(22, 22);
    dot.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(dot)};
    QMenu menu;
    menu.addAction("Quit", &app, &QApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();

    std::vector<std::unique_ptr<QQmlApplicationEngine>> made;
    int waiting = engines;
    for (int i = 0; i < engines; ++i) {
        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->loadData(view);
        auto* window = engine->rootObjects().isEmpty()
                           ? nullptr
                           : qobject_cast<QQuickWindow*>(engine->rootObjects().front());
        if (!window) {
            std::fputs("floor: the window could not be made\n", stderr);
            return 1;
        }
        // Hidden once drawn; the last one drawn ends the wait.
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [window, &waiting] {
                window->hide();
                if (--waiting == 0)
                    QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(0); });  // a moment to settle
            },
            Qt::SingleShotConnection);
        made.push_back(std::move(engine));
    }
    if (app.exec() != 0) return 1;
    const long rss = kib("/proc/self/status", "VmRSS:");
    const long anon = kib("/proc/self/status", "RssAnon:");
    const long file = kib("/proc/self/status", "RssFile:");
    const long shmem = kib("/proc/self/status", "RssShmem:");
    const long pss = kib("/proc/self/smaps_rollup", "Pss:");
    std::printf(
        "Qt floor with %d engine(s) and window(s): resident %.1f MiB (file-backed %.1f, anonymous %.1f, "
        "shared %.1f), proportional %.1f MiB\n",
        engines, rss / 1024.0, file / 1024.0, anon / 1024.0, shmem / 1024.0, pss / 1024.0);
    return 0;
}
