#pragma once
// The XDG desktop portal over the session bus: the desktop's own file chooser and print dialog
// (and, inside a sandbox, the only ones that reach the user's files). A portal method answers at
// once with a request object; what the user chose comes later as that object's Response signal.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace zarvo {

class DesktopPortal final : public QObject {
    Q_OBJECT

  public:
    // 0: done, 1: cancelled by the user, 2: ended otherwise.
    using Answer = std::function<void(uint response, const QVariantMap& results)>;
    // The portal runs but refused the call (no such backend, a bad argument): `why` says so.
    using Refused = std::function<void(const QString& why)>;

    // Whether a portal runs on the session bus.
    static bool available();

    // Calls `method` of the portal's `interface` with `arguments` and then `options` (a handle
    // token added). False, with nothing called, where no portal is there; otherwise exactly one of
    // `answer` and `refused` follows, on this thread.
    static bool ask(const QString& interface, const QString& method, const QVariantList& arguments,
                    QVariantMap options, Answer answer, Refused refused);

  public Q_SLOTS:
    void response(uint response, const QVariantMap& results);

  private:
    DesktopPortal(QString request, Answer answer, Refused refused);
    void forget();

    QString request_;
    Answer answer_;
    Refused refused_;
    bool done_ = false;
};

}  // namespace zarvo
