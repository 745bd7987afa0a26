#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarvo {

FileBlobSource::FileBlobSource(std::filesystem::path file) : file_(std::move(file)) {
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Couldn't open the file to upload");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "Couldn't read the size of the file to upload");
    }
    size_ = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

FileBlobSource::~FileBlobSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FileBlobSource::read(std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length < 0) throw std::invalid_argument("negative file range");
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread keeps concurrent readers of one source apart without a lock.
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset) + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Couldn't read the file to upload");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace zarvo
