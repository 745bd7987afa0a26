/*
 * Gives ProcessTable its view of the running system: processes are picked from the system's list
 * by executable and effective user, signalled by pid together with the executable, and described
 * through ps.
 */
#include "ZarvoCore/Foundation/MountHelper/ProcessTable.hpp"

#include "Platform/Process/Process.hpp"
#include "Platform/Process/RunningProcess.hpp"

#include <algorithm>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

class SystemProcessTable final : public ProcessTable {
  public:
    std::vector<int> find(const fs::path& executable, const std::vector<std::uint32_t>& owners) override {
        // Normalised as text only, so "/a/./b" matches "/a/b" but links are not resolved.
        const std::string wanted = executable.lexically_normal().string();
        std::vector<int> out;
        for (const auto& p : process::list()) {
            if (p.executable.string() != wanted) continue;
            // An empty list of owners matches no process.
            if (std::find(owners.begin(), owners.end(), p.effectiveUser) == owners.end()) continue;
            out.push_back(p.pid);
        }
        return out;
    }

    void signal(int pid, const fs::path& executable, int sig) override {
        process::signalIfRunning(pid, executable, sig);
    }

    std::string describe(const std::vector<int>& pids) override {
        std::string list;
        // Pids 12 and 34 become "12,34", the list form ps takes after -p.
        for (int pid : pids) {
            if (!list.empty()) list += ',';
            list += std::to_string(pid);
        }
        try {
            process::Options options;
            // Bounded, so a ps that hangs can't hold up the caller for good.
            options.timeLimit = std::chrono::seconds(5);
            options.terminateGrace = std::chrono::seconds(1);
            auto result = process::run("/bin/ps", {"-o", "pid,user,stat,etime,command", "-p", list}, options);
            auto text = trimmed(result.standardOutput);
            // Blank output counts as a failure and falls through to the plain list.
            if (!text.empty()) return text;
        } catch (...) {
        }
        // Built from the pids alone, so the survivors are still named when ps fails.
        std::string lines = "PID";
        for (int pid : pids) {
            lines += '\n';
            lines += std::to_string(pid);
        }
        return lines;
    }
};

}  // namespace

ProcessTable& ProcessTable::system() {
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static SystemProcessTable* table = new SystemProcessTable();
    return *table;
}

}  // namespace zarvo
