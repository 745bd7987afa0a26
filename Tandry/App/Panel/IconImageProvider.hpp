#pragma once
// Named icons for QML, drawn in one colour: "image://icon/<name>/<colour>", where the colour is
// a name ("accent", "secondary", ...) or a hex value without "#".

#include <QQuickImageProvider>

namespace zarvo {

class IconImageProvider final : public QQuickImageProvider {
  public:
    IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
    static QColor color(const QString& name);
};

}  // namespace zarvo
