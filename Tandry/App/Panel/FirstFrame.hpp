#pragma once
// How long a window took from being asked for to its first frame, in the log: the part of its
// opening that the app's own work sets (making the view, laying it out, drawing), without the
// desktop's delivery of the click. The walk's figures read it.

#include "Platform/Log/Log.hpp"

#include <QQuickWindow>
#include <QString>

#include <chrono>

namespace zarvo {

inline void noteFirstFrame(QQuickWindow* window, const QString& name,
                           std::chrono::steady_clock::time_point asked) {
    // A window already showing draws no first frame.
    if (!window || window->isVisible()) return;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [name, asked] {
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - asked;
            log::logger("App").info("first frame of {}: {:.0f} ms after it was asked for", name.toStdString(),
                                    took.count());
        },
        Qt::SingleShotConnection);
}

}  // namespace zarvo
