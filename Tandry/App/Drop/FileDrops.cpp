/*
 * Takes files in from the command line, the drop window and a file chooser, and passes them to the
 * model. handle() walks the arguments, acts on its own options and returns the rest;
 * absolutePaths() has to run before that, in the process whose working directory the paths refer
 * to. chooseFiles() tries the desktop portal and falls back to Qt's dialog, and both hand their
 * choice to filesChosen(). choosing_ stays set along that whole way, so a new way out has to clear
 * it. Changes of the observed upload fields go to logState(), which writes a line only when its
 * text differs from the last one.
 */
#include "Tandry/App/Drop/FileDrops.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/App/Panel/DropAdapter.hpp"
#include "Tandry/App/Panel/FirstFrame.hpp"
#include "Tandry/App/Panel/IconImageProvider.hpp"
#include "Tandry/App/Windows/DesktopPortal.hpp"
#include "Tandry/App/Windows/WindowPlacer.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QUrl>
#include <QWindow>

// Has to stand outside the namespaces: the macro declares a symbol of the statically linked QML
// module, which would get another name inside one.
Q_IMPORT_QML_PLUGIN(Tandry_DropPlugin)

namespace zarvo {

namespace {

log::Logger& dropLog() {
    return log::logger("Drop");
}

bool isOption(const QString& a) {
    return a.startsWith("--");
}

}  // namespace

FileDrops::FileDrops(std::shared_ptr<AppModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)), adapter_(new DropAdapter(*model_, this)) {
    auto changed = [this](const auto&) { logState(); };
    model_->uploadStatus.observe(changed);
    model_->addMessage.observe(changed);
    model_->stopNotice.observe(changed);
    model_->leftoverBytes.observe(changed);
    model_->puttingBack.observe(changed);
    model_->failedCopies.observe(changed);
    model_->webUploads.observe(changed);
}

// Defined here, where QQmlApplicationEngine is a complete type; the header only declares it, and
// the unique_ptr cannot delete an incomplete one.
FileDrops::~FileDrops() = default;

QStringList FileDrops::absolutePaths(const QStringList& arguments) {
    QStringList out;
    bool inAdd = false;
    for (const auto& a : arguments) {
        if (isOption(a)) {
            // An option switches this anew: in `--add a.txt --into Work`, a.txt becomes absolute,
            // while Work, a folder of the drive, stays as typed.
            inAdd = a == "--add";
            out << a;
        } else if (inAdd) {
            out << QFileInfo(a).absoluteFilePath();
        } else {
            out << a;
        }
    }
    return out;
}

QStringList FileDrops::handle(const QStringList& arguments) {
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        // The values that follow an option, up to the next option.
        auto values = [&] {
            // Moves i past the values it takes, so that the outer loop goes on with the next
            // option.
            QStringList v;
            while (i + 1 < arguments.size() && !isOption(arguments[i + 1])) v << arguments[++i];
            return v;
        };
        if (a == "--drop") {
            showWindow();
        } else if (a == "--choose-files") {
            chooseFiles();
        } else if (a == "--add") {
            std::vector<std::filesystem::path> paths;
            for (const auto& p : values()) paths.emplace_back(QFileInfo(p).absoluteFilePath().toStdString());
            std::optional<std::filesystem::path> into;
            // Counts only straight after the values of --add. Anywhere else --into lands in the
            // last branch and goes back to the caller along with its values.
            if (i + 1 < arguments.size() && arguments[i + 1] == "--into") {
                ++i;
                // A folder of the drive, named from its root; nothing outside the drive.
                const auto root = model_->driveRoot().lexically_normal();
                // The words are joined by blanks, so an unquoted `My Files` still names one
                // folder. Normalising turns `Work/../Photos` into Photos; `../x` leaves a relative
                // path that starts with `..` and is refused. An absolute path replaces the root in
                // the join, so `/etc` is refused in the same way.
                const auto folder = (root / values().join(' ').toStdString()).lexically_normal();
                const auto rel = folder.lexically_relative(root);
                if (rel.empty() || *rel.begin() == "..") {
                    dropLog().error("--into names no folder of the drive");
                    // Skips the drop below, so the paths of a refused --into are not added to the
                    // top level instead.
                    continue;
                }
                // "." is the root itself: into stays empty, which stands for the top level.
                if (rel != ".") into = folder;
            }
            model_->drop(std::move(paths), into);
        } else if (a == "--stop") {
            std::vector<std::string> paths;
            for (const auto& p : values()) paths.push_back(p.toStdString());
            model_->stopUploads(std::move(paths));
        } else if (a == "--undo-stop") {
            model_->undoStop();
        } else if (a == "--put-back") {
            model_->putBackLeftovers();
        } else if (a == "--dismiss-failed-copies") {
            model_->dismissFailedCopies();
        } else if (a == "--remove-web-upload") {
            for (const auto& id : values()) {
                // A copy, since removing an upload may change the model's list while this loop
                // goes over it.
                const auto list = model_->webUploads.get();
                for (const auto& u : list)
                    if (u.id == id.toStdString()) model_->removeWebUpload(u);
            }
        } else {
            rest << a;
        }
    }
    return rest;
}

void FileDrops::showWindow() {
    // Taken before the engine is made, so that the first opening's figure includes loading the
    // QML.
    const auto asked = std::chrono::steady_clock::now();
    if (!engine_) {
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImageProvider("icon", new IconImageProvider);
        engine_->setInitialProperties({{"adapter", QVariant::fromValue(adapter_)},
                                       {"files", QVariant::fromValue(static_cast<QObject*>(this))}});
        engine_->load(QUrl("qrc:/Tandry/Drop/DropWindow.qml"));
        if (engine_->rootObjects().isEmpty()) {
            dropLog().error("the drop window could not be made");
            return;
        }
        window_ = qobject_cast<QWindow*>(engine_->rootObjects().front());
        if (window_) {
            placer_ = new WindowPlacer(window_, "drop", window_);
            // anchor_ is looked up when the placer asks, so setAnchor() may also come after the
            // window was made.
            placer_->setAnchor([this] { return anchor_ ? anchor_() : QRect(); });
        }
    }
    if (!window_) return;
    // Has to come before show(), as a window that is already visible is passed over there.
    noteFirstFrame(qobject_cast<QQuickWindow*>(window_), "the drop window", asked);
    placer_->show();
    dropLog().info("drop window shown");
}

void FileDrops::chooseFiles() {
    // One chooser at a time; a second ask while it shows is the same ask.
    if (choosing_) return;
    choosing_ = true;
    dropLog().info("file chooser asked");
    if (!chooseThroughPortal()) chooseWithDialog();
}

void FileDrops::filesChosen(const QStringList& urls) {
    choosing_ = false;
    std::vector<std::filesystem::path> paths;
    for (const auto& u : urls) {
        const QUrl url(u);
        // Only local files: a portal may hand over other schemes.
        if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
    }
    dropLog().info("files chosen: {}", paths.size());
    if (!paths.empty()) model_->drop(std::move(paths), std::nullopt);
}

bool FileDrops::chooseThroughPortal() {
    const QVariantMap options{{"multiple", true}, {"accept_label", "Add to Tandry"}};
    return DesktopPortal::ask(
        "org.freedesktop.portal.FileChooser", "OpenFile",
        {QString(), QString("Choose Files to Add to Tandry")}, options,
        [this](uint response, const QVariantMap& results) {
            if (response != 0) {
                // A response other than 0 brings no files; clearing the flag lets the chooser be
                // asked for again.
                choosing_ = false;
                return;
            }
            filesChosen(results.value("uris").toStringList());
        },
        [this](const QString& why) {
            // A portal without a file chooser: Qt's dialog instead.
            dropLog().info("the desktop portal has no file chooser: {}", why.toStdString());
            // choosing_ stays set, as the dialog carries on the same ask.
            chooseWithDialog();
        });
}

void FileDrops::chooseWithDialog() {
    auto* dialog = new QFileDialog(nullptr, "Choose Files to Add to Tandry", QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, "Add to Tandry");
    dialog->setObjectName("tandry-file-chooser");
    if (window_ && window_->isVisible()) {
        // The drop window stays above other windows: its chooser belongs to it and comes above it.
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // Asking for the id creates the native window; before that windowHandle() is null and no
        // transient parent can be set.
        dialog->winId();
        if (dialog->windowHandle()) dialog->windowHandle()->setTransientParent(window_);
    }
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result != QDialog::Accepted) {
            choosing_ = false;
            return;
        }
        QStringList urls;
        for (const auto& url : dialog->selectedUrls()) urls << url.toString();
        filesChosen(urls);
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void FileDrops::logState() {
    const auto& s = model_->uploadStatus.get();
    std::string notice = model_->stopNotice.get() ? model_->stopNotice.get()->text : "";
    std::string putBack;
    if (const auto& p = model_->puttingBack.get())
        putBack = std::to_string(p->done) + "/" + std::to_string(p->total);
    std::string webUploads;
    for (const auto& u : model_->webUploads.get()) webUploads += (webUploads.empty() ? "" : ",") + u.id;
    // Scripts and tests read the state from here (names only with private logging on).
    auto state = fmt::format(
        "uploads: arriving {}, pending {}; message: {}; stop: {}; leftovers: {} bytes; putting back: {}; "
        "failed copies: {}; web uploads: {}",
        model_->arriving.get().size(), s.pendingUploads, log::priv(model_->addMessage.get().value_or("")),
        notice, model_->leftoverBytes.get(), putBack, model_->failedCopies.get().size(),
        log::priv(webUploads));
    if (state == lastState_) return;
    lastState_ = state;
    dropLog().info("{}", state);
}

}  // namespace zarvo
