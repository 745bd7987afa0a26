#include "Tandry/App/Search/FileManager.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace zarvo {

void FileManager::open(const std::filesystem::path& item) {
    // xdg-open hands the file to the desktop's default application for its type. The path is
    // absolute, so it can't be taken for an option.
    if (!QProcess::startDetached("xdg-open", {QString::fromStdString(item.string())}))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(item.string())));
}

void FileManager::reveal(const std::filesystem::path& item) {
    auto call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    const QString uri =
        QUrl::fromLocalFile(QString::fromStdString(item.string())).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    // No answer is awaited: a slow file manager must not hold the panel.
    QDBusConnection::sessionBus().asyncCall(call);
}

}  // namespace zarvo
