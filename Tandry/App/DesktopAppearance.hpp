#pragma once
// Follows the desktop's light or dark preference. Qt's platform themes give a dark palette on
// some desktops only; the desktop portal tells the preference everywhere one runs
// (org.freedesktop.appearance color-scheme: 0 none, 1 dark, 2 light), also when it changes. Where
// the desktop prefers dark and Qt's palette is light, the app takes a dark palette of its own,
// for its widgets and its Qt Quick windows alike.

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QVariant>

namespace zarvo {

class DesktopAppearance final : public QObject {
    Q_OBJECT

  public:
    explicit DesktopAppearance(QObject* parent = nullptr);

    // Reads the preference now and follows its changes.
    void follow();
    static QPalette darkPalette();
    bool eventFilter(QObject* watched, QEvent* event) override;

  private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  private:
    void apply(uint scheme);
    // Qt Quick windows take their palette from the style, not the application's: each is given
    // ours as it shows, and the open ones when it changes.
    static void paint(QObject* window, const QPalette& palette);

    QPalette desktopPalette_;
    bool ours_ = false;
};

}  // namespace zarvo
