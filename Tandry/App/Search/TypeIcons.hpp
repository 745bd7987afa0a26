#pragma once
// Row icons by the item's type, from its name alone (the file is never read, so items that are
// not on this computer cost nothing): "image://typeicon/<name>" or ".../folder".

#include <QQuickImageProvider>

namespace zarvo {

class TypeIcons final : public QQuickImageProvider {
  public:
    TypeIcons() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
    // The theme icon names for an item: its type's own, then the generic one.
    static QStringList iconNames(const QString& name, bool isFolder);
};

}  // namespace zarvo
