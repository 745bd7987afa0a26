#pragma once
// The system's running processes as the kernel records them: the executable each one runs (not
// its command line, which any process may set) and its effective user.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zarvo::process {

struct RunningProcess {
    int pid = 0;
    // The running program's path; still its old path after the file was replaced or removed.
    std::filesystem::path executable;
    std::uint32_t effectiveUser = 0;

    bool operator==(const RunningProcess&) const = default;
};

// Every process whose executable this one may read, in process-id order; never the calling
// process. Kernel threads, zombies and processes gone meanwhile are left out.
std::vector<RunningProcess> list();

// The signal asking a process to end (it may clean up first), and the one ending it outright.
extern const int terminateSignal;
extern const int killSignal;

// Sends `signal` to `pid` only while it still runs `executable`. The process is held by a pidfd
// across the check and the signal, so a reused process id is never signalled. False when the
// process is gone, runs something else, or could not be signalled.
bool signalIfRunning(int pid, const std::filesystem::path& executable, int signal);

}  // namespace zarvo::process
