#pragma once
// One system-wide key, Ctrl+Alt+O, grabbed on the X11 root window (with the Num Lock and Caps
// Lock variants, which X treats as other keys). Wayland offers applications no such key: there
// the user binds `tandry --toggle-search` in the desktop's own settings.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <functional>

namespace zarvo {

class GlobalHotKey final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

  public:
    explicit GlobalHotKey(std::function<void()> pressed, QObject* parent = nullptr);
    ~GlobalHotKey() override;

    // Grabs the key; false where there is no X11 display or another client holds it.
    bool registerKey();
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    std::function<void()> pressed_;
    unsigned keycode_ = 0;
    bool registered_ = false;
};

}  // namespace zarvo
