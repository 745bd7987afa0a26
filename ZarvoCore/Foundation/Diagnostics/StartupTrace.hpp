#pragma once
// The trail of one start of the drive, in drive-startup.txt, and the watchdog that notes
// "still waiting" while a step hangs and, when the start takes too long, gives up so that a
// fresh drive is started. The application only reads the trail.
//
// The file-system program gives up by ending with a failure status (a supervisor starts it
// again), after releasing its mount through the give-up hook: an ended FUSE process that
// leaves its mount behind leaves a dead volume ("Transport endpoint is not connected").
//
// Process-wide state; every operation may be called from any thread and none fails.

#include "Platform/Clock/Clock.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

class StartupTrace {
  public:
    static constexpr std::string_view gaveUpText = "gave up: quitting, so a fresh drive starts";
    static constexpr std::size_t maxWaitingLines = 9;
    static constexpr std::size_t maxReadLines = 40;

    // drive-startup.txt in the container.
    static std::filesystem::path file();

    // Replaces the file with a new trail: "started <UTC time> (pid N)", then the label.
    static void begin(std::string_view label, const std::filesystem::path& at = file());
    // A new step the start now waits on, appended as a line.
    static void note(std::string_view text, const std::filesystem::path& at = file());
    // A line that does not change the current step (measurements, remarks).
    static void aside(std::string_view text, const std::filesystem::path& at = file());

    // Starts a watchdog on a thread of its own, replacing any earlier one: every `every`
    // seconds it appends "still waiting (N s) on: <step>" (at most 9 times); when `giveUp` is
    // given and `giveUpAfter` seconds have been waited, it appends the give-up line and calls
    // `giveUp` on its thread.
    static void watch(const std::filesystem::path& at, double every, std::optional<double> giveUpAfter,
                      std::function<void()> giveUp);
    // Stops the running watchdog; it writes nothing more.
    static void finish();

    // The first 40 non-empty lines of the trail, or none when the file is missing or not UTF-8.
    static std::optional<std::string> read(const std::filesystem::path& at = file());

    // What the program must do before it quits on giving up (the file-system program releases
    // its mount). Replaces any earlier hook; an empty function removes it.
    static void setGiveUpHook(std::function<void()> hook);
    // The give-up action programs pass to `watch`: runs the hook, then ends the process at
    // once with a failure status so that its supervisor starts a fresh one.
    [[noreturn]] static void giveUpAndExit();

    // Tests drive the trace with their own clock; null returns to the system clock.
    static void setClock(Clock* clock);
    // Waits until every watchdog thread that was started has ended (after `finish`, when
    // superseded, or done); for orderly shutdown and tests. Not from a watchdog's own thread.
    static void waitForWatchdogs();
};

}  // namespace zarvo
