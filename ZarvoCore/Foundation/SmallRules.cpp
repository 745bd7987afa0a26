/*
 * Rules that work from their arguments alone and keep no state; only MacOSSupport::running() asks
 * the system, and it hands the text to parse(). Several functions are ordered lists of checks in
 * which the first match decides, so moving a line can change the answer. ConflictNaming builds on
 * splitExtension and utf8Prefix and counts bytes, not characters, to keep a name within 255.
 */
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include "Platform/System/System.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace zarvo {

std::string MacOSSupport::name(const Version& version) {
    if (version.patch == 0) return fmt::format("{}.{}", version.major, version.minor);
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

std::optional<MacOSSupport::Version> MacOSSupport::parse(std::string_view release) {
    Version v;
    std::array<int*, 3> parts{&v.major, &v.minor, &v.patch};
    const char* p = release.data();
    const char* end = release.data() + release.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // from_chars accepts a minus sign and reports overflow as an error, so both cases are
        // refused here. A bad first number fails the whole parse; a bad later one counts as 0 and
        // ends it, so "6.x" gives 6.0.0.
        if (ec != std::errc() || *parts[i] < 0) {
            if (i == 0) return std::nullopt;
            *parts[i] = 0;
            break;
        }
        p = next;
        // Whatever follows the last number is ignored: "6.1-rc2" stops at the dash and gives
        // 6.1.0.
        if (p == end || *p != '.') break;
        ++p;
    }
    return v;
}

std::optional<MacOSSupport::Version> MacOSSupport::running() {
    auto release = system::kernelRelease();
    if (!release) return std::nullopt;
    return parse(*release);
}

bool UpdateTiming::canInstall(const Moment& m) {
    // Checked first, so an open question blocks the install however long the user has been idle.
    if (m.waitsForAnswer) return false;
    // From 1800 idle seconds on, pending work and an open window no longer hold the install back;
    // below that, all of them must be clear and 300 seconds must have passed.
    if (m.idleSeconds >= longIdle) return true;
    return m.pendingUploads == 0 && m.pendingChanges == 0 && !m.uploading && !m.windowOpen &&
           m.idleSeconds >= idleNeeded;
}

NameParts splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // The whole name becomes the base when there is no dot, or when the last dot is the first or
    // the final character. The parts are views into `name`, which must outlive them.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

constexpr std::size_t maxNameBytes = 255;

// The longest prefix of `s` of at most `bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    // s[cut] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: "aé" (61 C3 A9) cut at 2 bytes gives "a".
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

}  // namespace

std::string ConflictNaming::name(std::string_view fileName, std::string_view device, int attempt) {
    const NameParts parts = splitExtension(fileName);
    constexpr std::string_view head = " (Conflict from ";
    // The counter is what tells successive copies apart: it is never cut.
    std::string tail = attempt >= 2 ? fmt::format(" {})", attempt) : std::string(")");
    if (parts.extension) {
        // The extension becomes part of the tail, so later shortening cannot touch it. The 2 in
        // the check below reserves a byte each for base and device.
        const std::string withExtension = fmt::format("{}.{}", tail, *parts.extension);
        // An extension so long that nothing else would fit is given up before the counter.
        if (withExtension.size() + head.size() + 2 <= maxNameBytes) tail = withExtension;
    }
    std::string_view base = parts.base;
    if (base.size() + head.size() + device.size() + tail.size() <= maxNameBytes)
        return fmt::format("{}{}{}{}", base, head, device, tail);
    const std::size_t fixed = head.size() + tail.size();
    // Strictly less, so at least one byte is left for the base. With a 300-byte base, device
    // "Studio" and tail ").pdf", fixed is 21 and the base is cut to 255 - 21 - 6 = 228 bytes.
    if (fixed + device.size() < maxNameBytes) {
        // Shorten the original name first.
        base = utf8Prefix(base, maxNameBytes - fixed - device.size());
        // The base comes out empty when its first character needs more bytes than are left; the
        // device is then shortened instead.
        if (!base.empty()) return fmt::format("{}{}{}{}", base, head, device, tail);
        base = parts.base;
    }
    // The device name is what is too long: keep the start of both, the device cut to fit.
    constexpr std::size_t keptBase = 64;
    // Fixed is at most 253 here, so the subtraction cannot wrap. A 100-byte ASCII base and a
    // 300-byte device with tail ")" keep 64 and 255 - 17 - 64 = 174 bytes.
    base = utf8Prefix(base, std::min<std::size_t>(keptBase, maxNameBytes - fixed - 1));
    const std::string_view shortDevice = utf8Prefix(device, maxNameBytes - fixed - base.size());
    return fmt::format("{}{}{}{}", base, head, shortDevice, tail);
}

bool SyncExclusions::isExcluded(std::string_view n) {
    auto startsWith = [&](std::string_view p) { return n.substr(0, p.size()) == p; };
    auto endsWith = [&](std::string_view s) {
        return n.size() >= s.size() && n.substr(n.size() - s.size()) == s;
    };
    if (n == ".DS_Store" || n == ".localized" || n == "Icon\r") return true;
    if (startsWith("._")) return true;
    if (n == ".TemporaryItems") return true;
    if (startsWith(".~lock.") || startsWith("~$")) return true;
    // Both ends must match: "~WRD0001.tmp" is excluded, "~WRD0001.doc" is not.
    if (startsWith("~WR") && endsWith(".tmp")) return true;
    return n == ".fseventsd" || n == ".Trashes" || n == ".Spotlight-V100" || n == ".DocumentRevisions-V100" ||
           n == ".metadata_never_index" || n == ".VolumeIcon.icns";
}

bool SyncExclusions::isRebuildable(std::string_view n) {
    static constexpr std::array<std::string_view, 18> names{
        "node_modules", ".next",       ".nuxt",       ".svelte-kit",   ".turbo",      ".parcel-cache",
        ".angular",     ".expo",       "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
        ".venv",        "DerivedData", ".build",      ".gradle",       ".dart_tool",  ".terraform",
    };
    for (auto name : names) {
        if (n == name) return true;
    }
    constexpr std::string_view suffix = ".nosync";
    // The name must be longer than the suffix, so "build.nosync" matches but a bare ".nosync" does
    // not; the size test also keeps the subtraction from wrapping.
    return n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix;
}

AccountSwitch::Decision AccountSwitch::decide(const std::optional<std::string>& previousUserID,
                                              std::string_view newUserID, int waitingFiles,
                                              int waitingChanges) {
    // With no earlier account on record there is nothing to protect, so it counts as the same
    // account.
    if (!previousUserID || *previousUserID == newUserID) return Decision::sameAccount;
    if (waitingFiles <= 0 && waitingChanges <= 0) return Decision::clearOldDrive;
    return Decision::finishOldAccountFirst;
}

// Files take precedence in the wording; changes are mentioned, without a number, only when no file
// waits.
std::string AccountSwitch::finishFirstMessage(int waitingFiles, int /*waitingChanges*/) {
    std::string what;
    if (waitingFiles == 1) {
        what = "1 file from your other Tandry account waiting to upload";
    } else if (waitingFiles >= 2) {
        what = fmt::format("{} files from your other Tandry account waiting to upload", waitingFiles);
    } else {
        what = "changes from your other Tandry account waiting to be saved";
    }
    return fmt::format("This computer still has {}. Sign in with that account first, so nothing is lost.",
                       what);
}

}  // namespace zarvo
