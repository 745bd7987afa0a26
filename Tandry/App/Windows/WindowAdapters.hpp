#pragma once
// What the main, allow-device and feedback windows show of the models, as one map per window that
// is built again (at most once per turn of the event loop) whenever something it shows changed;
// and the windows' actions. The rules and texts come from Tandry/Windows and the models.

#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/AppModel/ServerChoice.hpp"
#include "Tandry/Privacy/SettingsFileFlags.hpp"
#include "Tandry/Windows/FeedbackForm.hpp"
#include "Tandry/Windows/KeyClipboard.hpp"
#include "Tandry/Windows/SetupSteps.hpp"

#include <QClipboard>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace zarvo {

// The desktop's clipboard: the key goes there marked as a secret for clipboard managers.
class QtKeyBoard final : public QObject, public KeyClipboard::Board {
    Q_OBJECT

  public:
    explicit QtKeyBoard(QClipboard* clipboard, QObject* parent = nullptr);
    static constexpr const char* secretHint = "x-kde-passwordManagerHint";

    void putSecret(const std::string& text) override;
    std::optional<std::string> text() override;
    std::uint64_t changeCount() override { return changes_; }
    void clear() override;

  private:
    QClipboard* clipboard_;
    std::uint64_t changes_ = 0;
};

// A map rebuilt on change, coalesced into one rebuild per event-loop turn.
class ViewAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

  public:
    explicit ViewAdapter(QObject* parent = nullptr);
    const QVariantMap& view() const { return view_; }
    static QVariantMap texts();
    void changed();

  Q_SIGNALS:
    void viewChanged();

  protected:
    virtual QVariantMap build() = 0;

  private:
    QTimer coalesce_;
    QVariantMap view_;
};

class MainWindowAdapter final : public ViewAdapter {
    Q_OBJECT

  public:
    MainWindowAdapter(std::shared_ptr<AppModel> model, MainExecutor& executor, SettingsFileFlags& settings,
                      std::shared_ptr<KeyClipboard> clipboard, QObject* parent = nullptr);

    // Asked when the lost-key alert offers feedback.
    std::function<void()> openFeedback;

    // A new screen's first frame is drawn: the log says so, for scripts that click it.
    Q_INVOKABLE void screenDrawn(const QString& screen);
    Q_INVOKABLE void getStarted();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void createAccount();
    Q_INVOKABLE void checkAgain();
    Q_INVOKABLE void turnOn();
    Q_INVOKABLE void notNow();
    Q_INVOKABLE void copyKey();
    Q_INVOKABLE void saveKeyPdf();
    Q_INVOKABLE void printKey();
    Q_INVOKABLE void keySaved();
    Q_INVOKABLE void confirmKey(const QString& typed);
    Q_INVOKABLE void showKeyAgain();
    Q_INVOKABLE void unlock(const QString& typed);
    Q_INVOKABLE void useRecoveryKey();
    Q_INVOKABLE void back();
    Q_INVOKABLE void lostKey();
    Q_INVOKABLE void askAgain();
    Q_INVOKABLE void alertAction(const QString& answer);
    Q_INVOKABLE void alertClosed(const QString& answer);
    Q_INVOKABLE void openDrive();
    Q_INVOKABLE void connectDrive();
    Q_INVOKABLE void enterKey();
    Q_INVOKABLE void showKeyFile();
    Q_INVOKABLE void acknowledgeKeyFiles();
    Q_INVOKABLE bool hasKeyText(const QString& typed) const;
    // The main window shows or hides: the desktop is looked at again only while it shows, where
    // its set-up steps and home rows are read.
    void setWindowShown(bool shown);
    bool probesDesktop() const { return probe_.isActive(); }
    // A recovery-key screen shows afresh: the copied line goes.
    Q_INVOKABLE void keyScreenShown();

    // "Use another server…": the address step, shown in place of the welcome and sign-in
    // screens while signed out.
    void setServerChoice(std::shared_ptr<ServerChoice> choice);
    Q_INVOKABLE void showServerStep();
    Q_INVOKABLE void useServer(const QString& typed);
    Q_INVOKABLE void useDefaultServer();
    Q_INVOKABLE void leaveServerStep();

  private:
    QVariantMap build() override;
    void observeAsk();
    void probeDesktop();
    QString shownKey() const;
    // The recovery key's page: through the desktop portal where one runs, else Qt's dialogs.
    void saveKeyPdfWithDialog(const QString& key);
    void writeKeyPdf(const QString& path, const QString& key);
    static void printThroughPortal(const QString& key, uint token);
    static void printWithDialog(const QString& key);

    std::shared_ptr<AppModel> model_;
    MainExecutor& executor_;
    SettingsFileFlags& settings_;
    std::shared_ptr<KeyClipboard> clipboard_;
    bool didSeeWelcome_ = false;
    bool copied_ = false;
    std::string keyInsideSeen_;
    DesktopSetup desktop_;
    QTimer probe_;
    std::shared_ptr<DeviceAsk> observedAsk_;
    std::string lastScreen_;
    int lastActiveStep_ = -1;
    int stepSerial_ = 0;
    std::string lastMoment_;
    std::shared_ptr<ServerChoice> server_;
    bool serverStep_ = false;
};

class AllowDeviceAdapter final : public ViewAdapter {
    Q_OBJECT

  public:
    explicit AllowDeviceAdapter(std::shared_ptr<DeviceRequests> requests, QObject* parent = nullptr);

    // Whether the window should close now: nobody waits and no error shows.
    bool nothingToShow() const;

    Q_INVOKABLE void allow();
    Q_INVOKABLE void deny();
    Q_INVOKABLE void ok();

  Q_SIGNALS:
    // The waiting device went (answered or withdrawn) with no error to show.
    void finished();

  private:
    QVariantMap build() override;
    std::shared_ptr<DeviceRequests> requests_;
};

class FeedbackAdapter final : public ViewAdapter {
    Q_OBJECT

  public:
    FeedbackAdapter(std::shared_ptr<FeedbackForm> form, std::shared_ptr<AppModel> model,
                    QObject* parent = nullptr);

    Q_INVOKABLE void setMessage(const QString& text);
    Q_INVOKABLE void setIncludeDetails(bool on);
    Q_INVOKABLE void send();
    Q_INVOKABLE void close();

  Q_SIGNALS:
    void closeRequested();

  private:
    QVariantMap build() override;
    std::shared_ptr<FeedbackForm> form_;
    std::shared_ptr<AppModel> model_;
};

}  // namespace zarvo
