// The app's tray icon and panel over the real app model, with a service and a drive of the test's
// own, so that a script can play drive-status.json files into a container and take screenshots.
// The account and web uploads come from files in $PANEL_SEED (account.json, web-uploads.json),
// read at each refresh; the drive is the folder $PANEL_DRIVE when set; with PANEL_SIGNED_OUT=1 it
// starts signed out, as a newcomer does. Commands arrive one per line
// on standard input:
//   open | close | read (drive-status.json now) | refresh (account, web uploads) | hover <part> | unhover
//   <part> | trigger <id> [argument] | target drive|<folder name> | quit
// Each is answered with a line naming the panel's rows and the tray icon's look once it is done;
// `target` adds where on the screen the centre of that drop target is (at=X,Y, none when not shown).
// Light or dark follows the desktop portal's colour scheme, as in the app.

#include "Platform/Files/Files.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Tandry/App/DesktopAppearance.hpp"
#include "Tandry/App/Panel/TrayPanel.hpp"
#include "Tandry/App/QtExecutor.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace zarvo;

namespace {

std::filesystem::path seed(const char* name) {
    const char* folder = std::getenv("PANEL_SEED");
    return std::filesystem::path(folder ? folder : ".") / name;
}

class SeededService final : public AppModel::Service {
  public:
    Account me() override {
        Account a{"acct-1", "ada@example.com", 1'000'000, 10'000'000'000, 1, std::nullopt, std::nullopt};
        if (auto text = files::tryReadFile(seed("account.json"))) {
            const auto j = nlohmann::json::parse(*text);
            a.usedBytes = j.value("usedBytes", a.usedBytes);
            a.quotaBytes = j.value("quotaBytes", a.quotaBytes);
            if (j.value("privateFiles", false)) a.privateFiles = PrivateFiles::on;
        }
        return a;
    }
    void logout() override {}
    ZarvoAPI::SignIn signInWithBrowserCode(const std::string&, const std::string&,
                                           const std::string&) override {
        throw std::runtime_error("no sign-in here");
    }
    std::vector<WebUpload> webUploads() override {
        std::vector<WebUpload> out;
        if (auto text = files::tryReadFile(seed("web-uploads.json"))) {
            for (const auto& j : nlohmann::json::parse(*text)) out.push_back(WebUpload::fromJson(j));
        }
        return out;
    }
    void sendReports(const std::vector<DiagnosticReport>&) override {}
    void removeWebUpload(const std::string&) override {}
};

class MountedDrive final : public AppModel::Drive {
  public:
    AppModel::DriveStatus checkSetup() override { return {AppModel::DriveStatus::Kind::mounted, {}}; }
    void mount() override {}
    void unmount(std::chrono::milliseconds) override {}
    void endStaleExtensionProcesses() override {}
    bool isMounted() override { return true; }
    bool driveRunning() override { return true; }
    void refreshFolders() override {}
};

class QuietShell final : public AppModel::Shell {
  public:
    void openBrowser(const Url& page) override { std::fprintf(stderr, "open %s\n", page.toString().c_str()); }
    void notifySignedOut() override {}
    void registerOpenAtLogin() override {}
    bool sendsErrorReports() override { return false; }
};

// The centre on the screen of the shown drop target named `name` ("drive" for the whole drive).
std::optional<QPoint> targetCentre(QQuickItem* item, const QString& name) {
    if (!item || !item->isVisible()) return std::nullopt;
    const QVariant target = item->property("dropTarget");
    if (target.isValid()) {
        const bool match =
            name == "drive" ? target.toInt() == -1 : item->property("modelData").toString() == name;
        if (match) return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    for (auto* child : item->childItems())
        if (auto found = targetCentre(child, name)) return found;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    DesktopAppearance appearance;
    appearance.follow();
    SharedContainer::createContainer();
    QtExecutor executor(&app);
    SeededService service;
    MountedDrive drive;
    QuietShell shell;
    AppModel::Options options;
    options.appVersion = "1.0 (1)";
    options.tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    // PANEL_SIGNED_OUT=1: a newcomer's first start, signed out with an empty container.
    const bool signedOut =
        std::getenv("PANEL_SIGNED_OUT") && std::string(std::getenv("PANEL_SIGNED_OUT")) == "1";
    if (!signedOut) options.tokens->save("token");
    options.statusFile = SharedContainer::statusFile();
    if (const char* drive = std::getenv("PANEL_DRIVE")) options.driveRoot = drive;
    // The script undoes a stop itself: a slow machine must not run out the undo time first.
    options.stopUndoTime = std::chrono::minutes(2);
    if (!signedOut) SharedContainer::setLastUserID("acct-1");
    auto model = AppModel::make(executor, service, drive, shell, options);

    QSystemTrayIcon tray;
    TrayPanel panel(*model, tray, {}, options.appVersion);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
        // As the app does: the icon's colour follows the tray's background once it sits there.
        QTimer::singleShot(1000, &panel, &TrayPanel::updateIcon);
    } else {
        // No tray on this desktop: the panel is an ordinary window from the start.
        panel.open();
    }
    model->start();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            return;
        }
        const auto words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty()) return;
        const auto& command = words[0];
        QString at;
        if (command == "open") {
            panel.open();
        } else if (command == "close") {
            panel.close();
        } else if (command == "read") {
            model->readStatus();
        } else if (command == "refresh") {
            model->refresh();
        } else if (command == "hover" || command == "unhover") {
            panel.panel().setHovering(words.value(1), command == "hover");
        } else if (command == "trigger") {
            panel.panel().trigger(words.value(1), words.value(2));
        } else if (command == "target") {
            const auto centre = panel.window()
                                    ? targetCentre(panel.window()->rootObject(), words.mid(1).join(' '))
                                    : std::nullopt;
            at = centre ? QString(" at=%1,%2").arg(centre->x()).arg(centre->y()) : QString(" at=none");
        } else if (command == "focused") {
            // Where the keys are: the object name of the panel's focused item.
            QQuickItem* item = panel.window() ? panel.window()->activeFocusItem() : nullptr;
            at =
                QString(" focus=%1").arg(item && !item->objectName().isEmpty() ? item->objectName() : "none");
        } else if (command == "quit") {
            model->stopLoops();
            app.quit();
        }
        // The script waits for this line before it looks: what the command changed is shown by then.
        panel.panel().refresh();
        QStringList kinds;
        // Rows kept blank in their places while the pointer is over the panel are not shown.
        for (const auto& row : panel.panel().rows())
            if (!row.toMap().value("gone").toBool()) kinds.push_back(row.toMap().value("kind").toString());
        std::printf("ok %s rows=%s look=%s ring=%.2f%s\n", line.c_str(),
                    kinds.join(',').toStdString().c_str(), panel.panel().iconName().c_str(),
                    panel.panel().busyFraction(), at.toStdString().c_str());
        std::fflush(stdout);
    });
    return app.exec();
}
