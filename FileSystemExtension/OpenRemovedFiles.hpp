#pragma once
// Files removed, or replaced by a rename, while a program still has them open. As on a local
// disk, the open handles keep reading and writing the old contents: those leave the drive with
// the name and live on in a private file until the item's last handle is let go.

#include "Platform/FileSystem/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo {

class OpenRemovedFiles {
  public:
    using ItemID = filesystem::ItemID;

    // The contents one removed item keeps for its handles. The file goes with the last reference.
    class File {
      public:
        File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        std::string read(std::int64_t offset, std::size_t length) const;
        std::size_t write(std::int64_t offset, const std::string& data);
        void resize(std::int64_t size);
        void reserve(std::int64_t offset, std::int64_t length);
        void sync();
        filesystem::ItemAttributes attributes(ItemID id, std::uint32_t uid, std::uint32_t gid) const;

      private:
        int fd_;
        std::filesystem::path path_;
    };

    // Files of an earlier run in `folder` are removed.
    explicit OpenRemovedFiles(std::filesystem::path folder);

    void opened(ItemID id);
    void released(ItemID id);
    bool isOpen(ItemID id);

    // A copy of the contents for the item's open handles, before the drive lets the item go:
    // the staged file when there is one (linked, so writes still in flight land in it), else
    // what `copy` writes into the new file's descriptor. None when nothing holds the item open.
    std::shared_ptr<File> prepare(ItemID id, const std::optional<std::filesystem::path>& staged,
                                  const std::function<void(int fd)>& copy);
    // From now on the item's handles are served from `file`, until the last one is let go.
    void adopt(ItemID id, std::shared_ptr<File> file);
    std::shared_ptr<File> find(ItemID id);

  private:
    std::filesystem::path folder_;
    std::mutex lock_;
    std::map<ItemID, int> handles_;
    std::map<ItemID, std::shared_ptr<File>> files_;
    std::uint64_t next_ = 0;
};

}  // namespace zarvo
