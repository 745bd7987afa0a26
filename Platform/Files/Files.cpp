/*
 * Wraps Linux file calls for whole-file reads and replacements, positioned access, folder creation
 * and listing, narrowing of permissions, path checks and read-only mappings. Opening by name for
 * reading or writing mostly goes through one helper that admits regular files only, while
 * replacements write a temporary file beside the target and rename it over. Failures take two
 * forms: throwing functions raise std::system_error with the errno value, and noexcept ones answer
 * with false, an empty optional, an error code or whatever was gathered so far. Descriptors and
 * mappings belong to move-only owners that release them in their destructors, so callers who need
 * to hear about a failed close must close explicitly. The path checks compare text and never look
 * at the disk.
 */
#include "Platform/Files/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace zarvo::files {
namespace fs = std::filesystem;
namespace {

// The error number is passed by value, so errno is read at the call, before building the exception
// can change it.
[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor for a scope, so a throw between opening and closing does not leak it.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failed close (a write error can surface only here on some file systems).
    int close() {
        int rc = ::close(fd_);
        // Cleared whatever close returned: Linux has normally released the number even on failure,
        // and a second close from the destructor could hit a descriptor another thread has just
        // opened.
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

constexpr std::string_view temporaryMark = ".tmp-";

// For "a.json" in process 4711, a first call with random value 0x2f gives ".a.json.tmp-4711-0-2f".
// Cutting the original name to 200 bytes leaves room for the mark, the numbers and the separators
// within the usual 255-byte limit on names. The counter separates threads of one process.
std::string temporaryName(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    std::uint64_t random = 0;
    // GRND_NONBLOCK returns at once when the kernel has no randomness ready yet. Zero will do
    // then, because the process number and counter still vary the name and the exclusive create in
    // writeAtomically catches a clash.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
    // Hidden and clearly temporary, so a crash leaves an obvious leftover rather than a half file.
    return fmt::format(".{}{}{}-{}-{:x}", file.filename().string().substr(0, 200), temporaryMark, ::getpid(),
                       counter.fetch_add(1), random);
}

// A write may take fewer bytes than asked, so the loop moves on by what was accepted. An
// interrupted call is repeated with the same rest.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Opens without waiting on a FIFO or a device (another program may have put one where a file
// belongs), then refuses anything but a regular file (EISDIR for a folder, EINVAL otherwise) and
// goes back to blocking mode. -1 with errno set on failure.
int openRegular(const fs::path& file, int flags, mode_t mode = 0) {
    // With O_CREAT in the flags, the mode applies only to a new file and is narrowed by the umask.
    const int fd = ::open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (const int current = ::fcntl(fd, F_GETFL);
             current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        // Set again after the close, which may have changed errno; callers read errno to build
        // their exception or to recognise a missing file.
        errno = error;
        return -1;
    }
    return fd;
}

// A bare name such as "a.json" has an empty parent path, which open would refuse, so it becomes
// the current folder.
fs::path parentOf(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// Makes changes to the folder's entries, such as a rename, last through a crash; syncing a file
// does not cover the name that leads to it.
void syncDirectory(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open folder");
    Fd guard(fd);
    // EINVAL means the file system has no sync for folders, which is not counted as a failure.
    if (::fsync(fd) != 0 && errno != EINVAL) throwErrno(errno, "sync folder");
}

// Readers see either the old file or the whole new one, because the name changes hands in a single
// rename. A symbolic link at the target name is itself replaced, not the file it points to. On a
// throw before the rename the old file is untouched and the temporary one is unlinked.
void writeAtomically(const fs::path& file, std::string_view bytes, mode_t mode, Durability durability) {
    // A path ending in a slash has no file name to replace.
    if (file.filename().empty()) throwErrno(EISDIR, "write file");
    const bool sync = durability == Durability::synced;
    const fs::path folder = parentOf(file);
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The temporary file sits in the target's own folder because rename cannot cross file
        // systems.
        temp = folder / temporaryName(file);
        // O_EXCL guarantees a new file rather than one somebody else made. Only a name clash leads
        // to another attempt with a fresh name; other errors are thrown at once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) throwErrno(errno, "create file");
    }
    if (fd < 0) throwErrno(EEXIST, "create file");
    Fd guard(fd);
    try {
        // The umask may have narrowed the mode; the caller's mode is what the file must have.
        if (::fchmod(fd, mode) != 0) throwErrno(errno, "set file mode");
        writeAll(fd, bytes.data(), bytes.size());
        // The contents must reach the disk before the rename does, or a crash could leave the
        // final name on a file whose data was never stored.
        if (sync && ::fsync(fd) != 0) throwErrno(errno, "sync file");
        // Closed before the rename, so that a write error reported only by close still keeps the
        // old file in place.
        if (guard.close() != 0) throwErrno(errno, "close file");
        if (::rename(temp.c_str(), file.c_str()) != 0) throwErrno(errno, "replace file");
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Outside the try block because the temporary name is gone by now. A throw from here leaves
    // the new file already in place.
    if (sync) syncDirectory(folder);
}

void writeAtomically(const fs::path& file, std::span<const std::byte> bytes, mode_t mode,
                     Durability durability) {
    writeAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode,
                    durability);
}

// False does not prove that the old file is still there: with synced durability, a failed folder
// sync after the rename also ends up here.
bool tryWriteAtomically(const fs::path& file, std::string_view bytes, mode_t mode,
                        Durability durability) noexcept {
    try {
        writeAtomically(file, bytes, mode, durability);
        return true;
    } catch (...) {
        return false;
    }
}

// Matches the names temporaryName builds, by the leading dot and the mark anywhere in the name, so
// leftovers of other processes are recognised too.
bool isTemporaryName(std::string_view name) noexcept {
    return name.size() > 1 && name.front() == '.' && name.find(temporaryMark) != std::string_view::npos;
}

std::optional<ReadableFile> ReadableFile::open(const fs::path& file) {
    const int fd = openRegular(file, O_RDONLY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return ReadableFile(fd, static_cast<std::int64_t>(st.st_size));
}

// Takes the caller's size as it is, which saves the second fstat of the other overload; the size
// is not compared with the file.
std::optional<ReadableFile> ReadableFile::open(const fs::path& file, std::int64_t knownSize) {
    const int fd = openRegular(file, O_RDONLY);
    if (fd < 0) return std::nullopt;
    return ReadableFile(fd, knownSize);
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

// All or nothing: true only when the span was filled completely. Reaching the end of the file
// early gives false, with the front of the span possibly overwritten; an empty span gives true
// without a read. Since pread leaves the file position alone, calls do not disturb each other.
bool ReadableFile::readAt(std::int64_t offset, std::span<char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A folder that can't be opened gives an empty list, just like an empty folder. An error midway
// keeps the entries read before it.
std::vector<fs::directory_entry> listFolder(const fs::path& folder) noexcept {
    std::vector<fs::directory_entry> out;
    try {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return out;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            out.push_back(*it);
        }
    } catch (...) {
        // Out of memory: what was read so far.
    }
    return out;
}

namespace {

// The whole of an open file, closing it.
std::string readOpenFile(int fd, std::size_t maxBytes) {
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno(errno, "read file");
    // Refused before the string is sized, so a huge file costs no memory. The check in the loop
    // covers files that grow past the limit while being read.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) throwErrno(EFBIG, "read file");
    // Read straight into the string up to the size the file had; what follows (a file that grew,
    // or one without a size) comes through a buffer.
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    char buffer[64 * 1024];
    for (;;) {
        // Suppose the file had 100 bytes at fstat. If it grew to 130, 100 go straight into the
        // string and 30 are appended from the buffer; if it shrank to 60, the read after those
        // returns 0 and the final resize cuts the string to 60. Appending lands at the right place
        // because the buffer is used only once done equals the string's size.
        const bool direct = done < out.size();
        ssize_t n =
            direct ? ::read(fd, out.data() + done, out.size() - done) : ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read file");
        }
        if (n == 0) break;
        if (done + static_cast<std::size_t>(n) > maxBytes) throwErrno(EFBIG, "read file");
        if (!direct) out.append(buffer, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

std::string readFile(const fs::path& file, std::size_t maxBytes) {
    int fd = openRegular(file, O_RDONLY);
    if (fd < 0) throwErrno(errno, "open file");
    return readOpenFile(fd, maxBytes);
}

// A missing file is an answer here, not a failure: settings files that were never written are
// looked for every few seconds, and a throw costs far more than the look.
std::optional<std::string> readFileIfPresent(const fs::path& file, std::size_t maxBytes) {
    int fd = openRegular(file, O_RDONLY);
    if (fd < 0) {
        // ENOTDIR means that something on the way to the file is not a folder, so the file can't
        // exist either. Other errors, such as missing permission, are still thrown.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throwErrno(errno, "open file");
    }
    return readOpenFile(fd, maxBytes);
}

std::optional<std::string> tryReadFile(const fs::path& file, std::size_t maxBytes) noexcept {
    int fd = openRegular(file, O_RDONLY);
    if (fd < 0) return std::nullopt;
    try {
        return readOpenFile(fd, maxBytes);
    } catch (...) {
        return std::nullopt;
    }
}

// Creates missing parents first by calling itself, until it meets something that exists. The mode
// goes to each folder it makes, narrowed by the umask; existing folders keep theirs. An empty path
// is accepted and does nothing.
void createDirectories(const fs::path& folder, mode_t mode) {
    if (folder.empty()) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "create folder");
        return;
    }
    const fs::path parent = folder.parent_path();
    // The root is its own parent, so the comparison ends the recursion there.
    if (!parent.empty() && parent != folder) createDirectories(parent, mode);
    if (::mkdir(folder.c_str(), mode) != 0) {
        // Another process may have made the folder since the first look, which is fine as long as
        // it is a folder. A trailing slash comes here too: for "a/b/" the parent "a/b" is created
        // first, and then mkdir finds it present.
        if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throwErrno(errno, "create folder");
    }
}

bool tryCreateDirectories(const fs::path& folder, mode_t mode) noexcept {
    try {
        createDirectories(folder, mode);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

constexpr mode_t groupAndOther = 077;

// Walks the folder open at `dirFd` (on device `device`), narrowing each entry.
bool keepEntriesToOwner(int dirFd, dev_t device, int depth) {
    // fdopendir takes ownership of its descriptor and closedir closes it. The duplicate goes
    // there, so dirFd stays open for the caller and for the calls relative to it below.
    const int listing = ::dup(dirFd);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    bool all = true;
    while (auto* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since it was listed needs no narrowing, so ENOENT does not
            // spoil the result here or below.
            if (errno != ENOENT) all = false;
            continue;
        }
        // Links are passed over so that nothing outside the tree is changed, and other devices so
        // that the walk stays out of file systems mounted inside it.
        if (S_ISLNK(st.st_mode) || st.st_dev != device) continue;
        if (!S_ISDIR(st.st_mode)) {
            // Masking with 07700 drops the group's and others' bits and keeps the rest: 0644
            // becomes 0600 and 04755 becomes 04700. Entries already narrow enough are not touched.
            if ((st.st_mode & groupAndOther) != 0 &&
                ::fchmodat(dirFd, entry->d_name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno != ENOENT)
                all = false;
            continue;
        }
        // Folders are opened without following a link and changed through the open folder, so one
        // swapped for a link meanwhile is never followed.
        const int sub = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno != ENOENT) all = false;
            continue;
        }
        struct stat opened {};
        // Checked again on the opened folder, since the name may have come to mean something else
        // after fstatat.
        if (::fstat(sub, &opened) != 0 || opened.st_dev != device) {
            ::close(sub);
            continue;
        }
        if ((opened.st_mode & groupAndOther) != 0 && ::fchmod(sub, opened.st_mode & 07700) != 0) all = false;
        // Each level holds descriptors open during the recursion, so the depth is bounded. A
        // subfolder found at depth 64 is itself narrowed, but its contents are not visited and the
        // result becomes false.
        if (depth >= 64 || !keepEntriesToOwner(sub, device, depth + 1)) all = false;
        ::close(sub);
    }
    ::closedir(dir);
    return all;
}

}  // namespace

// Narrows the folder first and then everything below it. If the folder itself can't be narrowed,
// its entries are left alone. False means that something may still be open to others, though the
// walk carries on past single failures.
bool keepToOwner(const fs::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool all = ::fstat(fd, &st) == 0;
    if (all && (st.st_mode & groupAndOther) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) all = false;
    if (all) all = keepEntriesToOwner(fd, st.st_dev, 0);
    ::close(fd);
    return all;
}

// Returns an empty code on success and EEXIST when the new name is taken.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    // Only these two errors lead to the fallback; any other one, EEXIST included, is the answer.
    // The fallback serves files, as Linux does not hard-link folders.
    if (error != EINVAL && error != ENOSYS) return {error, std::generic_category()};
    // A file system without the flag: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    // For a moment both names lead to the same file. If the old one can't be removed, the new one
    // is taken away again, so a failure leaves the file under its old name.
    if (::unlink(from.c_str()) != 0) {
        const int unlinkError = errno;
        ::unlink(to.c_str());
        return {unlinkError, std::generic_category()};
    }
    return {};
}

// True means there is nothing left at the path, whether or not something was there before. A
// folder with entries is not removed and gives false.
bool removeIfPresent(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove(path, ec);
    if (!ec) return true;
    return ec == std::errc::no_such_file_or_directory;
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    // getpwuid returns a pointer to storage that later calls reuse; building the returned path
    // copies the text out of it.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

namespace {

fs::path xdgFolder(const char* variable, const fs::path& underHome) {
    // A relative value is ignored as if the variable were unset, so the result does not depend on
    // the current folder.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    return homeFolder() / underHome;
}

}  // namespace

fs::path userDataFolder() {
    return xdgFolder("XDG_DATA_HOME", fs::path(".local") / "share");
}

fs::path userConfigFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

// Accepts exactly one path component. A zero byte is refused because C calls would end the name
// there and act on a different one.
bool isSafeName(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> safeJoin(const fs::path& folder, std::string_view name) {
    if (!isSafeName(name)) return std::nullopt;
    return folder / fs::path(std::string(name));
}

// Splits at each slash and checks every part, so a leading, doubled or trailing slash is refused
// through the empty part it makes: "a/b" passes, while "/a", "a//b" and "a/.." do not. Links on
// disk are not looked at.
std::optional<fs::path> safeJoinRelative(const fs::path& folder, std::string_view relative) {
    if (relative.empty()) return std::nullopt;
    fs::path out = folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!isSafeName(part)) return std::nullopt;
        out /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Compares whole components after normalising both paths, so "/data" holds "/data/x/../y" but not
// "/database". A folder counts as inside itself. Both paths should be absolute or relative to the
// same place, since nothing is resolved on disk.
bool isInside(const fs::path& folder, const fs::path& path) {
    const fs::path base = folder.lexically_normal();
    const fs::path candidate = path.lexically_normal();
    auto b = base.begin();
    auto c = candidate.begin();
    for (; b != base.end(); ++b) {
        // A trailing separator normalises to an empty last element.
        if (b->empty()) continue;
        if (c == candidate.end() || *b != *c) return false;
        ++c;
    }
    for (; c != candidate.end(); ++c) {
        // Normalising leaves ".." only at the front of a relative path. With folder ".." and path
        // "../../x" the first parts match, yet the remaining ".." climbs out.
        if (*c == "..") return false;
    }
    return true;
}

}  // namespace zarvo::files

namespace zarvo::files {

namespace {

FileStatus statusOf(const struct stat& st) {
    return FileStatus{static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

int accessFlags(OpenFile::Access access) {
    switch (access) {
        case OpenFile::Access::read:
            return O_RDONLY;
        case OpenFile::Access::write:
            return O_WRONLY;
        case OpenFile::Access::readWrite:
            return O_RDWR;
        case OpenFile::Access::append:
            return O_WRONLY | O_APPEND;
    }
    // Reached only by a value outside the enumeration, which then gets the least access.
    return O_RDONLY;
}

}  // namespace

FileStatus fileStatus(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throwErrno(errno, "read file status");
    return statusOf(st);
}

std::optional<FileStatus> tryFileStatus(const fs::path& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return statusOf(st);
}

OpenFile OpenFile::open(const fs::path& file, Access access) {
    const int fd = openRegular(file, accessFlags(access));
    if (fd < 0) throwErrno(errno, "open file");
    return OpenFile(fd);
}

// Without the exclusive option an existing regular file is opened with its contents kept, as
// nothing here truncates it. The noFollow option concerns the last component only; links in the
// folders above are followed.
OpenFile OpenFile::create(const fs::path& file, Access access, Creation creation) {
    int flags = accessFlags(access) | O_CREAT;
    if (creation.exclusive) flags |= O_EXCL;
    if (creation.noFollow) flags |= O_NOFOLLOW;
    const int fd = openRegular(file, flags, creation.mode);
    if (fd < 0) throwErrno(errno, "create file");
    return OpenFile(fd);
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Returns fewer bytes than asked only when the file ends first, so a count of 0 for a non-empty
// span means the offset is at or past the end.
std::size_t OpenFile::readAt(std::int64_t offset, std::span<char> out) const {
    if (offset < 0) throwErrno(EINVAL, "read file");
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read file");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Writes everything or throws, and a throw may leave a part written. On Linux, a file opened for
// append gets the bytes at its end whatever the offset.
void OpenFile::writeAt(std::int64_t offset, std::string_view bytes) {
    if (offset < 0) throwErrno(EINVAL, "write file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write file");
        }
        // Taking no bytes without an error would repeat this loop forever, so it counts as an I/O
        // error.
        if (n == 0) throwErrno(EIO, "write file");
        done += static_cast<std::size_t>(n);
    }
}

void OpenFile::write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write file");
        }
        if (n == 0) throwErrno(EIO, "write file");
        done += static_cast<std::size_t>(n);
    }
}

// Can lengthen the file as well; the added part reads as zeros.
void OpenFile::truncate(std::int64_t size) {
    if (size < 0) throwErrno(EINVAL, "truncate file");
    if (::ftruncate(fd_, size) != 0) throwErrno(errno, "truncate file");
}

void OpenFile::setMode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) throwErrno(errno, "set file mode");
}

// Stores the contents and the metadata needed to read them back, such as a new size, but may leave
// out times, which sync includes.
void OpenFile::syncData() {
    if (::fdatasync(fd_) != 0) throwErrno(errno, "sync file");
}

void OpenFile::sync() {
    if (::fsync(fd_) != 0) throwErrno(errno, "sync file");
}

FileStatus OpenFile::status() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throwErrno(errno, "read file status");
    return statusOf(st);
}

// The member is cleared first, so a throw here is not followed by a second close in the
// destructor, and calling close again does nothing. The destructor drops close errors, so writers
// who care call this.
void OpenFile::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throwErrno(errno, "close file");
}

// The size is the caller's and must not reach past the file: touching a page wholly beyond its end
// raises SIGBUS. The mapping stays valid after the file is closed.
std::optional<MappedFile> MappedFile::map(const OpenFile& file, std::size_t size,
                                          std::size_t padding) noexcept {
    // Zero pages after the file's own give the padding: reserve the whole length anonymously,
    // then map the file over its start.
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || size == 0) return std::nullopt;
    const auto pageSize = static_cast<std::size_t>(page);
    // Rounds up to whole pages. With 4096-byte pages, size 5000 and padding 64 give 8192. Size
    // 4096 with the same padding also gives 8192, and there the second page is the anonymous one
    // that supplies the zeros.
    const std::size_t length = (size + padding + pageSize - 1) / pageSize * pageSize;
    void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return std::nullopt;
    // MAP_FIXED replaces the pages at that address, which is harmless only because the reservation
    // above owns them. The reserved length stays the one to unmap, covering both parts in a single
    // call.
    void* mapped = ::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, file.fd_, 0);
    if (mapped == MAP_FAILED) {
        ::munmap(region, length);
        return std::nullopt;
    }
    return MappedFile(region, length);
}

MappedFile::~MappedFile() {
    if (region_ != nullptr) ::munmap(region_, length_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : region_(std::exchange(other.region_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (region_ != nullptr) ::munmap(region_, length_);
        region_ = std::exchange(other.region_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

// Creates a file and removes it again in a folder below the root; the result tells whether the
// file could be opened. The walk goes down one component at a time from an open folder and follows
// no link below the root. An empty relative path means the root itself.
bool touchBeneath(const fs::path& root, std::string_view relative, std::string_view name) noexcept {
    try {
        if (!isSafeName(name)) return false;
        int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        std::optional<Fd> guard;
        guard.emplace(folder);
        std::size_t pos = 0;
        while (!relative.empty() && pos <= relative.size()) {
            // For "a/b" the ends are 1 and 3, and the position then becomes 4 and stops the loop.
            // For "a/" the position 2 equals the size, so one more round sees an empty component
            // and refuses it.
            const std::size_t end = std::min(relative.find('/', pos), relative.size());
            const std::string component(relative.substr(pos, end - pos));
            if (!isSafeName(component)) return false;
            const int next =
                ::openat(folder, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return false;
            // Replacing the guard closes the previous folder, so this must come after the openat
            // that still needed it.
            guard.emplace(next);
            folder = next;
            pos = end + 1;
        }
        const std::string marker(name);
        const int fd =
            ::openat(folder, marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd >= 0) ::close(fd);
        ::unlinkat(folder, marker.c_str(), 0);
        return fd >= 0;
    } catch (...) {
        return false;
    }
}

// An existing regular file also gives true and keeps its contents and mode; "empty" holds only for
// a file made here.
bool tryCreateEmptyFile(const fs::path& file, mode_t mode, bool noFollow) noexcept {
    const int fd = openRegular(file, O_WRONLY | O_CREAT | (noFollow ? O_NOFOLLOW : 0), mode);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace zarvo::files
