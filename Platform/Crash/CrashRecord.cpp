#include "Platform/Crash/CrashRecord.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace zarvo::crash {
namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int maxFrames = 64;
constexpr std::string_view header = "zarvo-crash 1\n";

// Everything the handler touches lives here, set up before the handler is installed.
int recordFd = -1;
std::uint64_t executableBase = 0;
struct sigaction previousActions[NSIG];
std::atomic<bool> handling{false};
// Cleared while the user keeps reports off; lock-free, so the handler may read it.
std::atomic<bool> recording{true};
std::atomic<bool> recordDone{false};
char recordBuffer[4096];
void* frameBuffer[maxFrames];

// Appends to a fixed buffer without allocating; text past the end is dropped.
struct Writer {
    char* at;
    char* end;

    void text(std::string_view s) {
        for (char c : s) {
            if (at == end) return;
            *at++ = c;
        }
    }
    void decimal(std::int64_t v) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        text(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
    void hex(std::uint64_t v) {
        char digits[20];
        auto r = std::to_chars(digits, digits + sizeof digits, v, 16);
        text("0x");
        text(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
};

std::uint64_t programCounter(void* context) {
    if (context == nullptr) return 0;
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void writeRecord(int sig, siginfo_t* info, void* context) {
    Writer w{recordBuffer, recordBuffer + sizeof recordBuffer};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    w.text(header);
    w.text("signal ");
    w.decimal(sig);
    w.text("\ncode ");
    w.decimal(info != nullptr ? info->si_code : 0);
    w.text("\naddress ");
    w.hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    w.text("\ntime-ms ");
    w.decimal(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    w.text("\npid ");
    w.decimal(getpid());
    w.text("\nexecutable-base ");
    w.hex(executableBase);
    w.text("\n");
    if (std::uint64_t pc = programCounter(context); pc != 0) {
        w.text("frame ");
        w.hex(pc);
        w.text("\n");
    }
    int n = backtrace(frameBuffer, maxFrames);
    for (int i = 0; i < n; ++i) {
        w.text("frame ");
        w.hex(reinterpret_cast<std::uintptr_t>(frameBuffer[i]));
        w.text("\n");
    }
    w.text("end\n");
    // A long stack may have been cut; the end line must still be there.
    if (w.at == w.end) {
        std::memcpy(w.end - 4, "end\n", 4);
    }
    auto length = static_cast<std::size_t>(w.at - recordBuffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t r = pwrite(recordFd, recordBuffer + done, length - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    (void)ftruncate(recordFd, static_cast<off_t>(done));
    (void)fsync(recordFd);
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    int savedErrno = errno;
    if (!recording.load()) {
        // The user turned reports off: no record, only the signal's own outcome.
    } else if (!handling.exchange(true)) {
        writeRecord(sig, info, context);
        recordDone = true;
    } else {
        // Another thread crashed first and is writing the record: give it up to a second
        // before this thread's signal ends the process.
        for (int i = 0; i < 100 && !recordDone; ++i) {
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    // Hand the signal on to whoever handled it before us, or to the default action. A
    // hardware fault repeats when we return; a sent signal has to be raised again (it stays
    // blocked until we return, then goes to the restored handler).
    sigaction(sig, &previousActions[sig], nullptr);
    if (info == nullptr || info->si_code <= 0) {
        raise(sig);
    }
    errno = savedErrno;
}

int findExecutableBase(dl_phdr_info* info, std::size_t, void* out) {
    // The first object reported is the main program.
    *static_cast<std::uint64_t*>(out) = static_cast<std::uint64_t>(info->dlpi_addr);
    return 1;
}

// A stack to run on when the fault is a stack overflow; only for the installing thread,
// and only when no one (the sanitizers, for one) set up such a stack already.
void ensureAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return;
    constexpr std::size_t size = 256 * 1024;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = size;
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, nullptr) != 0) munmap(stack, size);
}

std::mutex installLock;
bool installed = false;

std::optional<std::uint64_t> parseNumber(std::string_view s, int base) {
    if (base == 16) {
        if (s.substr(0, 2) != "0x") return std::nullopt;
        s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parseSigned(std::string_view s) {
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

bool installFatalSignalHandler(const std::filesystem::path& recordFile) {
    std::lock_guard guard(installLock);
    if (installed) return true;
    int fd = open(recordFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    // One process per record file: a second instance of the program must not write into the
    // first's record (or take it). The lock goes with the process, a crash included.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    recordFd = fd;
    dl_iterate_phdr(findExecutableBase, &executableBase);
    // The first backtrace loads the unwinder, which allocates; do it now, not in the handler.
    backtrace(frameBuffer, maxFrames);
    ensureAlternateStack();
    for (int sig : fatalSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(sig, &action, &previousActions[sig]);
    }
    installed = true;
    return true;
}

void setRecording(bool on) {
    recording.store(on);
}

bool isRecording() {
    return recording.load();
}

std::optional<CrashRecord> parseRecord(const std::string& text) {
    if (text.rfind(header, 0) != 0) return std::nullopt;
    CrashRecord record;
    bool sawSignal = false;
    std::istringstream lines(text.substr(header.size()));
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "end") {
            record.complete = true;
            break;
        }
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view key(line.data(), space);
        std::string_view value(line.data() + space + 1, line.size() - space - 1);
        if (key == "signal") {
            auto v = parseSigned(value);
            if (!v || *v <= 0 || *v >= NSIG) return std::nullopt;
            record.signal = static_cast<int>(*v);
            sawSignal = true;
        } else if (key == "code") {
            if (auto v = parseSigned(value)) record.code = static_cast<int>(*v);
        } else if (key == "address") {
            if (auto v = parseNumber(value, 16)) record.address = *v;
        } else if (key == "time-ms") {
            if (auto v = parseSigned(value)) record.occurredAtMs = *v;
        } else if (key == "pid") {
            if (auto v = parseSigned(value)) record.pid = *v;
        } else if (key == "executable-base") {
            if (auto v = parseNumber(value, 16)) record.executableBase = *v;
        } else if (key == "frame") {
            if (auto v = parseNumber(value, 16)) record.frames.push_back(*v);
        }
    }
    if (!sawSignal) return std::nullopt;
    return record;
}

std::optional<CrashRecord> takeRecord(const std::filesystem::path& recordFile) {
    const int fd = open(recordFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // A record file locked by a running process is that process's own: it stays.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > (1 << 20)) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::error_code ignored;
    std::filesystem::remove(recordFile, ignored);
    close(fd);
    return parseRecord(text);
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace zarvo::crash
