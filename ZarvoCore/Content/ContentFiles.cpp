/*
 * Reads and writes files through POSIX calls, starting a read or write again when a signal
 * interrupts it. Whole-file reads collect bytes until the end of the file, while an OpenFile owns
 * its descriptor and serves reads at given offsets without a shared file position. Writes go to a
 * randomly named neighbour that is renamed into place, so a reader of the path finds the old
 * contents or the new ones, not a mixture.
 */
#include "ZarvoCore/Content/ContentFiles.hpp"

#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace zarvo::content {
namespace fs = std::filesystem;

namespace {

// The size from fstat is a first guess: reading goes on until read returns 0, so a file that grows
// or shrinks meanwhile still gives the bytes found.
template <typename Out>
std::optional<Out> readAll(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Out out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        // A full buffer is also the normal end: a 10-byte file fills its 10 bytes, gets more room,
        // and the next read returns 0. Without that room, read would be asked for 0 bytes.
        if (done == out.size()) out.resize(out.size() + 65536);  // the file grew meanwhile
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

std::string randomSuffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (int i = 0; i < 16; ++i) s.push_back(alphabet[rng() % 36]);
    return s;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OpenFile::readAt(std::int64_t offset, std::span<char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ends before `out` is full, which counts as failure.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<OpenFile> openForReading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return std::optional<OpenFile>(std::in_place, fd, static_cast<std::int64_t>(st.st_size));
}

// Skips fstat, so neither the size nor the file's type is checked here.
std::optional<OpenFile> openForReading(const fs::path& path, std::int64_t knownSize) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return std::optional<OpenFile>(std::in_place, fd, knownSize);
}

std::optional<std::string> readWholeFile(const fs::path& path) { return readAll<std::string>(path); }


bool writeFileAtomically(const fs::path& path, std::string_view bytes, bool sync, unsigned mode) {
    // The same folder keeps both names on one file system, which rename needs.
    const fs::path temporary = path.parent_path() / (std::string(temporaryPrefix) + randomSuffix());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && sync && ::fsync(fd) != 0) ok = false;
    // close can report a write error that came late, so its result decides too.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::function<void(const std::string&)> defaultStartupTrace() {
    return [](const std::string& line) { StartupTrace::aside(line, StartupTrace::file()); };
}

}  // namespace zarvo::content
