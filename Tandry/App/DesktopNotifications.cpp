/*
 * Shows device notifications through the desktop's notification server and reports clicked actions
 * back. A map links the caller's identifiers to the numbers the server hands out: posting fills
 * it, and removing or closing empties it. Those numbers mean something only to the server that
 * gave them, so its bus name is remembered and the map is dropped when another server takes over.
 */
#include "Tandry/App/DesktopNotifications.hpp"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

namespace zarvo {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

}  // namespace

constexpr int timeoutMs = 3000;

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent),
      watcher_(service, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange) {
    auto bus = QDBusConnection::sessionBus();
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopNotifications::ownerChanged);
    // Through the server's name: only signals from its current owner arrive, so another client
    // on the bus cannot answer a device by sending ActionInvoked itself.
    bus.connect(service, path, service, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus.connect(service, path, service, "NotificationClosed", this, SLOT(closed(uint, uint)));
}

QDBusMessage DesktopNotifications::call(const QString& method, const QList<QVariant>& arguments) {
    auto message = QDBusMessage::createMethodCall(service, path, service, method);
    message.setArguments(arguments);
    return message;
}

bool DesktopNotifications::canNotify() {
    QDBusReply<QStringList> caps =
        QDBusConnection::sessionBus().call(call("GetCapabilities"), QDBus::Block, timeoutMs);
    // A server that does not answer in time counts as unable, and so does one that cannot show
    // action buttons.
    return caps.isValid() && caps.value().contains("actions");
}

bool DesktopNotifications::post(const DeviceNotifier::Notification& n) {
    QStringList actions;
    // A click on the notification itself.
    actions << DeviceNotifier::defaultAction << "";
    // The list is flat, with each key followed by its title.
    for (const auto& a : n.actions)
        actions << QString::fromStdString(a.key) << QString::fromStdString(a.title);
    QString body = QString::fromStdString(n.body);
    if (!n.subtitle.empty()) body = QString::fromStdString(n.subtitle) + "\n" + body;
    const auto it = ids_.find(n.identifier);
    // 0 asks for a new notification; a known number replaces the one on screen.
    const uint replaces = it == ids_.end() ? 0 : it->second;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        call("Notify", {QString("Tandry"), replaces, QString("folder-remote"),
                        QString::fromStdString(n.title), body, actions, QVariantMap(), -1}),
        QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        reply.arguments().front().userType() != QMetaType::UInt) {
        return false;
    }
    // The reply carries the sender's unique bus name, which differs after a server restart even
    // though the service name stays the same.
    if (reply.service() != owner_) {
        // Ids from an earlier server would name other notifications at this one.
        ids_.clear();
        owner_ = reply.service();
    }
    ids_[n.identifier] = reply.arguments().front().toUInt();
    return true;
}

void DesktopNotifications::remove(const std::string& identifier) {
    auto it = ids_.find(identifier);
    if (it == ids_.end()) return;
    QDBusConnection::sessionBus().asyncCall(call("CloseNotification", {it->second}), timeoutMs);
    // Forgotten without waiting for the answer, so the server's closing signal for this number
    // then finds no entry.
    ids_.erase(it);
}

void DesktopNotifications::actionInvoked(uint id, const QString& key) {
    // Numbers that are not in the map are ignored.
    for (const auto& [identifier, shown] : ids_) {
        if (shown == id) {
            if (onAction) onAction(identifier, key.toStdString());
            return;
        }
    }
}

void DesktopNotifications::ownerChanged(const QString&, const QString&, const QString& newOwner) {
    // No owner is known before the first successful post, so there is nothing to drop. An equal
    // name means post has already noticed the new server.
    if (owner_.isEmpty() || newOwner == owner_) return;
    ids_.clear();
    // Emptied so that a server leaving and its successor arriving, which come as two signals, are
    // reported once unless a post in between has set the name again.
    owner_.clear();
    if (onServerChanged) onServerChanged();
}

void DesktopNotifications::closed(uint id, uint) {
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        if (it->second == id) {
            // With the entry gone, the next post for this identifier starts a new notification.
            ids_.erase(it);
            return;
        }
    }
}

}  // namespace zarvo
