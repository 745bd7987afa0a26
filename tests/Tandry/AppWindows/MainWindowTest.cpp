// The main window over a real app model: what it does while it shows and while it is hidden.

#include "AppModelSupport.hpp"
#include "QtWindowsTest.hpp"

#include "Tandry/App/Windows/AppWindows.hpp"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace zarvo::testing {
namespace {

class MainWindowTest : public ::testing::Test, protected SilentAppModel {
  protected:
    MainWindowTest() {
        qtApp();
        windows = std::make_unique<AppWindows>(model, executor);
    }
    ~MainWindowTest() override {
        windows.reset();
        executor.drain();
    }
    std::unique_ptr<AppWindows> windows;
};

// The set-up steps are looked for again (the helper's socket, the file manager) only while the
// window shows; each opening looks at once. The screen a window opens with shows in its first
// frame, whole, not fading in.
TEST_F(MainWindowTest, LooksAtTheDesktopOnlyWhileShownAndOpensWithItsScreenWhole) {
    model->phase.set(AppModel::Phase::signedOut);
    executor.drain();
    // The view is built before anyone opens the window, as in the app.
    auto screen = [this] {
        return windows->mainAdapter().property("view").toMap().value("screen").toString();
    };
    ASSERT_TRUE(settle([&] { return screen() == "welcome"; })) << screen().toStdString();
    EXPECT_FALSE(windows->mainAdapter().probesDesktop());
    for (int opening = 0; opening < 2; ++opening) {
        ASSERT_TRUE(windows->open("main"));
        QQuickWindow* window = windows->window("main");
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(windows->mainAdapter().probesDesktop()) << "opening " << opening;
        bool drawn = false;
        auto frame = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { drawn = true; });
        ASSERT_TRUE(settle([&] { return drawn; })) << "the main window never drew";
        QObject::disconnect(frame);
        auto* shown = window->findChild<QQuickItem*>("screen");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->opacity(), 1.0) << "opening " << opening;
        window->hide();
        EXPECT_FALSE(windows->mainAdapter().probesDesktop()) << "opening " << opening;
    }
}

// The drive's status line starts with its icon drawn from the app's own pictures: the symbol
// characters it once used (a pause sign, an eject sign) are missing from common fonts, which show
// an empty box for them.
TEST_F(MainWindowTest, TheStatusIconIsAPictureOfItsOwn) {
    drivestatus::Status paused = statusWith(5);
    paused.uploadsPaused = true;
    writeStatus(paused);
    model->phase.set(AppModel::Phase::signedIn);
    model->driveStatus.set({AppModel::DriveStatus::Kind::mounted, {}});
    model->readStatus();
    auto screen = [this] {
        return windows->mainAdapter().property("view").toMap().value("screen").toString();
    };
    ASSERT_TRUE(settle([&] { return screen() == "home"; })) << screen().toStdString();
    ASSERT_TRUE(windows->open("main"));
    QQuickWindow* window = windows->window("main");
    ASSERT_NE(window, nullptr);
    QQuickItem* icon = nullptr;
    ASSERT_TRUE(settle([&] {
        icon = window->findChild<QQuickItem*>("statusIcon");
        return icon && icon->property("status").toInt() != 0;
    })) << "no status icon";
    EXPECT_TRUE(icon->inherits("QQuickImage"));
    EXPECT_EQ(icon->property("status").toInt(), 1) << "the icon's picture did not load";
    EXPECT_GT(icon->width(), 0);
    window->hide();
}

}  // namespace
}  // namespace zarvo::testing
