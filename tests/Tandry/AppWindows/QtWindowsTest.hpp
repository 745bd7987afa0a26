#pragma once
// Qt's application and its event loop for the window tests, which share one process per test.

#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace zarvo::testing {

// Kept to the end of the process: Qt Quick's own clean-up at exit runs after static destructors.
inline QGuiApplication& qtApp() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QUICK_BACKEND", "software", 0);
    static auto* instance = QCoreApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
    (void)instance;
    return *qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

// Runs Qt's events until the condition holds, up to a generous deadline.
inline bool settle(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done()) return true;
    }
    return false;
}

}  // namespace zarvo::testing
