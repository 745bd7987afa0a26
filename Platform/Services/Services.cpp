/*
 * Takes over sockets passed through the environment and checks for systemd's runtime directory.
 * listenFds removes the variables before it decides whether they apply, so a second call finds
 * nothing and returns an empty list.
 */
#include "Platform/Services/Services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace zarvo::services {
namespace {

std::optional<long> number(const char* text) {
    if (!text) return std::nullopt;
    std::string_view view(text);
    long value = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text must be a number: "3x" stops before the end and an empty text is an error, so
    // both give nothing.
    if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<int> listenFds() {
    auto pid = number(std::getenv("LISTEN_PID"));
    auto count = number(std::getenv("LISTEN_FDS"));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    std::vector<int> out;
    if (!pid || !count || *pid != static_cast<long>(::getpid()) || *count <= 0) return out;
    for (int fd = firstListenFd; fd < firstListenFd + *count; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        // A number that is not open is skipped, so the result may be shorter than LISTEN_FDS.
        if (flags < 0) continue;
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        out.push_back(fd);
    }
    return out;
}

bool systemdRuns() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zarvo::services
