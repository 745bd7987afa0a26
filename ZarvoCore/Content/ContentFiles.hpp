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
#include <vector>

namespace zarvo::content {

inline constexpr const char* temporaryPrefix = ".tmp-";

std::optional<std::string> readWholeFile(const std::filesystem::path& path);
std::optional<std::vector<std::uint8_t>> readWholeBytes(const std::filesystem::path& path);

// Writes to a temporary file beside `path`, then renames it over `path`. False on any
// failure, leaving no temporary behind. With `sync`, the data reaches the disk first.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         bool sync = false, unsigned mode = 0600);

// Where the chunk cache's count line goes by default: the container's start-up trail.
std::function<void(const std::string&)> defaultStartupTrace();

}  // namespace zarvo::content
