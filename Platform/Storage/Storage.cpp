/*
 * Wraps Linux calls for volume sizes, hole punching, copying and file dates; failures come back as
 * an empty optional or as an error code made from errno. copyFile and the punchHole that takes a
 * path open existing files through openRegular, which turns away anything but regular files. The
 * three date functions share statxOf.
 */
#include "Platform/Storage/Storage.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zarvo::storage {
namespace {

// Owns one descriptor, with a negative number meaning nothing to close. Copying is deleted because
// two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Must be called before anything else can change errno. In `return fail(lastError())` the argument
// is evaluated first, so the unlink inside `fail` does not disturb it.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// A symbolic link gives its own dates, not its target's. The kernel may fill in fewer fields than
// asked for, so callers test stx_mask as well.
std::optional<struct statx> statxOf(const std::filesystem::path& path, unsigned mask) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) return std::nullopt;
    return sx;
}

double seconds(const struct statx_timestamp& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::int64_t saturatingProduct(unsigned long long a, unsigned long long b) {
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // Dividing avoids the overflow being tested for. With b = 4096 the largest a that passes is
    // 2251799813685247; one more returns the maximum.
    if (b != 0 && a > max / b) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(a * b);
}

}  // namespace

std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, not f_bsize.
    return saturatingProduct(s.f_bavail, s.f_frsize);
}

std::optional<std::int64_t> capacityBytes(const std::filesystem::path& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return saturatingProduct(s.f_blocks, s.f_frsize);
}

std::error_code punchHole(int fd, std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length < 0) return std::make_error_code(std::errc::invalid_argument);
    // fallocate refuses a zero length, so an empty range is answered here as success.
    if (length == 0) return {};
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return lastError();
    return {};
}

namespace {

// Opens a regular file without ever waiting on a FIFO or device put in its place; -1 with errno
// set otherwise (EINVAL for what is not a regular file).
int openRegular(const std::filesystem::path& file, int flags) {
    // The type is checked on the open descriptor, so the path cannot be swapped between check and
    // use. O_NONBLOCK serves only the open and is cleared again for regular files.
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (const int current = ::fcntl(fd, F_GETFL);
             current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        // close may change errno, so the saved error is put back for the caller's lastError.
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::error_code punchHole(const std::filesystem::path& file, std::int64_t offset, std::int64_t length) {
    Fd fd(openRegular(file, O_RDWR));
    if (fd.fd < 0) return lastError();
    return punchHole(fd.fd, offset, length);
}

std::error_code copyFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
    Fd in(openRegular(from, O_RDONLY));
    if (in.fd < 0) return lastError();
    // O_EXCL refuses an existing `to`, and `fail` is used only after this open, so an older file
    // there is not removed. The umask may still take bits from `mode`.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.fd < 0) return lastError();
    auto fail = [&](std::error_code ec) {
        ::unlink(to.c_str());
        return ec;
    };
    // A clone covers the whole file at once; if it is refused, the loop below copies the bytes.
    if (::ioctl(out.fd, FICLONE, in.fd) == 0) return {};
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail(lastError());
    off_t remaining = st.st_size;
    bool plainCopy = false;
    while (remaining > 0) {
        ssize_t n;
        if (!plainCopy) {
            n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(remaining), 0);
            // These errors mean that copy_file_range does not work for this pair of files. Both
            // ways advance the descriptors' own offsets, so the plain copy carries on where the
            // last call stopped.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plainCopy = true;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in.fd, buffer, sizeof buffer);
            if (n > 0) {
                ssize_t done = 0;
                // write may take only a part: if 40000 of 65536 bytes are written, the next round
                // sends the other 25536.
                while (done < n) {
                    ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return fail(lastError());
                    }
                    done += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError());
        }
        if (n == 0) break;  // the source shrank meanwhile
        remaining -= n;
    }
    return {};
}

std::optional<double> lastAccessTime(const std::filesystem::path& path) {
    auto sx = statxOf(path, STATX_ATIME);
    if (!sx || !(sx->stx_mask & STATX_ATIME)) return std::nullopt;
    return seconds(sx->stx_atime);
}

std::optional<double> creationTime(const std::filesystem::path& path) {
    auto sx = statxOf(path, STATX_BTIME);
    // Without the mask test, a birth time that was not recorded would read as 1970 from the zeroed
    // struct.
    if (!sx || !(sx->stx_mask & STATX_BTIME)) return std::nullopt;
    return seconds(sx->stx_btime);
}

std::optional<double> modificationTime(const std::filesystem::path& path) {
    auto sx = statxOf(path, STATX_MTIME);
    if (!sx || !(sx->stx_mask & STATX_MTIME)) return std::nullopt;
    return seconds(sx->stx_mtime);
}

}  // namespace zarvo::storage
