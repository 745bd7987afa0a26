#pragma once
// Preview pictures of local files: a 256 by 256 JPEG of a photo, a movie frame or a PDF's
// first page. Decoding files that came from outside is done in a separate, time-limited
// process (the "zarvo-preview" tool), so a hostile or broken file can only end that process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::previews {

enum class Kind { photo, movie, pdf };

std::string_view kindName(Kind kind);
std::optional<Kind> kindFromName(std::string_view name);

// The preview tool: $ZARVO_PREVIEW_TOOL, else "zarvo-preview" beside the running program,
// else in the library folder of the installation.
std::filesystem::path toolPath();

// The JPEG of the file, made by the preview tool within `timeLimit`; nothing on any failure.
std::optional<std::string> render(Kind kind, const std::filesystem::path& file,
                                  std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

// The JPEG of a movie read over HTTP(S) from `url` by the preview tool; nothing on any failure.
std::optional<std::string> renderMovieLink(const std::string& url,
                                           std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

}  // namespace zarvo::previews
