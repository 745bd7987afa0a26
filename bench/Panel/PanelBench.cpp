// What the app spends while a drive uploads: a writer process rewrites drive-status.json at the
// fastest polling rate (every 0.5 s) with new progress, and the app (real model on Qt's loop, the
// tray icon's looks, the panel open and drawn offscreen) follows it. Prints the app's share of a
// core. Then the status stays unchanged for a while: the panel must emit and draw nothing.
//
// Usage: bench_Panel [updates, default 1000] [interval ms, default 500] [unchanged seconds, default 20]
//                    [panel: open (default) or closed]

#include "AppModelSupport.hpp"
#include "Tandry/App/Panel/TrayPanel.hpp"
#include "Tandry/App/QtExecutor.hpp"

#include <QApplication>
#include <QQuickView>
#include <QSystemTrayIcon>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace zarvo;
using namespace zarvo::testing;
using Steady = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A busy drive's status: 40 files pending, the current one at step `i`, 200 finished listed.
drivestatus::Status busyStatus(int i) {
    drivestatus::Status s = statusWith(40);
    s.current = drivestatus::UploadFile{"video-" + std::to_string(i / 20) + ".mov", "/Videos/v.mov",
                                        50'000'000, true};
    s.currentSent = (i % 20) * 2'500'000;
    s.bytesLeft = 2'000'000'000 - static_cast<std::int64_t>(i) * 1'000'000;
    s.bytesPerSecond = 2'000'000;
    for (int w = 0; w < 39; ++w)
        s.waiting.push_back(
            {"photo-" + std::to_string(w) + ".jpg", "/Photos/p" + std::to_string(w), 3'000'000, true});
    for (int f = 0; f < 200; ++f)
        s.finished.push_back({{"done-" + std::to_string(f), "/Done/" + std::to_string(f), 1000, true}, {}});
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int updates = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 500;
    const int unchangedSeconds = argc > 3 ? std::atoi(argv[3]) : 20;
    const bool open = argc <= 4 || std::string(argv[4]) != "closed";
    ScopedContainer container;
    writeStatus(busyStatus(0));

    const pid_t writer = ::fork();
    if (writer == 0) {
        for (int i = 1; i <= updates; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            writeStatus(busyStatus(i));
        }
        std::_Exit(0);
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    QApplication app(argc, argv);
    QtExecutor executor(&app);
    FakeService service;
    FakeDrive drive;
    drive.mounted = true;
    FakeShell shell;
    auto tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    tokens->save("token");
    SharedContainer::setLastUserID(service.account.id);
    AppModel::Options options;
    options.tokens = tokens;
    options.appVersion = "1.0 (1)";
    options.report = [](const DiagnosticReport&) {};
    auto model = AppModel::make(executor, service, drive, shell, options);
    QSystemTrayIcon tray;
    TrayPanel panel(*model, tray, {}, options.appVersion);
    panel.open();
    if (!open) panel.close();
    std::uint64_t frames = 0, looks = 0;
    QObject::connect(panel.window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    QObject::connect(&panel.panel(), &PanelModel::lookChanged, [&] { ++looks; });
    model->start();

    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Steady::now();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int status = 0;
        if (::waitpid(writer, &status, WNOHANG) == writer) app.quit();
    });
    poll.start(100);
    app.exec();
    // The last status is read at the next poll.
    QTimer::singleShot(1000, &app, &QApplication::quit);
    app.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
    std::printf(
        "%s: %d status updates every %d ms: %.2f %% of a core in the app over %.1f s (%.3f ms a poll; "
        "decodes "
        "%llu, "
        "panel emits %llu, frames drawn %llu, tray looks %llu, busy images cached %zu)\n",
        open ? "panel open" : "panel closed", updates, intervalMs, 100.0 * cpu / wall, wall,
        1000.0 * cpu / (wall * 1000.0 / intervalMs), static_cast<unsigned long long>(model->statusDecodes()),
        static_cast<unsigned long long>(panel.panel().emits()), static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(looks), panel.images().cachedBusyImages());

    // Unchanged: the model keeps polling (every 0.5 s while uploads are pending), nothing is redrawn.
    const auto emitsBefore = panel.panel().emits();
    const auto framesBefore = frames;
    const auto decodesBefore = model->statusDecodes();
    const auto ticksBefore = model->ticks();
    const double idleCpuBefore = cpuSeconds();
    QTimer::singleShot(unchangedSeconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double idleCpu = cpuSeconds() - idleCpuBefore;
    std::printf(
        "unchanged status for %d s: %llu polls, %llu decodes, %llu panel emits, %llu frames drawn, %.3f %% "
        "of a "
        "core\n",
        unchangedSeconds, static_cast<unsigned long long>(model->ticks() - ticksBefore),
        static_cast<unsigned long long>(model->statusDecodes() - decodesBefore),
        static_cast<unsigned long long>(panel.panel().emits() - emitsBefore),
        static_cast<unsigned long long>(frames - framesBefore), 100.0 * idleCpu / unchangedSeconds);
    model->stopLoops();
    return 0;
}
