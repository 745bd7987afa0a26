#pragma once
// The running app: the model on Qt's loop with the service, the mount helper and the desktop
// behind it, the tray icon and its menu, and the socket on which later starts hand over their
// arguments.

#include "Tandry/App/DesktopNotifications.hpp"
#include "Tandry/App/Panel/TrayPanel.hpp"
#include "Tandry/App/QtExecutor.hpp"
#include "Tandry/App/Windows/AppWindows.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/AppModel/DeviceNotifier.hpp"
#include "Tandry/AppModel/ServerChoice.hpp"
#include "Tandry/Instance/AppInstance.hpp"

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;

namespace zarvo {

class FileDrops;
class SearchPanel;
class SettingsWindow;
class TraySignOut;

class TrayApp final : public QObject {
    Q_OBJECT

  public:
    // The user default "sendErrorReports"; on when absent or not a Bool.
    static bool sendsErrorReports();

    TrayApp();
    ~TrayApp() override;

    // Starts listening at `socket` and the model; false when another start holds the socket
    // meanwhile. Throws instance::InstanceError or std::system_error when it can't listen.
    bool start(const std::filesystem::path& socket);
    void handle(const QStringList& arguments);

  private:
    class Service;
    class Drive;
    class Shell;

    void refreshMenu();
    void quit();
    void probeExtension();
    void confirmRestart();
    static void showFileManagerHelp();

    QtExecutor executor_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Drive> drive_;
    std::unique_ptr<Shell> shell_;
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<ServerChoice> server_;
    DesktopNotifications notifications_;
    std::unique_ptr<DeviceNotifier> notifier_;
    std::unique_ptr<FileDrops> drops_;
    std::unique_ptr<AppWindows> windows_;
    std::unique_ptr<SearchPanel> search_;
    std::unique_ptr<SettingsWindow> settings_;
    std::unique_ptr<instance::InstanceServer> instance_;
    QSystemTrayIcon tray_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<TrayPanel> panel_;
    QAction* statusLine_ = nullptr;
    QAction* signIn_ = nullptr;
    QAction* signOut_ = nullptr;
    std::unique_ptr<TraySignOut> traySignOut_;
    std::optional<std::string> lastWaiting_;
    bool quitting_ = false;
    std::string loggedState_;  // the state line last logged
    QTimer extensionProbe_;
};

}  // namespace zarvo
