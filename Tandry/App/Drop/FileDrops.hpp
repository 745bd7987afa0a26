#pragma once
// Taking files in: the drop window (opened from the tray menu and by `tandry --drop`), the
// command line's `--add PATH... [--into FOLDER]`, the stop and put-back commands for scripts,
// and one log line per change of the upload state that scripts and tests read.

#include "Tandry/AppModel/AppModel.hpp"

#include <QObject>
#include <QRect>
#include <QStringList>

#include <functional>
#include <memory>

class QQmlApplicationEngine;
class QWindow;

namespace zarvo {

class DropAdapter;
class WindowPlacer;

class FileDrops final : public QObject {
    Q_OBJECT

  public:
    explicit FileDrops(std::shared_ptr<AppModel> model, QObject* parent = nullptr);
    ~FileDrops() override;

    // The arguments with the paths of `--add` made absolute, before they go to the running app.
    static QStringList absolutePaths(const QStringList& arguments);
    // Takes the arguments this part handles; returns the others.
    QStringList handle(const QStringList& arguments);
    void showWindow();
    // Where the tray icon is (empty without one): the window opens by it.
    void setAnchor(std::function<QRect()> anchor) { anchor_ = std::move(anchor); }
    // The desktop's file chooser (the XDG desktop portal's where one runs, else Qt's own dialog);
    // the chosen files are added to the drive's top level as dropped files are.
    Q_INVOKABLE void chooseFiles();
    // Chosen files (file URLs), as the chooser hands them over.
    void filesChosen(const QStringList& urls);

  private:
    void logState();
    bool chooseThroughPortal();
    void chooseWithDialog();

    std::shared_ptr<AppModel> model_;
    DropAdapter* adapter_ = nullptr;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QWindow* window_ = nullptr;
    WindowPlacer* placer_ = nullptr;
    std::function<QRect()> anchor_;
    std::string lastState_;
    bool choosing_ = false;
};

}  // namespace zarvo
