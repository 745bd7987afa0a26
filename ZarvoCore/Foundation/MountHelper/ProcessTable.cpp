#include "ZarvoCore/Foundation/MountHelper/ProcessTable.hpp"

#include "Platform/Process/Process.hpp"

#include <signal.h>
// glibc 2.36's header lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view deletedSuffix = " (deleted)";

std::string executableOf(int pid) {
    std::error_code ec;
    auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return {};  // gone, a zombie, a kernel thread, or not ours to look at
    std::string text = target.string();
    if (text.size() > deletedSuffix.size() && text.ends_with(deletedSuffix)) {
        text.resize(text.size() - deletedSuffix.size());
    }
    return text;
}

std::optional<std::uint32_t> effectiveUserOf(int pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0, effective = 0;
        if (fields >> real >> effective) return effective;
        return std::nullopt;
    }
    return std::nullopt;
}

bool runs(int pid, const std::string& executable) { return !executable.empty() && executableOf(pid) == executable; }

std::string trimmed(const std::string& s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

class SystemProcessTable final : public ProcessTable {
public:
    std::vector<int> find(const fs::path& executable, const std::vector<std::uint32_t>& owners) override {
        std::vector<int> out;
        const std::string wanted = executable.lexically_normal().string();
        const int self = ::getpid();
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            int pid = 0;
            auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid == self) continue;
            if (!runs(pid, wanted)) continue;
            auto user = effectiveUserOf(pid);
            if (!user || std::find(owners.begin(), owners.end(), *user) == owners.end()) continue;
            out.push_back(pid);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void signal(int pid, const fs::path& executable, int sig) override {
        // Hold the process by a pidfd, then check what it runs: the check and the signal then
        // concern one process even if the id is reused meanwhile.
        int fd = ::pidfd_open(pid, 0);
        if (fd < 0) return;
        if (runs(pid, executable.lexically_normal().string())) ::pidfd_send_signal(fd, sig, nullptr, 0);
        ::close(fd);
    }

    std::string describe(const std::vector<int>& pids) override {
        std::string list;
        for (int pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
        try {
            process::Options options;
            options.timeLimit = std::chrono::seconds(5);
            options.terminateGrace = std::chrono::seconds(1);
            auto result = process::run("/bin/ps", {"-o", "pid,user,stat,etime,command", "-p", list}, options);
            auto text = trimmed(result.standardOutput);
            if (!text.empty()) return text;
        } catch (...) {
        }
        return "PID\n" + [&] {
            std::string lines;
            for (int pid : pids) lines += (lines.empty() ? "" : "\n") + std::to_string(pid);
            return lines;
        }();
    }
};

}  // namespace

ProcessTable& ProcessTable::system() {
    static SystemProcessTable* table = new SystemProcessTable();
    return *table;
}

}  // namespace zarvo
