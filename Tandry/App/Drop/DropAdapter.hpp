#pragma once
// The drop window's view of the app model: the drag, the drop targets (the whole drive and its
// recent folders), the add message and the arriving count, and the drops handed to the model.
// Only binds and forwards; every rule is the model's.

#include "Tandry/AppModel/AppModel.hpp"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace zarvo {

class DropAdapter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("given by the app")
    Q_PROPERTY(bool dropping READ dropping NOTIFY changed)
    Q_PROPERTY(int dropCount READ dropCount NOTIFY changed)
    Q_PROPERTY(QStringList folders READ folders NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool canDrop READ canDrop NOTIFY changed)

  public:
    DropAdapter(std::shared_ptr<AppModel> model, QObject* parent = nullptr);

    bool dropping() const;
    int dropCount() const;
    QStringList folders() const;
    QString message() const;
    QString status() const;
    bool canDrop() const;

    // `folder` is an index into `folders`, -1 for the whole drive.
    Q_INVOKABLE void beginDrop(int count);
    Q_INVOKABLE void endDrag();
    Q_INVOKABLE void drop(const QList<QUrl>& urls, int folder);
    Q_INVOKABLE void dropText(const QString& text, int folder);
    Q_INVOKABLE void dropBytes(const QString& name, const QByteArray& bytes, int folder);

  Q_SIGNALS:
    void changed();

  private:
    std::optional<std::filesystem::path> folderAt(int index) const;

    std::shared_ptr<AppModel> model_;
};

}  // namespace zarvo
