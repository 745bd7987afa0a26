/*
 * Keeps contents as plain files in four folders under one root and replaces them atomically. A
 * Writer fills a randomly named file in the tmp folder, syncs it and renames it to a path from
 * blobPath, partPath or thumbPath; assemble() uses one to join uploaded pieces. Every key passes
 * validKey before it becomes part of a path. The path functions throw on a bad key, while the
 * remove functions quietly do nothing.
 */
#include "DevService/BlobStore.hpp"

#include "DevService/Crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zarvo::devservice {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to follow the failed call directly, with no other system call in between.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write() may take fewer bytes than asked, so this loops until all are out. On false, errno still
// tells the reason and part of the data may already be in the file.
bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A rename survives a power cut only once the folder holding the name is synced too. Errors are
// not reported to the caller.
void syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

BlobStore::BlobStore(fs::path root)
    : root_(std::move(root)),
      blobs_(root_ / "blobs"),
      parts_(root_ / "parts"),
      thumbs_(root_ / "thumbs"),
      tmp_(root_ / "tmp") {
    // The mode is replaced on every start, so folders that already existed also end up open to the
    // owner only.
    for (const auto& dir : {blobs_, parts_, thumbs_, tmp_}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
}

BlobStore::Writer::Writer(const fs::path& tmpDir) {
    path_ = tmpDir / (randomToken(18) + ".tmp");
    // O_EXCL refuses a name that already exists, so two writers can't share a file. tmp lies under
    // the same root as the destinations because rename() doesn't work across file systems.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throwErrno("cannot create a temporary file");
}

// A writer dropped before place() or commit(), by an exception for instance, deletes its temporary
// file here.
BlobStore::Writer::~Writer() {
    abort();
}

bool BlobStore::Writer::write(const char* data, std::size_t length) {
    if (fd_ < 0) return false;
    if (!writeAll(fd_, data, length)) return false;
    // Counts only calls that succeeded in full; after a failed write the file may be longer than
    // size_.
    size_ += length;
    return true;
}

void BlobStore::Writer::sync() {
    if (fd_ < 0) throw std::runtime_error("the file was already closed");
    if (::fsync(fd_) != 0) throwErrno("fsync failed");
    synced_ = true;
}

void BlobStore::Writer::commit(const fs::path& destination) {
    place(destination);
    syncDirectory(destination.parent_path());
}

void BlobStore::Writer::place(const fs::path& destination) {
    if (fd_ < 0) throw std::runtime_error("the file was already closed");
    // The bytes must be on disk before the name is, or a crash could leave the final name on an
    // empty or partial file.
    if (!synced_) sync();
    ::close(fd_);
    // If a later step throws, path_ is still set, so the destructor unlinks the temporary file
    // without closing the descriptor twice.
    fd_ = -1;
    fs::create_directories(destination.parent_path());
    if (::rename(path_.c_str(), destination.c_str()) != 0) throwErrno("rename failed");
    path_.clear();
}

void BlobStore::Writer::abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

// With no dot or slash allowed, a key can't be "..", a hidden name or a path into another folder.
bool BlobStore::validKey(const std::string& key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path BlobStore::blobPath(const std::string& key) const {
    if (!validKey(key)) throw std::invalid_argument("bad blob key");
    return blobs_ / key;
}

// Each key has its own folder, so piece 3 of "abc" is parts/abc/3 and removeParts can drop them
// together.
fs::path BlobStore::partPath(const std::string& key, std::int64_t number) const {
    if (!validKey(key)) throw std::invalid_argument("bad blob key");
    return parts_ / key / std::to_string(number);
}

fs::path BlobStore::thumbPath(const std::string& itemId) const {
    if (!validKey(itemId)) throw std::invalid_argument("bad item id");
    return thumbs_ / itemId;
}

// Pieces count from 1; a count of 0 gives an empty file. When a piece can't be read, the exception
// destroys the writer and the half-joined file with it. The pieces themselves stay, for the caller
// to remove.
std::unique_ptr<BlobStore::Writer> BlobStore::assemble(const std::string& key, std::int64_t count) {
    auto out = std::make_unique<Writer>(tmp_);
    Writer& writer = *out;
    std::vector<char> buffer(1 << 20);
    for (std::int64_t n = 1; n <= count; ++n) {
        auto part = partPath(key, n);
        int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throwErrno("a piece is missing");
        while (true) {
            ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                // Saved first, because close() may overwrite errno.
                int e = errno;
                ::close(in);
                throw std::system_error(e, std::generic_category(), "cannot read a piece");
            }
            if (got == 0) break;
            if (!writer.write(buffer.data(), static_cast<std::size_t>(got))) {
                int e = errno;
                ::close(in);
                throw std::system_error(e, std::generic_category(), "cannot write the blob");
            }
        }
        ::close(in);
    }
    // Done here so that the caller's place() or commit() finds the file synced and has only the
    // rename left.
    writer.sync();
    return out;
}

// Removing a blob that isn't there is no error, and other failures are dropped too, so callers
// can't tell whether a file went.
void BlobStore::removeBlob(const std::string& key) {
    if (!validKey(key)) return;
    std::error_code ec;
    fs::remove(blobs_ / key, ec);
}

void BlobStore::removeParts(const std::string& key) {
    if (!validKey(key)) return;
    std::error_code ec;
    fs::remove_all(parts_ / key, ec);
}

void BlobStore::removeThumb(const std::string& itemId) {
    if (!validKey(itemId)) return;
    std::error_code ec;
    fs::remove(thumbs_ / itemId, ec);
}

// Takes everything in the folder, files of writers still at work included, so it must run while
// nothing is being written.
void BlobStore::cleanTemporary() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_, ec)) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

}  // namespace zarvo::devservice
