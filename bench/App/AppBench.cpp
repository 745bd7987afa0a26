// The idle app: what reading an unchanged drive-status.json costs against one stat of it, and how
// much of a core and how many wake-ups the signed-in, mounted model with nothing pending takes.
//
// Usage: bench_App [seconds of idle measurement, default 30]

#include "AppModelSupport.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

template <class F>
double nanosecondsPerCall(F f, int calls) {
    const auto start = Steady::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    ScopedContainer container;
    LoopExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    auto tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
    tokens->save("token");
    SharedContainer::setLastUserID(service.account.id);
    drivestatus::Status status = statusWith(0);
    // A status as big as a busy drive writes: many finished uploads listed.
    for (int i = 0; i < 200; ++i)
        status.finished.push_back(drivestatus::FinishedUpload{
            {"file-" + std::to_string(i) + ".bin", "Folder/file-" + std::to_string(i) + ".bin", 1000, true},
            {}});
    writeStatus(status);

    AppModel::Options options;
    options.tokens = tokens;
    options.appVersion = "1.0 (1)";
    options.report = [](const DiagnosticReport&) {};
    auto model = AppModel::make(executor, service, drive, shell, options);

    // 1. An unchanged file: one stat, against the stat alone and a full decode.
    const int calls = 20000;
    double read = 0, decode = 0;
    executor.sync([&] {
        model->readStatus();
        read = nanosecondsPerCall([&] { model->readStatus(); }, calls);
    });
    const auto file = SharedContainer::statusFile();
    const double statOnly = nanosecondsPerCall(
        [&] {
            struct stat st {};
            ::stat(file.c_str(), &st);
        },
        calls);
    const std::string text = *files::tryReadFile(file, 1 << 24);
    decode = nanosecondsPerCall([&] { (void)drivestatus::Status::decode(text); }, 2000);
    std::uint64_t decodes = 0;
    executor.sync([&] { decodes = model->statusDecodes(); });
    std::printf(
        "read unchanged drive-status.json: %.0f ns a read (one stat: %.0f ns, ratio %.2f; a decode: "
        "%.0f ns); decodes for %d reads: %llu\n",
        read, statOnly, read / statOnly, decode, calls + 1, static_cast<unsigned long long>(decodes));

    // 2. The idle model: signed in, mounted, nothing pending.
    executor.sync([&] { model->start(); });
    executor.waitFor([&] { return model->driveStatus.get().kind == AppModel::DriveStatus::Kind::mounted; });
    std::uint64_t ticksBefore = 0;
    executor.sync([&] { ticksBefore = model->ticks(); });
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
    std::uint64_t ticks = 0;
    executor.sync([&] { ticks = model->ticks() - ticksBefore; });
    std::printf(
        "idle for %.1f s: %.3f %% of a core; polling wake-ups %.2f a second (its period: 3 s, so at most "
        "0.34); account refreshes: %d\n",
        wall, 100.0 * cpu / wall, static_cast<double>(ticks) / wall, service.meCalls);
    executor.sync([&] { model.reset(); });
    return 0;
}
