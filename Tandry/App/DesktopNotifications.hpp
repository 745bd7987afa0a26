#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus) as the
// notifier's center: one shown notification per identifier (replaces_id), actions, and the
// server's ActionInvoked signal turned back into the identifier and the action's key.

#include "Tandry/AppModel/DeviceNotifier.hpp"

#include <QDBusMessage>
#include <QObject>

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

    bool canNotify() override;
    bool post(const DeviceNotifier::Notification& n) override;
    void remove(const std::string& identifier) override;

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& key);
    void closed(uint id, uint reason);

  private:
    // A plain method call: an interface object would introspect the server, blocking, and
    // keep what it learnt for the rest of the run.
    static QDBusMessage call(const QString& method, const QList<QVariant>& arguments = {});

    std::map<std::string, uint> ids_;
};

}  // namespace zarvo
