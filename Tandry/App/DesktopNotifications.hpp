#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus) as the
// notifier's center: one shown notification per identifier (replaces_id), actions, and the
// server's ActionInvoked signal turned back into the identifier and the action's key.

#include "Tandry/AppModel/DeviceNotifier.hpp"

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <string>

namespace zarvo {

class DesktopNotifications final : public QObject, public DeviceNotifier::Center {
    Q_OBJECT

  public:
    explicit DesktopNotifications(QObject* parent = nullptr);

    // Where clicks go: (identifier, action key).
    std::function<void(const std::string&, const std::string&)> onAction;
    // The server that showed our notifications went away (it quit, or another took its name):
    // they are gone with it, and their ids mean nothing to the next one.
    std::function<void()> onServerChanged;

    bool canNotify() override;
    bool post(const DeviceNotifier::Notification& n) override;
    void remove(const std::string& identifier) override;

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& key);
    void closed(uint id, uint reason);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

  private:
    // A plain method call: an interface object would introspect the server, blocking, and
    // keep what it learnt for the rest of the run.
    static QDBusMessage call(const QString& method, const QList<QVariant>& arguments = {});

    std::map<std::string, uint> ids_;
    QString owner_;  // the server's unique name on the bus that gave out ids_
    QDBusServiceWatcher watcher_;
};

}  // namespace zarvo
