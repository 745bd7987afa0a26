/*
 * Grabs Ctrl+Alt+O on the X11 root window and turns its presses, picked out of Qt's native events,
 * into calls of the given handler. registerKey() comes first: it stores the keycode that the event
 * filter compares with, and installs that filter only once the grabs have held.
 */
#include "Tandry/App/Search/GlobalHotKey.hpp"

#include "Platform/Log/Log.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace zarvo {
namespace {

constexpr unsigned wantedModifiers = ControlMask | Mod1Mask;
// Num Lock (Mod2) and Caps Lock change the key's state; each combination is its own grab.
constexpr unsigned ignoredModifiers[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};

Display* x11Display() {
    if (QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

bool grabFailed = false;
// X error handlers carry no user data, hence the file-level flag. While this one is installed, a
// refused grab sets the flag instead of reaching Xlib's default handler, which ends the program.
int onGrabError(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grabFailed = true;
    return 0;
}

}  // namespace

GlobalHotKey::GlobalHotKey(std::function<void()> pressed, QObject* parent)
    : QObject(parent), pressed_(std::move(pressed)) {}

GlobalHotKey::~GlobalHotKey() {
    if (registered_) qApp->removeNativeEventFilter(this);
}

bool GlobalHotKey::registerKey() {
    if (registered_) return true;
    Display* display = x11Display();
    if (!display) {
        log::logger("Search").info("no X11 display: bind `tandry --toggle-search` to a key instead");
        return false;
    }
    keycode_ = XKeysymToKeycode(display, XK_o);
    const Window root = DefaultRootWindow(display);
    // Errors of earlier requests arrive here, under the old handler, and can't pass for a failed
    // grab.
    XSync(display, False);
    grabFailed = false;
    auto previous = XSetErrorHandler(onGrabError);
    for (unsigned extra : ignoredModifiers)
        XGrabKey(display, static_cast<int>(keycode_), wantedModifiers | extra, root, True, GrabModeAsync,
                 GrabModeAsync);
    // XGrabKey gives no answer of its own; a refusal comes later as an error. This waits for it
    // before the handler is put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (grabFailed) {
        log::logger("Search").notice("Ctrl+Alt+O is taken by another program");
        return false;
    }
    qApp->installNativeEventFilter(this);
    registered_ = true;
    return true;
}

bool GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // With Num Lock on, Ctrl+Alt gives 0x1C, which becomes the wanted 0x0C; with Shift held it
    // stays 0x0D and is passed on.
    const unsigned state = key->state & ~(Mod2Mask | LockMask);
    if (key->detail != keycode_ ||
        (state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask)) != wantedModifiers)
        return false;
    // Queued, as the hot key's handler only schedules the toggle.
    QTimer::singleShot(0, this, [this] {
        if (pressed_) pressed_();
    });
    return true;
}

}  // namespace zarvo
