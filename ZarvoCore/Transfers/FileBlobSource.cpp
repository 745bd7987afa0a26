/*
 * Opens the file once in the constructor and serves the size and later reads from that one handle.
 * System errors are thrown again with their code kept and a message fit for the user.
 */
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <stdexcept>
#include <system_error>

namespace zarvo {

FileBlobSource::FileBlobSource(std::filesystem::path file) : file_(std::move(file)) {
    try {
        opened_.emplace(files::OpenFile::open(file_, files::OpenFile::Access::read));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Couldn't open the file to upload");
    }
    try {
        const auto status = opened_->status();
        // Something that is not a regular file, such as a directory, counts as zero bytes.
        size_ = status.regular ? status.size : 0;
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Couldn't read the size of the file to upload");
    }
}

FileBlobSource::~FileBlobSource() = default;

std::string FileBlobSource::read(std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length < 0) throw std::invalid_argument("negative file range");
    // The buffer starts at the full length and shrinks to what was read: asking for 16384 bytes
    // with 100 left gives 100.
    std::string out(static_cast<std::size_t>(length), '\0');
    try {
        // Positioned reads keep concurrent readers of one source apart without a lock.
        out.resize(opened_->readAt(offset, out));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Couldn't read the file to upload");
    }
    return out;
}

}  // namespace zarvo
