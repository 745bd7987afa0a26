#pragma once
// The tray icon's looks and the panel that opens from it: a frameless Qt Quick window under (or
// over) the icon, or an ordinary window where the tray gives no place or there is no tray.

#include "Tandry/App/Panel/PanelModel.hpp"
#include "Tandry/App/Panel/TrayIconImages.hpp"
#include "Tandry/Panel/DriveIcon.hpp"

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <QSystemTrayIcon>
#include <optional>

#include <chrono>
#include <memory>

class QQuickItem;
class QScreen;
class QQuickView;

namespace zarvo {

class DropAdapter;

class TrayPanel final : public QObject {
    Q_OBJECT

  public:
    // `actions.closePanel` is the panel's own; the others are the owner's.
    TrayPanel(AppModel& model, QSystemTrayIcon& tray, PanelModel::Actions actions, std::string appVersion,
              QObject* parent = nullptr);
    ~TrayPanel() override;

    void toggle();
    void open();
    void close();
    bool isOpen() const;
    PanelModel& panel() { return *panel_; }
    QQuickView* window() { return view_.get(); }
    const TrayIconImages& images() const { return images_; }

    // The desktop's appearance is dark.
    static bool isDarkAppearance();
    // Lays out every item under `root` now, as a frame would.
    static void settle(QQuickItem* root);
    // Draws the icon anew for its slot: the tray's colours are known once the icon sits in it.
    void updateIcon();

  Q_SIGNALS:
    // The panel's window showed or went.
    void openChanged(bool open);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    static QColor iconColor(const QRect& slot, QScreen* screen);
    // Sizes the window to the panel.
    void fit();
    // Places the open panel for its size: hung from the icon's slot, or as a window where it is (in
    // the middle of the screen when `opening`); either way inside the screen's free area.
    void place(bool opening);
    // The popup closes when the user turns elsewhere, but not while a press elsewhere may be a
    // drag on its way here, nor just after a drop on it.
    void closeWhenInactive();

    AppModel& model_;
    QSystemTrayIcon& tray_;
    std::unique_ptr<PanelModel> panel_;
    DropAdapter* drops_ = nullptr;
    std::unique_ptr<QQuickView> view_;
    TrayIconImages images_;
    std::unique_ptr<DriveIcon> driveIcon_;
    std::chrono::steady_clock::time_point droppedAt_;
    // Where the pointer was when a D-Bus tray host activated the icon: such a host tells no
    // geometry, and the click that activates it is on the icon.
    std::optional<QPoint> activatedAt_;
    // The icon's slot the open panel hangs from; none when it is a window.
    std::optional<QRect> slot_;
};

}  // namespace zarvo
