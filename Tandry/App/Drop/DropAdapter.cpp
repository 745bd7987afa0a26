/*
 * Gives QML the model's drop state and hands its drags and drops on to that model. The observed
 * fields share one changed() signal, after which the properties are read anew from the model, as
 * no value is kept here. A drag starts with beginDrop() and goes on to endDrag() or to one of the
 * drop calls, which turn the folder index into a path through folderAt().
 */
#include "Tandry/App/Drop/DropAdapter.hpp"

namespace zarvo {

DropAdapter::DropAdapter(std::shared_ptr<AppModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
    auto changed = [this](const auto&) { Q_EMIT this->changed(); };
    model_->isDropping.observe(changed);
    model_->dropCount.observe(changed);
    model_->dropFolders.observe(changed);
    model_->addMessage.observe(changed);
    model_->uploadStatus.observe(changed);
    model_->driveStatus.observe(changed);
    model_->phase.observe(changed);
}

bool DropAdapter::dropping() const {
    return model_->isDropping.get();
}

int DropAdapter::dropCount() const {
    return model_->dropCount.get();
}

QStringList DropAdapter::folders() const {
    QStringList out;
    for (const auto& f : model_->dropFolders.get()) out << QString::fromStdString(f.filename().string());
    return out;
}

QString DropAdapter::message() const {
    return QString::fromStdString(model_->addMessage.get().value_or(""));
}

// The first state that applies is told: signed out, then drive not mounted, then uploads pending.
// One pending file reads "Uploading 1 file", three read "Uploading 3 files".
QString DropAdapter::status() const {
    if (model_->phase.get() != AppModel::Phase::signedIn) return "Sign in to add files";
    if (model_->driveStatus.get().kind != AppModel::DriveStatus::Kind::mounted)
        return QString::fromUtf8(AppModel::notConnectedText);
    const auto pending = model_->uploadStatus.get().pendingUploads;
    if (pending > 0) return QString("Uploading %1 %2").arg(pending).arg(pending == 1 ? "file" : "files");
    return "Drop files here to add them to Tandry";
}

bool DropAdapter::canDrop() const {
    return model_->phase.get() == AppModel::Phase::signedIn;
}

// Of three folders, 0 to 2 give a path, while -1 and 3 give nullopt. The sign is tested before the
// cast, which would turn -1 into a huge index.
std::optional<std::filesystem::path> DropAdapter::folderAt(int index) const {
    const auto& folders = model_->dropFolders.get();
    if (index < 0 || index >= static_cast<int>(folders.size())) return std::nullopt;
    return folders[static_cast<std::size_t>(index)];
}

void DropAdapter::beginDrop(int count) {
    if (model_->phase.get() != AppModel::Phase::signedIn || count < 1) return;
    model_->dropCount.set(count);
    model_->beginDrop();
}

void DropAdapter::endDrag() {
    model_->endDrag();
}

void DropAdapter::drop(const QList<QUrl>& urls, int folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& u : urls)
        if (u.isLocalFile()) paths.emplace_back(u.toLocalFile().toStdString());
    // With no local file among the URLs the model gets no drop, so the drag has to be ended here.
    if (paths.empty()) {
        model_->endDrag();
        return;
    }
    model_->drop(std::move(paths), folderAt(folder));
}

void DropAdapter::dropText(const QString& text, int folder) {
    model_->dropData({{"Dropped text.txt", text.toStdString()}}, folderAt(folder));
}

void DropAdapter::dropBytes(const QString& name, const QByteArray& bytes, int folder) {
    model_->dropData({{name.toStdString(), bytes.toStdString()}}, folderAt(folder));
}

}  // namespace zarvo
