/*
 * Lists the other processes from /proc with their executable and effective user, and signals one
 * only while it still runs the expected executable. A pid from list() may belong to another
 * process by the time it is used, so signalIfRunning() checks again by itself.
 */
#include "Platform/Process/RunningProcess.hpp"

// glibc 2.36's header lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
#include <csignal>
}
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace zarvo::process {

const int terminateSignal = SIGTERM;
const int killSignal = SIGKILL;
namespace {

namespace fs = std::filesystem;

constexpr std::string_view deletedSuffix = " (deleted)";

fs::path procEntry(int pid, const char* name) {
    return fs::path("/proc") / std::to_string(pid) / name;
}

std::optional<std::string> executableOf(int pid) {
    std::error_code ec;
    auto target = fs::read_symlink(procEntry(pid, "exe"), ec);
    if (ec) return std::nullopt;  // gone, a zombie, a kernel thread, or not ours to look at
    std::string text = target.string();
    // The kernel adds this suffix once the file is removed or replaced, so a program updated while
    // running still matches its path.
    if (text.size() > deletedSuffix.size() && text.ends_with(deletedSuffix)) {
        text.resize(text.size() - deletedSuffix.size());
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::uint32_t> effectiveUserOf(int pid) {
    std::ifstream in(procEntry(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line gives the real user first, then the effective one.
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0, effective = 0;
        if (fields >> real >> effective) return effective;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> pidOf(const std::string& name) {
    int pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which passes over entries such as "self".
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::vector<RunningProcess> list() {
    std::vector<RunningProcess> out;
    const int self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = pidOf(it->path().filename().string());
        if (!pid || *pid == self) continue;
        auto executable = executableOf(*pid);
        // Processes may end during the walk; those that can't be read are skipped.
        if (!executable) continue;
        auto user = effectiveUserOf(*pid);
        if (!user) continue;
        out.push_back({*pid, fs::path(std::move(*executable)), *user});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

bool signalIfRunning(int pid, const fs::path& executable, int signal) {
    if (pid <= 0) return false;
    // Opened before the executable is read, so the descriptor stays tied to this process. Should
    // the pid pass to another one meanwhile, the signal fails and doesn't reach the newcomer.
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return false;
    const auto running = executableOf(pid);
    // Normalising only tidies the text, as /opt/./app to /opt/app. Links aren't resolved, so the
    // caller must pass the real path.
    const bool sent = running && *running == executable.lexically_normal().string() &&
                      ::pidfd_send_signal(fd, signal, nullptr, 0) == 0;
    ::close(fd);
    return sent;
}

}  // namespace zarvo::process
