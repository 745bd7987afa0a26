#pragma once
// Turning private files on or off: converts every item of the drive on the service to one form
// (names sealed, file keys and sealed contents; or everything plain), one item at a time, through
// the encrypting remote. A run can be stopped at any point and run again: each run works out
// afresh what is still in the wrong form, and content copies resume from their work files.
//
// One run at a time (the volume's privacy task); `progress` may be read from any thread.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/ZK/WireName.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/NameBook.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

class BlobSource;
class LockedRemote;
namespace log {
class Logger;
}

class PrivacySweep {
  public:
    using Rules = PrivacySweepRules;
    using FreeSpace = std::function<std::int64_t()>;

    // The outcome of converting one item.
    struct ItemResult {
        // leftToDelete: removed on this computer, its delete not sent yet.
        enum class Kind { changed, unchanged, waitingForSpace, waitingForStorage, later, leftToDelete };
        Kind kind = Kind::changed;
        std::optional<std::string> text;             // later only: shown to the user as the sweep's problem
        std::optional<std::int64_t> contentVersion;  // changed only: the item's content version now

        static ItemResult changed(std::optional<std::int64_t> contentVersion = std::nullopt) {
            return {Kind::changed, {}, contentVersion};
        }
        static ItemResult unchanged() { return {Kind::unchanged, {}, {}}; }
        static ItemResult waitingForSpace() { return {Kind::waitingForSpace, {}, {}}; }
        static ItemResult waitingForStorage() { return {Kind::waitingForStorage, {}, {}}; }
        static ItemResult later(std::optional<std::string> text = std::nullopt) {
            return {Kind::later, std::move(text), {}};
        }
        static ItemResult leftToDelete() { return {Kind::leftToDelete, {}, {}}; }
        bool operator==(const ItemResult&) const = default;
    };

    // Texts of put-off items.
    static constexpr const char* lowDataText = "Low Data Mode is on";
    static constexpr const char* notCheckedText = "A file couldn\u2019t be checked";
    static constexpr const char* notReadText = "A file couldn\u2019t be read";

    // Copies keep this much free space on the work folder's volume.
    static constexpr std::int64_t spaceMargin = 2'147'483'648;
    // The file-system extension's range per content request.
    static constexpr std::int64_t defaultRange = 8'388'608;

    // Nothing is read or created on disk here. `directory` is the work folder; copies live in its
    // "Spill" subfolder. `freeSpace` gives the free bytes of the work folder's volume.
    PrivacySweep(std::shared_ptr<LockedRemote> remote, std::filesystem::path directory, FreeSpace freeSpace,
                 Rules rules, std::int64_t range = defaultRange, Clock& clock = Clock::system());
    ~PrivacySweep();
    PrivacySweep(const PrivacySweep&) = delete;
    PrivacySweep& operator=(const PrivacySweep&) = delete;

    // The record last published; none before the first run published one.
    std::optional<PrivacyProgress> progress() const;

    // Converts the drive to `target` as far as it can now; returns (and publishes) the final record.
    // Throws DriveLock::Problem (needsUnlock) when items need converting and this computer has no
    // account keys, CancellationError when stopped, and the error of the service or the conversion
    // that ended the run.
    PrivacyProgress run(PrivateFiles target, std::stop_token stop);

    // ---- Steps, public for the tests ----

    // Whether an item is in the target form (its name, and a file's contents). Items an outside
    // sender sealed for the drop box count as in form: the encrypting remote's change pages re-key
    // them into ordinary locked items, and the sweep must not take their sealed text for a name.
    static bool inTargetForm(const RemoteItem& item, PrivateFiles target);
    // Whether a file's contents are in the other form.
    static bool needsContentCopy(const RemoteItem& item, PrivateFiles target);
    // Folders first, then by size, then by id.
    static bool sweepOrder(const RemoteItem& a, const RemoteItem& b);

    // Converts one item, inside the drive's `converting` and `converted` (see the rules).
    ItemResult convert(const RemoteItem& item, PrivateFiles target, const ZK::AccountKeys& keys,
                       const std::filesystem::path& spill, const std::set<std::string>& sharedIDs,
                       NameBook& names, std::stop_token stop);

    // `plainName`: the item's name as the user sees it (the kind of preview it may have).
    ItemResult copyContents(const RemoteItem& item, const WireName& name, const std::string& plainName,
                            const std::optional<std::string>& shareName, PrivateFiles target,
                            const ZK::AccountKeys& keys, const std::filesystem::path& spill,
                            std::stop_token stop);
    // A file of a kind that gets previews may have one on the service made while it was plain:
    // puts in its place a preview of `file` sealed with the file key the locked copy gets (a
    // sealed empty one when none can be made). Errors of the service are thrown.
    void sealPreview(const RemoteItem& item, const std::string& plainName, const std::filesystem::path& file,
                     const ZK::Bytes& fileKey, std::stop_token stop);
    // Fills the spill file of an item, resuming from its part file.
    void download(const RemoteItem& item, const std::filesystem::path& to, std::stop_token stop);
    // Checks that the first sealed piece opens with the wire key and nonce and matches the plain file.
    static void checkLockedCopy(BlobSource& source, const std::filesystem::path& plainFile,
                                const std::string& fileKey, const std::string& fileNonce,
                                const ZK::AccountKeys& keys);
    // Removes the work files, and forgets the saved secrets, of item versions not in `keeping`.
    void clearSpill(const std::vector<RemoteItem>& keeping) noexcept;
    // Removes the work files and saved secrets of one item version.
    void removeSpill(const RemoteItem& item) noexcept;
    // None when the item's id cannot name a file.
    static std::optional<std::filesystem::path> spillFile(const RemoteItem& item,
                                                          const std::filesystem::path& spill);
    static std::string resumeKey(const RemoteItem& item);
    static std::optional<std::int64_t> fileSize(const std::filesystem::path& file) noexcept;

    void rekeyFolderLink(const RemoteItem& folder, const std::string& name, const ZK::AccountKeys& keys,
                         std::stop_token stop) noexcept;
    void rekeyShareLink(const std::string& id, const ZK::Bytes& fileKey, const std::string& fileNonce,
                        const std::string& name, const ZK::AccountKeys& keys, std::stop_token stop) noexcept;

    std::filesystem::path spillFolder() const { return directory_ / "Spill"; }

  private:
    struct Gathered {
        std::vector<RemoteItem> items;
        std::int64_t seq = 0;
    };
    struct Settled {
        PrivateFiles target;
        std::int64_t seq;
        std::int64_t inTrash = 0;
    };

    Gathered gather(std::int64_t since, std::stop_token stop);
    ItemResult convertItem(const RemoteItem& item, PrivateFiles target, const ZK::AccountKeys& keys,
                           const std::filesystem::path& spill, const std::set<std::string>& sharedIDs,
                           NameBook& names, std::stop_token stop);
    PrivacyProgress markFinished(PrivateFiles target, std::int64_t inTrash = 0);
    void publish(const PrivacyProgress& progress);
    std::optional<Settled> settled() const;
    void setSettled(std::optional<Settled> value);

    std::shared_ptr<LockedRemote> remote_;
    std::filesystem::path directory_;
    FreeSpace freeSpace_;
    Rules rules_;
    std::int64_t range_;
    Clock& clock_;

    mutable std::mutex stateLock_;
    std::optional<PrivacyProgress> state_;
    mutable std::mutex settledLock_;
    std::optional<Settled> settled_;
    log::Logger& log_;
};

}  // namespace zarvo
