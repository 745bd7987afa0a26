#include "Tandry/App/Panel/TrayPanel.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/App/Panel/DropAdapter.hpp"
#include "Tandry/App/Panel/FirstFrame.hpp"
#include "Tandry/App/Panel/IconImageProvider.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace zarvo {

namespace {

// Whether a mouse button is held anywhere on the screen, which X11 alone tells; elsewhere none is.
bool buttonHeldAnywhere() {
    if (QGuiApplication::platformName() != "xcb") return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return false;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    if (!reply) return false;
    const bool held = reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
    std::free(reply);
    return held;
}

void polishTree(QQuickItem* item) {
    const auto children = item->childItems();
    for (QQuickItem* child : children) polishTree(child);
    item->ensurePolished();
}

}  // namespace

void TrayPanel::settle(QQuickItem* root) {
    // Layouts and positioners size themselves only when polished, which Qt does for a shown
    // window's next frame: a panel shown as it stands would first draw its last state (or, never
    // drawn, nothing) at its last size. Innermost first, then again until the sizes hold, since a
    // layout that sets its children's widths rewraps their texts.
    if (!root) return;
    QSizeF last(-1, -1);
    for (int pass = 0; pass < 10; ++pass) {
        polishTree(root);
        const QSizeF now(root->implicitWidth(), root->height());
        if (now == last) break;
        last = now;
    }
}

TrayPanel::TrayPanel(AppModel& model, QSystemTrayIcon& tray, PanelModel::Actions actions,
                     std::string appVersion, QObject* parent)
    : QObject(parent), model_(model), tray_(tray) {
    actions.closePanel = [this] { close(); };
    panel_ = std::make_unique<PanelModel>(model_, std::move(actions), std::move(appVersion), this);
    drops_ = new DropAdapter(model_, this);
    connect(drops_, &DropAdapter::dropped, this, [this] {
        // The drop's progress shows here: the panel comes back to the front to be read.
        droppedAt_ = std::chrono::steady_clock::now();
        panel_->letGo();
        if (isOpen()) view_->requestActivate();
    });
    connect(panel_.get(), &PanelModel::lookChanged, this, &TrayPanel::updateIcon);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger) return;
        const QRect slot = tray_.geometry();
        activatedAt_.reset();
        if (!slot.isValid() || slot.isEmpty()) activatedAt_ = QCursor::pos();
        toggle();
    });
    updateIcon();

    // The drive's icon follows the user's choice and the desktop's appearance; the drive learns it
    // from the container marker, set now, after every mount and after each change of appearance.
    driveIcon_ = std::make_unique<DriveIcon>(DriveIcon::systemOptions(&TrayPanel::isDarkAppearance));
    driveIcon_->apply();
    model_.driveStatus.observe([this](const DriveController::Status& status) {
        if (status.kind == DriveController::Status::Kind::mounted) driveIcon_->apply();
    });
    qApp->installEventFilter(this);
}

TrayPanel::~TrayPanel() {
    if (qApp) qApp->removeEventFilter(this);
}

bool TrayPanel::isDarkAppearance() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool TrayPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        // Each change applies once, half a second later, when the desktop has settled.
        QTimer::singleShot(500, this, [this] {
            driveIcon_->apply();
            updateIcon();
        });
    }
    return QObject::eventFilter(watched, event);
}

QColor TrayPanel::iconColor(const QRect& slot, QScreen* screen) {
    // A tray's background needn't match the app's palette (a dark bar over light windows is
    // common): where the pixels behind the icon can be read (an X11 tray), the icon is light on a
    // dark bar and dark on a light one. The slot's edges are read, clear of the icon's own drawing.
    if (screen && slot.isValid() && slot.width() > 4 && slot.height() > 4) {
        const QRect local = slot.translated(-screen->geometry().topLeft());
        const QImage behind =
            screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
        if (!behind.isNull() && behind.width() > 2 && behind.height() > 2) {
            long sum = 0;
            int count = 0;
            for (int y = 0; y < behind.height(); ++y) {
                for (int x : {0, behind.width() - 1}) {
                    sum += QColor(behind.pixel(x, y)).lightness();
                    ++count;
                }
            }
            return sum / count < 128 ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1d, 0x1d, 0x1f);
        }
    }
    return QGuiApplication::palette().color(QPalette::WindowText);
}

void TrayPanel::updateIcon() {
    const QRect slot = tray_.geometry();
    const int size = slot.isValid() && slot.height() > 0 ? slot.height() : 22;
    QScreen* screen = slot.isValid() ? QGuiApplication::screenAt(slot.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QColor color = iconColor(slot, screen);
    tray_.setIcon(QIcon(images_.look(panel_->iconName(), panel_->busyFraction(), size, ratio, color)));
}

bool TrayPanel::isOpen() const {
    return view_ && view_->isVisible();
}

void TrayPanel::toggle() {
    if (isOpen()) {
        close();
    } else {
        open();
    }
}

void TrayPanel::open() {
    const auto asked = std::chrono::steady_clock::now();
    // What waits in Downloads is counted afresh for the user who looks.
    model_.checkLeftovers();
    QRect slot = QSystemTrayIcon::isSystemTrayAvailable() && tray_.isVisible() ? tray_.geometry() : QRect();
    if ((!slot.isValid() || slot.isEmpty()) && activatedAt_)
        slot = QRect(*activatedAt_ - QPoint(12, 12), QSize(24, 24));
    activatedAt_.reset();
    const bool anchored = slot.isValid() && !slot.isEmpty();
    if (!view_) {
        view_ = std::make_unique<QQuickView>();
        view_->engine()->addImageProvider("icon", new IconImageProvider);
        view_->rootContext()->setContextProperty("panel", panel_.get());
        view_->rootContext()->setContextProperty("drops", drops_);
        view_->setResizeMode(QQuickView::SizeViewToRootObject);
        view_->setTitle("Tandry");
        view_->setColor(QColor(0xf5, 0xf5, 0xf7));
        view_->setSource(QUrl("qrc:/qt/qml/Tandry/Panel/Panel.qml"));
        if (view_->status() == QQuickView::Error) {
            for (const auto& e : view_->errors())
                log::logger("App").error("panel: {}", e.toString().toStdString());
        }
        connect(view_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible) panel_->panelClosed();
            Q_EMIT openChanged(visible);
        });
        connect(view_.get(), &QWindow::activeChanged, this, &TrayPanel::closeWhenInactive);
        // Rows come and go while it is open: the window takes the panel's new height, and must
        // not grow off the screen.
        if (QQuickItem* root = view_->rootObject()) {
            connect(root, &QQuickItem::heightChanged, this, [this] {
                fit();
                if (isOpen()) place(false);
            });
        }
    }
    // What changed while it was hidden is laid out now, so that it opens at its own size, placed
    // for that size, and its first frame is the current state.
    panel_->refresh();
    settle(view_->rootObject());
    fit();
    if (QQuickItem* root = view_->rootObject()) {
        // Each opening starts with no control marked: the first key press marks the first.
        root->forceActiveFocus();
    }
    if (anchored) {
        slot_ = slot;
        view_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    } else {
        // No place to hang from: an ordinary window.
        slot_.reset();
        view_->setFlags(Qt::Window);
    }
    place(true);
    noteFirstFrame(view_.get(), "the panel", asked);
    view_->show();
    view_->raise();
    view_->requestActivate();
    log::logger("App").info("panel shown at {},{} ({})", view_->x(), view_->y(),
                            anchored ? "by the icon" : "as a window");
}

void TrayPanel::fit() {
    const QQuickItem* root = view_->rootObject();
    if (!root) return;
    // Exactly the panel's size, bounds and all: a compositor that sizes windows itself (sway
    // answers a focus change with the size it last knew) can neither cut the panel short nor leave
    // a strip it never draws. The bounds open first, so that neither holds the new size back.
    const QSize size = root->size().toSize();
    view_->setMinimumSize(view_->minimumSize().boundedTo(size));
    view_->setMaximumSize(view_->maximumSize().expandedTo(size));
    view_->resize(size);
    view_->setMinimumSize(size);
    view_->setMaximumSize(size);
}

void TrayPanel::place(bool opening) {
    // The size the window is taking, which it may not have yet.
    const QQuickItem* root = view_->rootObject();
    const QSize size = root ? root->size().toSize() : view_->size();
    QScreen* screen =
        slot_ ? QGuiApplication::screenAt(slot_->center()) : (opening ? nullptr : view_->screen());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QPoint at;
    if (slot_) {
        // Under an icon in the upper half of the screen, else over it.
        at = {slot_->center().x() - size.width() / 2, slot_->center().y() < area.center().y()
                                                          ? slot_->bottom() + 4
                                                          : slot_->top() - size.height() - 4};
    } else {
        at = opening ? area.center() - QPoint(size.width() / 2, size.height() / 2) : view_->position();
    }
    // Taller than the area, its top stays in sight.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    if (opening || at != view_->position()) view_->setPosition(at);
}

void TrayPanel::closeWhenInactive() {
    using namespace std::chrono_literals;
    if (!view_ || !view_->flags().testFlag(Qt::FramelessWindowHint) || view_->isActive() ||
        !view_->isVisible())
        return;
    // Files pressed in a file manager are on their way here until the button is let go; a drop
    // on the panel gives it a moment to come back to the front.
    if (model_.isDropping.get() || buttonHeldAnywhere() ||
        std::chrono::steady_clock::now() - droppedAt_ < 1s) {
        QTimer::singleShot(100, this, &TrayPanel::closeWhenInactive);
        return;
    }
    close();
}

void TrayPanel::close() {
    if (view_) view_->hide();
}

}  // namespace zarvo
