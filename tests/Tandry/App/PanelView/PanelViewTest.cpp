// The tray panel's window over the real app model, drawn offscreen by the software renderer: the
// size it opens at and what its first frame holds, rows that stay put under the pointer, and keys.

#include "Tandry/App/Panel/TrayPanel.hpp"
#include "Tandry/App/QtExecutor.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "tests/Tandry/AppModel/AppModelSupport.hpp"

#include <QAccessible>
#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string_view>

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

drivestatus::UploadFile upload(const std::string& name, std::int64_t size) {
    return {name, "/Photos/" + name, size, true};
}

// Three new files going up: one under way, two waiting.
drivestatus::Status threeUploading() {
    drivestatus::Status uploading = statusWith(3);
    uploading.current = upload("beach.jpg", 4'000'000);
    uploading.waiting = {upload("dunes.jpg", 3'000'000), upload("tide.mov", 3'000'000)};
    uploading.bytesLeft = 10'000'000;
    return uploading;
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

    void signIn(const drivestatus::Status& status = {}) {
        writeStatus(status);
        model->phase.set(AppModel::Phase::signedIn);
        model->driveStatus.set({Kind::mounted, {}});
        model->readStatus();
    }
    void show(const drivestatus::Status& status) {
        writeStatus(status);
        ageStatusFile();
        model->readStatus();
    }
    // Uploads paused by the user with no end, as the settings file holds it.
    static void pauseWithNoEnd() {
        UploadSettings held;
        held.paused = true;
        held.save(SharedContainer::uploadSettingsFile());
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
    // Opens the panel as the active window, where the keys go.
    void openForKeys() {
        panel->open();
        view()->requestActivate();
        ASSERT_TRUE(waitUntil([this] { return view()->isActive(); }));
    }
    QString focused() {
        QQuickItem* at = view()->activeFocusItem();
        return at ? at->objectName() : QString();
    }
    // The keys are somewhere in the panel: on its content or a control, not on the bare window.
    bool focusInPanel() {
        QQuickItem* at = view()->activeFocusItem();
        return at && at != view()->contentItem();
    }
    // What a key or a change posted is in, and the rows it replaced are gone: with no event loop
    // running, items let go of are deleted only when asked to.
    static void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Presses Tab until the item so named has the focus; false when it never comes.
    bool tabTo(const QString& name) {
        for (int i = 0; i < 30 && focused() != name; ++i) {
            QTest::keyClick(view(), Qt::Key_Tab);
            settle();
        }
        return focused() == name;
    }
    bool ringShown(const QString& name) {
        QQuickItem* ring = findItem(item(name), "focusRing");
        return ring && ring->isVisible();
    }
    bool shows(const QString& name) {
        QQuickItem* at = item(name);
        return at && at->isVisible();
    }
    // What a screen reader hears the control called.
    QString spokenName(const QString& name) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item(name));
        return a ? a->text(QAccessible::Name) : QString();
    }
    // The upload card as the panel shows it once the posted changes are in.
    QVariantMap card() {
        settle();
        for (const QVariant& row : panel->panel().rows())
            if (row.toMap().contains("card")) return row.toMap().value("card").toMap();
        return {};
    }
    // The panel takes the model's last change, as its posted refresh does.
    void refreshed() {
        QCoreApplication::processEvents();
        panel->panel().refresh();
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

    drivestatus::Status uploading = threeUploading();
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

// Under the pointer, what ends or appears on its own moves nothing: the stop notice running out,
// an upload run turning into its shorter done row, the "Uploads paused" header coming in. A click
// aimed at the notice's Undo as it ends lands on nothing, not on the button that would have moved
// up under it. Once the pointer leaves, the panel closes up.
TEST_F(PanelViewTest, RowsHoldStillUnderThePointer) {
    drivestatus::Status one = statusWith(1);
    one.current = upload("beach.jpg", 4'000'000);
    one.bytesLeft = 4'000'000;
    signIn(one);
    model->stopNotice.set(AppModel::StopNotice{"Upload stopped", {"/Photos/dunes.jpg"}});
    openAndDraw();
    settledSize();
    const auto before = places();
    ASSERT_TRUE(before.contains("row:stopNotice:"));
    ASSERT_TRUE(before.contains("row:uploadCard:"));
    ASSERT_TRUE(before.contains("button:search"));
    QQuickItem* undo = item("control:undo");
    ASSERT_NE(undo, nullptr);
    const QPointF undoAt = undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2));
    pointerAt(undoAt);

    // The notice's time runs out; the run ends and shows its done row.
    model->stopNotice.set(std::nullopt);
    refreshed();
    drivestatus::Status done = statusWith(0);
    drivestatus::FinishedUpload finished;
    finished.file = upload("beach.jpg", 4'000'000);
    finished.at = std::chrono::system_clock::now();
    done.finished = {finished};
    show(done);
    refreshed();
    QTest::mouseMove(view(), (undoAt + QPointF(1, 0)).toPoint());
    drivestatus::Status paused = done;
    paused.uploadsPaused = true;
    show(paused);
    refreshed();
    settledSize();
    const auto held = places();
    for (const char* name : {"button:search", "button:openInFinder", "button:account", "button:quit"})
        EXPECT_EQ(held.at(name), before.at(name)) << name << " moved under the pointer";
    EXPECT_EQ(held.at("row:uploadCard:"), before.at("row:uploadCard:"));

    QTest::mouseClick(view(), Qt::LeftButton, {}, undoAt.toPoint());
    QCoreApplication::processEvents();
    EXPECT_EQ(opened["search"], 0) << "the click aimed at Undo opened Search";
    EXPECT_TRUE(panel->isOpen());

    pointerLeaves();
    settledSize();
    const auto after = places();
    EXPECT_FALSE(after.contains("row:stopNotice:"));
    EXPECT_TRUE(item("row:uploadCard:") != nullptr);
    EXPECT_NE(after.at("button:search"), before.at("button:search")) << "the panel did not close up";
}

// Without a tray the panel is a window, in the middle of the screen at first; signed in, rows and
// buttons come in while it is open and it grows, but never past the screen's free area, wherever
// the window was.
TEST_F(PanelViewTest, GrowingWhileOpenStaysOnTheScreen) {
    model->phase.set(AppModel::Phase::signedOut);
    openAndDraw();
    const QRect area = view()->screen()->availableGeometry();
    ASSERT_TRUE(area.contains(view()->geometry()));
    // Moved down, as a person may drag it.
    const int top = area.bottom() - view()->height() - 100;
    view()->setPosition(view()->x(), top);

    drivestatus::Status uploading = statusWith(3);
    uploading.current = upload("beach.jpg", 4'000'000);
    for (const char* name : {"dunes.jpg", "tide.mov", "reef.jpg", "kelp.jpg", "gull.mov", "surf.jpg"})
        uploading.waiting.push_back(upload(name, 3'000'000));
    uploading.bytesLeft = 22'000'000;
    const auto now = std::chrono::system_clock::now();
    uploading.failedCopies = {{"/Photos/raw/IMG_0042.dng", now}, {"/Photos/raw/IMG_0043.dng", now}};
    signIn(uploading);
    model->stopNotice.set(AppModel::StopNotice{"Upload stopped", {"/Photos/reef.jpg"}});
    refreshed();
    panel->panel().trigger("toggleMore");
    refreshed();
    // Taller than the room below its first place.
    ASSERT_TRUE(waitUntil([&] { return top + view()->height() > area.bottom() + 1; }))
        << "the panel grew to " << view()->height() << " only, from " << top;
    EXPECT_TRUE(area.contains(view()->geometry()))
        << view()->width() << "x" << view()->height() << "+" << view()->x() << "+" << view()->y();
}

// The panel's colours follow the application's palette while it is open: dark where the palette
// turns dark (the desktop came to prefer dark), its own light ones again after.
TEST_F(PanelViewTest, TakesADarkPaletteAndGoesBack) {
    const QPalette light = QGuiApplication::palette();
    signIn();
    openAndDraw();
    auto background = [this] { return root()->property("color").value<QColor>(); };
    EXPECT_EQ(background(), QColor(0xf5, 0xf5, 0xf7));

    QPalette dark = light;
    for (auto [role, colour] : {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2e)},
                                {QPalette::WindowText, QColor(0xf0, 0xf0, 0xf2)},
                                {QPalette::Highlight, QColor(0x3d, 0x7e, 0xf0)}})
        dark.setColor(role, colour);
    QApplication::setPalette(dark);
    ASSERT_TRUE(waitUntil([&] { return background() == QColor(0x2b, 0x2b, 0x2e); }))
        << "the panel stayed " << background().name().toStdString();
    EXPECT_EQ(view()->color(), background()) << "the window around the panel stayed light";

    QApplication::setPalette(light);
    ASSERT_TRUE(waitUntil([&] { return background() == QColor(0xf5, 0xf5, 0xf7); }));
    EXPECT_EQ(view()->color(), background());
}

// Whether a text item showing exactly `text` is visible in the tree.
bool showsText(QQuickItem* item, const QString& text) {
    if (!item || !item->isVisible()) return false;
    if (item->property("text").toString() == text) return true;
    for (QQuickItem* child : item->childItems())
        if (showsText(child, text)) return true;
    return false;
}

// Uploads held back with no end (the drive reports them paused, no deadline was set): the card says
// so and offers Resume, and Resume lets them go, rather than a progress line waiting to start.
TEST_F(PanelViewTest, APauseWithNoEndShowsPausedWithResume) {
    pauseWithNoEnd();
    drivestatus::Status waiting = statusWith(3);
    waiting.uploadsPaused = true;
    waiting.waiting = {upload("beach.jpg", 4'000'000), upload("dunes.jpg", 3'000'000)};
    waiting.bytesLeft = 7'000'000;
    signIn(waiting);
    openAndDraw();
    settledSize();
    QVariantMap card;
    for (const QVariant& row : panel->panel().rows())
        if (row.toMap().contains("card")) card = row.toMap().value("card").toMap();
    ASSERT_FALSE(card.isEmpty()) << "no upload card";
    EXPECT_EQ(card.value("control").toString(), "resume");
    EXPECT_EQ(card.value("statusText").toString(), "Paused");
    EXPECT_TRUE(showsText(root(), "Resume"));

    panel->panel().trigger("resume");
    EXPECT_FALSE(UploadSettings::load(SharedContainer::uploadSettingsFile())
                     .isPaused(std::chrono::system_clock::now()));
}

// While uploads are paused, the pointer coming over the card to press Resume finds it where it
// was drawn: the controls the pointer brings take their places beside it, not on it.
TEST_F(PanelViewTest, ResumeHoldsStillAsThePointerComesToIt) {
    struct Case {
        const char* name;
        std::optional<std::string> driveVersion;
    };
    const Case cases[] = {
        {"the pause control comes as Resume", std::string("1.0 (1)")},
        {"another drive: Stop alone comes", std::string("0.9 (1)")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        pauseWithNoEnd();
        drivestatus::Status waiting = statusWith(2, 0, c.driveVersion);
        waiting.uploadsPaused = true;
        waiting.current = upload("beach.jpg", 4'000'000);
        waiting.waiting = {upload("dunes.jpg", 3'000'000)};
        waiting.bytesLeft = 7'000'000;
        signIn(waiting);
        refreshed();
        openAndDraw();
        settledSize();
        QQuickItem* resume = item("control:resume");
        ASSERT_TRUE(resume && resume->isVisible());
        const QRectF drawn = resume->mapRectToScene(QRectF(0, 0, resume->width(), resume->height()));
        // Near the word's start, where a narrower control drawn in its place would leave nothing;
        // another point each time, as the pointer left from the last.
        const QPointF aim(drawn.left() + 2 + static_cast<double>(i), drawn.center().y());

        pointerAt(aim);
        EXPECT_EQ(card().value("control").toString(), "hover");
        settledSize();
        QQuickItem* under = nullptr;
        for (const char* name : {"control:resume", "control:pause", "control:stopAsk"}) {
            QQuickItem* at = item(name);
            if (at && at->isVisible() && at->isEnabled() &&
                at->mapRectToScene(QRectF(0, 0, at->width(), at->height())).contains(aim))
                under = at;
        }
        ASSERT_NE(under, nullptr) << "nothing under the pointer where Resume was";
        EXPECT_EQ(spokenName(under->objectName()), "Resume");
        EXPECT_TRUE(shows("control:stopAsk")) << "the pointer brought no Stop for a new file";

        QTest::mouseClick(view(), Qt::LeftButton, {}, aim.toPoint());
        QCoreApplication::processEvents();
        EXPECT_FALSE(UploadSettings::load(SharedContainer::uploadSettingsFile())
                         .isPaused(std::chrono::system_clock::now()))
            << "the click aimed at Resume did not resume";
        pointerLeaves();
        panel->close();
    }
}

// What the user does in the panel shows at once, pointer or not: Undo takes its notice away.
TEST_F(PanelViewTest, TheUsersOwnClickChangesThePanelAtOnce) {
    signIn();
    model->stopNotice.set(AppModel::StopNotice{"Upload stopped", {"/Photos/dunes.jpg"}});
    openAndDraw();
    settledSize();
    QQuickItem* undo = item("control:undo");
    ASSERT_NE(undo, nullptr);
    const QPointF undoAt = undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2));
    pointerAt(undoAt);
    QTest::mouseClick(view(), Qt::LeftButton, {}, undoAt.toPoint());
    ASSERT_TRUE(waitUntil([this] { return !model->stopNotice.get(); }));
    QCoreApplication::processEvents();
    settledSize();
    EXPECT_FALSE(places().contains("row:stopNotice:"));
}

// The keys alone work the panel: Tab and the arrows walk the buttons with a visible ring, Enter
// and Space press, Escape closes, and the shortcuts the buttons show do what they say.
TEST_F(PanelViewTest, KeysWalkPressAndClose) {
    model->phase.set(AppModel::Phase::signedOut);
    openAndDraw();
    view()->requestActivate();
    ASSERT_TRUE(waitUntil([this] { return view()->isActive(); }));
    auto focused = [this]() -> QString {
        QQuickItem* at = view()->activeFocusItem();
        return at ? at->objectName() : QString();
    };
    auto ringShown = [this](const QString& name) {
        QQuickItem* ring = findItem(item(name), "focusRing");
        return ring && ring->isVisible();
    };
    EXPECT_FALSE(ringShown("button:finishSetup"));
    QTest::keyClick(view(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "button:finishSetup");
    EXPECT_TRUE(ringShown("button:finishSetup"));
    QTest::keyClick(view(), Qt::Key_Down);
    EXPECT_EQ(focused(), "button:settings");
    EXPECT_TRUE(ringShown("button:settings"));
    EXPECT_FALSE(ringShown("button:finishSetup"));
    QTest::keyClick(view(), Qt::Key_Down);
    EXPECT_EQ(focused(), "button:quit");
    QTest::keyClick(view(), Qt::Key_Up);
    EXPECT_EQ(focused(), "button:settings");
    QTest::keyClick(view(), Qt::Key_Return);
    EXPECT_EQ(opened["settings"], 1);
    EXPECT_FALSE(panel->isOpen()) << "Settings leads away: the panel closes first";

    struct Case {
        const char* name;
        std::function<void(QQuickView*)> press;
        const char* opens;  // none: the panel only closes
    };
    const Case cases[] = {
        {"Escape", [](QQuickView* w) { QTest::keyClick(w, Qt::Key_Escape); }, nullptr},
        {"Space on Sign In",
         [](QQuickView* w) {
             QTest::keyClick(w, Qt::Key_Tab);
             QTest::keyClick(w, Qt::Key_Space);
         },
         "main"},
        {"Ctrl+,", [](QQuickView* w) { QTest::keyClick(w, Qt::Key_Comma, Qt::ControlModifier); }, "settings"},
        {"Ctrl+Q", [](QQuickView* w) { QTest::keyClick(w, Qt::Key_Q, Qt::ControlModifier); }, "quit"},
    };
    for (const auto& c : cases) {
        opened.clear();
        panel->open();
        view()->requestActivate();
        ASSERT_TRUE(waitUntil([this] { return view()->isActive(); })) << c.name;
        c.press(view());
        QCoreApplication::processEvents();
        if (c.opens) {
            EXPECT_EQ(opened[c.opens], 1) << c.name;
        } else {
            EXPECT_TRUE(opened.empty()) << c.name;
            EXPECT_FALSE(panel->isOpen()) << c.name;
        }
        panel->close();
    }
}

// Uploading and stopping by the keys alone: Tab reaches the upload card, which shows its Pause and
// Stop as under the pointer, with a ring; Tab goes on to them and Return presses them; Delete on
// the card or on a waiting file stops it as its Stop does. The keys never leave the panel, so
// Escape closes it at the end.
TEST_F(PanelViewTest, TheKeysReachAnUploadsPauseAndStop) {
    drivestatus::Status uploading = threeUploading();
    signIn(uploading);
    openAndDraw();
    openForKeys();
    EXPECT_EQ(card().value("control").toString(), "counter")
        << "Stop and Pause show before anything is on the card";

    ASSERT_TRUE(tabTo("uploadCard")) << "Tab never reaches the upload card";
    EXPECT_TRUE(ringShown("uploadCard"));
    EXPECT_EQ(card().value("control").toString(), "hover");
    EXPECT_TRUE(shows("control:pause"));
    EXPECT_TRUE(shows("control:stopAsk"));
    EXPECT_EQ(spokenName("control:pause"), "Pause");
    EXPECT_EQ(spokenName("control:stopAsk"), "Stop");
    QTest::keyClick(view(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "control:pause");
    QTest::keyClick(view(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "control:stopAsk");
    EXPECT_EQ(card().value("control").toString(), "hover") << "the controls went as the keys moved onto them";

    QTest::keyClick(view(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return card().value("layout").toString() == "confirm"; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(focused(), "control:keepUploading") << "the question took the keys elsewhere";
    QTest::keyClick(view(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "control:stop");
    QTest::keyClick(view(), Qt::Key_Return);
    ASSERT_TRUE(model->stopNotice.get());
    EXPECT_EQ(model->stopNotice.get()->paths, std::vector<std::string>{"/Photos/beach.jpg"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(focusInPanel());
    // The question went with the stop and the notice's row came in above: the keys are back on the card.
    EXPECT_EQ(focused(), "uploadCard");
    EXPECT_EQ(card().value("control").toString(), "hover");
    // The notice sits above the card: Shift+Tab goes up to its Undo.
    QTest::keyClick(view(), Qt::Key_Tab, Qt::ShiftModifier);
    settle();
    ASSERT_EQ(focused(), "control:undo");
    QTest::keyClick(view(), Qt::Key_Return);
    EXPECT_FALSE(model->stopNotice.get()) << "Return on Undo did not undo";
    QCoreApplication::processEvents();

    // Delete on the card asks, as its Stop does.
    ASSERT_TRUE(tabTo("uploadCard"));
    QTest::keyClick(view(), Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([this] { return card().value("layout").toString() == "confirm"; }));
    QCoreApplication::processEvents();
    QTest::keyClick(view(), Qt::Key_Return);  // Keep Uploading
    EXPECT_EQ(card().value("layout").toString(), "progress");

    // A waiting file: reached once the list is open, its Stop shows; Delete stops it.
    ASSERT_TRUE(tabTo("control:toggleMore"));
    QTest::keyClick(view(), Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_TRUE(tabTo("waiting:dunes.jpg")) << "Tab never reaches a waiting file";
    EXPECT_TRUE(ringShown("waiting:dunes.jpg"));
    EXPECT_TRUE(shows("control:stopWaiting"));
    EXPECT_EQ(spokenName("control:stopWaiting"), "Stop");
    QTest::keyClick(view(), Qt::Key_Delete);
    ASSERT_TRUE(model->stopNotice.get());
    EXPECT_EQ(model->stopNotice.get()->paths, std::vector<std::string>{"/Photos/dunes.jpg"});

    QCoreApplication::processEvents();
    QTest::keyClick(view(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->isOpen()) << "Escape did not close the panel";
}

// A row that comes in or ends on its own around the card (a stop notice and its time running out)
// leaves the keys on the card's control they were on: a key pressed then works that control.
TEST_F(PanelViewTest, RowsComingAndGoingLeaveTheKeysOnTheirControl) {
    drivestatus::Status uploading = threeUploading();
    signIn(uploading);
    openAndDraw();
    openForKeys();
    ASSERT_TRUE(tabTo("uploadCard"));
    ASSERT_TRUE(tabTo("control:stopAsk"));

    const std::pair<const char*, std::optional<AppModel::StopNotice>> changes[] = {
        {"a notice comes in above", AppModel::StopNotice{"Upload stopped", {"/Photos/reef.jpg"}}},
        {"the notice ends", std::nullopt},
    };
    for (const auto& [what, notice] : changes) {
        model->stopNotice.set(notice);
        refreshed();
        settle();
        ASSERT_EQ(places().contains("row:stopNotice:"), notice.has_value()) << what;
        EXPECT_EQ(focused(), "control:stopAsk") << what;
        EXPECT_TRUE(shows("control:stopAsk")) << what;
    }
    QTest::keyClick(view(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([this] { return card().value("layout").toString() == "confirm"; }))
        << "Return after the rows changed did not press Stop";
}

// Resume pressed from the keys hides the control that had them (or renames it), and then the rows
// change under it: the keys stay in the panel, so Escape still closes it. Either way the
// upload settings say resumed.
TEST_F(PanelViewTest, EscapeClosesThePanelAfterResumeFromTheKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> driveVersion;  // another drive shows the Resume text alone
        const char* control;
        bool stepsThroughTheCard;
    };
    const Case cases[] = {
        {"Resume on the card", std::string("0.9 (1)"), "control:resume", false},
        {"Resume among the card's controls", std::string("1.0 (1)"), "control:pause", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pauseWithNoEnd();
        drivestatus::Status waiting = statusWith(2, 0, c.driveVersion);
        waiting.uploadsPaused = true;
        waiting.waiting = {{"beach.jpg", "/Photos/beach.jpg", 4'000'000, false},
                           {"dunes.jpg", "/Photos/dunes.jpg", 3'000'000, false}};
        waiting.bytesLeft = 7'000'000;
        signIn(waiting);
        refreshed();
        openAndDraw();
        openForKeys();
        if (c.stepsThroughTheCard) {
            ASSERT_TRUE(tabTo("uploadCard"));
        }
        ASSERT_TRUE(tabTo(c.control));
        EXPECT_EQ(spokenName(c.control), "Resume");
        QTest::keyClick(view(), Qt::Key_Return);
        EXPECT_FALSE(UploadSettings::load(SharedContainer::uploadSettingsFile())
                         .isPaused(std::chrono::system_clock::now()));
        // The drive reports the uploads going again, and a row comes in.
        waiting.uploadsPaused = false;
        show(waiting);
        model->stopNotice.set(AppModel::StopNotice{"Upload stopped", {"/Photos/tide.mov"}});
        refreshed();
        EXPECT_TRUE(focusInPanel()) << "the keys left the panel";
        QTest::keyClick(view(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        EXPECT_FALSE(panel->isOpen()) << "Escape did not close the panel";
        panel->close();
    }
}

// A spinner turns while the panel shows and rests while it is closed (an animation in a hidden
// window would wake the app every frame), and turns again when the panel opens once more.
TEST_F(PanelViewTest, ASpinnerTurnsOnlyWhileThePanelShows) {
    signIn();
    model->addMessage.set("Copying 3 files\u2026");
    refreshed();
    auto spinning = [this] {
        QQuickItem* spinner = item("spinner");
        return spinner ? std::optional<bool>(spinner->property("turning").toBool()) : std::nullopt;
    };
    openAndDraw();
    settle();
    ASSERT_TRUE(spinning().has_value()) << "no spinner in the copying row";
    EXPECT_TRUE(waitUntil([&] { return spinning() == true; }));
    panel->close();
    EXPECT_TRUE(waitUntil([&] { return spinning() == false; }));
    openAndDraw();
    EXPECT_TRUE(waitUntil([&] { return spinning() == true; }));
}

}  // namespace
}  // namespace zarvo::testing
