#include "Tandry/App/Windows/DesktopPortal.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QRandomGenerator>

namespace zarvo {

namespace {

const QString service = "org.freedesktop.portal.Desktop";
const QString path = "/org/freedesktop/portal/desktop";
const QString requestInterface = "org.freedesktop.portal.Request";

}  // namespace

bool DesktopPortal::available() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    // Only a running one: desktops with a portal start it at login, while a bus that merely could
    // start one may have no backend for this desktop and leave the user with no dialog at all.
    return bus.interface()->isServiceRegistered(service).value();
}

DesktopPortal::DesktopPortal(QString request, Answer answer, Refused refused)
    : request_(std::move(request)), answer_(std::move(answer)), refused_(std::move(refused)) {}

bool DesktopPortal::ask(const QString& interface, const QString& method, const QVariantList& arguments,
                        QVariantMap options, Answer answer, Refused refused) {
    if (!available()) return false;
    auto bus = QDBusConnection::sessionBus();
    // The request object is named from the caller's bus name and our token: listen on it before
    // asking, so that a quick answer is not missed.
    const QString token = QString("tandry%1").arg(QRandomGenerator::global()->generate());
    const QString sender = bus.baseService().mid(1).replace('.', '_');
    auto* portal =
        new DesktopPortal(path + "/request/" + sender + "/" + token, std::move(answer), std::move(refused));
    if (!bus.connect(service, portal->request_, requestInterface, "Response", portal,
                     SLOT(response(uint, QVariantMap)))) {
        delete portal;
        return false;
    }
    options.insert("handle_token", token);
    auto call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(QVariantList(arguments) << options);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), portal);
    connect(watcher, &QDBusPendingCallWatcher::finished, portal, [portal, watcher] {
        watcher->deleteLater();
        if (!watcher->isError() || portal->done_) return;
        portal->done_ = true;
        portal->forget();
        portal->refused_(watcher->error().message());
    });
    return true;
}

void DesktopPortal::response(uint response, const QVariantMap& results) {
    if (done_) return;
    done_ = true;
    forget();
    answer_(response, results);
}

void DesktopPortal::forget() {
    QDBusConnection::sessionBus().disconnect(service, request_, requestInterface, "Response", this,
                                             SLOT(response(uint, QVariantMap)));
    deleteLater();
}

}  // namespace zarvo
