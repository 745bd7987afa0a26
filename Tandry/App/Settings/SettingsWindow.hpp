/*
 * Declares the object that QML binds to for the whole Settings window. Properties are grouped by
 * four change signals, one for the selected tab and three for areas of the window, so one emit
 * refreshes a group and not a single value. It shares the app model with the rest of the program,
 * owns the per-tab models, and keeps weak pointers to the window and its placer. The server choice
 * is supplied after construction.
 */
#pragma once
// The Settings window and its adapter: the four tabs' values as properties over the settings
// models and the app model, their changes as invokables. Every text comes from the models.

#include "Tandry/App/Windows/WindowPlacer.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/AppModel/ServerChoice.hpp"
#include "Tandry/Settings/AccountSettings.hpp"
#include "Tandry/Settings/GeneralSettings.hpp"
#include "Tandry/Settings/PrivacySettings.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>

class QQmlEngine;
#include <QQuickWindow>

namespace zarvo {

// A getter that starts to depend on another model value needs that value observed in the
// constructor or makeGeneral, with the signal named in its NOTIFY, or QML goes on showing the old
// value. CONSTANT properties are read without any later refresh.
class SettingsWindow final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY accountChanged)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    // General
    Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY generalChanged)
    Q_PROPERTY(QStringList limitTitles READ limitTitles CONSTANT)
    Q_PROPERTY(int limitIndex READ limitIndex NOTIFY generalChanged)
    Q_PROPERTY(int iconIndex READ iconIndex NOTIFY generalChanged)
    Q_PROPERTY(bool sendsErrorReports READ sendsErrorReports NOTIFY generalChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    // Storage
    Q_PROPERTY(QStringList cacheTitles READ cacheTitles CONSTANT)
    Q_PROPERTY(int cacheIndex READ cacheIndex NOTIFY storageChanged)
    Q_PROPERTY(QString usingNow READ usingNow NOTIFY storageChanged)
    Q_PROPERTY(bool canFreeUp READ canFreeUp NOTIFY storageChanged)
    // Encryption
    Q_PROPERTY(bool encryptionOn READ encryptionOn NOTIFY accountChanged)
    Q_PROPERTY(bool encryptionSwitchEnabled READ encryptionSwitchEnabled NOTIFY accountChanged)
    Q_PROPERTY(bool newKeyEnabled READ newKeyEnabled NOTIFY accountChanged)
    Q_PROPERTY(bool recoverySaved READ recoverySaved NOTIFY accountChanged)
    Q_PROPERTY(QString privacyError READ privacyError NOTIFY accountChanged)
    Q_PROPERTY(bool confirmOff READ confirmOff NOTIFY accountChanged)
    Q_PROPERTY(bool confirmNewKey READ confirmNewKey NOTIFY accountChanged)
    Q_PROPERTY(QString privacyStatus READ privacyStatus NOTIFY accountChanged)
    Q_PROPERTY(bool privacyCheck READ privacyCheck NOTIFY accountChanged)
    Q_PROPERTY(QString privacyDetail READ privacyDetail NOTIFY accountChanged)
    // Account
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY accountChanged)
    Q_PROPERTY(QString signOutProblem READ signOutProblem NOTIFY accountChanged)
    Q_PROPERTY(QString serverText READ serverText NOTIFY accountChanged)
    Q_PROPERTY(bool serverChosen READ serverChosen NOTIFY accountChanged)
    Q_PROPERTY(bool serverNeedsSignOut READ serverNeedsSignOut NOTIFY accountChanged)

  public:
    // `openMain` opens the main window, where a private-files step started here goes on.
    SettingsWindow(std::shared_ptr<AppModel> model, std::string appVersion, std::function<void()> openMain,
                   QObject* parent = nullptr);
    // Defined in the source file, where QQmlEngine is a complete type; the unique_ptr to it could
    // not be destroyed with just the forward declaration above.
    ~SettingsWindow() override;

    // Makes the window at the first call and reuses it afterwards, refreshing the stored values
    // both times.
    void show();
    // Null before the first show, and again if the window could not be made or has been destroyed.
    QQuickWindow* window() const { return window_; }

    QVariantMap texts() const;
    QVariantList tabs() const;
    QString tab() const;
    void setTab(const QString& identifier);
    // This and the other General getters read through general_, which show replaces, so they give
    // the values as last read or changed in this window.
    bool openAtLogin() const { return general_->openAtLogin.get(); }
    QStringList limitTitles() const;
    int limitIndex() const;
    int iconIndex() const { return static_cast<int>(general_->driveIcon.get()); }
    bool sendsErrorReports() const { return general_->sendsErrorReports.get(); }
    QString versionText() const { return QString::fromStdString(GeneralSettings::versionText(appVersion_)); }
    QStringList cacheTitles() const;
    int cacheIndex() const;
    QString usingNow() const;
    bool canFreeUp() const;
    bool encryptionOn() const;
    bool encryptionSwitchEnabled() const { return privacy_->switchEnabled(); }
    bool newKeyEnabled() const { return privacy_->newKeyEnabled(); }
    bool recoverySaved() const { return privacy_->recoverySaved(); }
    QString privacyError() const;
    bool confirmOff() const { return privacy_->confirmOff.get(); }
    bool confirmNewKey() const { return privacy_->confirmNewKey.get(); }
    QString privacyStatus() const;
    bool privacyCheck() const;
    QString privacyDetail() const;
    bool hasAccount() const { return model_->account.get().has_value(); }
    QString email() const;
    bool signingOut() const { return account_->signingOut.get(); }
    QString signOutProblem() const;
    // The server and the way to another one: `openStep` opens the main window at the address step.
    void setServerChoice(std::shared_ptr<ServerChoice> choice, std::function<void()> openStep);
    QString serverText() const;
    // Null-checked because the server choice arrives after construction; without one, both this
    // and the next getter are false.
    bool serverChosen() const { return server_ && server_->chosen.get().has_value(); }
    bool serverNeedsSignOut() const { return server_ && server_->needsSignOut(); }

    Q_INVOKABLE void setOpenAtLogin(bool on);
    Q_INVOKABLE void setLimitIndex(int index);
    Q_INVOKABLE void setIconIndex(int index);
    Q_INVOKABLE void setSendsErrorReports(bool on);
    Q_INVOKABLE void setCacheIndex(int index);
    Q_INVOKABLE void removeRecentFiles();
    Q_INVOKABLE void openAccountPage();
    Q_INVOKABLE void signOut();
    // Signs out first where needed (the window asked), then the address step or the default server.
    Q_INVOKABLE void changeServer(bool toDefault);
    // The privacy calls emit nothing themselves. The window follows them through the observed
    // confirmation, busy and error values, which the constructor ties to accountChanged.
    Q_INVOKABLE void flipEncryption(bool on) { privacy_->flip(on); }
    Q_INVOKABLE void askNewKey() { privacy_->askNewKey(); }
    Q_INVOKABLE void turnOffEncryption() { privacy_->turnOff(); }
    Q_INVOKABLE void makeNewKey() { privacy_->makeNewKey(); }
    Q_INVOKABLE void dismissPrivacyConfirmation() { privacy_->dismiss(); }

  Q_SIGNALS:
    // Also emitted when the account changes, because the selected tab is worked out from the
    // account as well as from the stored choice.
    void tabChanged();
    void generalChanged();
    void storageChanged();
    // Covers the tab list, Encryption, Account and the server, and is emitted for phase and sync
    // changes too, so its getters should stay cheap.
    void accountChanged();

  private:
    // The General tab's values, read afresh.
    void makeGeneral();

    std::shared_ptr<AppModel> model_;
    std::string appVersion_;
    // Holds the selected tab, read and written by tab and setTab.
    UserDefaults defaults_;
    std::unique_ptr<GeneralSettings> general_;
    std::unique_ptr<AccountSettings> account_;
    std::unique_ptr<PrivacySettings> privacy_;
    // Null until setServerChoice is called, hence the tests in the getters and in changeServer.
    std::shared_ptr<ServerChoice> server_;
    std::function<void()> openServerStep_;
    // A position in allCacheLimits, taken from storage at each show and moved by setCacheIndex. It
    // is kept here so that repeated picks of the same entry can be recognised.
    int cacheIndex_ = 0;
    // Must outlive the window whose QML it runs; the destructor deletes the window first for that
    // reason.
    std::unique_ptr<QQmlEngine> engine_;
    // Weak, so it turns null by itself when the window is destroyed. The destructor still has to
    // delete a living window, since it has no QObject parent.
    QPointer<QQuickWindow> window_;
    // A child of the window, which deletes it; show makes a new one with each new window.
    QPointer<WindowPlacer> placer_;
};

}  // namespace zarvo
