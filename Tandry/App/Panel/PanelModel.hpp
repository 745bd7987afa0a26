#pragma once
// The panel's adapter: one `view` map built from the app model through the plain panel models,
// re-emitted only when it really changed; the tray icon's look likewise. QML binds to `view` and
// calls trigger() and setHovering().

#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/Panel/MenuBarMenu.hpp"
#include "Tandry/Panel/PanelRows.hpp"

#include <QObject>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace zarvo {

class PanelModel final : public QObject {
    Q_OBJECT
    // Each part has its own signal, so that a new upload figure redraws the card alone and the
    // rows are rebuilt only when which rows show changes.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY flagsChanged)
    Q_PROPERTY(bool hasActivity READ hasActivity NOTIFY flagsChanged)
    Q_PROPERTY(QVariantMap header READ header NOTIFY headerChanged)
    Q_PROPERTY(QStringList rowKeys READ rowKeys NOTIFY rowKeysChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QVariantList buttonsA READ buttonsA NOTIFY buttonsChanged)
    Q_PROPERTY(QVariantList buttonsB READ buttonsB NOTIFY buttonsChanged)
    Q_PROPERTY(QVariantList bottom READ bottom NOTIFY buttonsChanged)
    Q_PROPERTY(bool pointerInside READ pointerInside NOTIFY pointerInsideChanged)

  public:
    // What leads away from the panel; the owner closes the panel on `closePanel`.
    struct Actions {
        std::function<void()> closePanel;
        std::function<void(const std::string&)> openWindow;
        std::function<void()> openSettings;
        // Settings at the tab with that identifier ("privacy").
        std::function<void(const std::string&)> openSettingsAt;
        // Asks before restarting the computer, then asks the system.
        std::function<void()> confirmRestart;
        // Tells how to add Tandry to the file manager.
        std::function<void()> showFileManagerHelp;
        std::function<void(const std::string&)> openWebPage;
        std::function<void()> openInFinder;
        std::function<void()> showSearch;
        std::function<void()> quit;
        std::function<Date()> now;
    };

    PanelModel(AppModel& model, Actions actions, std::string appVersion, QObject* parent = nullptr);

    const QVariantMap& view() const { return view_; }
    bool signedIn() const { return view_.value("signedIn").toBool(); }
    bool hasActivity() const { return view_.value("hasActivity").toBool(); }
    QVariantMap header() const { return view_.value("header").toMap(); }
    QStringList rowKeys() const { return view_.value("rowKeys").toStringList(); }
    QVariantList rows() const { return view_.value("rows").toList(); }
    QVariantList buttonsA() const { return view_.value("buttonsA").toList(); }
    QVariantList buttonsB() const { return view_.value("buttonsB").toList(); }
    QVariantList bottom() const { return view_.value("bottom").toList(); }
    const std::string& iconName() const { return iconName_; }
    double busyFraction() const { return busyFraction_; }
    PanelState state() const;
    bool pointerInside() const { return pointerInside_; }

    Q_INVOKABLE void trigger(const QString& id, const QString& argument = {});
    Q_INVOKABLE void setHovering(const QString& part, bool on);
    // The pointer moved over the panel (what shows holds still from now on) or left it.
    Q_INVOKABLE void setPointerInside(bool inside);
    // The user did something here (a click, a key, a drop): what it changes shows at once, until
    // the pointer moves again.
    void letGo();
    // The panel closed: no drop mode and no hover outlive it.
    Q_INVOKABLE void panelClosed();
    // Whether the file manager has loaded Tandry's extension (probed by the app).
    void setFinderActionsOn(bool on);

    // Builds the view and the look now; tells only what changed.
    void refresh();
    // Times the view or the look was re-emitted.
    std::uint64_t emits() const { return emits_; }

  Q_SIGNALS:
    void flagsChanged();
    void headerChanged();
    void rowKeysChanged();
    void rowsChanged();
    void buttonsChanged();
    // The look's name or its ring step changed.
    void lookChanged();
    void pointerInsideChanged();
    // The user did something here: rows stop holding their heights.
    void acted();

  private:
    void scheduleRefresh();
    QVariantMap build(const PanelState& s, Date now);
    QVariantMap uploadCard(const PanelState& s, Date now);
    QVariant buttons(const std::vector<PanelButton>& list) const;

    AppModel& model_;
    Actions actions_;
    std::string appVersion_;
    QVariantMap view_;
    std::string iconName_;
    double busyFraction_ = 0;
    bool refreshPosted_ = false;
    bool pointerInside_ = false;
    bool holding_ = false;
    std::uint64_t emits_ = 0;

    // View state of the rows and cards, which lives as long as they show.
    std::set<std::string> hovering_;
    bool confirming_ = false;
    bool stopNoteShown_ = true;
    bool showsMore_ = false;
    bool finderActionsOn_ = true;
    std::optional<std::string> headlinePath_;
    std::optional<PrivacyProgressRow::Start> privacyStart_;
};

}  // namespace zarvo
