/*
 * Builds one QML engine and three adapters up front, then makes each window from its QML file at
 * its first open(). The adapters are set as the context properties main, allowDevice and feedback
 * before a component is created, so bindings find them while loading. A finished or closeRequested
 * signal only hides its window, and a later open() shows the same one again.
 */
#include "Tandry/App/Windows/AppWindows.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/App/Panel/FirstFrame.hpp"
#include "Tandry/App/Panel/IconImageProvider.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>

namespace zarvo {

AppWindows::AppWindows(std::shared_ptr<AppModel> model, MainExecutor& executor, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      board_(QGuiApplication::clipboard(), this),
      clipboard_(KeyClipboard::make(executor, board_)),
      engine_(std::make_unique<QQmlEngine>()) {
    main_ = new MainWindowAdapter(model_, executor, settings_, clipboard_, this);
    main_->openFeedback = [this] { open("feedback"); };
    allow_ = new AllowDeviceAdapter(model_->devices(), this);
    feedback_ = new FeedbackAdapter(FeedbackForm::make(executor, model_), model_, this);
    connect(allow_, &AllowDeviceAdapter::finished, this, [this] {
        if (auto w = windows_["allow-device"]) w->hide();
    });
    connect(feedback_, &FeedbackAdapter::closeRequested, this, [this] {
        if (auto w = windows_["feedback"]) w->hide();
    });
    engine_->addImageProvider("icon", new IconImageProvider);
    engine_->rootContext()->setContextProperty("main", main_);
    engine_->rootContext()->setContextProperty("allowDevice", allow_);
    engine_->rootContext()->setContextProperty("feedback", feedback_);
}

// The windows have no parent, so they are deleted here, while the engine and the adapters their
// bindings read still exist. Deleting a null QPointer does nothing.
AppWindows::~AppWindows() {
    for (auto& [id, w] : windows_) delete w.data();
}

QQuickWindow* AppWindows::make(const QString& id) {
    static const std::map<QString, QString> files = {
        {"main", "MainWindow.qml"}, {"feedback", "Feedback.qml"}, {"allow-device", "AllowDevice.qml"}};
    auto file = files.find(id);
    if (file == files.end()) return nullptr;
    QQmlComponent component(engine_.get(), QUrl("qrc:/Tandry/Windows/" + file->second));
    QObject* made = component.create();
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        log::logger("App").error("window {}: {}", id.toStdString(), component.errorString().toStdString());
        delete made;
        return nullptr;
    }
    return window;
}

bool AppWindows::open(const QString& id) {
    const auto asked = std::chrono::steady_clock::now();
    if (id == "allow-device" && allow_->nothingToShow()) {
        // Opened for a request that is gone already: nothing to show.
        if (auto w = windows_[id]) w->hide();
        return true;
    }
    // An unknown id gets a null entry here; make() then returns null and open() answers false. A
    // failed load leaves the same null entry, so the next open() tries again.
    QPointer<QQuickWindow>& window = windows_[id];
    if (!window) {
        window = make(id);
        if (!window) return false;
        placers_[id] = new WindowPlacer(window, id, window);
        // Connected before the first show(), so that the first visibleChanged already starts the
        // adapter's regular probing.
        if (id == "main") {
            connect(window, &QWindow::visibleChanged, main_,
                    [adapter = main_](bool visible) { adapter->setWindowShown(visible); });
        }
    }
    noteFirstFrame(window, id, asked);
    placers_[id]->show();
    return true;
}

void AppWindows::quitting() {
    clipboard_->quitting();
}

}  // namespace zarvo
