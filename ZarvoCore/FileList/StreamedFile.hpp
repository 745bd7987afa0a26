#pragma once
// A file written whole and atomically, in pieces (internal to the file list): a snapshot of a
// large drive is hundreds of megabytes and is not built in memory first. The pieces go to a
// temporary file beside the target, which replaces the target only on commit (after fsync);
// a reader sees the old file or the new one, never a part.

#include "Platform/Files/Files.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zarvo::filelist {

class StreamedFile {
  public:
    // Throws std::system_error.
    StreamedFile(const std::filesystem::path& target, mode_t mode);
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    void write(std::string_view bytes);
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::optional<files::OpenFile> file_;
    bool committed_ = false;
};

}  // namespace zarvo::filelist
