/*
 * Keeps the contents of removed files usable through the handles still open on them. opened and
 * released count the handles of an item; prepare makes a private file for one that is about to go,
 * adopt registers it, and find hands it to later reads and writes. lock_ guards both maps and the
 * name counter, while prepare does its file work outside it. A File deletes itself with its last
 * shared_ptr, so a caller that got one from find can finish after the last release.
 */
#include "FileSystemExtension/OpenRemovedFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zarvo {

namespace {

// Call it straight after the failed call, while errno still holds its error.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

filesystem::Time timeOf(const struct timespec& t) {
    return filesystem::Time{t.tv_sec, t.tv_nsec};
}

}  // namespace

OpenRemovedFiles::File::~File() {
    ::close(fd_);
    // A destructor must not throw, so a failed removal is passed over.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// Answers fewer bytes than asked at the end of the file: with 10 bytes in it, offset 8 and length
// 4 get 2, the next pread gives 0, and the string is cut to 2.
std::string OpenRemovedFiles::File::read(std::int64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, bytes.data() + got, length - got,
                            static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read a removed file");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::size_t OpenRemovedFiles::File::write(std::int64_t offset, const std::string& data) {
    std::size_t put = 0;
    while (put < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + put, data.size() - put,
                             static_cast<off_t>(offset) + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write a removed file");
        put += static_cast<std::size_t>(n);
    }
    return put;
}

void OpenRemovedFiles::File::resize(std::int64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("resize a removed file");
}

void OpenRemovedFiles::File::reserve(std::int64_t offset, std::int64_t length) {
    int e = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
    // posix_fallocate returns its error and does not set errno, so fail() would report the wrong
    // one.
    if (e != 0) throw std::system_error(e, std::generic_category(), "reserve room in a removed file");
}

void OpenRemovedFiles::File::sync() {
    if (::fsync(fd_) != 0) fail("sync a removed file");
}

filesystem::ItemAttributes OpenRemovedFiles::File::attributes(ItemID id, std::uint32_t uid,
                                                              std::uint32_t gid) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("look at a removed file");
    filesystem::ItemAttributes a;
    a.type = filesystem::ItemType::file;
    a.mode = S_IFREG | 0644;
    a.linkCount = 0;  // no name leads to it any more
    a.uid = uid;
    a.gid = gid;
    a.size = static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes.
    a.allocSize = static_cast<std::uint64_t>(st.st_blocks) * 512;
    a.fileID = id;
    a.modifyTime = timeOf(st.st_mtim);
    a.changeTime = timeOf(st.st_ctim);
    a.accessTime = timeOf(st.st_atim);
    a.birthTime = timeOf(st.st_mtim);
    return a;
}

// Deletes the folder with everything in it, so it must belong to this object alone; prepare makes
// it again when needed.
OpenRemovedFiles::OpenRemovedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void OpenRemovedFiles::opened(ItemID id) {
    std::lock_guard guard(lock_);
    ++handles_[id];
}

void OpenRemovedFiles::released(ItemID id) {
    // Declared before the guard and so destroyed after it: the file is closed and deleted once the
    // lock is free.
    std::shared_ptr<File> last;  // removed outside the lock
    std::lock_guard guard(lock_);
    auto found = handles_.find(id);
    // An unknown item is ignored. Of two handles, the first release leaves a count of 1 and
    // returns; the second reaches 0 and goes on.
    if (found == handles_.end() || --found->second > 0) return;
    handles_.erase(found);
    if (auto file = files_.find(id); file != files_.end()) {
        last = std::move(file->second);
        files_.erase(file);
    }
}

bool OpenRemovedFiles::isOpen(ItemID id) {
    std::lock_guard guard(lock_);
    return handles_.count(id) > 0;
}

std::shared_ptr<OpenRemovedFiles::File> OpenRemovedFiles::prepare(
    ItemID id, const std::optional<std::filesystem::path>& staged, const std::function<void(int fd)>& copy) {
    std::filesystem::path path;
    {
        std::lock_guard guard(lock_);
        if (!handles_.count(id)) return nullptr;
        // The counter keeps names apart when one item is prepared twice: 42-1, then 42-2.
        path = folder_ / (std::to_string(id) + "-" + std::to_string(++next_));
    }
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    // A hard link shares the staged file's contents without copying. If it fails, for instance
    // across file systems, the copy below takes over.
    if (staged && ::link(staged->c_str(), path.c_str()) == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            ::unlink(path.c_str());
            throw std::system_error(e, std::generic_category(), "open a removed file");
        }
        return std::make_shared<File>(fd, path);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("keep a removed file");
    // Owned before `copy` runs, so that an exception from it closes and deletes the half-written
    // file.
    auto file = std::make_shared<File>(fd, path);
    copy(fd);
    return file;
}

void OpenRemovedFiles::adopt(ItemID id, std::shared_ptr<File> file) {
    std::lock_guard guard(lock_);
    // The last handle may have gone since prepare looked; the file is then not kept, as no release
    // would remove it.
    if (handles_.count(id)) files_[id] = std::move(file);
}

std::shared_ptr<OpenRemovedFiles::File> OpenRemovedFiles::find(ItemID id) {
    std::lock_guard guard(lock_);
    auto found = files_.find(id);
    return found == files_.end() ? nullptr : found->second;
}

}  // namespace zarvo
