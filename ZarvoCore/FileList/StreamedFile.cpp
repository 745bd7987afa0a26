#include "ZarvoCore/FileList/StreamedFile.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Uuid/Uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zarvo::filelist {

namespace {
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

StreamedFile::StreamedFile(const std::filesystem::path& target, mode_t mode) : target_(target) {
    temporary_ = target;
    temporary_ += ".tmp-" + uuid::random();
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ < 0) fail("create a temporary file");
    if (::fchmod(fd_, mode) != 0) {
        const int error = errno;
        ::close(fd_);
        ::unlink(temporary_.c_str());
        fd_ = -1;
        errno = error;
        fail("set the mode of a temporary file");
    }
}

StreamedFile::~StreamedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void StreamedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write a temporary file");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void StreamedFile::commit() {
    if (::fsync(fd_) != 0) fail("sync a temporary file");
    if (::close(fd_) != 0) {
        fd_ = -1;
        fail("close a temporary file");
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("replace a file");
    committed_ = true;
    files::syncDirectory(target_.parent_path());
}

}  // namespace zarvo::filelist
