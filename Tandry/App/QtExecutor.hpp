#pragma once
// The models' main thread is Qt's: posted work and timers run in the event loop, blocking calls on
// Qt's thread pool.

#include "ZarvoCore/Foundation/MainExecutor.hpp"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <chrono>

namespace zarvo {

class QtExecutor final : public MainExecutor {
  public:
    explicit QtExecutor(QObject* context) : context_(context) {
        // Helper calls wait up to minutes; the pool must not run dry while one hangs.
        QThreadPool::globalInstance()->setMaxThreadCount(16);
    }

    void post(std::function<void()> work) override {
        QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }
    void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
        // Posted, so that it may be called from any thread.
        QMetaObject::invokeMethod(
            context_,
            [this, ms, work = std::move(work)]() mutable {
                QTimer::singleShot(ms, Qt::CoarseTimer, context_, std::move(work));
            },
            Qt::QueuedConnection);
    }
    void background(std::function<void()> work) override {
        QThreadPool::globalInstance()->start(std::move(work));
    }

  private:
    QObject* context_;
};

}  // namespace zarvo
