/*
 * Assembles the running tray program: it makes the app model with its network, drive and desktop
 * adapters, then the windows, notifications, menu, search, settings and panel that act on it. User
 * actions from the menu, the panel and other processes' arguments all end in calls on the model or
 * on a window. Model changes come back through observers that redraw the menu. Construction order
 * matters throughout, because later parts take earlier ones. Listening for other processes and the
 * model's own start wait for start(), and quit() ends everything within a time limit.
 */
#include "Tandry/App/TrayApp.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/System/System.hpp"
#include "Tandry/App/Drop/FileDrops.hpp"
#include "Tandry/App/Search/SearchPanel.hpp"
#include "Tandry/App/Settings/SettingsWindow.hpp"
#include "Tandry/AppModel/AppLocation.hpp"
#include "Tandry/Panel/MenuBarIcon.hpp"
#include "Tandry/Panel/TraySignOut.hpp"
#include "Tandry/Settings/GeneralSettings.hpp"
#include "Tandry/Sidebar/FinderSidebar.hpp"
#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "Tandry/Windows/SetupSteps.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"
#include "ZarvoCore/Foundation/MountHelper/ProcessTable.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef ZARVO_INSTALL_BINDIR
// Used when the build sets no directory. start() compares the running program's place with it to
// decide whether to log the install notice.
#define ZARVO_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace zarvo {
namespace {

using namespace std::chrono_literals;

log::Logger& appLog() {
    return log::logger("App");
}

// The user defaults: a JSON object under $XDG_CONFIG_HOME/Tandry; an unreadable value is absent.
std::optional<bool> userDefault(const char* key) {
    // Makes a new UserDefaults at each call, and tells a missing value (nullopt) from a stored
    // false, so each caller picks its own default.
    return UserDefaults().boolValue(key);
}

// The tray's words for the state: the panel header's and the home window's.
std::string statusText(const AppModel& model) {
    return MenuBarIcon::stateText(model, std::chrono::system_clock::now());
}

}  // namespace

// Passes the model's requests on to one ZarvoAPI client. The client is shared, since the model's
// options take the same pointer through api().
class TrayApp::Service final : public AppModel::Service {
  public:
    // The token is given as a function, not as a value, so the client can ask the store again and
    // pick up a token that was saved after this object was made.
    Service()
        : api_(std::make_shared<ZarvoAPI>(
              ZarvoConfig::apiBaseURL(), http::Session::make(), [] { return TokenStore::shared().token(); },
              TokenStore::clientOptions())) {}
    Account me() override { return api_->me({}); }
    void logout() override { api_->logout({}); }
    ZarvoAPI::SignIn signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                           const std::string& deviceName) override {
        return api_->signInWithBrowserCode(code, verifier, deviceName, {});
    }
    std::vector<WebUpload> webUploads() override { return api_->webUploads({}); }
    void sendReports(const std::vector<DiagnosticReport>& reports) override {
        api_->sendReports(reports, {});
    }
    void removeWebUpload(const std::string& id) override { api_->removeWebUpload(id, {}); }
    const std::shared_ptr<ZarvoAPI>& api() { return api_; }

  private:
    std::shared_ptr<ZarvoAPI> api_;
};

// Joins the drive controller with checks of the mount and of the running processes. Both the
// controller and driveRunning must mean the same drive program, which is why options() records its
// path.
class TrayApp::Drive final : public AppModel::Drive {
  public:
    // options() runs while the members are being initialised and writes program_. That works
    // because program_ is declared before controller_ and so is already constructed; with the two
    // swapped, the path would be written before it existed.
    Drive() : controller_(options()) {}
    AppModel::DriveStatus checkSetup() override { return controller_.checkSetup(); }
    void mount() override { controller_.mount(); }
    void unmount(std::chrono::milliseconds limit) override { controller_.unmount(limit); }
    void endStaleExtensionProcesses() override { controller_.endStaleExtensionProcesses(); }
    bool isMounted() override { return MountHelper::isMounted(); }
    bool driveRunning() override {
        // Looks for the drive program among processes of this user's uid, so another user's drive
        // on the same computer does not count.
        return !ProcessTable::system().find(program_, {static_cast<std::uint32_t>(::getuid())}).empty();
    }
    void refreshFolders() override {
        // Asked every second: the request folder is looked at first, the mount table only when
        // something waits.
        const auto requests = SharedContainer::refreshDirectory();
        // The order of the two tests keeps the frequent case cheap: with no request waiting, the
        // mount check is skipped. Requests that find no mounted drive are not performed in this
        // call.
        if (!FolderRefresh::waiting(requests) || !MountHelper::isMounted()) return;
        FolderRefresh::perform(requests, MountHelper::mountPoint().string());
    }

  private:
    // Starts from the defaults and lets two environment variables replace the helper's socket and
    // the drive program. A variable set to an empty string counts as unset.
    DriveController::Options options() {
        auto o = DriveController::Options::defaults();
        // A helper and a drive program of the caller's own (tests, development).
        if (const char* socket = std::getenv("ZARVO_HELPER_SOCKET"); socket && *socket) o.socketPath = socket;
        if (const char* program = std::getenv("ZARVO_FS_PROGRAM"); program && *program)
            o.fileSystemProgram = program;
        // Taken after the override, so driveRunning searches for the program that will really be
        // started.
        program_ = o.fileSystemProgram;
        return o;
    }
    std::filesystem::path program_;
    DriveController controller_;
};

// The model's way to the desktop: browser, notices, login item, updater and restart. It holds a
// reference to the app, which owns it, because the notifier does not exist yet when this object is
// made.
class TrayApp::Shell final : public AppModel::Shell {
  public:
    explicit Shell(TrayApp& app) : app_(app) {}
    void openBrowser(const Url& page) override {
        const QString url = QString::fromStdString(page.toString());
        // A browser command of the caller's own (tests); else the desktop's.
        if (const char* browser = std::getenv("TANDRY_BROWSER"); browser && *browser) {
            // The URL is passed as one argument with no command shell between, so characters such
            // as "&" in it need no quoting.
            QProcess::startDetached(QString::fromLocal8Bit(browser), {url});
            return;
        }
        QDesktopServices::openUrl(QUrl(url));
    }
    void notifySignedOut() override {
        // The notifier is made after the model, so a call that comes before it exists is dropped.
        if (app_.notifier_) app_.notifier_->notifySignedOut();
    }
    void registerOpenAtLogin() override {
        // No stored value means the user has not turned it off, so the entry may be added.
        if (userDefault("userTurnedOffOpenAtLogin").value_or(false)) return;
        LoginItem item(LoginItem::standardFile(), LoginItem::standardSystemFiles(),
                       LoginItem::standardCommand());
        // The user's own entry, even one that hides the app, is theirs to keep; a package's entry already
        // starts it.
        if (files::tryFileStatus(item.file()) || item.enabled()) return;
        // A login item that can't be written is logged and otherwise ignored, so it doesn't stop
        // the caller.
        try {
            item.registerItem();
        } catch (const std::exception& e) {
            appLog().info("Couldn't add the login item: {}", e.what());
        }
    }
    bool sendsErrorReports() override { return TrayApp::sendsErrorReports(); }
    bool openSoftwareUpdates() override {
        // The desktop's own updater, where one is installed.
        const std::vector<std::pair<QString, QStringList>> updaters = {
            {"gnome-software", {"--mode=updates"}},
            {"plasma-discover", {"--mode", "update"}},
            {"update-manager", {}},
        };
        // The first program that is both found and started wins. One that is found but doesn't
        // start leads on to the next, and false tells the model that none could be opened.
        for (const auto& [program, arguments] : updaters) {
            const QString found = QStandardPaths::findExecutable(program);
            if (!found.isEmpty() && QProcess::startDetached(found, arguments)) return true;
        }
        return false;
    }
    void restartComputer(std::function<void(std::string)> refused) override {
        // logind asks the user for permission itself where a policy wants it (interactive).
        auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Reboot");
        call << true;
        // The call is asynchronous, so the GUI stays usable while permission is being asked. The
        // app is the watcher's parent, so a call still open at exit is cleaned up with it.
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), &app_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &app_,
                         [watcher, refused = std::move(refused)] {
                             // Deleted later rather than at once, because this code runs inside a
                             // signal of the watcher and still reads the error from it below.
                             watcher->deleteLater();
                             // A restart that was accepted needs no answer; `refused` is called
                             // for errors alone.
                             if (!watcher->isError()) return;
                             const auto error = watcher->error();
                             std::string reason = error.message().toStdString();
                             // D-Bus errors may come without a message, and then the error's name
                             // is used so the user gets some reason.
                             if (reason.empty()) reason = error.name().toStdString();
                             if (refused) refused(reason);
                         });
    }

  private:
    TrayApp& app_;
};

bool TrayApp::sendsErrorReports() {
    // Reports are on unless the user has stored false; a missing or unreadable value counts as on.
    return userDefault("sendErrorReports").value_or(true);
}

namespace {

// The chosen server, else the one of the environment, the configuration files or the package.
ServerChoice::Options serverOptions() {
    // Built afresh for both uses in the constructor: first to restore the choice before the client
    // exists, then to make the ServerChoice object once there is a model.
    ServerChoice::Options o;
    o.defaultServer = ZarvoConfig::defaultAPIBaseURL();
    o.defaultWeb = ZarvoConfig::webURL(ZarvoConfig::Sources::process());
    return o;
}

}  // namespace

// Each step uses objects made before it: the adapters need the restored server, the model needs
// the adapters, and the windows, menu and panel need the model. Callbacks that the model could
// call early test for parts made later.
TrayApp::TrayApp() : executor_(this), notifications_(this) {
    // The container's copy of the chosen server first: the client below, the drive and the agent read it.
    ServerChoice::restore(serverOptions());
    service_ = std::make_unique<Service>();
    drive_ = std::make_unique<Drive>();
    shell_ = std::make_unique<Shell>(*this);
    AppModel::Options options;
    options.webURL = ZarvoConfig::webURL();
    // A computer without a readable host name gives an empty device name; the same text is used as
    // the privacy part's label.
    options.deviceName = system::hostName().value_or("");
    // The notifier is made further down, so this tests it at the time of the call.
    options.notifyFailedCopies = [this](const std::string& title, const std::string& body) {
        if (notifier_) notifier_->notifyFailedCopies(title, body);
    };
    options.restoreSidebar = [] { FinderSidebar::putBackIfMissing(); };
    options.api = service_->api();
    // The keyring's stores live as long as the process.
    options.privacy.localKeys =
        std::shared_ptr<SecretStore>(&KeychainSecretStore::local(), [](SecretStore*) {});
    // The deleter does nothing because the store is an object the shared_ptr does not own; a
    // normal deleter would free something that was not allocated for it.
    options.privacy.syncedKeys =
        std::shared_ptr<SecretStore>(&KeychainSecretStore::icloud(), [](SecretStore*) {});
    options.privacy.savedKeys = std::make_shared<SettingsFileFlags>();
    options.privacy.deviceLabel = options.deviceName;
    model_ = AppModel::make(executor_, *service_, *drive_, *shell_, options);
    drops_ = std::make_unique<FileDrops>(model_);
    // A hidden tray icon has no useful position, so an empty rectangle stands for "no anchor".
    drops_->setAnchor([this] { return tray_.isVisible() ? tray_.geometry() : QRect(); });
    server_ = ServerChoice::make(executor_, model_, serverOptions());
    windows_ = std::make_unique<AppWindows>(model_, executor_, this);
    windows_->mainAdapter().setServerChoice(server_);
    // Comes after windows_, since both of its callbacks open one of them: the first the
    // allow-device window, the second the main one.
    notifier_ = std::make_unique<DeviceNotifier>(
        notifications_, model_->devices(), [this] { windows_->open("allow-device"); },
        [this] { windows_->open("main"); });
    notifications_.onAction = [this](const std::string& id, const std::string& action) {
        notifier_->handle(id, action);
    };
    // Hands over the device waiting at this moment, so the notifier can act on the present state
    // and not on an earlier one.
    notifications_.onServerChanged = [this] { notifier_->serverChanged(model_->devices()->current().get()); };
    // Acts when the waiting device's id changes, not at each report. Device A reported twice
    // notifies once; a following "none" and then A again are two more changes and both are passed
    // on, the "none" as an empty optional.
    model_->devices()->observeCurrent([this](const std::optional<WaitingDevice>& device) {
        std::optional<std::string> id = device ? std::optional<std::string>(device->id) : std::nullopt;
        if (id == lastWaiting_) return;
        lastWaiting_ = id;
        notifier_->notifyWaitingDevice(device);
    });

    menu_ = std::make_unique<QMenu>();
    // A placeholder until refreshMenu sets the real state at the end of this constructor. It is
    // disabled because it is a line to read, not an action.
    statusLine_ = menu_->addAction("Starting\u2026");
    statusLine_->setEnabled(false);
    menu_->addSeparator();
    menu_->addAction("Open Tandry\u2026", [this] { windows_->open("main"); });
    signIn_ = menu_->addAction("Sign In\u2026", [this] { model_->signInWithBrowser(); });
    menu_->addAction("Add Files\u2026", [this] {
        drops_->showWindow();
        drops_->chooseFiles();
    });
    // Asked first, as the Account settings ask; a refusal says why.
    traySignOut_ = std::make_unique<TraySignOut>(
        model_, TraySignOut::Prompts{
                    [](const std::string& title, const std::string& message, const std::string& confirm) {
                        QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                                        QString::fromStdString(message));
                        QPushButton* yes =
                            box.addButton(QString::fromStdString(confirm), QMessageBox::AcceptRole);
                        // Cancel is the default button, so pressing Enter by habit does not sign
                        // the user out.
                        box.setDefaultButton(box.addButton(QMessageBox::Cancel));
                        box.exec();
                        // Compares with the confirm button itself, so closing the box or pressing
                        // Escape counts as no.
                        return box.clickedButton() == static_cast<QAbstractButton*>(yes);
                    },
                    [](const std::string& text) {
                        QMessageBox::warning(nullptr, "Tandry", QString::fromStdString(text));
                    }});
    signOut_ = menu_->addAction("Sign Out\u2026", [this] { traySignOut_->run(); });
    menu_->addSeparator();
    menu_->addAction("Send Feedback\u2026", [this] { windows_->open("feedback"); });
    // Search is given the tree file and the mount point as paths.
    search_ = std::make_unique<SearchPanel>(
        executor_, SearchModel::Options{SharedContainer::treeFile(), MountHelper::mountPoint()});
    settings_ = std::make_unique<SettingsWindow>(model_, DiagnosticReport::programVersion(),
                                                 [this] { windows_->open("main"); });
    // The address step is chosen before the window is opened, so the window comes up on it.
    // SettingsWindow runs this when another server is picked and no sign-out is left to do.
    settings_->setServerChoice(server_, [this] {
        windows_->mainAdapter().showServerStep();
        windows_->open("main");
    });
    menu_->addAction("Search Tandry\u2026", [this] { search_->show({}); });
    menu_->addAction("Settings\u2026", [this] { settings_->show(); });
    menu_->addSeparator();
    menu_->addAction("Quit Tandry", [this] { quit(); });
    // The tray icon does not take ownership of the menu, so menu_ has to stay alive as long as the
    // icon uses it.
    tray_.setContextMenu(menu_.get());
    // The panel opens from the icon and draws the icon's looks.
    PanelModel::Actions actions;
    // The panel gets its actions as callbacks, so it needs no knowledge of the windows, settings
    // or search objects made here.
    actions.openWindow = [this](const std::string& name) { windows_->open(QString::fromStdString(name)); };
    actions.openWebPage = [this](const std::string& path) {
        // Goes through the shell so that a browser named in the environment is used for these
        // pages too.
        shell_->openBrowser(ZarvoConfig::webURL().appendingPath(path));
    };
    actions.openInFinder = [this] {
        model_->openInFinder([](const std::filesystem::path& root) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(root.string())));
        });
    };
    actions.openSettings = [this] { settings_->show(); };
    actions.openSettingsAt = [this](const std::string& tab) {
        // setTab stores the choice and show reads it, so the tab must come first for the window to
        // open on it.
        settings_->setTab(QString::fromStdString(tab));
        settings_->show();
    };
    actions.confirmRestart = [this] { confirmRestart(); };
    actions.showFileManagerHelp = [] { showFileManagerHelp(); };
    actions.showSearch = [this] { search_->show({}); };
    actions.quit = [this] { quit(); };
    panel_ =
        std::make_unique<TrayPanel>(*model_, tray_, std::move(actions), DiagnosticReport::programVersion());
    tray_.setToolTip("Tandry");
    // One handler for all the observed values: refreshMenu reads the whole state again, so it
    // doesn't matter which of them changed. It uses the menu actions and the tray, which is why
    // the observers are attached after those are made.
    auto changed = [this](const auto&) { refreshMenu(); };
    model_->phase.observe(changed);
    model_->driveStatus.observe(changed);
    model_->sync.observe(changed);
    model_->errorMessage.observe(changed);
    model_->needsAppUpdate.observe(changed);
    model_->isBusy.observe(changed);
    model_->uploads.observe(changed);
    // Sets the menu from the state as it is now, in place of the starting text, without waiting
    // for a change.
    refreshMenu();
    // Whether the file manager loaded Tandry's extension: a look at its folders and processes,
    // off the GUI thread, now and each time the panel opens, then every 10 s while it shows (only
    // the panel tells it).
    extensionProbe_.setInterval(10000);
    QObject::connect(&extensionProbe_, &QTimer::timeout, [this] { probeExtension(); });
    QObject::connect(panel_.get(), &TrayPanel::openChanged, &extensionProbe_, [this](bool open) {
        // Stopping the timer when the panel closes ends the repeated looks at the disk, whose
        // result is shown nowhere else.
        if (!open) {
            extensionProbe_.stop();
            return;
        }
        extensionProbe_.start();
        // The timer's first tick comes 10 s after start, so one look is made right away for the
        // panel that has just opened.
        probeExtension();
    });
    probeExtension();
}

// The slow look runs in the background and its result is posted back before any panel object is
// touched. The app may be gone by then, so the posted part tests the QPointer, and the panel as
// well, before using them.
void TrayApp::probeExtension() {
    QPointer<TrayApp> self(this);
    executor_.background([self, &executor = executor_] {
        const bool loaded = DesktopSetup::probeExtension(DesktopSetup::defaultPlaces());
        executor.post([self, loaded] {
            if (self && self->panel_) self->panel_->panel().setFinderActionsOn(loaded);
        });
    });
}

// Asks with a modal box and starts the restart if the user agrees. The computer going down is the
// sign of success, so the callback has just a refusal to show.
void TrayApp::confirmRestart() {
    QMessageBox ask(QMessageBox::Question, "Restart Computer",
                    "Restart this computer now? Tandry starts again with the drive after the restart.",
                    QMessageBox::Cancel);
    ask.setInformativeText("Save your work in other apps first.");
    auto* restart = ask.addButton("Restart", QMessageBox::AcceptRole);
    // With Cancel as the default, Enter does not restart the computer.
    ask.setDefaultButton(QMessageBox::Cancel);
    ask.exec();
    // Anything but the Restart button, including closing the box, leaves the computer running.
    if (ask.clickedButton() != restart) return;
    // The refusal can arrive much later, for instance after a permission dialog, so the app is
    // held weakly and the message is dropped if it has gone.
    QPointer<TrayApp> self(this);
    model_->restartComputer([self](const std::string& text) {
        if (!self) return;
        QMessageBox::information(nullptr, "Restart Computer", QString::fromStdString(text));
    });
}

// Shows the command that installs the extension and can copy it; nothing is run from here.
void TrayApp::showFileManagerHelp() {
    QMessageBox help(QMessageBox::Information, "Add Tandry to Files",
                     "Files shows Tandry\u2019s upload badges, share links and file requests once "
                     "Tandry\u2019s extension is installed and Files has started again.",
                     QMessageBox::Close);
    help.setInformativeText(QString("Run in a terminal:\n") + extensionCommand);
    auto* copy = help.addButton("Copy Command", QMessageBox::ActionRole);
    help.exec();
    // The clipboard gets the bare command, without the "Run in a terminal" line that the box shows
    // above it.
    if (help.clickedButton() == copy) QGuiApplication::clipboard()->setText(extensionCommand);
}

// The listener goes first, because its callback holds `this` and could otherwise still hand over
// arguments during teardown. The model's loops are stopped next, while the objects they may report
// to still exist, and the remaining members follow in their usual order.
TrayApp::~TrayApp() {
    instance_.reset();
    model_->stopLoops();
    drops_.reset();
}

// Listens on the socket, then shows the tray or the panel and starts the model. Returns false,
// with nothing shown or started, when the socket could not be listened on, so the caller must
// check the result.
bool TrayApp::start(const std::filesystem::path& socket) {
    // Hand-overs arrive on the server's thread and are handled on the GUI thread.
    instance_ = instance::InstanceServer::listen(socket, [this](std::vector<std::string> arguments) {
        QStringList list;
        for (const auto& a : arguments) list << QString::fromStdString(a);
        // Queued on `this`, so Qt drops the call if the app is destroyed before the event loop
        // reaches it.
        QMetaObject::invokeMethod(
            this,
            [this, list] {
                // Tested when the queued call runs, not when the arguments arrive, because
                // quitting may begin between the two.
                if (!quitting_) handle(list);
            },
            Qt::QueuedConnection);
    });
    if (!instance_) return false;
    std::error_code ec;
    // This link names the program file that is really running, whatever way it was started. If it
    // can't be read, the notice is just left out.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && AppLocation::isOutsideInstalledPlace(self, ZARVO_INSTALL_BINDIR))
        appLog().info("{}", AppLocation::installNotice);
    search_->registerHotKey();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_.show();
        // The tray has placed the icon by then; its colour follows the tray's background.
        QTimer::singleShot(1000, panel_.get(), &TrayPanel::updateIcon);
    } else {
        appLog().info("no tray on this desktop");
        // With no tray icon to click, the panel is opened at once so that the user has a way into
        // the app.
        panel_->open();
    }
    // The main window opens by itself only if the model says, when it calls back, that something
    // needs the user.
    model_->start([this] {
        if (model_->needsAttention()) windows_->open("main");
    });
    return true;
}

// The file-drop part sees the arguments first, and the loop handles the ones it gives back, in
// order. Several can be given at once; one that matches no branch is ignored.
void TrayApp::handle(const QStringList& arguments) {
    for (const auto& a : drops_->handle(arguments)) {
        // URL schemes ignore case, so "ZARVO:" is recognised too.
        if (a.startsWith("zarvo:", Qt::CaseInsensitive)) {
            // Any page can open a "zarvo:" URL; only the sign-in's return goes on to the model.
            if (instance::isSignInReturn(a.toStdString()))
                model_->openURL(a.toStdString());
            else
                appLog().notice("a zarvo URL that is no sign-in return was left alone");
        } else if (a == "--quit") {
            quit();
        } else if (a == "--sign-in") {
            model_->signInWithBrowser();
        } else if (a == "--sign-out") {
            model_->signOut();
        } else if (a == "--panel") {
            panel_->open();
        } else if (a == "--main" || a == "--feedback" || a == "--allow-device") {
            // mid(2) drops the two dashes, so "--allow-device" opens the window named
            // "allow-device". The argument names and window names therefore have to stay the same.
            windows_->open(a.mid(2));
        } else if (a == "--turn-on-private-files") {
            // The model may have no privacy part, and then the argument does nothing.
            if (auto privacy = model_->privacy()) privacy->turnBackOn();
        } else if (a == "--toggle-search") {
            search_->toggle();
        } else if (a == "--settings") {
            settings_->show();
        } else if (a == "--other-server") {
            // Signed out, the main window at the address step; signed in, Settings asks first.
            if (server_->needsSignOut()) {
                // The tab is stored before the window is shown, so Settings opens where the
                // sign-out question is asked.
                settings_->setTab("account");
                settings_->show();
            } else {
                windows_->mainAdapter().showServerStep();
                windows_->open("main");
            }
        } else if (a == "--reopen") {
            // Started again while running: the user looks for the app's window, tray or none.
            if (windows_->open("main")) appLog().notice("reopened: the main window is shown");
        }
    }
}

// Sets the status line, the two sign-in entries and the tooltip from the model's present state, so
// it can be called at any time and any number of times.
void TrayApp::refreshMenu() {
    const bool signedIn = model_->phase.get() == AppModel::Phase::signedIn;
    // One state, one text: the panel's header and the home window say the same.
    const std::string line = statusText(*model_);
    statusLine_->setText(QString::fromStdString(line));
    // Sign In and Sign Out trade places: with signedIn false the first is shown and the second
    // hidden, and the reverse when it is true.
    signIn_->setVisible(!signedIn);
    // Disabled while the model is busy, so a second sign-in can't be started from the menu
    // meanwhile.
    signIn_->setEnabled(!model_->isBusy.get());
    signOut_->setVisible(signedIn);
    tray_.setToolTip(QString::fromStdString("Tandry \u2014 " + line));
    // Tests and scripts read the state from here: one line per change, not one per refresh (the
    // menu is refreshed twice a second while uploads run).
    const std::string state = statusText(*model_) + " / " + model_->errorMessage.get().value_or("");
    // The key joins the state text and the error, so a new error under the same text is still
    // logged, while a refresh that changes neither is not.
    if (state == loggedState_) return;
    loggedState_ = state;
    appLog().info("state: {}", state);
}

// Starts a watchdog, stops taking arguments, tells the windows, then lets the model finish its
// work before the event loop ends. The order keeps new requests out while the model is closing
// down.
void TrayApp::quit() {
    // Quit can come from the menu, the panel or an argument; a second request must not start
    // another watchdog or run the model's quit twice.
    if (quitting_) return;
    quitting_ = true;
    // The bound holds for the process, not only for the loop: a helper call that outlives it or a
    // thread stuck in a hung volume would keep the process (and its pool's teardown) alive.
    constexpr auto quitLimit = 30s;
    // A thread of its own, because the event loop or the executor may be the very thing that is
    // stuck. It is detached so that a normal exit does not wait for its 30 s; the process simply
    // ends with it still asleep.
    std::thread([limit = quitLimit] {
        std::this_thread::sleep_for(limit);
        appLog().error("quit: still running after {} s; ending now", limit.count());
        // _Exit runs no destructors and need not flush stdio, so buffered output is written out
        // first. Skipping the destructors is the point here, since one of them could wait for the
        // stuck thread.
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    // May be null if listening failed or start was not called.
    if (instance_) instance_->stop();
    windows_->quitting();
    // The model gets the same 30 s limit as the watchdog. Its callback ends the event loop, after
    // which the program leaves in the normal way.
    model_->quit(quitLimit, [] { QCoreApplication::quit(); });
}

}  // namespace zarvo
