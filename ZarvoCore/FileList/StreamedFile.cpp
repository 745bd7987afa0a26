/*
 * Writes to a randomly named file beside the target and renames it over the target on commit.
 * Without a commit the destructor deletes that file and the target stays as it was.
 */
#include "ZarvoCore/FileList/StreamedFile.hpp"

#include "Platform/Uuid/Uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zarvo::filelist {

namespace {
[[noreturn]] void fail(const std::system_error& e, const char* what) {
    throw std::system_error(e.code(), what);
}
}  // namespace

StreamedFile::StreamedFile(const std::filesystem::path& target, mode_t mode) : target_(target) {
    temporary_ = target;
    temporary_ += ".tmp-" + uuid::random();
    try {
        file_.emplace(files::OpenFile::create(temporary_, files::OpenFile::Access::write,
                                              {.mode = mode, .exclusive = true}));
    } catch (const std::system_error& e) {
        fail(e, "create a temporary file");
    }
    try {
        file_->setMode(mode);
    } catch (const std::system_error& e) {
        // The destructor does not run when a constructor throws, so the file is closed and removed
        // here.
        file_.reset();
        files::removeIfPresent(temporary_);
        fail(e, "set the mode of a temporary file");
    }
}

StreamedFile::~StreamedFile() {
    file_.reset();
    if (!committed_) files::removeIfPresent(temporary_);
}

void StreamedFile::write(std::string_view bytes) {
    try {
        file_->write(bytes);
    } catch (const std::system_error& e) {
        fail(e, "write a temporary file");
    }
}

void StreamedFile::commit() {
    try {
        // Synced before the rename, so that the target's name cannot lead to contents that had not
        // reached the disk.
        file_->sync();
    } catch (const std::system_error& e) {
        fail(e, "sync a temporary file");
    }
    try {
        file_->close();
    } catch (const std::system_error& e) {
        fail(e, "close a temporary file");
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "replace a file");
    // Set before the directory sync, which makes the rename itself last: the temporary name is
    // already gone, even if that sync fails.
    committed_ = true;
    files::syncDirectory(target_.parent_path());
}

}  // namespace zarvo::filelist
