#pragma once
// Ends the processes that outlived their file system: those running a given executable for the
// given users get SIGTERM, and SIGKILL when they are still there after the grace. Blocks the
// calling thread for up to the grace plus one second; run it on a worker thread.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/MountHelper/ProcessTable.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct LeftoverProcesses {
    // None when no such process is left at the end, else a listing of the survivors (pid, user,
    // stat, etime, command). Never throws.
    static std::optional<std::string> end(const std::filesystem::path& executable,
                                          const std::vector<std::uint32_t>& owners, double graceSeconds,
                                          ProcessTable& table = ProcessTable::system(),
                                          Clock& clock = Clock::system());
};

}  // namespace zarvo
