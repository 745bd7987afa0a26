/*
 * Holds the content of items on disk, one file per item ID under a root folder, with an optional
 * note beside it for content that is released piece by piece as it uploads. Writers create and
 * fill the staged file, uploads take a snapshot or release ranges, and content can be moved to a
 * sibling folder that is cleared by age. The note is what tells later calls that a staged file is
 * no longer whole, so it is saved before any bytes are given up. A marker file in the root shows
 * whether the folder was removed in the meantime.
 */
#include "ZarvoCore/Content/Staging.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Storage/Storage.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zarvo {
namespace fs = std::filesystem;

namespace {

// Staged content is the user's plain data: readable by its owner only.
constexpr mode_t contentMode = files::privateFileMode;

[[noreturn]] void throwErrno(int number) {
    throw std::system_error(number, std::generic_category());
}

log::Logger& logStaging() {
    return zarvo::log::logger("Staging");
}

// Accepts digits only, without sign or spaces. The largest 64 bit value has 20 digits, so longer
// text is refused at once.
std::optional<std::uint64_t> parseUnsigned(const std::string& s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        // A product or sum that wrapped around no longer divides back to v.
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

}  // namespace

// MARK: Notes

std::string Staging::StreamNote::encode() const {
    json::Json object = {{"size", size}, {"released", released}, {"keepHead", keepHead}, {"closed", closed}};
    json::setOptional(object, "inMemory", inMemory);
    return json::write(object);
}

// A note that doesn't parse gives no value, which streamNote passes on just like a missing note.
std::optional<Staging::StreamNote> Staging::StreamNote::decode(std::string_view text) {
    try {
        const json::Json value = json::parse(text);
        json::Object object(value);
        StreamNote note;
        note.size = object.int64("size");
        note.released = object.int64("released");
        note.keepHead = object.int64("keepHead");
        note.closed = object.boolean("closed");
        note.inMemory = object.optionalBoolean("inMemory");
        return note;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// MARK: Staging

Staging::Staging(fs::path root, Clock& clock) : root_(std::move(root)), clock_(&clock) {
    (void)files::tryCreateDirectories(root_);
    (void)files::tryCreateEmptyFile(root_ / markerName, files::privateFileMode);
}

fs::path Staging::url(ItemID id) const {
    return root_ / std::to_string(id);
}

fs::path Staging::noteURL(ItemID id) const {
    return root_ / (std::to_string(id) + streamSuffix);
}

// Lies beside the root and not in it, so cleanTemporaryFiles never sees it and setAside can move
// content with a rename.
fs::path Staging::setAsideRoot() const {
    return root_.parent_path() / setAsideName;
}

bool Staging::exists(ItemID id) const {
    std::error_code ec;
    return fs::exists(url(id), ec);
}

std::optional<std::int64_t> Staging::size(ItemID id) const {
    auto status = files::tryFileStatus(url(id));
    if (!status) return std::nullopt;
    return status->size;
}

// Content that already exists is left as it is.
void Staging::create(ItemID id) {
    const fs::path path = url(id);
    if (exists(id)) return;
    auto create = [&] {
        files::OpenFile::create(path, files::OpenFile::Access::write, {.mode = contentMode});
    };
    try {
        try {
            create();
        } catch (const std::system_error& e) {
            // A missing folder is the one error worth a second try: the root is made again and the
            // file created once more. A second failure goes to the outer handler.
            if (e.code().value() != ENOENT) throw;
            (void)files::tryCreateDirectories(root_);
            create();
        }
    } catch (const std::system_error& e) {
        const int number = e.code().value();
        // A full disk gets its own error so that callers can tell it from the rest, which keep
        // their system error number.
        if (number == ENOSPC) throw DriveError(DriveError::Case::noSpace);
        throwErrno(number != 0 ? number : EIO);
    }
}

std::string Staging::read(ItemID id, std::int64_t offset, std::int64_t length) const {
    // Opened before the arguments are looked at, so a missing file is an error even for an empty
    // read.
    const auto file = files::OpenFile::open(url(id), files::OpenFile::Access::read);
    if (offset < 0) throwErrno(EINVAL);
    std::string out;
    if (length <= 0) return out;
    out.resize(static_cast<std::size_t>(length));
    // Cuts the buffer to what was really read, which is less than length near the end of the file.
    out.resize(file.readAt(offset, out));
    return out;
}

void Staging::write(ItemID id, std::int64_t offset, std::string_view data) {
    writeBytes(url(id), offset, data, true);
}

std::int64_t Staging::writeSome(ItemID id, std::int64_t offset, std::string_view data) {
    return writeBytes(url(id), offset, data, false);
}

// With all set, anything short of the full data is an error. Without it, a part that was written
// counts and its length is returned. The file must already exist, as it is opened without O_CREAT.
std::int64_t Staging::writeBytes(const fs::path& file, std::int64_t offset, std::string_view data, bool all) {
    if (offset < 0) throwErrno(EINVAL);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno);
    // The length before the write is what a failed write is cut back to.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int number = errno;
        ::close(fd);
        throwErrno(number);
    }
    std::size_t done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it becomes EIO; otherwise the loop could
            // run forever.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing reports late write errors (a full disk on some file systems): then nothing
    // counts as written.
    if (::close(fd) != 0) {
        error = errno;
        done = 0;
    }
    if (error == 0) return static_cast<std::int64_t>(done);
    // If the disk fills after 60 of 100 bytes, writeSome returns 60 and the file keeps them, while
    // write goes on to cut the file back and throw.
    if (done > 0 && !all) return static_cast<std::int64_t>(done);
    // Nothing counts as written, so the file keeps the length it had: bytes left past it would
    // be uploaded as if the writer had sent them.
    struct stat now {};
    // Only growth is undone. Bytes overwritten below the old length are not restored.
    if (::stat(file.c_str(), &now) == 0 && now.st_size > before.st_size &&
        ::truncate(file.c_str(), before.st_size) != 0) {
        logStaging().error("cutting back a failed write failed: {}", std::strerror(errno));
    }
    // Uses the saved number, since the calls above may have changed errno.
    throwErrno(error);
}

void Staging::truncate(ItemID id, std::int64_t size) {
    if (size < 0) throwErrno(EINVAL);
    auto file = files::OpenFile::open(url(id), files::OpenFile::Access::write);
    file.truncate(size);
    file.close();
}

// Only lengthens: a file of 100 bytes stays as it is for a target of 80. A missing file is left
// alone when the target is 0.
void Staging::extend(ItemID id, std::int64_t target) {
    auto current = size(id);
    if ((current && *current < target) || (!current && target > 0)) truncate(id, target);
}

// Errors are ignored, so removing an item that was never staged does nothing.
void Staging::remove(ItemID id) {
    std::error_code ec;
    fs::remove(url(id), ec);
    fs::remove(noteURL(id), ec);
}

// The prefix is how cleanTemporaryFiles recognises these names.
fs::path Staging::temporaryURL() const {
    return root_ / (std::string(temporaryPrefix) + uuid::random());
}

// Takes over the file at from: it is renamed into place, or deleted when the item already has
// content, which then stays. If the rename fails, from is left where it was.
void Staging::install(ItemID id, const fs::path& from) {
    std::error_code ec;
    if (exists(id)) {
        fs::remove(from, ec);
        return;
    }
    // The rename needs the root folder to be there.
    repairIfRemoved();
    if (::rename(from.c_str(), url(id).c_str()) != 0) throwErrno(errno);
}

// The caller owns the returned file and removes it when done.
fs::path Staging::snapshot(ItemID id) {
    if (auto note = streamNote(id)) {
        // Released ranges are holes that read as zeros, and content held in memory isn't all in
        // the file, so a copy of either would be wrong without any read error.
        if (note->released > 0 || note->inMemory.value_or(false))
            throw DriveError(DriveError::Case::ioFailed);
    }
    const fs::path copy = temporaryURL();
    auto ec = storage::copyFile(url(id), copy, contentMode);
    // A disk without room for a second copy would keep the file from ever uploading: the upload
    // then reads the staged file itself under a second name. A write meanwhile raises the file's
    // generation, so it uploads again after.
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) {
        // Needs no room for data because both names share the same blocks. If linking fails as
        // well, the copy's own error is thrown below.
        if (::link(url(id).c_str(), copy.c_str()) == 0) return copy;
    }
    if (ec) throw std::system_error(ec);
    return copy;
}

std::optional<Staging::StreamNote> Staging::streamNote(ItemID id) const {
    auto text = files::tryReadFile(noteURL(id), 1 << 20);
    if (!text) return std::nullopt;
    return StreamNote::decode(*text);
}

void Staging::saveStreamNote(const StreamNote& note, ItemID id) {
    // Replaced as a whole, so a reader finds the old note or the new one and never half of one.
    files::writeAtomically(noteURL(id), note.encode(), files::privateFileMode);
}

void Staging::removeStreamNote(ItemID id) {
    std::error_code ec;
    fs::remove(noteURL(id), ec);
}

// The note goes first. If the process ends between the two steps, bytes noted as released are
// merely still on disk; in the other order, a hole could pass for real content.
void Staging::release(ItemID id, ByteRange range, const StreamNote& note) {
    saveStreamNote(note, id);
    if (const auto ec = storage::punchHole(url(id), range.lower, range.count())) {
        logStaging().error("freeing uploaded blocks failed: {}", ec.message());
        throw DriveError(DriveError::Case::ioFailed);
    }
}

// Returns true only if the content was moved. Partly released content stays, since it would be no
// use as a rescued copy.
bool Staging::setAside(ItemID id) {
    if (auto note = streamNote(id); note && note->released > 0) return false;
    (void)files::tryCreateDirectories(setAsideRoot());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    // Item 42 set aside at second 1,700,000,000 becomes "42-1700000000". dropOldSetAside reads
    // this form back, so the two must change together.
    const fs::path target = setAsideRoot() / fmt::format("{}-{}", id, seconds);
    // An earlier copy of the same item set aside this second stays; this content stays staged.
    return !files::renameNoReplace(url(id), target);
}

// Age comes from the name and not from file times. Entries that don't fit the pattern are skipped,
// so foreign files in the folder survive.
void Staging::dropOldSetAside(double olderThanSeconds) {
    const double now = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
    for (const auto& entry : files::listFolder(setAsideRoot())) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.find('-');
        // Exactly one dash is allowed.
        if (dash == std::string::npos || name.find('-', dash + 1) != std::string::npos) continue;
        if (!parseUnsigned(name.substr(0, dash))) continue;
        const std::string secondsText = name.substr(dash + 1);
        char* end = nullptr;
        const double seconds = std::strtod(secondsText.c_str(), &end);
        // The whole rest must be a number, so "1700000000.bak" is skipped.
        if (secondsText.empty() || end != secondsText.c_str() + secondsText.size()) continue;
        // strtod also accepts "inf" and "nan", which say nothing about age.
        if (!std::isfinite(seconds) || seconds <= 0) continue;
        if (now - seconds > olderThanSeconds) {
            std::error_code removeError;
            fs::remove_all(entry.path(), removeError);
        }
    }
}

// Removes every temporary name, including snapshots still being read by path, so it belongs at a
// time when no upload uses one.
void Staging::cleanTemporaryFiles() {
    for (const auto& entry : files::listFolder(root_)) {
        if (entry.path().filename().string().rfind(temporaryPrefix, 0) != 0) continue;
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
    }
}

// Returns true when the marker was gone and had to be made again, which tells the caller that
// staged content may have gone with the folder.
bool Staging::repairIfRemoved() {
    const fs::path marker = root_ / markerName;
    std::error_code ec;
    if (fs::exists(marker, ec)) return false;
    (void)files::tryCreateDirectories(root_);
    (void)files::tryCreateEmptyFile(marker, files::privateFileMode);
    return true;
}

}  // namespace zarvo
