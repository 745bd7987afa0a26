// The tray panel's window over the real app model, drawn offscreen by the software renderer: the
// size it opens at and what its first frame holds, rows that stay put under the pointer, and keys.

#include "Tandry/App/Panel/TrayPanel.hpp"
#include "Tandry/App/QtExecutor.hpp"
#include "tests/Tandry/AppModel/AppModelSupport.hpp"

#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>

// Sizes and places in failure messages.
void PrintTo(const QSize& s, std::ostream* out) {
    *out << s.width() << "x" << s.height();
}
void PrintTo(const QRectF& r, std::ostream* out) {
    *out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}
void PrintTo(const QString& s, std::ostream* out) {
    *out << s.toStdString();
}

// The font cache that Qt fills for drawn text is fontconfig's own, kept for the process's life.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace zarvo::testing {
namespace {

using Kind = AppModel::DriveStatus::Kind;

QApplication& app() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    // Kept to the end: Qt's own globals go before a static one would.
    static auto* instance = new QApplication(argc, argv);
    return *instance;
}

// Runs the event loop until `done` holds; false when it did not within the time.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QDeadlineTimer deadline(limit.count());
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

void collect(QQuickItem* item, const QString& prefix, std::map<QString, QRectF>& out) {
    if (!item->isVisible()) return;
    if (item->objectName().startsWith(prefix))
        out[item->objectName()] = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (QQuickItem* child : item->childItems()) collect(child, prefix, out);
}

ZarvoDrive::UploadFile upload(const std::string& name, std::int64_t size) {
    return {name, "/Photos/" + name, size, true};
}

// Qt's application comes before any of its objects.
struct WithApp {
    WithApp() { app(); }
};

class PanelViewTest : public ::testing::Test, private WithApp {
  protected:
    PanelViewTest() {
        auto options = optionsWithSilentClient();
        const std::filesystem::path box = std::getenv("ZARVO_CONTAINER");
        options.statusFile = SharedContainer::statusFile();
        options.leftoversFolder = box / "leftovers";
        options.userDefaults = box / "settings.json";
        options.driveRoot = box / "drive";
        options.appVersion = "1.0 (1)";
        model = AppModel::make(executor, service, drive, shell, options);
        PanelModel::Actions actions;
        actions.openSettings = [this] { ++opened["settings"]; };
        actions.showSearch = [this] { ++opened["search"]; };
        actions.quit = [this] { ++opened["quit"]; };
        actions.openWindow = [this](const std::string& name) { ++opened[name]; };
        panel = std::make_unique<TrayPanel>(*model, tray, std::move(actions), "1.0 (1)");
    }
    ~PanelViewTest() override {
        panel.reset();
        model->stopLoops();
        QCoreApplication::processEvents();
    }

    void signIn(const ZarvoDrive::Status& status = {}) {
        writeStatus(status);
        model->phase.set(AppModel::Phase::signedIn);
        model->driveStatus.set({Kind::mounted, {}});
        model->readStatus();
    }
    void show(const ZarvoDrive::Status& status) {
        writeStatus(status);
        ageStatusFile();
        model->readStatus();
    }
    QQuickView* view() { return panel->window(); }
    QQuickItem* root() { return view() ? view()->rootObject() : nullptr; }
    QQuickItem* item(const QString& name) { return findItem(root(), name); }
    // Where every shown button and row is in the window, by name.
    std::map<QString, QRectF> places() {
        std::map<QString, QRectF> out;
        if (root()) {
            collect(root(), "button:", out);
            collect(root(), "row:", out);
        }
        return out;
    }
    // Opens the panel and waits for its first frame; what the window held as it was shown is in
    // `atShow`, its size in `shownSize`.
    void openAndDraw() {
        frames = 0;
        panel->open();
        shownSize = view()->size();
        atShow = places();
        if (!drawnOnce) {
            QObject::connect(view(), &QQuickWindow::frameSwapped, view(), [this] {
                if (frames++ == 0) firstFrameSize = view()->size();
            });
            drawnOnce = true;
        }
        ASSERT_TRUE(waitUntil([this] { return frames > 0; })) << "the panel never drew";
    }
    // The panel's size and places once everything is laid out.
    QSize settledSize() {
        TrayPanel::settle(root());
        return root()->size().toSize();
    }
    void pointerAt(QPointF at) {
        QTest::mouseMove(view(), at.toPoint());
        ASSERT_TRUE(waitUntil([this] { return panel->panel().pointerInside(); }));
    }
    void pointerLeaves() {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(view(), &leave);
        ASSERT_TRUE(waitUntil([this] { return !panel->panel().pointerInside(); }));
    }
    // Lets the panel take the model's last change.
    void refreshed() {
        const auto before = panel->panel().emits();
        waitUntil([&] { return panel->panel().emits() != before; }, 2s);
        QCoreApplication::processEvents();
    }

    ScopedContainer container;
    QObject context;
    QtExecutor executor{&context};
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    std::shared_ptr<AppModel> model;
    QSystemTrayIcon tray;
    std::unique_ptr<TrayPanel> panel;
    std::map<std::string, int> opened;
    int frames = 0;
    bool drawnOnce = false;
    QSize shownSize, firstFrameSize;
    std::map<QString, QRectF> atShow;
};

// A newcomer's first click: signed out, never opened before, the panel shows its three buttons at
// their size, not an empty strip.
TEST_F(PanelViewTest, OpensSignedOutAtTheSizeOfItsContent) {
    model->phase.set(AppModel::Phase::signedOut);
    openAndDraw();
    const QSize settled = settledSize();
    EXPECT_EQ(shownSize, settled);
    EXPECT_EQ(firstFrameSize, settled);
    EXPECT_GT(settled.height(), 3 * 20);
    for (const char* name : {"button:finishSetup", "button:settings", "button:quit"}) {
        ASSERT_TRUE(atShow.contains(name)) << name;
        EXPECT_TRUE(QRectF(QPointF(), QSizeF(shownSize)).contains(atShow[name])) << name << " lies outside";
    }
    EXPECT_EQ(atShow, places());
}

// What changed while the panel was closed is what it opens with, at that state's size.
TEST_F(PanelViewTest, OpensWithTheStateOfNowAfterAChangeWhileClosed) {
    signIn();
    openAndDraw();
    const QSize idle = settledSize();
    panel->close();

    ZarvoDrive::Status uploading = statusWith(3);
    uploading.current = upload("beach.jpg", 4'000'000);
    uploading.waiting = {upload("dunes.jpg", 3'000'000), upload("tide.mov", 3'000'000)};
    uploading.bytesLeft = 10'000'000;
    show(uploading);
    openAndDraw();
    const QSize busy = settledSize();
    EXPECT_GT(busy.height(), idle.height());
    EXPECT_EQ(shownSize, busy);
    EXPECT_EQ(firstFrameSize, busy);
    EXPECT_TRUE(atShow.contains("row:uploadCard:"));
    EXPECT_EQ(atShow, places());
    panel->close();

    show(statusWith(0));
    model->uploads.set(UploadBatch{});
    openAndDraw();
    EXPECT_EQ(shownSize, idle);
    EXPECT_EQ(firstFrameSize, idle);
    EXPECT_FALSE(atShow.contains("row:uploadCard:"));
    EXPECT_EQ(atShow, places());
}

}  // namespace
}  // namespace zarvo::testing
