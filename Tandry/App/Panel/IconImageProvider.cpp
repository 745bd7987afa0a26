/*
 * Draws icons for QML from an id such as `trash/red`, split into an icon name and a colour.
 */
#include "Tandry/App/Panel/IconImageProvider.hpp"

#include "Tandry/App/Panel/TrayIconImages.hpp"

#include <QGuiApplication>

namespace zarvo {

QColor IconImageProvider::color(const QString& name) {
    if (name == "accent") return QColor(0x2f, 0x6f, 0xeb);
    if (name == "orange") return QColor(0xe8, 0x89, 0x0c);
    if (name == "red") return QColor(0xd9, 0x30, 0x25);
    if (name == "green") return QColor(0x1e, 0x9e, 0x4a);
    if (name == "secondary") return QColor(0x6e, 0x6e, 0x73);
    if (name == "primary") return QColor(0x1d, 0x1d, 0x1f);
    if (name == "white") return Qt::white;
    // Other names are read as hex: `ff0000` becomes red, while `blue` makes the invalid `#blue`
    // and falls back to the primary colour.
    QColor c("#" + name);
    return c.isValid() ? c : QColor(0x1d, 0x1d, 0x1f);
}

QPixmap IconImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const auto parts = id.split('/');
    // An unset size, or one with a zero side, becomes 16 by 16. The size reported back leaves out
    // the pixel ratio.
    const QSize want = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(16, 16);
    if (size) *size = want;
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    return TrayIconImages::render(parts.value(0), want, ratio, color(parts.value(1, "primary")));
}

}  // namespace zarvo
