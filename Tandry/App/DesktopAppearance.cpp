/*
 * Asks the desktop portal for the preferred colour scheme, listens for changes, and switches the
 * application between the palette it started with and a dark one. The first answer and each later
 * signal both end in apply, which changes something only when the wish and the current state
 * differ. A flag records whether the dark palette is in force; the event filter reads it to colour
 * Qt Quick windows as they show, while windows already open are coloured at the moment of the
 * switch.
 */
#include "Tandry/App/DesktopAppearance.hpp"

#include "Platform/Log/Log.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QQuickWindow>

#include <utility>

namespace zarvo {

namespace {

const QString service = "org.freedesktop.portal.Desktop";
const QString path = "/org/freedesktop/portal/desktop";
const QString settings = "org.freedesktop.portal.Settings";
const QString group = "org.freedesktop.appearance";
const QString key = "color-scheme";
constexpr uint prefersDark = 1;

// Read answers a variant inside a variant.
uint schemeOf(QVariant value) {
    while (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    // A value that is not a number becomes 0, which apply treats as no preference.
    return value.toUInt();
}

}  // namespace

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {}

QPalette DesktopAppearance::darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1f, 0x1f, 0x22), text(0xf0, 0xf0, 0xf2),
        dim(0x9a, 0x9a, 0xa0);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4f));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x45));
    p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x34));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xf0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x6c, 0xa4, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xb0, 0x8c, 0xff));
    // The calls above name no group and so set all groups at once. This loop has to come after
    // them, or disabled text would get the normal text colour again.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    return p;
}

void DesktopAppearance::follow() {
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is installed, and the application keeps Qt's palette.
    if (!bus.isConnected()) return;
    // Saved before apply can replace it: this is the palette whose lightness is tested and which
    // is restored later.
    desktopPalette_ = QGuiApplication::palette();
    qApp->installEventFilter(this);
    // Subscribed before the question is asked, so a change in between is not missed. It also stays
    // in place when the Read below fails, and a later signal can still switch the palette.
    bus.connect(service, path, settings, "SettingChanged", this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    auto call = QDBusMessage::createMethodCall(service, path, settings, "Read");
    call << group << key;
    // A portal the desktop runs, not one started for this question.
    call.setAutoStartService(false);
    // Asked before any window exists, so that each is made in the right colours; a portal that
    // is slow to answer only leaves Qt's palette.
    const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 1000);
    if (!reply.isValid()) {
        // No portal, or one that doesn't know.
        log::logger("App").info("desktop colour scheme unknown: {}", reply.error().message().toStdString());
        return;
    }
    apply(schemeOf(reply.value().variant()));
}

void DesktopAppearance::settingChanged(const QString& changedGroup, const QString& changedKey,
                                       const QDBusVariant& value) {
    // The portal sends this signal for its other settings too, so both group and key must match.
    if (changedGroup == group && changedKey == key) apply(schemeOf(value.variant()));
}

// Installed on the application, so it sees the events of all its objects; the flag and the event
// type are tested before the cast. The event is passed on, not consumed.
bool DesktopAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (ours_ && event->type() == QEvent::Show && qobject_cast<QQuickWindow*>(watched))
        paint(watched, QGuiApplication::palette());
    return QObject::eventFilter(watched, event);
}

// Reaches the window's palette through property names: the palette object holds one object per
// colour group, and each of those has one property per role. A window or group without such an
// object is skipped.
void DesktopAppearance::paint(QObject* window, const QPalette& palette) {
    auto* target = window->property("palette").value<QObject*>();
    if (!target) return;
    static const std::pair<const char*, QPalette::ColorGroup> groups[] = {
        {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};
    static const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"window", QPalette::Window},
        {"windowText", QPalette::WindowText},
        {"base", QPalette::Base},
        {"alternateBase", QPalette::AlternateBase},
        {"text", QPalette::Text},
        {"button", QPalette::Button},
        {"buttonText", QPalette::ButtonText},
        {"brightText", QPalette::BrightText},
        {"highlight", QPalette::Highlight},
        {"highlightedText", QPalette::HighlightedText},
        {"placeholderText", QPalette::PlaceholderText},
        {"light", QPalette::Light},
        {"midlight", QPalette::Midlight},
        {"mid", QPalette::Mid},
        {"dark", QPalette::Dark},
        {"shadow", QPalette::Shadow},
        {"link", QPalette::Link},
        {"linkVisited", QPalette::LinkVisited},
        {"toolTipBase", QPalette::ToolTipBase},
        {"toolTipText", QPalette::ToolTipText},
    };
    for (const auto& [groupName, group] : groups) {
        auto* colors = target->property(groupName).value<QObject*>();
        if (!colors) continue;
        for (const auto& [roleName, role] : roles) colors->setProperty(roleName, palette.color(group, role));
    }
}

void DesktopAppearance::apply(uint scheme) {
    const bool dark = scheme == prefersDark;
    log::logger("App").info("desktop colour scheme: {}", dark          ? "dark"
                                                         : scheme == 2 ? "light"
                                                                       : "no preference");
    // Tests the saved desktop palette, not the current one, so the application's own dark colours
    // cannot influence the choice. Lightness runs from 0 to 255, and a window colour of 128 or
    // more counts as light; a desktop that is already dark keeps its palette.
    if (dark && !ours_ && desktopPalette_.color(QPalette::Window).lightness() >= 128) {
        ours_ = true;
        QApplication::setPalette(darkPalette());
    } else if (!dark && ours_) {
        ours_ = false;
        QApplication::setPalette(desktopPalette_);
    } else {
        // A repeated signal ends here, so open windows are not painted again for nothing.
        return;
    }
    // On the way back to light this overwrites the dark colours in open windows. Windows shown
    // later need no painting then, because the flag is off.
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (qobject_cast<QQuickWindow*>(window)) paint(window, QGuiApplication::palette());
}

}  // namespace zarvo
