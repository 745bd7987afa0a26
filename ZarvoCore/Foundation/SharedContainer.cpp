/*
 * Finds the shared folder and reads and writes the small settings kept in it as one file each.
 * Text values pass through readText and writeText, where having no value means having no file.
 * On/off flags pass through setMarker and markerPresent, where an empty file's existence is the
 * whole value. Every path is built from url() at the moment of use, so the accessors share no
 * state in memory. Writers create the folder before the file, except requestCacheClear, which
 * needs it to be there.
 */
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Platform/Uuid/Uuid.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace zarvo {
namespace {

constexpr std::size_t maxStateFileBytes = 64 * 1024;

// The result is a view into `s`, so `s` must outlive it; text of nothing but whitespace gives an
// empty view.
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto start = s.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(space);
    return s.substr(start, end - start + 1);
}

std::optional<std::string> readText(const std::filesystem::path& file) {
    auto text = files::tryReadFile(file, maxStateFileBytes);
    // Bytes that are not valid UTF-8 count as absent, just like a file that could not be read.
    if (!text || !text::isValidUtf8(*text)) return std::nullopt;
    return std::string(trimmed(*text));
}

// No text removes the file, while empty text leaves an empty file; setMarker depends on that
// difference.
void writeText(const std::filesystem::path& file, const std::optional<std::string>& text) {
    if (!text) {
        files::removeIfPresent(file);
        return;
    }
    SharedContainer::createContainer();
    if (!files::tryWriteAtomically(file, *text, files::defaultFileMode))
        log::logger("Container").error("could not write {}", file.string());
}

void setMarker(const std::filesystem::path& file, bool on) {
    writeText(file, on ? std::optional<std::string>("") : std::nullopt);
}

bool markerPresent(const std::filesystem::path& file) {
    std::error_code ec;
    // With the error code, a failed lookup answers false instead of throwing.
    return std::filesystem::exists(file, ec);
}

}  // namespace

std::filesystem::path SharedContainer::url() {
    // A variable that is set but empty counts as not set.
    if (const char* override = std::getenv("ZARVO_CONTAINER"); override != nullptr && override[0] != '\0') {
        // A relative folder is taken from the working folder, never silently replaced by the
        // user's real container.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(override, ec);
        // Normalizing works on the text alone: "/a/./b/../c" becomes "/a/c" without looking at the
        // disk.
        if (!ec) return absolute.lexically_normal();
    }
    // Linux has no app-group containers: every program uses the user's data folder.
    return files::userDataFolder() / "Zarvo";
}

std::filesystem::path SharedContainer::newSignedOutDirectory() {
    return url() / (std::string(signedOutPrefix) + uuid::random());
}

bool SharedContainer::createContainer() {
    const auto folder = url();
    if (!files::tryCreateDirectories(folder, files::privateFolderMode)) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    if ((st.st_mode & 077) == 0) return true;
    // Only the group and other bits are dropped: 0755 becomes 0700, and an owner who had fewer
    // rights gains none.
    return ::chmod(folder.c_str(), st.st_mode & 07700) == 0;
}

bool SharedContainer::prepare() {
    if (!createContainer()) return false;
    (void)files::tryCreateDirectories(driveDirectory(), files::privateFolderMode);
    // Runs last so that it also covers the Drive folder; a failure to create that folder does not
    // change the result.
    return files::keepToOwner(url());
}

std::optional<PrivateFiles> SharedContainer::privateFiles() {
    auto text = readText(privateFilesFile());
    if (!text) return std::nullopt;
    // The match is exact after trimming: "on\n" reads as on, "On" as none.
    if (*text == "on") return PrivateFiles::on;
    if (*text == "off") return PrivateFiles::off;
    return std::nullopt;
}

void SharedContainer::setPrivateFiles(std::optional<PrivateFiles> value) {
    std::optional<std::string> text;
    if (value) text = *value == PrivateFiles::on ? "on" : "off";
    // Set again after every account refresh: a marker that says so already is left as it is,
    // instead of written and synced every 30 s.
    if (text && files::tryReadFile(privateFilesFile(), maxStateFileBytes) == text) return;
    // No value always gets here and removes the file. The check above compares untrimmed bytes, so
    // "on\n" is rewritten as "on".
    writeText(privateFilesFile(), text);
}

void SharedContainer::savePrivateFiles(std::optional<PrivateFiles> value,
                                       std::optional<PrivateFiles> ifStill) {
    if (privateFiles() != ifStill) return;
    setPrivateFiles(value);
}

bool SharedContainer::driveIconWhite() {
    return markerPresent(driveIconWhiteMarker());
}

void SharedContainer::setDriveIconWhite(bool on) {
    setMarker(driveIconWhiteMarker(), on);
}

bool SharedContainer::errorReportsOff() {
    return markerPresent(errorReportsOffMarker());
}

void SharedContainer::setErrorReportsOff(bool on) {
    setMarker(errorReportsOffMarker(), on);
}

std::optional<std::string> SharedContainer::lastUserID() {
    auto text = readText(lastUserIDFile());
    // A blank file reads as no account, so callers never get an empty id.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

void SharedContainer::setLastUserID(const std::optional<std::string>& id) {
    writeText(lastUserIDFile(), id);
}

bool SharedContainer::setServerAddress(const std::optional<std::string>& address) {
    if (!address) {
        return files::removeIfPresent(serverAddressFile());
    }
    createContainer();
    return files::tryWriteAtomically(serverAddressFile(), *address + "\n", files::defaultFileMode);
}

bool SharedContainer::requestCacheClear() {
    return files::tryCreateEmptyFile(clearCacheRequest(), files::defaultFileMode, /*noFollow=*/true);
}

}  // namespace zarvo
