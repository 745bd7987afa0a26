/*
 * Splits a name at its last dot into views of the caller's text, and joins a base with a suffix
 * into a new string whose length is capped in bytes, not characters.
 */
#include "ZarvoCore/FileList/PathNames.hpp"

namespace zarvo::filelist {

std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
    // Example: "a.tar.gz" gives "a.tar" and "gz", since only the last dot counts.
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string fitName(std::string_view base, std::string_view suffix) {
    constexpr std::size_t limit = 255;
    if (base.size() + suffix.size() <= limit) return std::string(base) + std::string(suffix);
    if (suffix.size() >= limit) suffix = suffix.substr(0, limit / 2);
    std::size_t keep = limit - suffix.size();
    // Never cut inside a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return std::string(base.substr(0, keep)) + std::string(suffix);
}

}  // namespace zarvo::filelist
