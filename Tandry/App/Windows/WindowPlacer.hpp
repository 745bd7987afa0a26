#pragma once
// Keeps one Qt window fully on its screen: sized to what its view asks for (the root object's
// `preferredHeight`, where it has one) but never taller than the free area less the window
// manager's frame, centred the first time (or by the tray for a tray-born window), and back
// where the user left it afterwards for the rest of the session.

#include "Tandry/Windows/WindowPlacement.hpp"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWindow>

#include <functional>
#include <optional>

namespace zarvo {

class WindowPlacer final : public QObject {
    Q_OBJECT

  public:
    // `name` keys the remembered position; one placer per window.
    WindowPlacer(QWindow* window, QString name, QObject* parent = nullptr);

    // The tray icon's place on the screen, or an empty rectangle when there is none.
    void setAnchor(std::function<QRect()> anchor) { anchor_ = std::move(anchor); }
    // Places the window, shows it and brings it to the front.
    void show();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private Q_SLOTS:
    void contentResized();

  private:
    // Places the window's content at `at` (moved in as needed), or where it belongs when none.
    void fit(std::optional<QPoint> at);
    int preferredHeight() const;
    // Where the top-left goes for the window of `height` at `topLeft` to keep its middle.
    QPoint centredAt(QPoint topLeft, int height) const;
    FrameMargins frame() const;

    QPointer<QWindow> window_;
    QString name_;
    std::function<QRect()> anchor_;
    bool placing_ = false;
    bool refitOnExpose_ = false;
    bool resizePending_ = false;
    QPoint intended_;
    int intendedHeight_ = 0;
};

}  // namespace zarvo
