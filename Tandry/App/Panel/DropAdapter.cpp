/*
 * Serves the drop targets in QML, reading the model's values on demand and keeping only the target
 * under the drag, targeted_, for itself. The three drop calls run alike: destination() checks the
 * target against the folders as they are now, the model gets the files or the data, then dropped()
 * is emitted and true returned. A refused drop ends the drag and returns false without that
 * signal.
 */
#include "Tandry/App/Panel/DropAdapter.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/Panel/DropTargets.hpp"

#include <QPointer>

namespace zarvo {

DropAdapter::DropAdapter(AppModel& model, QObject* parent)
    : QObject(parent), model_(model), targeted_(DropTargets::none) {
    // The model outlives the views; an adapter gone first is simply not told.
    auto changed = [self = QPointer(this)](const auto&) {
        if (self) Q_EMIT self->changed();
    };
    model_.isDropping.observe([self = QPointer(this)](bool dropping) {
        if (!self) return;
        // A new showing starts with nothing highlighted.
        if (!dropping) self->targeted_ = DropTargets::none;
        // Comes after the reset of targeted_, so that bindings woken by it read the new value.
        Q_EMIT self->changed();
    });
    model_.dropCount.observe(changed);
    model_.dropFolders.observe(changed);
    model_.addMessage.observe(changed);
    model_.uploadStatus.observe(changed);
    model_.driveStatus.observe(changed);
    model_.phase.observe(changed);
}

bool DropAdapter::dropping() const {
    return model_.isDropping.get();
}

int DropAdapter::dropCount() const {
    return model_.dropCount.get();
}

QStringList DropAdapter::folders() const {
    QStringList out;
    for (const auto& f : model_.dropFolders.get()) out << QString::fromStdString(DropTargets::folderName(f));
    return out;
}

QString DropAdapter::message() const {
    return QString::fromStdString(model_.addMessage.get().value_or(""));
}

// The first state that applies is told: signed out, drive not mounted, then uploads pending. One
// pending file gives "Uploading 1 file", two give "Uploading 2 files".
QString DropAdapter::status() const {
    if (model_.phase.get() != AppModel::Phase::signedIn) return "Sign in to add files";
    if (model_.driveStatus.get().kind != AppModel::DriveStatus::Kind::mounted)
        return QString::fromUtf8(AppModel::notConnectedText);
    const auto pending = model_.uploadStatus.get().pendingUploads;
    if (pending > 0) return QString("Uploading %1 %2").arg(pending).arg(pending == 1 ? "file" : "files");
    // The target's title says it all.
    return "";
}

bool DropAdapter::canDrop() const {
    return model_.phase.get() == AppModel::Phase::signedIn;
}

void DropAdapter::setTargeted(int target) {
    // The same target again raises no signal, so drag moves within one target do not make the
    // bindings read everything anew.
    if (target == targeted_) return;
    targeted_ = target;
    Q_EMIT changed();
}

QString DropAdapter::title() const {
    return QString::fromStdString(DropTargets::title(targeted_ == DropTargets::wholeDrive));
}

QString DropAdapter::detail() const {
    return dropping() ? QString::fromStdString(DropTargets::countText(dropCount())) : status();
}

QString DropAdapter::caption() const {
    return DropTargets::caption;
}

bool DropAdapter::showsFolders() const {
    return DropTargets::showsFolders(model_.dropFolders.get());
}

int DropAdapter::none() const {
    return DropTargets::none;
}

int DropAdapter::wholeDrive() const {
    return DropTargets::wholeDrive;
}

void DropAdapter::beginDrop(int count) {
    if (model_.phase.get() != AppModel::Phase::signedIn || count < 1) return;
    // Set first, so that the count is already right when the model starts the drag.
    model_.dropCount.set(count);
    model_.beginDrop();
}

void DropAdapter::endDrag() {
    model_.endDrag();
}

// The outer optional tells whether the target stands for anything; the inner one is the folder for
// the model, where nullopt means the drive's top level. Callers test the outer and pass on the
// inner with *into. When the outer is empty the drag has already been ended, so they only return
// false.
std::optional<std::optional<std::filesystem::path>> DropAdapter::destination(int target) {
    auto into = DropTargets::destination(model_.dropFolders.get(), target);
    if (!into) {
        log::logger("Drop").info("a drop on no target was refused");
        model_.endDrag();
    }
    return into;
}

bool DropAdapter::drop(const QList<QUrl>& urls, int target) {
    const auto into = destination(target);
    if (!into) return false;
    std::vector<std::filesystem::path> paths;
    for (const auto& u : urls)
        if (u.isLocalFile()) paths.emplace_back(u.toLocalFile().toStdString());
    // URLs that are not local files were left out above. With none left the drag ends, and false
    // lets the source keep what it offered.
    if (paths.empty()) {
        model_.endDrag();
        return false;
    }
    model_.drop(std::move(paths), *into);
    Q_EMIT dropped();
    return true;
}

bool DropAdapter::dropText(const QString& text, int target) {
    const auto into = destination(target);
    if (!into) return false;
    model_.dropData({{"Dropped text.txt", text.toStdString()}}, *into);
    Q_EMIT dropped();
    return true;
}

bool DropAdapter::dropBytes(const QString& name, const QByteArray& bytes, int target) {
    const auto into = destination(target);
    if (!into) return false;
    model_.dropData({{name.toStdString(), bytes.toStdString()}}, *into);
    Q_EMIT dropped();
    return true;
}

}  // namespace zarvo
