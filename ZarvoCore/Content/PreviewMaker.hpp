#pragma once
// Square 256 by 256 JPEG previews that go along with uploads: movies and PDF documents
// always, photos when asked. The kind comes from the item's name, never from the bytes.
// Every failure just gives no preview.

#include "Platform/Url/Url.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::PreviewMaker {

inline constexpr std::int64_t photoLimit = 209'715'200;  // 200 MiB
inline constexpr std::int64_t pdfLimit = 104'857'600;    // 100 MiB

// Whether a file of this name gets a preview.
bool makes(std::string_view name, bool photos);

// The preview of the local file at `file`, whose item is named `name`.
std::optional<std::string> jpeg(const std::filesystem::path& file, std::string_view name, bool photos);

// The preview of a movie named `name` read from its content link: only https, or http to a
// loopback host; nothing for other kinds.
std::optional<std::string> movieFromLink(const Url& link, std::string_view name);

}  // namespace zarvo::PreviewMaker
