/*
 * Thin wrappers over Linux calls for the kernel release, the process id and the calling thread's
 * name and niceness; the two setters discard errors.
 */
#include "Platform/System/System.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zarvo::system {

std::optional<std::string> kernelRelease() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

std::int64_t processID() noexcept {
    return static_cast<std::int64_t>(::getpid());
}

void setCurrentThreadName(std::string_view name) noexcept {
    char text[16] = {};
    // copy adds no terminator; the zeroed sixteenth byte provides it.
    name.copy(text, sizeof text - 1);
    (void)::pthread_setname_np(::pthread_self(), text);
}

void lowerCurrentThreadPriority(int niceness) noexcept {
    // On Linux a thread id names one thread to setpriority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

}  // namespace zarvo::system
