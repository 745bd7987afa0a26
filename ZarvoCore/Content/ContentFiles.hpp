#pragma once
// Small file helpers of the content store. Cache pieces are rebuilt from the service
// when lost, so their writes are atomic (temporary file, rename) but not synced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::content {

inline constexpr const char* temporaryPrefix = ".tmp-";

std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// A regular file open for reading, closed with the value.
class OpenFile {
public:
    OpenFile(int fd, std::int64_t size) : fd_(fd), size(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size(other.size) {}
    // Fills `out` from `offset`; false unless every byte was read.
    bool readAt(std::int64_t offset, std::span<char> out) const;

private:
    int fd_;

public:
    std::int64_t size;
};
std::optional<OpenFile> openForReading(const std::filesystem::path& path);
// The same for a file whose size is already known.
std::optional<OpenFile> openForReading(const std::filesystem::path& path, std::int64_t knownSize);

// Writes to a temporary file beside `path`, then renames it over `path`. False on any
// failure, leaving no temporary behind. With `sync`, the data reaches the disk first.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         bool sync = false, unsigned mode = 0600);

// Where the chunk cache's count line goes by default: the container's start-up trail.
std::function<void(const std::string&)> defaultStartupTrace();

}  // namespace zarvo::content
