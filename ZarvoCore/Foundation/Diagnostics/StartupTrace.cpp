/*
 * Writes the trail of a start as timed lines in a file and runs a background thread that repeats
 * the current step while it lasts. Beginning a trail replaces the file and resets the start time;
 * later lines are appended to it. The current step is shared process-wide, so the watchdog can
 * name whatever the loading code last noted. Starting a new watchdog retires the earlier one,
 * finishing stops it, and its thread handle stays in a list until it is joined.
 */
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/System/System.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Each mutex guards the fields below it up to the next one. No function here takes one of them
// while holding another, which rules out lock-order deadlocks; keep it that way.
struct State {
    std::mutex startLock;
    std::optional<Clock::ContinuousInstant> traceStart;

    std::mutex watchLock;
    std::string currentStep;
    bool watchStopped = false;
    // Raised by every new watch. A watchdog whose own number no longer matches has been replaced
    // and ends.
    std::uint64_t watchGeneration = 0;
    std::stop_source watchStop;
    std::vector<std::thread> watchdogs;

    std::mutex clockLock;
    // Null stands for the system clock.
    Clock* clock = nullptr;

    std::mutex hookLock;
    std::function<void()> giveUpHook;
};

State& state() {
    static State* s = new State();  // never destroyed: a watchdog may outlive static destruction
    return *s;
}

Clock& clock() {
    auto& s = state();
    std::lock_guard guard(s.clockLock);
    return s.clock != nullptr ? *s.clock : Clock::system();
}

Clock::Duration seconds(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

void appendLine(std::string_view text, const std::filesystem::path& at) {
    auto& s = state();
    Clock& c = clock();
    double elapsed = 0;
    {
        std::lock_guard guard(s.startLock);
        // Without a start time, before the first begin, the elapsed time stays 0.
        if (s.traceStart) elapsed = std::chrono::duration<double>(c.continuousNow() - *s.traceStart).count();
    }
    std::string line = fmt::format("+{:.1f} s  {}\n", elapsed, text);
    // Appending never creates the file: nothing is written before the first begin. O_APPEND
    // keeps lines of the watchdog and the loading code from overwriting each other.
    try {
        auto file = files::OpenFile::open(at, files::OpenFile::Access::append);
        file.write(line);
    } catch (const std::system_error&) {
        // The trace is a help, never a reason to fail.
    }
}

void setStep(std::string_view text) {
    auto& s = state();
    std::lock_guard guard(s.watchLock);
    s.currentStep = std::string(text);
}

struct Snapshot {
    std::string step;
    bool stopped;
    std::uint64_t generation;
};

Snapshot snapshot() {
    auto& s = state();
    std::lock_guard guard(s.watchLock);
    return {s.currentStep, s.watchStopped, s.watchGeneration};
}

// The body of one watchdog thread. With `every` 10 and `giveUpAfter` 30 it writes at 10, 20 and 30
// seconds and gives up right after the third line. The ninth line ends the thread, so a give-up
// time beyond nine intervals is never reached.
void runWatchdog(std::filesystem::path at, double every, std::optional<double> giveUpAfter,
                 std::function<void()> giveUp, std::uint64_t generation, std::stop_token stop, Clock* c) {
    system::setCurrentThreadName("startup-watch");  // "startup watchdog" is past the 15-byte limit
    const auto interval = seconds(every);
    if (!c->sleepFor(interval, stop, Clock::Timeline::monotonic)) return;
    // Read after the sleep, so the line names the step that is current now rather than the one at
    // the start of the wait.
    Snapshot seen = snapshot();
    if (seen.stopped) return;
    for (std::size_t i = 1;; ++i) {
        if (seen.generation != generation) return;
        const double waited = static_cast<double>(i) * every;
        appendLine(fmt::format("still waiting ({} s) on: {}", std::llround(waited), seen.step), at);
        if (giveUpAfter && giveUp && waited >= *giveUpAfter) {
            setStep(StartupTrace::gaveUpText);
            appendLine(StartupTrace::gaveUpText, at);
            log::logger("Drive").error("the drive's start took too long; giving up");
            giveUp();
            return;
        }
        if (i == StartupTrace::maxWaitingLines) return;
        if (!c->sleepFor(interval, stop, Clock::Timeline::monotonic)) return;
        seen = snapshot();
        if (seen.stopped) return;
    }
}

}  // namespace

std::filesystem::path StartupTrace::file() {
    return SharedContainer::startupTraceFile();
}

void StartupTrace::begin(std::string_view label, const std::filesystem::path& at) {
    auto& s = state();
    Clock& c = clock();
    {
        std::lock_guard guard(s.startLock);
        // Elapsed times count from here on the continuous clock; the wall clock is used only for
        // the date in the first line.
        s.traceStart = c.continuousNow();
    }
    // Broken down in UTC explicitly: the "Z" says so, whatever the machine's zone.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(c.now()));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::string first = fmt::format("started {:%Y-%m-%dT%H:%M:%S}Z (pid {})\n", utc, system::processID());
    // A trace that can't be written only loses the trace.
    (void)files::tryWriteAtomically(at, first, files::defaultFileMode);
    setStep(label);
    appendLine(label, at);
}

void StartupTrace::note(std::string_view text, const std::filesystem::path& at) {
    // The step is set before the line is appended, so the watchdog names it even when the write
    // fails.
    setStep(text);
    appendLine(text, at);
}

void StartupTrace::aside(std::string_view text, const std::filesystem::path& at) {
    appendLine(text, at);
}

void StartupTrace::watch(const std::filesystem::path& at, double every, std::optional<double> giveUpAfter,
                         std::function<void()> giveUp) {
    auto& s = state();
    // Chosen once: a later setClock does not change the clock this watchdog sleeps on, so that
    // clock must outlive the thread.
    Clock* c = &clock();
    std::lock_guard guard(s.watchLock);
    s.watchStopped = false;
    s.watchStop.request_stop();  // the older watchdog ends without writing
    // A stop request can't be withdrawn, so the new watchdog needs a fresh source or it would
    // start out already stopped.
    s.watchStop = std::stop_source();
    const std::uint64_t generation = ++s.watchGeneration;
    s.watchdogs.emplace_back(runWatchdog, at, every, giveUpAfter, std::move(giveUp), generation,
                             s.watchStop.get_token(), c);
}

void StartupTrace::finish() {
    auto& s = state();
    std::lock_guard guard(s.watchLock);
    // The flag catches a watchdog that has just woken and is about to take its snapshot; the stop
    // request reaches one that is still asleep.
    s.watchStopped = true;
    s.watchStop.request_stop();
}

std::optional<std::string> StartupTrace::read(const std::filesystem::path& at) {
    auto text = files::tryReadFile(at, 16 * 1024 * 1024);
    if (!text || !text::isValidUtf8(*text)) return std::nullopt;
    std::string out;
    std::size_t lines = 0;
    std::size_t pos = 0;
    // For "a\n\nb" the positions are 0, 2 and 3: the empty line at 2 is skipped, and the result is
    // "a\nb" without a final newline. An empty file gives an empty string, not nullopt.
    while (pos <= text->size() && lines < maxReadLines) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        if (end > pos) {
            if (lines > 0) out.push_back('\n');
            out.append(*text, pos, end - pos);
            ++lines;
        }
        pos = end + 1;
    }
    return out;
}

void StartupTrace::setGiveUpHook(std::function<void()> hook) {
    auto& s = state();
    std::lock_guard guard(s.hookLock);
    s.giveUpHook = std::move(hook);
}

void StartupTrace::giveUpAndExit() {
    std::function<void()> hook;
    {
        auto& s = state();
        std::lock_guard guard(s.hookLock);
        // Copied so that the hook runs without the lock; a hook that itself calls setGiveUpHook
        // would otherwise deadlock.
        hook = s.giveUpHook;
    }
    if (hook) {
        try {
            // A hook that throws is only logged, and the process still ends.
            hook();
        } catch (...) {
            log::logger("Drive").error("releasing the mount before quitting failed");
        }
    }
    // Straight out: other threads may still hold the drive's locks, so no static destructors.
    std::_Exit(EXIT_FAILURE);
}

void StartupTrace::setClock(Clock* c) {
    auto& s = state();
    std::lock_guard guard(s.clockLock);
    s.clock = c;
}

void StartupTrace::waitForWatchdogs() {
    auto& s = state();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(s.watchLock);
        // Taken out of the shared list so that joining happens without the lock. A watchdog needs
        // that lock for its snapshot and could never end while it was held here.
        threads.swap(s.watchdogs);
    }
    std::vector<std::thread> own;
    for (auto& t : threads) {
        // A thread can't join itself, and destroying a joinable std::thread terminates the
        // process, so its handle goes back into the list.
        if (t.get_id() == std::this_thread::get_id()) {
            own.push_back(std::move(t));
        } else if (t.joinable()) {
            t.join();
        }
    }
    if (!own.empty()) {
        std::lock_guard guard(s.watchLock);
        // Added to the list rather than replacing it, since watch may have stored new threads
        // during the joins.
        for (auto& t : own) s.watchdogs.push_back(std::move(t));
    }
}

}  // namespace zarvo
