// Preloaded into a program under test: moves its boot clock (CLOCK_BOOTTIME) forward by the
// seconds written in the file that BOOT_CLOCK_SHIFT_FILE names, read anew at each call, as a
// sleep of the machine does. The monotonic and wall clocks run on untouched, so the program's
// timers and waits keep their pace.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, timespec*);

long long shiftSeconds() {
    static const char* const file = std::getenv("BOOT_CLOCK_SHIFT_FILE");
    if (file == nullptr) return 0;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 ? std::strtoll(text, nullptr, 10) : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* out) noexcept {
    static const auto real = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, out);
    if (result == 0 && clock == CLOCK_BOOTTIME) out->tv_sec += shiftSeconds();
    return result;
}
