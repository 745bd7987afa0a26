#pragma once
// The running processes as LeftoverProcesses sees them: found by their executable (the kernel's
// record of what they run, not their command line, which any process may set), signalled only
// while they still run that executable. Tests give their own table.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarvo {

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    // Processes running `executable` (also after it was replaced on disk) whose effective user
    // is one of `owners`, in process-id order. Never the calling process.
    virtual std::vector<int> find(const std::filesystem::path& executable,
                                  const std::vector<std::uint32_t>& owners) = 0;

    // Sends `signal` to the process if it still runs `executable`; a process that is gone or
    // runs something else now is left alone.
    virtual void signal(int pid, const std::filesystem::path& executable, int signal) = 0;

    // A listing of the processes with the columns pid, user, stat, etime and command.
    virtual std::string describe(const std::vector<int>& pids) = 0;

    // The system's processes (the platform's process list and checked signals, /bin/ps for listings).
    static ProcessTable& system();
};

}  // namespace zarvo
