#pragma once
// A local file of fixed size as the bytes of an upload. Its size is taken when it is opened and
// never follows later growth of the file.

#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Transfers/BlobSource.hpp"

#include <optional>

namespace zarvo {

class FileBlobSource final : public BlobSource {
  public:
    // Throws std::system_error when the file cannot be opened or its size read.
    explicit FileBlobSource(std::filesystem::path file);
    ~FileBlobSource() override;
    FileBlobSource(const FileBlobSource&) = delete;
    FileBlobSource& operator=(const FileBlobSource&) = delete;

    std::int64_t size() const override { return size_; }
    const std::filesystem::path& file() const override { return file_; }
    std::string read(std::int64_t offset, std::int64_t length) override;

  private:
    std::filesystem::path file_;
    std::int64_t size_ = 0;
    std::optional<files::OpenFile> opened_;
};

}  // namespace zarvo
