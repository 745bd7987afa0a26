// Converting one item of the privacy sweep: the name it will carry, checked before it is sent,
// then a rename alone or a new copy of the contents together with the new name.

#include "ZarvoCore/Privacy/PrivacySweep.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

namespace zarvo {

namespace {

// Counts the unnumbered name too: the name itself, then numbers 2 to 20.
constexpr int candidateCount = 20;

// A sealed name that opened again to the same text, or none.
std::optional<WireName> checkedLockedName(const std::string& candidate, const ZK::AccountKeys& keys) {
    try {
        const std::string sealed = ZK::lockName(keys, candidate);
        const std::string hash = ZK::nameHash(keys, candidate);
        const std::string reopened = ZK::unlockName(keys, sealed);
        // Both sides are compared in NFC, so a name that differs only in how its accents are
        // composed still passes. A name that fails here is not sent, since it might not open again
        // later.
        if (!text::isValidUtf8(reopened) || text::nfc(reopened) != text::nfc(candidate)) return std::nullopt;
        return WireName(sealed, hash);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

PrivacySweep::ItemResult PrivacySweep::convert(const RemoteItem& item, PrivateFiles target,
                                               const ZK::AccountKeys& keys,
                                               const std::filesystem::path& spill,
                                               const std::set<std::string>& sharedIDs, NameBook& names,
                                               std::stop_token stop) {
    // Left to the change pages, which re-key them (see the run).
    if (item.sealed.value_or(false)) return ItemResult::unchanged();
    // Returns before `ending` exists, so `converted` is not called for an item that `converting`
    // turned down.
    if (rules_.converting && !rules_.converting(item)) return ItemResult::leftToDelete();
    // The drive hears of the end however the conversion ends.
    struct Ending {
        const Rules& rules;
        const RemoteItem& item;
        std::optional<std::int64_t> made;
        // Runs on a throw as well, with `made` still empty. Destructors are noexcept, so a
        // `converted` that throws would end the program.
        ~Ending() {
            if (rules.converted) rules.converted(item, made);
        }
    } ending{rules_, item, std::nullopt};
    ItemResult result = convertItem(item, target, keys, spill, sharedIDs, names, stop);
    ending.made = result.contentVersion;
    return result;
}

PrivacySweep::ItemResult PrivacySweep::convertItem(const RemoteItem& item, PrivateFiles target,
                                                   const ZK::AccountKeys& keys,
                                                   const std::filesystem::path& spill,
                                                   const std::set<std::string>& sharedIDs, NameBook& names,
                                                   std::stop_token stop) {
    std::string plainName = item.name;
    // A name hash means the name is sealed. If it doesn't open, or opens to invalid UTF-8, the
    // item is left alone and counts as done, because a new name made from it would be garbage.
    if (item.nameHash) {
        try {
            plainName = ZK::unlockName(keys, item.name);
        } catch (...) {
            return ItemResult::unchanged();
        }
        if (!text::isValidUtf8(plainName)) return ItemResult::unchanged();
    }

    const bool copy = needsContentCopy(item, target);
    if (!item.isFolder()) {
        // Contents edited on this computer wait for a later run, even when only the name needs
        // converting.
        if (rules_.hasLocalEdit && rules_.hasLocalEdit(item.id)) return ItemResult::later();
        // Holds back content copies only; a big file that just needs a rename goes on. A file of
        // exactly `bigFileSize` is not held.
        if (copy && item.size > rules_.bigFileSize && rules_.holdsBigFiles && rules_.holdsBigFiles())
            return ItemResult::later(std::string(lowDataText));
    }

    std::vector<std::string> candidates;
    candidates.reserve(candidateCount);
    candidates.push_back(plainName);
    for (int n = 2; n <= candidateCount; ++n)
        candidates.push_back(numberedName(plainName, n, item.isFolder()));

    auto noNameLeft = [&] {
        // Without a free name the copy can't be sent, so its work files are given up.
        if (copy) removeSpill(item);
        return ItemResult::later();
    };

    // Kept outside the loop so a refused name isn't tried twice: if the service refuses the first
    // candidate, the search goes on with number 2.
    std::size_t next = 0;
    for (;;) {
        // The first candidate free for this item in its folder.
        std::optional<std::string> chosen;
        while (next < candidates.size()) {
            const std::string& c = candidates[next++];
            const auto owner = names.owner(c, item.parentId);
            // A name the item already holds counts as free, so an item normally keeps its name.
            if (!owner || *owner == item.id) {
                chosen = c;
                break;
            }
        }
        if (!chosen) return noNameLeft();

        std::optional<WireName> name;
        if (target == PrivateFiles::off) {
            name = WireName::plain(*chosen);
        } else {
            name = checkedLockedName(*chosen, keys);
            if (!name) {
                log_.error("private files: a locked name didn't check out for {}", item.id);
                // Puts off this one item; the run goes on with the next.
                return ItemResult::later(std::string(notCheckedText));
            }
        }

        try {
            if (copy) {
                std::optional<std::string> shareName;
                // Set only when locking a shared file, with the name actually chosen, which may be
                // a numbered one.
                if (target == PrivateFiles::on && sharedIDs.count(item.id)) shareName = *chosen;
                ItemResult result =
                    copyContents(item, *name, plainName, shareName, target, keys, spill, stop);
                // A copy that has to wait leaves the item under its old name, so the book changes
                // only after success.
                if (result.kind == ItemResult::Kind::changed) names.record(item, *chosen);
                return result;
            }
            // The metadata version ties the rename to the record that was gathered; a version
            // conflict puts the item off to a later run, which reads it afresh.
            const RemoteItem updated = remote_->inner()->relock(item.id, *name, item.metadataVersion, stop);
            names.record(item, *chosen);
            // The link is renewed from the updated record, once the service has accepted the new
            // name.
            if (target == PrivateFiles::on && item.isFolder() && sharedIDs.count(item.id))
                rekeyFolderLink(updated, *chosen, keys, stop);
            return ItemResult::changed(updated.contentVersion);
        } catch (const APIError& e) {
            switch (e.kind()) {
                case APIError::Case::notFound:
                    // The item is gone from the service, so nothing is left to convert and it
                    // counts as done.
                    return ItemResult::unchanged();
                case APIError::Case::nameConflict:
                    // Someone else holds the name although the book showed it free. Noting it
                    // spares later items in this folder the same refusal, and the loop tries the
                    // next candidate.
                    names.markTaken(*chosen, item.parentId);
                    continue;
                case APIError::Case::quotaExceeded:
                    // Storage is full for this item, but the run still tries the others, which may
                    // be renames that need no copy.
                    return ItemResult::waitingForStorage();
                case APIError::Case::versionConflict:
                    return ItemResult::later();
                case APIError::Case::sharedFile:
                    // A service that keeps a shared file's contents as they are: this one item
                    // waits, the rest of the drive goes on.
                    log_.error("private files: a shared file stays as it is for now: {}", item.id);
                    return ItemResult::later();
                default:
                    // Any other service error ends the whole run: `run` publishes it as the
                    // problem and throws it on.
                    throw;
            }
        }
    }
}

}  // namespace zarvo
