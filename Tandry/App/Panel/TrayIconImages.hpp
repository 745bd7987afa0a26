#pragma once
// The tray icon's images: the five looks drawn from their SVG assets at the tray's size and pixel
// ratio in one colour, the busy look with its progress ring, and any named panel icon tinted.

#include "Tandry/Panel/MenuBarIcon.hpp"

#include <QColor>
#include <QPixmap>
#include <QString>

namespace zarvo {

class TrayIconImages {
  public:
    // The named asset at `size` device-independent pixels and `ratio`, drawn in `color`; an empty
    // (transparent) image when there is no such asset.
    static QPixmap render(const QString& name, QSize size, qreal ratio, const QColor& color);

    // The look `iconName` for a tray slot of `size`; the busy look carries the ring for `fraction`.
    QPixmap look(const std::string& iconName, double fraction, int size, qreal ratio, const QColor& color);
    // The busy image for an already stepped fraction, drawn whatever the cache holds.
    static QPixmap drawBusy(double steppedFraction, int size, qreal ratio, const QColor& color);

    std::size_t cachedBusyImages() const { return busy_.size(); }

  private:
    BusyImageCache<QPixmap> busy_;
    QColor busyColor_;
};

}  // namespace zarvo
