/*
 * Turns model state into maps that QML reads, and calls from QML into calls on the models. The
 * adapters observe the values they show; a change arms a zero-interval timer, whose single shot
 * rebuilds the whole map through build() and emits viewChanged. What the user does goes to the
 * model and comes back to the screen by that same path. For saving and printing the recovery key
 * the desktop portal is tried first and Qt's own dialogs second, and the PDF is written on a pool
 * thread with the outcome posted back.
 */
#include "Tandry/App/Windows/WindowAdapters.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/App/Windows/DesktopPortal.hpp"
#include "Tandry/App/Windows/KeyPage.hpp"
#include "Tandry/Windows/HomeScreen.hpp"
#include "Tandry/Windows/MainRoute.hpp"
#include "Tandry/Windows/PrivacyTexts.hpp"
#include "Tandry/Windows/WindowTexts.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMimeData>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QUrl>
#include <QVariantList>

#include <string_view>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// An absent text becomes an empty string rather than an invalid QVariant, so QML reads a string
// either way.
QVariant q(const std::optional<std::string>& text) {
    return text ? QVariant(QString::fromStdString(*text)) : QVariant(QString());
}

const char* answerName(StartFresh::Case answer) {
    return StartFresh(answer).rawValue();
}

// The reverse of answerName: build() hands out the raw name as alertAnswer, and alertAction() and
// alertClosed() turn a name back into a case. An unknown name gives nullopt, on which both do
// nothing.
std::optional<StartFresh::Case> answerFromName(const QString& name) {
    if (auto a = StartFresh::fromRaw(name.toStdString())) return a->which();
    return std::nullopt;
}

}  // namespace

// ---- Clipboard ----

QtKeyBoard::QtKeyBoard(QClipboard* clipboard, QObject* parent) : QObject(parent), clipboard_(clipboard) {
    // The count also rises for this object's own putSecret() and clear(), since dataChanged is
    // emitted whoever changes the clipboard.
    connect(clipboard_, &QClipboard::dataChanged, this, [this] { ++changes_; });
}

void QtKeyBoard::putSecret(const std::string& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    // Clipboard managers keep no history of what carries this hint.
    data->setData(secretHint, "secret");
    // The clipboard takes ownership of the data, so it is not deleted here.
    clipboard_->setMimeData(data);
}

std::optional<std::string> QtKeyBoard::text() {
    const QMimeData* data = clipboard_->mimeData();
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

void QtKeyBoard::clear() {
    clipboard_->clear();
}

// ---- The shared rebuild ----

ViewAdapter::ViewAdapter(QObject* parent) : QObject(parent) {
    // The interval of 0 fires once control is back in the event loop, so several model changes
    // made in one go cost one rebuild. It also keeps the virtual build() out of the constructors:
    // they call changed(), and build() runs later on the complete object.
    coalesce_.setSingleShot(true);
    coalesce_.setInterval(0);
    connect(&coalesce_, &QTimer::timeout, this, [this] {
        view_ = build();
        Q_EMIT viewChanged();
    });
}

// Calls made while a rebuild is pending are dropped without loss, because build() reads the values
// as they are when the timer fires. Until then view_ holds the previous map.
void ViewAdapter::changed() {
    if (!coalesce_.isActive()) coalesce_.start();
}

QVariantMap ViewAdapter::texts() {
    QVariantMap map;
    for (const auto& [key, text] : windowTexts()) map.insert(q(key), q(text));
    map.insert("serverLink", ServerChoice::linkText);
    map.insert("serverTitle", ServerChoice::stepTitle);
    map.insert("serverMessage", ServerChoice::stepMessage);
    map.insert("serverField", ServerChoice::fieldLabel);
    map.insert("serverPlaceholder", ServerChoice::fieldPlaceholder);
    map.insert("serverUse", ServerChoice::useButton);
    map.insert("serverChecking", ServerChoice::checkingText);
    map.insert("serverDefault", ServerChoice::defaultButton);
    return map;
}

// ---- Main window ----

MainWindowAdapter::MainWindowAdapter(std::shared_ptr<AppModel> model, MainExecutor& executor,
                                     SettingsFileFlags& settings, std::shared_ptr<KeyClipboard> clipboard,
                                     QObject* parent)
    : ViewAdapter(parent),
      model_(std::move(model)),
      executor_(executor),
      settings_(settings),
      clipboard_(std::move(clipboard)) {
    // A missing flag reads as not seen and a missing text as empty, as on a first run.
    didSeeWelcome_ = settings_.flag(didSeeWelcomeKey).value_or(false);
    keyInsideSeen_ = settings_.text(recoveryKeyInsideSeenKey).value_or("");
    auto any = [this](const auto&) { changed(); };
    model_->phase.observe(any);
    model_->isBusy.observe(any);
    model_->errorMessage.observe(any);
    model_->needsAppUpdate.observe(any);
    model_->driveStatus.observe(any);
    model_->driveProblem.observe(any);
    model_->account.observe(any);
    model_->sync.observe(any);
    if (auto privacy = model_->privacy()) {
        // "Copied" belongs to the step that has ended, so it is reset. The serial goes up at each
        // notice, which lets QML notice a new step even where the screen's name stays the same.
        privacy->step.observe([this](const PrivacyStep&) {
            copied_ = false;
            ++stepSerial_;
            changed();
        });
        // A new ask is a new object with its own state and match code, so it needs observers of
        // its own.
        privacy->ask.observe([this](const auto&) {
            observeAsk();
            changed();
        });
        privacy->showsKeyField.observe(any);
        privacy->busy.observe(any);
        privacy->error.observe(any);
        privacy->recoverySaved.observe(any);
        privacy->holding.observe(any);
        privacy->dismissed.observe(any);
        privacy->lostKeyAnswer.observe(any);
    }
    // Picks up an ask that exists already. Calling this again for the same ask adds no second
    // observer.
    observeAsk();
    // Once now, so that the window's first showing has a recent look; then every 3 s while it
    // shows (the helper's socket is connected to at each look, which may start the helper).
    probe_.setInterval(3000);
    connect(&probe_, &QTimer::timeout, this, [this] { probeDesktop(); });
    probeDesktop();
    changed();
}

// The timer doubles as the record of whether the window shows, so a repeated notice changes
// nothing. On showing, one probe runs right away, since the timer's first tick comes only after 3
// s.
void MainWindowAdapter::setWindowShown(bool shown) {
    if (shown == probe_.isActive()) return;
    if (!shown) {
        probe_.stop();
        return;
    }
    probe_.start();
    probeDesktop();
}

void MainWindowAdapter::observeAsk() {
    auto privacy = model_->privacy();
    auto ask = privacy ? privacy->ask.get() : nullptr;
    // With no ask, observedAsk_ keeps its old value, so the same ask coming back is not observed
    // twice.
    if (!ask || ask == observedAsk_) return;
    observedAsk_ = ask;
    // The ask outlives nothing of ours: observers only ask for a rebuild.
    ask->observeState([this](const auto&) { changed(); });
    ask->observeMatchCode([this](const auto&) { changed(); });
}

void MainWindowAdapter::probeDesktop() {
    // The adapter may be gone before the probe ends. The background job therefore uses only its
    // own reference to the executor, and self is looked at only in the posted part. A result equal
    // to the last one is dropped there, so that a probe every 3 s does not rebuild an unchanged
    // view.
    QPointer<MainWindowAdapter> self(this);
    MainExecutor& executor = executor_;
    executor_.background([self, &executor] {
        const auto found = DesktopSetup::probe(DesktopSetup::defaultPlaces());
        executor.post([self, found] {
            if (!self || self->desktop_ == found) return;
            self->desktop_ = found;
            self->changed();
        });
    });
}

// The key is given out only while it is being saved or typed back. In other steps the result is
// empty, and copyKey(), saveKeyPdf() and printKey() then do nothing.
QString MainWindowAdapter::shownKey() const {
    auto privacy = model_->privacy();
    if (!privacy) return {};
    const auto& step = privacy->step.get();
    if (step.kind == PrivacyStep::Kind::saveKey || step.kind == PrivacyStep::Kind::typeBack)
        return q(step.text);
    return {};
}

// Reads the current values afresh and fills in every entry of the map, using false or an empty
// string where the privacy model, the ask or the server choice is absent. The members it changes
// only remember what was last logged, so a rebuild that alters nothing logs nothing.
QVariantMap MainWindowAdapter::build() {
    QVariantMap v;
    const AppModel& m = *model_;
    const char* screen = mainScreenName(chooseMainScreen(m, didSeeWelcome_));
    // Scripts follow the window by the "screen:" line.
    // The address step stands in for the signed-out screens only.
    if (serverStep_ && server_ && m.phase.get() == AppModel::Phase::signedOut &&
        (std::string_view(screen) == "welcome" || std::string_view(screen) == "signIn"))
        screen = "server";
    // Compared after the address step has had its say, so the log names the screen that really
    // shows.
    if (screen != lastScreen_) {
        log::logger("App").info("screen: {}", screen);
        lastScreen_ = screen;
    }
    v["screen"] = screen;
    v["stepSerial"] = stepSerial_;
    v["serverChecking"] = server_ && server_->checking.get();
    v["serverError"] = server_ ? q(server_->error.get()) : QVariant(QString());
    v["serverChosen"] = server_ && server_->chosen.get().has_value();
    v["serverAddress"] = server_ && server_->chosen.get() ? q(server_->chosen.get()->toString()) : QString();
    v["serverNote"] = server_ && server_->chosen.get()
                          ? q("Signing in at " + ServerCheck::hostText(*server_->chosen.get()))
                          : QString();
    v["busy"] = m.isBusy.get();
    v["error"] = q(m.errorMessage.get());

    // Set-up
    const auto privacy = m.privacy();
    const PrivacyStep step = privacy ? privacy->step.get() : PrivacyStep::none();
    const bool keyStep = showsKeyStep(m);
    v["setupText"] = q(setupIntroText(keyStep));
    QVariantList steps;
    const auto setup = setupSteps(m.driveStatus.get(), step, m.account.get(), keyStep, desktop_);
    // 0 means that no step is active. With steps 1 to 3 and only step 2 active, the logged number
    // is 2.
    int active = 0;
    for (const auto& s : setup)
        if (s.active) active = s.number;
    if (active != lastActiveStep_) {
        log::logger("App").info("set-up step: {}", active);
        lastActiveStep_ = active;
    }
    for (const auto& s : setup) {
        steps.append(QVariantMap{{"number", s.number},
                                 {"done", s.done},
                                 {"active", s.active},
                                 {"title", q(s.title)},
                                 {"detail", q(s.detail)},
                                 {"button", q(s.button)},
                                 {"saveKey", s.action == SetupStep::Action::saveKey}});
    }
    v["steps"] = steps;
    // The status text is passed on as a failure message only for the failed kind; for other kinds
    // the message is empty.
    const bool failed = m.driveStatus.get().kind == AppModel::DriveStatus::Kind::failed;
    v["failedMessage"] = failed ? q(m.driveStatus.get().text) : QString();

    // Private files
    v["privacyBusy"] = privacy && privacy->busy.get();
    v["privacyError"] = privacy ? q(privacy->error.get()) : QVariant(QString());
    v["holding"] = privacy && privacy->holding.get();
    v["showsBack"] = privacy && privacy->showsKeyField.get();
    // The split form is for display only: the clipboard, the PDF and the printer get the key as
    // shownKey() returns it.
    v["keyDisplay"] = q(splitForDisplay(shownKey().toStdString()));
    v["copied"] = copied_;
    const auto ask = privacy ? privacy->ask.get() : nullptr;
    std::optional<DeviceAsk::State> askState;
    if (ask) askState = ask->state().get();
    const auto letIn = letInState(askState);
    v["matchCode"] =
        ask && ask->matchCode().get() ? q(*ask->matchCode().get()) : QString::fromUtf8(noMatchCode);
    v["letInText"] = q(letIn.text);
    // Offered only when an ask exists, because askAgain() restarts that very object.
    v["asksAgain"] = letIn.asksAgain && ask;
    const auto answer = privacy ? privacy->lostKeyAnswer.get() : std::nullopt;
    const auto alert = answer ? lostKeyAlert(*answer) : std::nullopt;
    // An answer need not have an alert: alertAnswer can be set while alertShown is false and the
    // alert's texts are empty.
    v["alertShown"] = alert.has_value();
    v["alertAnswer"] = answer ? QString(answerName(*answer)) : QString();
    v["alertTitle"] = alert ? q(alert->title) : QString();
    v["alertMessage"] = alert ? q(alert->message) : QString();
    v["alertAction"] = alert ? q(alert->action) : QString();

    // What scripts wait for before they look at the window.
    const std::string moment = std::string(screen) +
                               (v["privacyError"].toString().isEmpty() ? "" : " error") +
                               (alert ? " alert" : "") + (ask && ask->matchCode().get() ? " code" : "");
    // The parts keep a fixed order: screen, error, alert, code. The signIn screen with a privacy
    // error and a match code, for example, gives "signIn error code".
    if (moment != lastMoment_) {
        log::logger("App").info("view: {}", moment);
        lastMoment_ = moment;
    }

    // Home
    const auto line = driveStatusLine(m);
    v["statusIcon"] = q(line.icon);
    v["statusColor"] = q(line.color);
    v["statusTitle"] = q(line.title);
    v["statusDetail"] = q(line.detail);
    v["driveProblem"] = q(m.driveProblem.get().value_or(""));
    v["showsSetup"] = homeShowsSetup(m);
    v["canOpenDrive"] = homeCanOpenDrive(m);
    QVariantList rows;
    for (const auto& r : homeSetupRows(m, desktop_)) {
        // The action goes to QML as the enumerator's number, so reordering the enumerators changes
        // what QML receives.
        rows.append(QVariantMap{{"done", r.done},
                                {"title", q(r.title)},
                                {"detail", q(r.detail)},
                                {"button", q(r.button)},
                                {"action", static_cast<int>(r.action)}});
    }
    v["homeRows"] = rows;
    // Key files found by the sync are mentioned only while the drive is mounted; otherwise the
    // list is empty and so is the text.
    const bool mounted = m.driveStatus.get().kind == AppModel::DriveStatus::Kind::mounted;
    const auto unseen =
        mounted ? unseenRecoveryKeyPaths(m.sync.get().recoveryKeyFiles.value_or(std::vector<std::string>{}),
                                         keyInsideSeen_)
                : std::vector<std::string>{};
    // With several unseen files the text names the first, the same one that showKeyFile() points
    // at.
    v["keyInside"] = unseen.empty() ? QString() : q(recoveryKeyInsideText(unseen.front()));
    return v;
}

// Comes after construction. Until then server_ is null, and showServerStep(), useServer() and
// useDefaultServer() return at once.
void MainWindowAdapter::setServerChoice(std::shared_ptr<ServerChoice> choice) {
    server_ = std::move(choice);
    auto any = [this](const auto&) { changed(); };
    server_->chosen.observe(any);
    server_->checking.observe(any);
    server_->error.observe(any);
    changed();
}

void MainWindowAdapter::showServerStep() {
    if (!server_) return;
    // Only a wish: build() shows the address step while the phase is signedOut and the screen
    // would otherwise be welcome or signIn.
    serverStep_ = true;
    server_->cancel();
    changed();
}

void MainWindowAdapter::useServer(const QString& typed) {
    if (!server_) return;
    QPointer<MainWindowAdapter> self(this);
    server_->use(typed.toStdString(), [self](bool kept) {
        // When the address is not kept, the step stays open, and server_->error reaches the view
        // through its own observer.
        if (!self || !kept) return;
        // Chosen: on to signing in there.
        self->serverStep_ = false;
        // Also marks the welcome as seen, in memory and in the settings, and asks for the rebuild.
        self->getStarted();
    });
}

void MainWindowAdapter::useDefaultServer() {
    if (!server_) return;
    QPointer<MainWindowAdapter> self(this);
    // Unlike useServer(), this leaves the welcome flag alone, so the user returns to whichever
    // signed-out screen was due.
    server_->useDefault([self](bool kept) {
        if (!self || !kept) return;
        self->serverStep_ = false;
        self->changed();
    });
}

void MainWindowAdapter::leaveServerStep() {
    if (server_) server_->cancel();
    serverStep_ = false;
    changed();
}

void MainWindowAdapter::getStarted() {
    // The member serves the next rebuild, the stored flag the next run of the app.
    didSeeWelcome_ = true;
    settings_.setFlag(didSeeWelcomeKey, true);
    changed();
}

void MainWindowAdapter::signIn() {
    if (!model_->isBusy.get()) model_->signInWithBrowser();
}

void MainWindowAdapter::cancelSignIn() {
    model_->cancelSignIn();
}

void MainWindowAdapter::createAccount() {
    QDesktopServices::openUrl(QUrl(q(ZarvoConfig::webPage("app/signup").toString())));
}

void MainWindowAdapter::checkAgain() {
    // The probe runs in the background, so connect() does not wait for what it finds.
    probeDesktop();
    model_->connect();
}

void MainWindowAdapter::turnOn() {
    if (auto p = model_->privacy(); p && p->hasFlow()) p->turnOn();
}

void MainWindowAdapter::screenDrawn(const QString& screen) {
    log::logger("App").info("screen drawn: {}", screen.toStdString());
}

void MainWindowAdapter::notNow() {
    if (auto p = model_->privacy(); p && !p->busy.get()) p->notNow();
}

void MainWindowAdapter::copyKey() {
    const QString key = shownKey();
    if (key.isEmpty() || !clipboard_) return;
    clipboard_->copy(key.toStdString());
    // Stays set until the step changes or keyScreenShown() is called.
    copied_ = true;
    changed();
}

// Asks for a place through the portal and falls back to a Qt dialog in two cases: ask() returns
// false when it could not ask, or the refusal callback runs later. The key is captured by value,
// so the page holds the key that was on screen at the click even if the step changes while the
// chooser is open.
void MainWindowAdapter::saveKeyPdf() {
    const QString key = shownKey();
    if (key.isEmpty()) return;
    QPointer<MainWindowAdapter> self(this);
    // The portal expects current_folder as bytes ending in a null, hence the appended '\0'.
    const QVariantMap options{{"current_name", QString::fromUtf8(keyPageFileName)},
                              {"current_folder", QDir::homePath().toUtf8().append('\0')}};
    const bool asked = DesktopPortal::ask(
        "org.freedesktop.portal.FileChooser", "SaveFile", {QString(), QString::fromUtf8(keyPageTitle)},
        options,
        [self, key](uint response, const QVariantMap& results) {
            // Any response but 0 means that no place was chosen, so nothing is written and no
            // error is shown.
            if (!self || response != 0) return;
            // An empty list of addresses gives an empty URL here. That is no local file, so
            // writeKeyPdf() gets an empty path and reports the key as not saved.
            const QUrl url(results.value("uris").toStringList().value(0));
            // A chooser may offer places that are no files here: the key was not saved there.
            self->writeKeyPdf(url.isLocalFile() ? url.toLocalFile() : QString(), key);
        },
        [self, key](const QString& why) {
            log::logger("App").info("the desktop portal has no file chooser: {}", why.toStdString());
            if (self) self->saveKeyPdfWithDialog(key);
        });
    // True means that one of the two callbacks will follow, so opening the Qt dialog here as well
    // could ask the user twice.
    if (asked) {
        log::logger("App").info("recovery-key PDF: asked the desktop portal where");
    } else {
        saveKeyPdfWithDialog(key);
    }
}

void MainWindowAdapter::saveKeyPdfWithDialog(const QString& key) {
    const QString proposed = QDir::home().filePath(QString::fromUtf8(keyPageFileName));
    // The desktop's own dialog where its platform theme has one, else Qt's.
    const QString path =
        QFileDialog::getSaveFileName(nullptr, QString::fromUtf8(keyPageTitle), proposed, "PDF (*.pdf)");
    // An empty path means that the user cancelled. It must stop here, because writeKeyPdf() would
    // report it as a failed save.
    if (path.isEmpty()) return;
    writeKeyPdf(path, key);
}

void MainWindowAdapter::writeKeyPdf(const QString& path, const QString& key) {
    // Held weakly, so that a slow write does not keep the privacy model alive; if the model is
    // gone by then, the outcome is dropped.
    std::weak_ptr<PrivacyModel> privacy = model_->privacy();
    // The key is a secret the user may rely on alone: a page that wasn't written must not pass
    // for saved.
    auto tell = [privacy](bool saved) {
        // Success also clears the error left by an earlier failed try.
        if (auto p = privacy.lock())
            p->setError(saved ? std::nullopt : std::optional<std::string>(keyPageNotSavedText));
    };
    if (path.isEmpty()) {
        tell(false);
        return;
    }
    // Drawn here, written (and synced) on the pool: a slow disk doesn't hold up the window. The
    // chooser is closed by then, so the outcome is told in the window as it comes back.
    const QByteArray pdf = keyPagePdf(key);
    // The job holds only the path, the finished bytes and the weak pointer inside tell, so the
    // adapter may go away while it runs. The outcome is queued to qApp because the model belongs
    // to the main thread.
    QThreadPool::globalInstance()->start([path, pdf, tell] {
        const bool saved = writeKeyPageFile(path, pdf);
        QMetaObject::invokeMethod(
            qApp, [tell, saved] { tell(saved); }, Qt::QueuedConnection);
    });
}

// Printing through the portal takes two calls: PreparePrint shows the dialog and returns a token
// for the user's choices, then Print sends the page with that token. A refusal of the first call,
// or no portal at all, leads to Qt's dialog.
void MainWindowAdapter::printKey() {
    const QString key = shownKey();
    if (key.isEmpty()) return;
    QPointer<MainWindowAdapter> self(this);
    // The portal's print dialog first; the page goes to the printer it chose.
    const bool asked = DesktopPortal::ask(
        "org.freedesktop.portal.Print", "PreparePrint",
        {QString(), QString::fromUtf8(keyPageTitle), QVariantMap(), QVariantMap()}, QVariantMap(),
        [key](uint response, const QVariantMap& results) {
            if (response == 0) printThroughPortal(key, results.value("token").toUInt());
        },
        [self, key](const QString& why) {
            log::logger("App").info("the desktop portal has no print dialog: {}", why.toStdString());
            if (self) printWithDialog(key);
        });
    if (!asked) printWithDialog(key);
}

void MainWindowAdapter::printThroughPortal(const QString& key, uint token) {
    // The page goes over as an open file, readable by the user only; the file goes when this returns.
    QTemporaryFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
                            .filePath("tandry-key-XXXXXX.pdf"));
    if (!file.open()) {
        log::logger("App").error("the recovery key could not be printed: no temporary file");
        return;
    }
    writeKeyPagePdf(file, key);
    // The portal reads through the descriptor, not through Qt's buffer, so the bytes must have
    // reached the file first.
    file.flush();
    // A duplicated descriptor shares its read position with the original. Without going back to
    // the start, the portal would begin reading at the end of the page.
    file.seek(0);
    // Holds a duplicate of the handle, so the page stays readable after the temporary file's name
    // is removed.
    const QDBusUnixFileDescriptor page(file.handle());
    DesktopPortal::ask(
        "org.freedesktop.portal.Print", "Print",
        {QString(), QString::fromUtf8(keyPageTitle), QVariant::fromValue(page)}, {{"token", token}},
        [](uint response, const QVariantMap&) {
            if (response != 0) log::logger("App").info("the recovery key was not printed");
        },
        [](const QString& why) {
            log::logger("App").error("the recovery key could not be printed: {}", why.toStdString());
        });
}

void MainWindowAdapter::printWithDialog(const QString& key) {
    QPrinter printer;
    QPrintDialog dialog(&printer);
    if (dialog.exec() != QDialog::Accepted) return;
    drawKeyPage(printer, key);
}

void MainWindowAdapter::keySaved() {
    if (auto p = model_->privacy()) p->keySaved();
}

void MainWindowAdapter::confirmKey(const QString& typed) {
    auto p = model_->privacy();
    // Empty text, or a call while the model is still busy, is dropped without a message. unlock()
    // keeps the same rule.
    if (!p || typed.isEmpty() || p->busy.get()) return;
    p->confirmKey(typed.toStdString());
}

void MainWindowAdapter::showKeyAgain() {
    if (auto p = model_->privacy(); p && !p->busy.get()) p->showKeyAgain();
}

void MainWindowAdapter::unlock(const QString& typed) {
    auto p = model_->privacy();
    if (!p || typed.isEmpty() || p->busy.get()) return;
    p->unlock(typed.toStdString());
}

void MainWindowAdapter::useRecoveryKey() {
    if (auto p = model_->privacy()) {
        // Cleared on the way in, and again in back(), so that an error from one screen does not
        // show on the other.
        p->setError(std::nullopt);
        p->setShowsKeyField(true);
    }
}

void MainWindowAdapter::back() {
    if (auto p = model_->privacy()) {
        p->setShowsKeyField(false);
        p->setError(std::nullopt);
    }
}

void MainWindowAdapter::lostKey() {
    if (auto p = model_->privacy(); p && !p->busy.get()) p->checkLostKey();
}

void MainWindowAdapter::askAgain() {
    if (auto p = model_->privacy(); p && p->ask.get()) p->ask.get()->start();
}

// Acts on the button of the lost-key alert. startFresh() gets true only when the answer was
// lockedFiles. For noKeys there is nothing to do beyond closing the alert, which alertClosed()
// handles.
void MainWindowAdapter::alertAction(const QString& answer) {
    auto p = model_->privacy();
    const auto which = answerFromName(answer);
    if (!p || !which) return;
    switch (*which) {
        case StartFresh::Case::allowed:
            p->startFresh(false);
            break;
        case StartFresh::Case::lockedFiles:
            p->startFresh(true);
            break;
        case StartFresh::Case::tooManyFiles:
            p->clearLostKeyAnswer(*which);
            // Checked because calling an empty std::function throws; AppWindows sets it right
            // after constructing the adapter.
            if (openFeedback) openFeedback();
            break;
        case StartFresh::Case::noKeys:
            break;
    }
}

void MainWindowAdapter::alertClosed(const QString& answer) {
    auto p = model_->privacy();
    // Names the answer that the alert was showing; a name that matches no case clears nothing.
    if (auto which = answerFromName(answer); p && which) p->clearLostKeyAnswer(*which);
}

void MainWindowAdapter::openDrive() {
    model_->openInFinder([](const std::filesystem::path& root) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(q(root.string())));
    });
}

void MainWindowAdapter::connectDrive() {
    model_->connect();
}

void MainWindowAdapter::enterKey() {
    if (auto p = model_->privacy()) p->resumeDismissedStep();
}

void MainWindowAdapter::showKeyFile() {
    const auto& paths = model_->sync.get().recoveryKeyFiles;
    const auto unseen = unseenRecoveryKeyPaths(paths.value_or(std::vector<std::string>{}), keyInsideSeen_);
    if (unseen.empty()) return;
    // The listed paths have to be relative to the mount point: joining an absolute path would
    // replace the mount point instead of extending it.
    const QString file = q((MountHelper::mountPoint() / unseen.front()).string());
    QDBusInterface manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1");
    manager.asyncCall("ShowItems", QStringList{QUrl::fromLocalFile(file).toString()}, QString());
}

void MainWindowAdapter::acknowledgeKeyFiles() {
    const auto& paths = model_->sync.get().recoveryKeyFiles;
    // Takes in all current paths, not just the one the text named, and keeps the result in memory
    // for the next rebuild and in the settings for the next run.
    keyInsideSeen_ = acknowledgeRecoveryKeyPaths(paths.value_or(std::vector<std::string>{}), keyInsideSeen_);
    settings_.setText(recoveryKeyInsideSeenKey, keyInsideSeen_);
    changed();
}

bool MainWindowAdapter::hasKeyText(const QString& typed) const {
    // The qualifier is needed: inside the class the bare name finds this member and hides the free
    // function.
    return zarvo::hasKeyText(typed.toStdString());
}

void MainWindowAdapter::keyScreenShown() {
    // Without this check, each showing of the key screen would cause a rebuild even though nothing
    // changed.
    if (!copied_) return;
    copied_ = false;
    changed();
}

// ---- Allow device ----

AllowDeviceAdapter::AllowDeviceAdapter(std::shared_ptr<DeviceRequests> requests, QObject* parent)
    : ViewAdapter(parent), requests_(std::move(requests)) {
    requests_->observeCurrent([this](const std::optional<WaitingDevice>& device) {
        changed();
        // With an error still to be read the window stays open, even though no device is waiting;
        // ok() then ends it.
        if (!device && !requests_->error().get()) Q_EMIT finished();
    });
    requests_->observeBusy([this](const auto&) { changed(); });
    requests_->observeError([this](const auto&) { changed(); });
    changed();
}

// The same condition under which the observer emits finished, so that AppWindows does not open a
// window that would have closed itself.
bool AllowDeviceAdapter::nothingToShow() const {
    return !requests_->current().get() && !requests_->error().get();
}

QVariantMap AllowDeviceAdapter::build() {
    QVariantMap v;
    const auto& device = requests_->current().get();
    v["waiting"] = device.has_value();
    v["label"] = device ? q(device->label) : QString();
    v["matchCode"] = device ? q(device->matchCode()) : QString();
    v["busy"] = requests_->busy().get();
    v["error"] = q(requests_->error().get());
    return v;
}

void AllowDeviceAdapter::allow() {
    if (!requests_->busy().get()) requests_->allow();
}

void AllowDeviceAdapter::deny() {
    if (!requests_->busy().get()) requests_->deny();
}

void AllowDeviceAdapter::ok() {
    requests_->dismissError();
    // Observers of the error only ask for a rebuild, so hiding the window has to be requested
    // here.
    Q_EMIT finished();
}

// ---- Feedback ----

FeedbackAdapter::FeedbackAdapter(std::shared_ptr<FeedbackForm> form, std::shared_ptr<AppModel> model,
                                 QObject* parent)
    : ViewAdapter(parent), form_(std::move(form)), model_(std::move(model)) {
    auto any = [this](const auto&) { changed(); };
    form_->message.observe(any);
    form_->includeDetails.observe(any);
    form_->busy.observe(any);
    form_->error.observe(any);
    form_->sent.observe(any);
    // signedIn is read anew at each rebuild, so a change of phase must cause one while the form is
    // open.
    model_->phase.observe(any);
    changed();
}

QVariantMap FeedbackAdapter::build() {
    QVariantMap v;
    v["message"] = q(form_->message.get());
    v["includeDetails"] = form_->includeDetails.get();
    v["busy"] = form_->busy.get();
    v["error"] = q(form_->error.get());
    v["sent"] = form_->sent.get();
    if (form_->sent.get()) log::logger("App").info("feedback: sent");
    v["signedIn"] = form_->signedIn();
    v["canSend"] = form_->canSend();
    return v;
}

void FeedbackAdapter::setMessage(const QString& text) {
    // The new text comes back through the observer of message, which rebuilds the map.
    form_->message.set(text.toStdString());
}

void FeedbackAdapter::setIncludeDetails(bool on) {
    form_->includeDetails.set(on);
}

void FeedbackAdapter::send() {
    // Asked again here, because the canSend in the map may be out of date until the pending
    // rebuild has run.
    if (form_->canSend()) form_->send();
}

void FeedbackAdapter::close() {
    // Emitted first: AppWindows hides the window during the emit, so what close() changes in the
    // form is not seen on screen.
    Q_EMIT closeRequested();
    form_->close();
}

}  // namespace zarvo
