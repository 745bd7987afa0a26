#include "Tandry/App/Panel/TrayIconImages.hpp"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>

namespace zarvo {

QPixmap TrayIconImages::render(const QString& name, QSize size, qreal ratio, const QColor& color) {
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    const QString file = ":/qt/qml/Tandry/Panel/icons/" + name + ".svg";
    if (!QFile::exists(file)) return pixmap;
    QSvgRenderer svg(file);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    // Drawn as a template: the shape in one colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
    return pixmap;
}

QPixmap TrayIconImages::drawBusy(double f, int size, qreal ratio, const QColor& color) {
    // The busy look is a 16-point base with the ring beside it, 7 points further right: 23 x 16
    // points, scaled into the square tray slot.
    const qreal unit = size / 23.0;
    const qreal width = 23 * unit, height = 16 * unit;
    const qreal top = (size - height) / 2;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const int base = static_cast<int>(std::round(16 * unit));
    p.drawPixmap(QPointF(0, top), render("MenuBarIconBusy", QSize(base, base), ratio, color));
    // The ring's centre lies 5 points in from the right and bottom edges, radius 4.
    const QPointF centre(width - 5 * unit, top + height - 5 * unit);
    const qreal r = 4 * unit;
    const QRectF circle(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    QColor track = color;
    track.setAlphaF(0.3);
    p.setPen(QPen(track, 1.6 * unit));
    p.drawEllipse(circle);
    QPen arc(color, 1.6 * unit);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    // Clockwise from straight up; even nothing shows a short arc.
    const double turn = std::max(f, 0.04);
    p.drawArc(circle, 90 * 16, static_cast<int>(-turn * 360 * 16));
    return pixmap;
}

QPixmap TrayIconImages::look(const std::string& iconName, double fraction, int size, qreal ratio,
                             const QColor& color) {
    if (iconName != MenuBarIcon::busy)
        return render(QString::fromStdString(iconName), QSize(size, size), ratio, color);
    if (color != busyColor_) {
        // Another colour: start over, like another size.
        busy_ = {};
        busyColor_ = color;
    }
    return busy_.image(fraction, size, ratio,
                       [&](double stepped) { return drawBusy(stepped, size, ratio, color); });
}

}  // namespace zarvo
