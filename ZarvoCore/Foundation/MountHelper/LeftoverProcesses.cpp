/*
 * Ends the processes that run one executable for the given users with growing force: a terminate
 * signal, a polled grace, a kill signal and a second, shorter wait. The process table is read anew
 * before each decision, so processes that ended meanwhile are not signalled again and ones that
 * appeared meanwhile are included.
 */
#include "ZarvoCore/Foundation/MountHelper/LeftoverProcesses.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Process/RunningProcess.hpp"

#include <algorithm>

namespace zarvo {
namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);
constexpr auto killWait = std::chrono::seconds(1);

// Polls until none is left or the time is up; true when none is left.
bool waitUntilGone(ProcessTable& table, Clock& clock, const std::filesystem::path& executable,
                   const std::vector<std::uint32_t>& owners, Clock::Duration limit) {
    const auto deadline = clock.monotonicNow() + limit;
    // A limit of zero skips the loop and gives false without a look at the table.
    while (clock.monotonicNow() < deadline) {
        if (table.find(executable, owners).empty()) return true;
        const auto left = deadline - clock.monotonicNow();
        // The last sleep is cut to the time left: a grace of 0.25 s sleeps about 100, 100 and 50
        // ms.
        clock.sleepFor(std::min<Clock::Duration>(pollInterval, left), {}, Clock::Timeline::monotonic);
    }
    return false;
}

void signalAll(ProcessTable& table, const std::vector<int>& pids, const std::filesystem::path& executable,
               int sig) {
    for (int pid : pids) table.signal(pid, executable, sig);
}

}  // namespace

std::optional<std::string> LeftoverProcesses::end(const std::filesystem::path& executable,
                                                  const std::vector<std::uint32_t>& owners,
                                                  double graceSeconds, ProcessTable& table, Clock& clock) {
    try {
        auto found = table.find(executable, owners);
        if (found.empty()) return std::nullopt;
        auto& log = log::logger("MountHelper");
        log.notice("ending {} leftover drive processes", found.size());
        signalAll(table, found, executable, process::terminateSignal);

        // A negative grace counts as zero, which leads on to the kill signal at once.
        const auto grace = std::chrono::duration_cast<Clock::Duration>(
            std::chrono::duration<double>(std::max(0.0, graceSeconds)));
        if (waitUntilGone(table, clock, executable, owners, grace)) return std::nullopt;

        // Looked up again because a process may have ended during the last sleep, after the final
        // poll.
        auto stubborn = table.find(executable, owners);
        if (!stubborn.empty()) {
            log.notice("{} drive processes ignored SIGTERM; killing them", stubborn.size());
            signalAll(table, stubborn, executable, process::killSignal);
            if (waitUntilGone(table, clock, executable, owners, killWait)) return std::nullopt;
        }
        // The same last look after the kill, so only processes still listed are reported.
        auto survivors = table.find(executable, owners);
        if (survivors.empty()) return std::nullopt;
        log.error("{} drive processes could not be ended", survivors.size());
        return table.describe(survivors);
    } catch (...) {
        // Not knowing is not "none left": the caller must not go on as if they were ended.
        return std::string("The leftover drive processes could not be checked.");
    }
}

}  // namespace zarvo
