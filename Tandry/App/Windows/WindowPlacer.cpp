#include "Tandry/App/Windows/WindowPlacer.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include <map>

namespace zarvo {
namespace {

// Where each window was left, for this run of the app.
std::map<QString, QPoint>& remembered() {
    static std::map<QString, QPoint> places;
    return places;
}

PlaceRect rectOf(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

}  // namespace

WindowPlacer::WindowPlacer(QWindow* window, QString name, QObject* parent)
    : QObject(parent), window_(window), name_(std::move(name)) {
    window_->installEventFilter(this);
    const QMetaObject* meta = window_->metaObject();
    const int index = meta->indexOfProperty("preferredHeight");
    if (index >= 0 && meta->property(index).hasNotifySignal()) {
        const QMetaMethod notify = meta->property(index).notifySignal();
        const int slot = metaObject()->indexOfMethod("contentResized()");
        if (slot >= 0) connect(window_, notify, this, metaObject()->method(slot));
    }
}

int WindowPlacer::preferredHeight() const {
    const QVariant h = window_->property("preferredHeight");
    return h.isValid() && h.toInt() > 0 ? h.toInt() : window_->height();
}

FrameMargins WindowPlacer::frame() const {
    const QMargins m = window_->frameMargins();
    // Until the window manager has framed the window its margins read as none.
    if (!window_->isVisible() || (m.top() == 0 && m.left() == 0)) return assumedFrame;
    return {m.left(), m.top(), m.right(), m.bottom()};
}

void WindowPlacer::fit(std::optional<QPoint> at) {
    if (!window_ || placing_) return;
    QScreen* screen = window_->screen();
    if (const auto a = anchor_ ? anchor_() : QRect(); a.isValid() && !a.isEmpty())
        if (QScreen* at = QGuiApplication::screenAt(a.center())) screen = at;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    PlacementAsk ask;
    ask.area = rectOf(screen->availableGeometry());
    ask.frame = frame();
    ask.width = window_->width();
    ask.height = preferredHeight();
    ask.minWidth = window_->minimumWidth();
    ask.minHeight = window_->minimumHeight();
    if (at) {
        ask.remembered = PlacementAsk::Point{at->x(), at->y()};
    } else if (auto kept = remembered().find(name_); kept != remembered().end()) {
        ask.remembered = PlacementAsk::Point{kept->second.x(), kept->second.y()};
    } else if (anchor_) {
        if (const QRect a = anchor_(); a.isValid() && !a.isEmpty()) ask.anchor = rectOf(a);
    }
    const PlaceRect r = placeWindow(ask);
    placing_ = true;
    window_->setGeometry(r.x, r.y, r.width, r.height);
    placing_ = false;
    intended_ = QPoint(r.x, r.y);
    intendedHeight_ = r.height;
}

QPoint WindowPlacer::centredAt(QPoint topLeft, int height) const {
    // The window grows or shrinks about its middle, so a centred window stays centred.
    const int wanted = std::max(preferredHeight(), window_->minimumHeight());
    return {topLeft.x(), topLeft.y() - (wanted - height) / 2};
}

void WindowPlacer::contentResized() {
    // Once, after the view has settled: a screen being swapped passes through sizes of no use.
    if (resizePending_) return;
    resizePending_ = true;
    QTimer::singleShot(0, this, [this] {
        resizePending_ = false;
        if (!window_ || !window_->isVisible()) return;
        if (refitOnExpose_) return;  // the refit on exposure takes the new size too
        // An open window keeps its top edge: its tab bar or title stays under the pointer that
        // changed the page; only the screen's edge moves it.
        fit(window_->position());
    });
}

void WindowPlacer::show() {
    if (!window_) return;
    // An open window stays where it is; a hidden one comes back where it was left.
    if (window_->isVisible()) {
        fit(window_->position());
    } else {
        fit(std::nullopt);
        refitOnExpose_ = true;
    }
    window_->show();
    window_->raise();
    window_->requestActivate();
}

bool WindowPlacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    switch (event->type()) {
        case QEvent::Expose:
            // Now the frame is known: bring all of it inside the screen.
            if (refitOnExpose_ && window_->isExposed()) {
                refitOnExpose_ = false;
                // The window manager may have put it elsewhere on mapping: back where intended.
                fit(centredAt(intended_, intendedHeight_));
            }
            break;
        case QEvent::Move:
            if (!placing_ && window_->isVisible() && !refitOnExpose_)
                remembered()[name_] = window_->position();
            break;
        case QEvent::Hide:
            if (!refitOnExpose_) remembered()[name_] = window_->position();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace zarvo
