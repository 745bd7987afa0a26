/*
 * Picks a row icon from an item's name: the id is split at its first slash, the name is matched to
 * a MIME type, and the type's icon names are tried in order until the theme has one. If none is
 * found, a rounded page or folder shape is painted instead.
 */
#include "Tandry/App/Search/TypeIcons.hpp"

#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>

namespace zarvo {

QStringList TypeIcons::iconNames(const QString& name, bool isFolder) {
    if (isFolder) return {"folder"};
    QMimeDatabase db;
    const auto types = db.mimeTypesForFileName(name);
    const QMimeType type = types.isEmpty() ? db.mimeTypeForName("application/octet-stream") : types.first();
    return {type.iconName(), type.genericIconName(), "text-x-generic"};
}

QPixmap TypeIcons::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    // Just the width is used, so the icon is square: a request of 48 by 20 gives 48 by 48.
    const int side = requestedSize.isValid() ? requestedSize.width() : 32;
    const bool folder = id.startsWith("folder/");
    // For "folder/Photos" the slash is at 6, so mid(7) gives "Photos". Without a slash indexOf
    // gives -1 and mid(0) keeps the whole id.
    const QString name = id.mid(id.indexOf('/') + 1);
    QPixmap pixmap;
    for (const auto& iconName : iconNames(name, folder)) {
        QIcon icon = QIcon::fromTheme(iconName);
        if (!icon.isNull()) {
            pixmap = icon.pixmap(side, side);
            break;
        }
    }
    if (pixmap.isNull()) {
        // No icon theme: a plain page or folder shape.
        pixmap = QPixmap(side, side);
        // A new QPixmap has undefined pixels, so it is cleared before the shape is drawn.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QColor(0x8a, 0x8f, 0x98));
        p.setBrush(folder ? QColor(0x7a, 0xa7, 0xe8) : QColor(0xf4, 0xf5, 0xf7));
        p.drawRoundedRect(QRectF(side * 0.15, side * 0.1, side * 0.7, side * 0.8), 3, 3);
    }
    if (size) *size = pixmap.size();
    return pixmap;
}

}  // namespace zarvo
