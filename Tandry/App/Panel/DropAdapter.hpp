#pragma once
// The drop targets' view of the app model, for the panel's top row and the drop window alike: the
// drag, the targets (the whole drive and its top-level folders) with their texts, the add message,
// and the drops handed to the model with the chosen folder. Only binds and forwards; the rules
// are the model's and DropTargets'.

#include "Tandry/AppModel/AppModel.hpp"

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace zarvo {

class DropAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dropping READ dropping NOTIFY changed)
    Q_PROPERTY(int dropCount READ dropCount NOTIFY changed)
    Q_PROPERTY(QStringList folders READ folders NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool canDrop READ canDrop NOTIFY changed)
    // The target under the drag: DropTargets' none, wholeDrive or a folder's index.
    Q_PROPERTY(int targeted READ targeted WRITE setTargeted NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // The count of the drag while one is under way, else what the drop window says when idle.
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    Q_PROPERTY(bool showsFolders READ showsFolders NOTIFY changed)
    Q_PROPERTY(int none READ none CONSTANT)
    Q_PROPERTY(int wholeDrive READ wholeDrive CONSTANT)

  public:
    explicit DropAdapter(AppModel& model, QObject* parent = nullptr);

    bool dropping() const;
    int dropCount() const;
    QStringList folders() const;
    QString message() const;
    QString status() const;
    bool canDrop() const;
    int targeted() const { return targeted_; }
    void setTargeted(int target);
    QString title() const;
    QString detail() const;
    QString caption() const;
    bool showsFolders() const;
    int none() const;
    int wholeDrive() const;

    // A drag came in with `count` items.
    Q_INVOKABLE void beginDrop(int count);
    Q_INVOKABLE void endDrag();
    // Drops on `target`; false (and the drag ends) when it stands for no target now, so that the
    // drag source keeps what it offered.
    Q_INVOKABLE bool drop(const QList<QUrl>& urls, int target);
    Q_INVOKABLE bool dropText(const QString& text, int target);
    Q_INVOKABLE bool dropBytes(const QString& name, const QByteArray& bytes, int target);

  Q_SIGNALS:
    void changed();
    // A drop went to the model.
    void dropped();

  private:
    std::optional<std::optional<std::filesystem::path>> destination(int target);

    AppModel& model_;
    int targeted_;
};

}  // namespace zarvo
