#include "Tandry/App/AccessibilityStatus.hpp"

#include "Platform/Log/Log.hpp"

#include <QAccessible>
#include <QDBusConnection>
#include <QMetaObject>
#include <QVariantMap>

#if defined(ZARVO_QT_SPI_BRIDGE)
#include <QtGui/private/dbusconnection_p.h>
#include <QtGui/private/qspiaccessiblebridge_p.h>
#endif

namespace zarvo {
namespace {

log::Logger& a11yLog() {
    return log::logger("App");
}

#if defined(ZARVO_QT_SPI_BRIDGE)
// Qt keeps the bridge's connection to the accessibility bus private; this names the member
// through an explicit instantiation, where access isn't checked.
DBusConnection* QSpiAccessibleBridge::*bridgeConnectionMember();
template <DBusConnection* QSpiAccessibleBridge::*Member>
struct BridgeConnection {
    friend DBusConnection* QSpiAccessibleBridge::*bridgeConnectionMember() { return Member; }
};
template struct BridgeConnection<&QSpiAccessibleBridge::dbusConnection>;
#endif

}  // namespace

AccessibilityStatus::AccessibilityStatus(QObject* parent) : QObject(parent) {
    const bool watching = QDBusConnection::sessionBus().connect(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
        SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    if (!watching) a11yLog().info("accessibility: the desktop's switch can't be followed on this bus");
}

void AccessibilityStatus::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                            const QStringList& invalidated) {
    if (interface != "org.a11y.Status") return;
    if (!changed.contains("IsEnabled") && !changed.contains("ScreenReaderEnabled") &&
        !invalidated.contains("IsEnabled") && !invalidated.contains("ScreenReaderEnabled"))
        return;
    a11yLog().info(
        "accessibility: the desktop turned assistive technology {}",
        changed.value("IsEnabled").toBool() || changed.value("ScreenReaderEnabled").toBool() ? "on" : "off");
    recheck();
}

void AccessibilityStatus::recheck() {
#if defined(ZARVO_QT_SPI_BRIDGE)
    // Asking for the platform's accessibility makes the bridge if nothing has yet.
    (void)QAccessible::isActive();
    QSpiAccessibleBridge* bridge = QSpiAccessibleBridge::instance();
    if (!bridge) return;
    QObject* connection = bridge->*bridgeConnectionMember();
    if (!connection) return;
    // The bridge's own reaction to the bus appearing: read the switch, connect, register. Later Qt
    // versions follow the switch themselves under another name; there this finds nothing to call.
    if (!QMetaObject::invokeMethod(connection, "serviceRegistered", Qt::QueuedConnection))
        a11yLog().info("accessibility: this Qt follows the desktop's switch itself");
#else
    a11yLog().info("accessibility: this build can't join the accessibility bus after start");
#endif
}

}  // namespace zarvo
