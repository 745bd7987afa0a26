// Content copies of the privacy sweep: a file whose contents change form is downloaded range by
// range into a work file in "Spill", then sent again in the other form together with its new
// name. Work files are named per item version, so an interrupted copy resumes from its part file
// and a complete copy is never downloaded again.

#include "ZarvoCore/Privacy/PrivacySweep.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Content/LockedBlobSource.hpp"
#include "ZarvoCore/Content/PreviewMaker.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace zarvo {

namespace {

// Links are renewed before a range when they expire within this.
constexpr std::chrono::seconds linkMargin{60};
// New links taken for one range after the storage refused the link as expired.
constexpr int linkRenewals = 3;

// The suffix is appended, never swapped in as an extension, because an id may hold a dot: for
// "a.b-7" this gives "a.b-7.part", where replace_extension would give "a.part" and lose the
// version.
std::filesystem::path partFile(const std::filesystem::path& spillFile) {
    std::filesystem::path part = spillFile;
    part += ".part";
    return part;
}

// The version goes after the last dash, and clearSpill relies on that to split a name back into id
// and version, even when the id has dashes of its own.
std::string spillName(const RemoteItem& item) {
    return item.id + "-" + std::to_string(item.contentVersion);
}

}  // namespace

// One key serves both the saved secrets and the swap call. clearSpill rebuilds the same text from
// a file name, so a change of format here has to be made there too; otherwise the secrets of
// dropped copies would stay behind.
std::string PrivacySweep::resumeKey(const RemoteItem& item) {
    return "privacy:" + item.id + ":" + std::to_string(item.contentVersion);
}

std::optional<std::filesystem::path> PrivacySweep::spillFile(const RemoteItem& item,
                                                             const std::filesystem::path& spill) {
    // The id comes from the service: it names a file here only when it is one plain component.
    if (!files::isSafeName(item.id)) return std::nullopt;
    return files::safeJoin(spill, spillName(item));
}

std::optional<std::int64_t> PrivacySweep::fileSize(const std::filesystem::path& file) noexcept {
    auto status = files::tryFileStatus(file);
    if (!status) return std::nullopt;
    return status->size;
}

// An item whose id names no file has nothing on disk to remove, but its saved secrets are still
// forgotten.
void PrivacySweep::removeSpill(const RemoteItem& item) noexcept {
    if (auto file = spillFile(item, spillFolder())) {
        files::removeIfPresent(*file);
        files::removeIfPresent(partFile(*file));
    }
    remote_->forgetSecrets(resumeKey(item));
}

// Removes work files of items, or of item versions, that are not in `keeping`. With abc at version
// 8 kept, "abc-7.part" is cut to "abc-7", isn't found, and goes together with the secrets under
// "privacy:abc:7". Any exception ends the clearing early and leaves the remaining files for
// another call.
void PrivacySweep::clearSpill(const std::vector<RemoteItem>& keeping) noexcept {
    try {
        std::unordered_set<std::string> keep;
        for (const auto& item : keeping) keep.insert(spillName(item));
        for (const auto& entry : files::listFolder(spillFolder())) {
            std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.ends_with(".part")) name.resize(name.size() - 5);
            if (keep.count(name)) continue;
            files::removeIfPresent(entry.path());
            if (const auto dash = name.rfind('-'); dash != std::string::npos)
                remote_->forgetSecrets("privacy:" + name.substr(0, dash) + ":" + name.substr(dash + 1));
        }
    } catch (...) {
    }
}

void PrivacySweep::download(const RemoteItem& item, const std::filesystem::path& to, std::stop_token stop) {
    const std::filesystem::path part = partFile(to);
    files::createDirectories(to.parent_path());

    // The part file's length is the only record of progress: with 10 bytes there of an item of 25,
    // the download goes on at byte 10. A part longer than the item can't belong to it and is
    // started over.
    std::int64_t offset = fileSize(part).value_or(0);
    if (!files::tryFileStatus(part) || item.size < offset) {
        try {
            files::OpenFile::create(part, files::OpenFile::Access::write).truncate(0);
        } catch (...) {
            throw DriveError(DriveError::Case::ioFailed);
        }
        offset = 0;
    }

    {
        files::OpenFile out = files::OpenFile::open(part, files::OpenFile::Access::write);
        out.truncate(offset);

        // Each new link is checked against the version the sweep saw, since ranges of two versions
        // joined in one file would make contents that never existed. One link is taken even when
        // the part is already full, so that case is checked as well.
        auto newLink = [&] {
            ContentURL link = remote_->contentURL(item.id, stop);
            if (link.item.contentVersion != item.contentVersion)
                throw APIError(APIError::Case::versionConflict);
            return link;
        };
        ContentURL link = newLink();
        while (offset < item.size) {
            throwIfStopped(stop);
            if (link.expires - clock_.now() < linkMargin) link = newLink();
            // The last range is cut at the item's size: with a range_ of 10 and a size of 25, the
            // ranges start at 0, 10 and 20, and the last one covers 5 bytes.
            const ByteRange range{offset, std::min(offset + range_, item.size)};
            std::string data;
            for (int renewed = 0;;) {
                try {
                    data = remote_->fetch(link.url, range, stop);
                    break;
                } catch (const DriveRemoteError&) {
                    // The count starts anew for each range, so one range is fetched at most four
                    // times: once with the link at hand and once after each of three renewals.
                    if (renewed >= linkRenewals) throw;
                    link = newLink();
                    ++renewed;
                }
            }
            // An empty answer would keep the loop at the same offset for ever, and a longer one
            // would write past the range. A shorter one is accepted: the next range starts where
            // its data ended.
            if (data.empty() || static_cast<std::int64_t>(data.size()) > range.count())
                throw DriveError(DriveError::Case::ioFailed);
            // Data is written and synced before the offset moves on, because a later run trusts
            // the part file's length.
            out.writeAt(offset, data);
            out.syncData();
            offset += static_cast<std::int64_t>(data.size());
        }
        try {
            out.close();
        } catch (...) {
        }
    }
    // The final name appears only after the loop has reached item.size; copyContents takes a file
    // of that name and size as a finished download.
    files::removeIfPresent(to);
    std::filesystem::rename(part, to);
}

// Opens the first sealed piece with secrets recovered from the wire fields, not with those in
// memory, which shows that the account keys can get back from these fields a key that opens the
// contents. Only the first piece is compared with the plain file.
void PrivacySweep::checkLockedCopy(BlobSource& source, const std::filesystem::path& plainFile,
                                   const std::string& fileKey, const std::string& fileNonce,
                                   const ZK::AccountKeys& keys) {
    constexpr std::int64_t piece = LockedBlobSource::plainPiece;
    FileBlobSource plain(plainFile);
    const std::int64_t plainSize = plain.size();
    const std::string sealed = source.read(0, std::min(source.size(), LockedBlobSource::sealedPiece));
    if (sealed.size() < ZK::tag) throw DriveError(DriveError::Case::ioFailed);
    const FileSecrets secrets = WireSecrets::fromFields(fileKey, fileNonce, plainSize).open(keys);
    // Piece 0 is also the last one when the whole file fits in a single piece, and the flag has to
    // tell the unlocking so.
    const ZK::Bytes opened =
        ZK::unlockPiece(secrets.key, secrets.nonce, 0, plainSize <= piece, crypto::view(sealed));
    const std::string first = plain.read(0, std::min(plainSize, piece));
    // Sizes are compared first because std::equal reads as many bytes of `first` as `opened` has.
    // The cast matters where char is signed: byte 0xE9 would be -23 on one side and 233 on the
    // other.
    if (opened.size() != first.size() ||
        !std::equal(opened.begin(), opened.end(), first.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        throw DriveError(DriveError::Case::ioFailed);
}

void PrivacySweep::sealPreview(const RemoteItem& item, const std::string& plainName,
                               const std::filesystem::path& file, const ZK::Bytes& fileKey,
                               std::stop_token stop) {
    if (!PreviewMaker::makes(plainName, true)) return;
    std::string jpeg;
    try {
        jpeg = PreviewMaker::jpeg(file, plainName, true).value_or(std::string());
    } catch (...) {
        // No preview of this file: the sealed empty one still covers the plain one.
    }
    const ZK::Bytes sealed = ZK::lockPreview(fileKey, crypto::view(jpeg));
    remote_->inner()->uploadPreview(item, std::string(sealed.begin(), sealed.end()), stop);
}

PrivacySweep::ItemResult PrivacySweep::copyContents(const RemoteItem& item, const WireName& name,
                                                    const std::string& plainName,
                                                    const std::optional<std::string>& shareName,
                                                    PrivateFiles target, const ZK::AccountKeys& keys,
                                                    const std::filesystem::path& spill,
                                                    std::stop_token stop) {
    const auto file = spillFile(item, spill);
    if (!file) {
        log_.error("private files: couldn't copy {}: the id names no file", item.id);
        return ItemResult::later(std::string(notReadText));
    }
    const std::string key = resumeKey(item);

    // A missing file has no size and so differs from item.size too; one test covers both a copy
    // not yet made and one of the wrong length.
    if (fileSize(*file) != item.size) {
        // Room is asked for the whole item, even when a part exists. That part is given up when
        // space is short, which frees what it held.
        if (freeSpace_ && freeSpace_() < item.size + spaceMargin) {
            files::removeIfPresent(partFile(*file));
            return ItemResult::waitingForSpace();
        }
        try {
            download(item, *file, stop);
        } catch (const APIError& e) {
            if (e.kind() == APIError::Case::notFound || e.kind() == APIError::Case::versionConflict)
                removeSpill(item);
            throw;
        } catch (const DriveError&) {
            removeSpill(item);
            log_.error("private files: couldn't copy {}", item.id);
            return ItemResult::later(std::string(notReadText));
        }
    }

    try {
        std::shared_ptr<BlobSource> source;
        std::optional<WireSecrets> wire;
        std::optional<FileSecrets> secrets;
        if (target == PrivateFiles::off) {
            source = std::make_shared<FileBlobSource>(*file);
        } else {
            // The secrets are saved under the item's key, and the plain copy is sealed while it is
            // being read, so no sealed file is written to the spill folder here.
            secrets = remote_->savedSecrets(key, *file, keys);
            auto locked =
                std::make_shared<LockedBlobSource>(std::make_shared<FileBlobSource>(*file), *secrets);
            wire.emplace(*secrets, keys, locked->plainSize());
            try {
                checkLockedCopy(*locked, *file, wire->fileKey(), wire->fileNonce(), keys);
            } catch (...) {
                // Forgetting the secrets keeps the next run from sealing with the same ones. The
                // downloaded copy stays and needn't be fetched again.
                remote_->forgetSecrets(key);
                log_.error("private files: a locked copy didn't check out for {}", item.id);
                return ItemResult::later(std::string(notCheckedText));
            }
            source = std::move(locked);
            // Before the swap, so that a failure leaves the item to the next run: the saved
            // secrets give the copy the same file key then.
            sealPreview(item, plainName, *file, secrets->key, stop);
        }
        const RemoteItem updated = remote_->inner()->swapContents(
            item.id, source, name, wire, item.contentVersion, item.metadataVersion, key, nullptr, stop);
        // The swap is done, so the work file and saved secrets can go; the link step below uses
        // the local `secrets`. It is noexcept, so a failed link doesn't undo the result.
        removeSpill(item);
        if (shareName && target == PrivateFiles::on && updated.fileNonce && secrets)
            rekeyShareLink(updated.id, secrets->key, *updated.fileNonce, *shareName, keys, stop);
        return ItemResult::changed(updated.contentVersion);
    } catch (const APIError& e) {
        // After these errors the copy is dropped; any other APIError keeps it, and the next run
        // skips the download.
        if (e.kind() == APIError::Case::versionConflict || e.kind() == APIError::Case::notFound ||
            e.kind() == APIError::Case::quotaExceeded)
            removeSpill(item);
        throw;
    }
}

}  // namespace zarvo
