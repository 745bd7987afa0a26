#pragma once
// The app's windows by identifier ("main", "feedback", "allow-device"), one of each kind, made on
// first use from their Qt Quick views over the adapters.

#include "Tandry/App/Windows/WindowAdapters.hpp"
#include "Tandry/App/Windows/WindowPlacer.hpp"
#include "Tandry/AppModel/AppModel.hpp"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <map>
#include <memory>

namespace zarvo {

class AppWindows final : public QObject {
    Q_OBJECT

  public:
    AppWindows(std::shared_ptr<AppModel> model, MainExecutor& executor, QObject* parent = nullptr);
    ~AppWindows() override;

    // Shows the window and brings it to the front; false for an unknown identifier.
    bool open(const QString& id);
    // The app quits: the recovery key leaves the clipboard if it is still there.
    void quitting();

    MainWindowAdapter& mainAdapter() { return *main_; }
    // The window once made, shown or not.
    QQuickWindow* window(const QString& id) const {
        const auto found = windows_.find(id);
        return found == windows_.end() ? nullptr : found->second.data();
    }

  private:
    QQuickWindow* make(const QString& id);

    std::shared_ptr<AppModel> model_;
    SettingsFileFlags settings_;
    QtKeyBoard board_;
    std::shared_ptr<KeyClipboard> clipboard_;
    std::unique_ptr<QQmlEngine> engine_;
    MainWindowAdapter* main_ = nullptr;
    AllowDeviceAdapter* allow_ = nullptr;
    FeedbackAdapter* feedback_ = nullptr;
    std::map<QString, QPointer<QQuickWindow>> windows_;
    std::map<QString, QPointer<WindowPlacer>> placers_;
};

}  // namespace zarvo
