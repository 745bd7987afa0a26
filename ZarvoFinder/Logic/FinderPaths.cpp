/*
 * Converts between file URIs, local paths and drive paths by text alone, using ICU for the Unicode
 * composition. A URI is decoded to a path, the path is split into resolved components, and the
 * components below the mount point are joined and composed into the drive path. Input that does
 * not fit gives an empty optional, or its original bytes in the case of composition.
 */
#include "ZarvoFinder/Logic/FinderPaths.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zarvo::finder {

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // A text that is not UTF-8 decodes with replacement characters: keep its bytes instead.
    std::string roundTrip;
    source.toUTF8String(roundTrip);
    if (roundTrip != text) return std::string(text);
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// A relative path can keep leading ".." parts after normalisation; with nothing left to drop they
// are ignored, so "../a" gives just "a".
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        const std::string name = part.string();
        if (name.empty() || name == "/" || name == ".") continue;
        if (name == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(name);
    }
    return out;
}

std::optional<std::string> drivePath(const std::filesystem::path& file,
                                     const std::filesystem::path& mountPoint) {
    if (!file.is_absolute() || !mountPoint.is_absolute()) return std::nullopt;
    const auto root = components(mountPoint);
    const auto parts = components(file);
    // Refuses the mount point itself and also keeps parts[i] below within range.
    if (parts.size() <= root.size()) return std::nullopt;
    // Whole components are compared, so "/mnt/drive2/a" is not taken to lie below "/mnt/drive", as
    // a plain text prefix would have it.
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (parts[i] != root[i]) return std::nullopt;
    }
    std::string joined;
    for (std::size_t i = root.size(); i < parts.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += parts[i];
    }
    return nfc(joined);
}

std::vector<std::string> splitDrivePath(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty pieces are skipped: "a//b" gives "a" and "b". Each round moves start past the slash,
    // and a last piece without one ends at the text's size.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::filesystem::path> pathOfURI(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    // Only local files: an empty host or "localhost".
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Both hex digits must be present: "%20" becomes 2 * 16 + 0 = 32, a space, while a cut-off
        // "%2" refuses the whole URI.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int high = hexValue(rest[i + 1]);
            const int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (rest[i] == '%') {
            return std::nullopt;
        } else {
            decoded += rest[i];
        }
    }
    // A "%00" would end the path early in any C call that takes it, naming a different file from
    // the one decoded.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

std::string displayName(const std::filesystem::path& path) {
    const auto parts = components(path);
    return parts.empty() ? std::string("/") : parts.back();
}

}  // namespace zarvo::finder
