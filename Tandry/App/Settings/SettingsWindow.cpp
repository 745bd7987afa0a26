/*
 * Puts the settings models and the app model behind one QObject that QML sees as "settings". Reads
 * go from QML through the getters to the models' current values, with little kept here besides the
 * cache index. Writes go to a model first and then emit a signal, and changes that start in a
 * model come back through the observers set up in the constructor, which emit the same signals.
 * The window and its engine are built at the first show and reused, while the General model is
 * replaced at each showing.
 */
#include "Tandry/App/Settings/SettingsWindow.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Tandry/App/Panel/FirstFrame.hpp"
#include "Tandry/Settings/PrivacySettings.hpp"
#include "Tandry/Settings/SettingsTabs.hpp"
#include "Tandry/Settings/StorageSettings.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace zarvo {
namespace {

QString q(const char* text) {
    return QString::fromUtf8(text);
}

// No text becomes a null QString, which QML treats as an empty string, so callers can pass
// optional errors straight through.
QString q(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

// Everything GeneralSettings needs from the system except the executor, which makeGeneral adds
// because it comes from the app model.
GeneralSettings::Options generalOptions() {
    GeneralSettings::Options options;
    options.userDefaults = UserDefaults::standardFile();
    options.autostartFile = LoginItem::standardFile();
    options.systemAutostartFiles = LoginItem::standardSystemFiles();
    options.autostartCommand = LoginItem::standardCommand();
    // The switch takes effect in the running app through this call, besides whatever is stored for
    // the next start.
    options.crashReporting = [](bool on) {
        CrashReports::follow(DiagnosticReport::Source::app, ErrorReporter::shared(), on);
    };
    // Lightness runs from 0 to 255, so a window colour below the middle counts as dark: 40 is
    // dark, 240 is light. As a callback it reads the palette at the time of asking.
    options.darkAppearance = [] {
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    };
    return options;
}

// The status depends on both the account and the sync state, which is why the text, check mark and
// detail all notify through accountChanged, sent by the observers of both.
PrivacySettings::Status privacyStatusOf(const AppModel& model) {
    return PrivacySettings::statusText(model.account.get(), model.sync.get().privacy);
}

}  // namespace

// Builds the models and connects their changes to the signals, but makes no window. `defaults_` is
// ready from the start, so the selected tab can be read or set before the first show.
SettingsWindow::SettingsWindow(std::shared_ptr<AppModel> model, std::string appVersion,
                               std::function<void()> openMain, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      appVersion_(std::move(appVersion)),
      defaults_(UserDefaults::standardFile()) {
    // The General getters dereference general_ without a check, so it has to exist before QML or a
    // caller can read a property.
    makeGeneral();
    account_ = std::make_unique<AccountSettings>(model_);
    privacy_ = std::make_unique<PrivacySettings>(model_, std::move(openMain));
    // Generic in its argument so that one lambda can observe values of different types. The value
    // itself is not needed, since the getters read the models again.
    auto accountChanged = [this](const auto&) { Q_EMIT this->accountChanged(); };
    // The account decides whether the Encryption tab exists, and so which tab is selected.
    model_->account.observe([this](const auto&) {
        Q_EMIT this->accountChanged();
        Q_EMIT tabChanged();
    });
    model_->phase.observe([this](const auto&) {
        Q_EMIT this->accountChanged();
        Q_EMIT storageChanged();
    });
    model_->sync.observe([this](const auto&) {
        Q_EMIT this->accountChanged();
        Q_EMIT storageChanged();
    });
    account_->signingOut.observe(accountChanged);
    account_->signOutProblem.observe(accountChanged);
    privacy_->confirmOff.observe(accountChanged);
    privacy_->confirmNewKey.observe(accountChanged);
    // The model may have no privacy part, and then there is nothing here to observe.
    if (const auto& privacy = model_->privacy()) {
        privacy->busy.observe(accountChanged);
        privacy->error.observe(accountChanged);
        privacy->recoverySaved.observe(accountChanged);
    }
}

// The window was created without a QObject parent, so it is deleted by hand, and before the
// members go, because its QML objects still need engine_. The placer is the window's child and
// goes with it. The QPointer is null if the window was never made or is already gone.
SettingsWindow::~SettingsWindow() {
    if (window_) delete window_.data();
}

void SettingsWindow::show() {
    // Taken before anything is built, so the time given to noteFirstFrame counts making the engine
    // and loading the QML at a first showing.
    const auto asked = std::chrono::steady_clock::now();
    // The pointer clears itself if the window is destroyed, so this also builds a new window, with
    // a new engine and placer, after such a loss.
    if (!window_) {
        engine_ = std::make_unique<QQmlEngine>();
        // The context property must be in place before create(), because the QML bindings look up
        // "settings" while the window is being made.
        engine_->rootContext()->setContextProperty("settings", this);
        QQmlComponent component(engine_.get(), QUrl("qrc:/Tandry/Settings/SettingsWindow.qml"));
        QObject* made = component.create();
        // The cast gives null both when creation failed and when the root object is not a window.
        // Both cases end in the same error path.
        window_ = qobject_cast<QQuickWindow*>(made);
        if (!window_) {
            log::logger("Settings")
                .error("the settings window could not be made: {}", component.errorString().toStdString());
            // This is either null, which delete accepts, or a root object of the wrong type that
            // nobody else would free. A later show starts again from the beginning, since window_
            // is still null.
            delete made;
            return;
        }
        placer_ = new WindowPlacer(window_, "settings", window_);
    }
    // Each showing reads the stored values afresh, as a newly made tab does.
    makeGeneral();
    // The current limit is worked out with the capacity of the disk that holds the home folder,
    // then turned into its position in allCacheLimits. If the list held it at position 2,
    // cacheIndex_ would become 2; a limit the list doesn't hold leaves 0, the first entry.
    const auto current = StorageSettings::current(CacheSettings::diskCapacity(files::homeFolder()));
    cacheIndex_ = 0;
    for (std::size_t i = 0; i < allCacheLimits.size(); ++i)
        if (allCacheLimits[i] == current) cacheIndex_ = static_cast<int>(i);
    // general_ is a new object by now, so the bindings must read again. Emitting before the window
    // is shown keeps a reused window from appearing with the values of its last showing.
    Q_EMIT generalChanged();
    Q_EMIT storageChanged();
    Q_EMIT tabChanged();
    noteFirstFrame(window_, "Settings", asked);
    placer_->show();
}

// One map of fixed texts, so QML needs a single constant property instead of one for each label.
// Its keys are the names QML looks up, and a renamed key reads there as undefined instead of
// failing to compile.
QVariantMap SettingsWindow::texts() const {
    QVariantMap t;
    t["openAtLoginTitle"] = q(GeneralSettings::openAtLoginTitle);
    t["openAtLoginFooter"] = q(GeneralSettings::openAtLoginFooter);
    t["uploadsHeader"] = q(GeneralSettings::uploadsHeader);
    t["uploadSpeedTitle"] = q(GeneralSettings::uploadSpeedTitle);
    t["uploadsFooter"] = q(GeneralSettings::uploadsFooter);
    t["appearanceHeader"] = q(GeneralSettings::appearanceHeader);
    t["driveIconTitle"] = q(GeneralSettings::driveIconTitle);
    t["driveIconFooter"] = q(GeneralSettings::driveIconFooter);
    QStringList icons;
    for (auto title : GeneralSettings::iconTitles) icons << q(title);
    t["iconTitles"] = icons;
    t["searchHeader"] = q(GeneralSettings::searchHeader);
    t["searchTitle"] = q(GeneralSettings::searchTitle);
    // Wayland has no key for an app to take (the X11 grab is all there is): the desktop binds it.
    const bool wayland = QGuiApplication::platformName().startsWith("wayland");
    // On Wayland both the shortcut text and the footer change together: the footer gets help
    // chosen by the desktop's name. Elsewhere the footer stays empty.
    t["searchShortcut"] =
        q(wayland ? GeneralSettings::searchShortcutElsewhere : GeneralSettings::searchShortcut);
    t["searchFooter"] = wayland ? QString::fromStdString(GeneralSettings::searchShortcutHelp(
                                      qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString()))
                                : QString();
    t["updatesHeader"] = q(GeneralSettings::updatesHeader);
    t["privacyHeader"] = q(GeneralSettings::privacyHeader);
    t["errorReportsTitle"] = q(GeneralSettings::errorReportsTitle);
    t["errorReportsFooter"] = q(GeneralSettings::errorReportsFooter);
    t["storageHeader"] = q(StorageSettings::header);
    t["limitTitle"] = q(StorageSettings::limitTitle);
    t["usingNowTitle"] = q(StorageSettings::usingNowTitle);
    t["freeUpTitle"] = q(StorageSettings::freeUpTitle);
    t["freeUpButton"] = q(StorageSettings::freeUpButton);
    t["storageFooter"] = q(StorageSettings::footer);
    t["freeUpConfirmTitle"] = q(StorageSettings::confirmTitle);
    t["freeUpConfirmMessage"] = q(StorageSettings::confirmMessage);
    t["freeUpConfirmButton"] = q(StorageSettings::confirmButton);
    t["encryptionTitle"] = q(PrivacySettings::switchTitle);
    t["statusTitle"] = q(PrivacySettings::statusTitle);
    t["encryptionFooter"] = q(PrivacySettings::footer);
    t["recoveryHeader"] = q(PrivacySettings::recoveryHeader);
    t["recoveryTitle"] = q(PrivacySettings::recoveryTitle);
    t["notSavedText"] = q(PrivacySettings::notSavedText);
    t["savedText"] = q(PrivacySettings::savedText);
    t["confirmOffTitle"] = q(PrivacySettings::confirmOffTitle);
    t["confirmOffMessage"] = q(PrivacySettings::confirmOffMessage);
    t["confirmOffButton"] = q(PrivacySettings::confirmOffButton);
    t["confirmNewKeyTitle"] = q(PrivacySettings::confirmNewKeyTitle);
    t["confirmNewKeyMessage"] = q(PrivacySettings::confirmNewKeyMessage);
    t["confirmNewKeyButton"] = q(PrivacySettings::confirmNewKeyButton);
    t["lostTitle"] = q(PrivacySettings::lostTitle);
    t["newKeyButton"] = q(PrivacySettings::newKeyButton);
    t["recoveryFooter"] = q(PrivacySettings::recoveryFooter);
    t["notSignedIn"] = q(AccountSettings::notSignedInText);
    t["emailTitle"] = q(AccountSettings::emailTitle);
    t["accountTitle"] = q(AccountSettings::accountTitle);
    t["openButton"] = q(AccountSettings::openButton);
    t["accountFooter"] = q(AccountSettings::accountFooter);
    t["signOutButton"] = q(AccountSettings::signOutButton);
    t["signOutFooter"] = q(AccountSettings::signOutFooter);
    t["signOutConfirmTitle"] = q(AccountSettings::confirmTitle);
    t["signOutConfirmMessage"] = q(AccountSettings::confirmMessage);
    t["signOutConfirmButton"] = q(AccountSettings::confirmButton);
    t["serverTitle"] = q(AccountSettings::serverTitle);
    t["otherServerButton"] = q(AccountSettings::otherServerButton);
    t["defaultServerButton"] = q(ServerChoice::defaultButton);
    t["serverFooter"] = q(AccountSettings::serverFooter);
    t["serverConfirmTitle"] = q(ServerChoice::confirmTitle);
    t["serverConfirmMessage"] = q(ServerChoice::confirmMessage);
    t["serverConfirmButton"] = q(ServerChoice::confirmButton);
    return t;
}

// The list is computed from the account at each read, so it has to be announced whenever the
// account changes.
QVariantList SettingsWindow::tabs() const {
    QVariantList out;
    for (const auto& tab : SettingsTabs::tabs(model_->account.get())) {
        QVariantMap m;
        m["label"] = QString::fromStdString(tab.label);
        m["identifier"] = QString::fromStdString(tab.identifier);
        out.push_back(m);
    }
    return out;
}

// The stored choice is looked up together with the account, so the answer can change without a
// call to setTab.
QString SettingsWindow::tab() const {
    return QString::fromStdString(SettingsTabs::selected(defaults_, model_->account.get()));
}

// The choice goes into the defaults, not into the window, so it may be set before the window
// exists; a following show then brings up that tab.
void SettingsWindow::setTab(const QString& identifier) {
    SettingsTabs::select(defaults_, identifier.toStdString());
    Q_EMIT tabChanged();
}

QStringList SettingsWindow::limitTitles() const {
    QStringList out;
    for (const auto& c : GeneralSettings::limitChoices) out << q(c.title);
    return out;
}

// -1 tells QML that no entry is selected, for when the model has no index for the current limit.
int SettingsWindow::limitIndex() const {
    auto i = general_->uploadLimitIndex();
    return i ? static_cast<int>(*i) : -1;
}

QStringList SettingsWindow::cacheTitles() const {
    QStringList out;
    for (auto l : allCacheLimits) out << QString::fromStdString(title(l));
    return out;
}

int SettingsWindow::cacheIndex() const {
    return cacheIndex_;
}

QString SettingsWindow::usingNow() const {
    return QString::fromStdString(StorageSettings::usingNowText(model_->sync.get()));
}

bool SettingsWindow::canFreeUp() const {
    return StorageSettings::canFreeUp(model_->phase.get());
}

bool SettingsWindow::encryptionOn() const {
    return PrivacySettings::isOn(model_->account.get());
}

QString SettingsWindow::privacyError() const {
    return q(privacy_->error());
}

QString SettingsWindow::privacyStatus() const {
    return QString::fromStdString(privacyStatusOf(*model_).text);
}

bool SettingsWindow::privacyCheck() const {
    return privacyStatusOf(*model_).check;
}

QString SettingsWindow::privacyDetail() const {
    return q(privacyStatusOf(*model_).detail);
}

// Without an account this is an empty string; hasAccount is the property that tells the two states
// apart.
QString SettingsWindow::email() const {
    const auto& a = model_->account.get();
    return a ? QString::fromStdString(a->email) : QString();
}

// Replaces general_ and with it the observed values, so the observer has to be attached again to
// each new object. The old object is destroyed here, so no reference into it may be kept across a
// show.
void SettingsWindow::makeGeneral() {
    auto options = generalOptions();
    options.main = &model_->executor();
    general_ = std::make_unique<GeneralSettings>(std::move(options));
    // A change the disk refused puts its switch back after the window showed it.
    general_->openAtLogin.observe([this](const auto&) { Q_EMIT generalChanged(); });
}

QString SettingsWindow::signOutProblem() const {
    return q(account_->signOutProblem.get());
}

// The signal is sent even if the model kept its old value, so the switch in the window falls back
// to what is really set.
void SettingsWindow::setOpenAtLogin(bool on) {
    general_->setOpenAtLogin(on);
    Q_EMIT generalChanged();
}

void SettingsWindow::setLimitIndex(int index) {
    // The negative test comes first because -1 cast to size_t would be a huge number. QML may pass
    // -1 when nothing is selected, and such a call changes nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= GeneralSettings::limitChoices.size()) return;
    general_->setUploadLimit(GeneralSettings::limitChoices[static_cast<std::size_t>(index)].mbps);
    Q_EMIT generalChanged();
}

void SettingsWindow::setIconIndex(int index) {
    // Indexes 0 to 2 are cast straight to DriveIconChoice, so the order in QML must match the
    // enum's, and this bound must grow with it.
    if (index < 0 || index > 2) return;
    general_->setDriveIcon(static_cast<DriveIconChoice>(index));
    Q_EMIT generalChanged();
}

void SettingsWindow::setSendsErrorReports(bool on) {
    general_->setSendsErrorReports(on);
    Q_EMIT generalChanged();
}

void SettingsWindow::setCacheIndex(int index) {
    // Choosing the current entry again returns early as well, so nothing is saved or announced for
    // it.
    if (index < 0 || static_cast<std::size_t>(index) >= allCacheLimits.size() || index == cacheIndex_) return;
    cacheIndex_ = index;
    StorageSettings::save(allCacheLimits[static_cast<std::size_t>(index)]);
    Q_EMIT storageChanged();
}

// This just files a request and emits nothing. The amount in use is refreshed later, when the
// model's sync or phase value changes.
void SettingsWindow::removeRecentFiles() {
    AppModel::requestClearRecentFiles();
}

void SettingsWindow::openAccountPage() {
    account_->openAccountPage();
}

// No result is returned here: progress and a refusal reach the window through the observed
// signingOut and signOutProblem values.
void SettingsWindow::signOut() {
    account_->signOut();
}

// Comes after construction because the choice is made elsewhere. Until then the server getters
// give empty or false. The phase is observed too, because whether a sign-out is needed first can
// change with it.
void SettingsWindow::setServerChoice(std::shared_ptr<ServerChoice> choice, std::function<void()> openStep) {
    server_ = std::move(choice);
    openServerStep_ = std::move(openStep);
    auto changed = [this](const auto&) { Q_EMIT accountChanged(); };
    server_->chosen.observe(changed);
    model_->phase.observe(changed);
    Q_EMIT accountChanged();
}

QString SettingsWindow::serverText() const {
    return server_ ? QString::fromStdString(server_->serverText()) : QString();
}

// Runs `go` at once if no sign-out is needed, otherwise hands it to the sign-out to run
// afterwards. `go` checks needsSignOut again, so a sign-out that did not happen ends there and the
// server is not changed.
void SettingsWindow::changeServer(bool toDefault) {
    if (!server_) return;
    // The sign-out may finish after this object is gone, so the step holds a QPointer and tests it
    // instead of using `this`.
    QPointer<SettingsWindow> self(this);
    auto go = [self, toDefault] {
        // A refused sign-out leaves the server as it is; the Account tab says why.
        if (!self || self->server_->needsSignOut()) return;
        if (toDefault) {
            self->server_->useDefault();
        } else if (self->openServerStep_) {
            self->openServerStep_();
        }
    };
    if (!server_->needsSignOut()) return go();
    account_->signOut(go);
}

}  // namespace zarvo
