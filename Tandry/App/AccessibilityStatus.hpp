#pragma once

#include <QObject>

namespace zarvo {

// Follows the desktop's switch for assistive technology (org.a11y.Status on the session bus) while
// the app runs. Qt reads that switch once at start: a screen reader turned on later would never see
// the app. On every change this asks Qt's own bridge to read the switch again, so the app joins
// (or leaves) the accessibility bus as it would have at start.
class AccessibilityStatus final : public QObject {
    Q_OBJECT

  public:
    explicit AccessibilityStatus(QObject* parent = nullptr);

  private Q_SLOTS:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);

  private:
    void recheck();
};

}  // namespace zarvo
