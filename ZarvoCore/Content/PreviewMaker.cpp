/*
 * Picks a renderer from the extension in an item's name and hands it the local file or the link.
 * Names are checked first, so other kinds never reach a renderer. Photos and PDF documents also
 * have a size limit, while movies have none. The name is separate from the path, so a local file
 * may be called something else.
 */
#include "ZarvoCore/Content/PreviewMaker.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Previews/Previews.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <array>

namespace zarvo::PreviewMaker {
namespace {

constexpr std::array<std::string_view, 10> movies = {"mp4", "m4v",  "mov", "qt",   "avi",
                                                     "mkv", "webm", "mts", "m2ts", "3gp"};
constexpr std::array<std::string_view, 19> photoKinds = {"jpg", "jpeg", "png", "heic", "heif", "gif", "webp",
                                                         "tif", "tiff", "bmp", "avif", "dng",  "cr2", "cr3",
                                                         "nef", "arw",  "raf", "orf",  "rw2"};

// Gives the last extension in lower case without its dot: "Trip.MOV" gives "mov". A name that is
// only ".mp4" has no extension by the rules of std::filesystem and gives an empty string.
std::string extensionOf(std::string_view name) {
    const std::string ext = std::filesystem::path(std::string(name)).extension().string();
    return ext.empty() ? std::string() : text::lowerCase(ext.substr(1));
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, const std::string& ext) {
    return std::find(set.begin(), set.end(), ext) != set.end();
}

// None when the size cannot be read: that skips the size test, it does not stop the preview.
std::optional<std::int64_t> sizeOf(const std::filesystem::path& file) {
    auto status = files::tryFileStatus(file);
    if (!status) return std::nullopt;
    return status->size;
}

}  // namespace

// Must accept the same names as jpeg below. It doesn't look at sizes, so jpeg may still give
// nothing after a true here.
bool makes(std::string_view name, bool photos) {
    const std::string ext = extensionOf(name);
    if (ext.empty()) return false;
    return among(movies, ext) || ext == "pdf" || (photos && among(photoKinds, ext));
}

std::optional<std::string> jpeg(const std::filesystem::path& file, std::string_view name, bool photos) {
    const std::string ext = extensionOf(name);
    if (ext.empty()) return std::nullopt;
    if (photos && among(photoKinds, ext)) {
        // A file of exactly the limit is still rendered.
        if (auto size = sizeOf(file); size && *size > photoLimit) return std::nullopt;
        return previews::render(previews::Kind::photo, file);
    }
    if (among(movies, ext)) return previews::render(previews::Kind::movie, file);
    if (ext == "pdf") {
        if (auto size = sizeOf(file); size && *size > pdfLimit) return std::nullopt;
        return previews::render(previews::Kind::pdf, file);
    }
    return std::nullopt;
}

std::optional<std::string> movieFromLink(const Url& link, std::string_view name) {
    // Both tests come before rendering, so a link that fails either one is never opened.
    if (!among(movies, extensionOf(name)) || !link.isSecureOrLoopback()) return std::nullopt;
    return previews::renderMovieLink(link.toString());
}

}  // namespace zarvo::PreviewMaker
