#pragma once
// The encrypting remote: the drive's DriveRemote in front of the service client. Items whose
// names and contents are sealed on the service look plain above it; with writes locked (private
// files on) every new name, file key and content leaves sealed. Plain and locked items live side
// by side, so one remote serves drives with private files on, off or half converted.
//
// Shared by every task of the drive. Each piece of state has its own lock, held only to copy or
// update a value, never across a call to the service or the file system, never two at once.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireName.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class LockedRemote final : public DriveRemote {
  public:
    // The saved secrets of one locked upload. The file key is kept sealed with the account's wrap
    // key, never raw.
    struct Saved {
        FileSecrets secrets;
        std::int64_t size = 0;
        double modified = 0;
    };

    struct UploadSource {
        std::shared_ptr<BlobSource> source;
        std::optional<WireSecrets> secrets;
    };

    // Secrets files unused this long are removed when a remote is made. Longer than the service
    // client keeps its own resumable state (a week), so an upload never resumes its stored parts
    // with secrets that are gone; every use renews a file's time.
    static constexpr std::chrono::hours secretsLifetime{24 * 8};
    // Link entries are dropped once their link is this long past its expiry; storage refuses
    // such a link by then, so a late read fails instead of passing sealed bytes on.
    static constexpr std::chrono::hours linkGrace{1};

    LockedRemote(std::shared_ptr<LockableRemote> inner, std::optional<ZK::AccountKeys> keys, bool locksWrites,
                 std::filesystem::path directory, Clock& clock = Clock::system());

    // ---- Keys and flags ----
    void setKeys(ZK::AccountKeys keys);
    void setLocksWrites(bool value);
    void holdLocksOn(bool value);
    bool hasKeys() const;
    bool locksWrites() const override;
    // The account keys, when this computer holds them.
    std::optional<ZK::AccountKeys> accountKeys() const { return keys(); }

    // ---- DriveRemote ----
    Account account(std::stop_token stop) override;
    ChangePage changes(std::int64_t since, std::stop_token stop) override;
    ChangeWait waitForChanges(std::int64_t since, std::chrono::seconds limit, std::stop_token stop) override {
        return inner_->waitForChanges(since, limit, stop);
    }
    ContentURL contentURL(const std::string& id, std::stop_token stop) override;
    std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token stop) override;
    std::string fetch(const Url& url, ByteRange range, std::stop_token stop) override;
    RemoteItem createFolder(const std::string& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token stop) override;
    RemoteItem item(const std::string& id, std::stop_token stop) override;
    RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                    std::stop_token stop) override;
    void removeFolderWithContents(const std::string& id, std::stop_token stop) override;
    void remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                std::stop_token stop) override;
    RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             bool link, Progress* progress, std::stop_token stop) override;
    SaveResult uploadContents(const std::string& id, const std::filesystem::path& from,
                              std::int64_t baseContentVersion, Date modifiedAt, const std::string& deviceName,
                              const std::string& resumeKey, Progress* progress,
                              std::stop_token stop) override;
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                Progress* progress, PartDone partDone, std::stop_token stop) override;
    RemoteItem commitStream(const StreamBlob& blob, const std::string& name, const std::string& parentId,
                            const std::string& clientId, Date modifiedAt, std::stop_token stop) override;
    SaveResult commitStreamContents(const StreamBlob& blob, const std::string& id,
                                    std::int64_t baseContentVersion, Date modifiedAt,
                                    const std::string& deviceName, std::stop_token stop) override;
    void forgetStream(const std::string& key) noexcept override;
    void uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token stop) override;
    using DriveRemote::uploadNewFile;

    // ---- Shared with the sweep and the tests ----
    RemoteItem plainItem(const RemoteItem& item) const;
    ContentURL plainContentURL(const ContentURL& link);
    void openAllSent(std::stop_token stop);
    std::optional<RemoteItem> openSent(const RemoteItem& item, std::stop_token stop);
    std::optional<std::string> dropWrap(std::stop_token stop);
    WireName wireName(const std::string& name) const;
    UploadSource uploadSource(const std::filesystem::path& file, const std::string& key);
    WireName conflictName(const RemoteItem& current, int attempt, const std::optional<ZK::AccountKeys>& keys,
                          const std::string& device, bool locked) const;

    FileSecrets savedSecrets(const std::string& key, const std::filesystem::path& file,
                             const ZK::AccountKeys& keys);
    FileSecrets streamSecrets(const std::string& key, std::int64_t size, const ZK::AccountKeys& keys);
    void forgetSecrets(const std::string& key) noexcept;
    std::filesystem::path secretsFileURL(const std::string& key) const;
    // Removes secrets files older than secretsLifetime. Never fails.
    void removeStaleSecrets() noexcept;

    const std::filesystem::path& directory() const { return directory_; }
    const std::shared_ptr<LockableRemote>& inner() const { return inner_; }
    // How many content links the remote currently remembers (opened and unreadable).
    std::size_t rememberedLinks() const;
    // Ids of sent items that failed to open.
    std::set<std::string> failedSent() const;

    // "Encrypted item " and the first 6 characters of the id.
    static std::string fallbackName(const std::string& id);
    // Whether a name opened from a sealed form may be shown: not empty, ".", "..", no "/" or NUL,
    // at most 255 bytes, UTF-8.
    static bool isUsableName(std::string_view name);

  private:
    struct State {
        std::optional<ZK::AccountKeys> keys;
        bool locksWrites = false;
        bool holdLocks = false;
    };
    struct OpenLink {
        ZK::Bytes key;
        ZK::Bytes nonce;
        std::int64_t size = 0;
        Date expires;
    };
    struct Sent {
        bool check = true;
        std::optional<std::optional<std::string>> dropWrap;  // outer: fetched at all
        std::set<std::string> failed;
    };

    std::optional<ZK::AccountKeys> keys() const;
    // Marks writes locked after the service refused a plain one; the keys to retry with.
    ZK::AccountKeys lockAfterRefusal();
    FileSecrets secretsFor(const std::string& fileKey, std::int64_t size, double modified,
                           bool compareModified, const ZK::AccountKeys& keys);
    UploadSource sourceFor(const std::filesystem::path& file, const std::string& key, bool locked,
                           const std::optional<ZK::AccountKeys>& keys);
    SaveResult plainResult(const SaveResult& result) const;

    std::shared_ptr<LockableRemote> inner_;
    std::filesystem::path directory_;
    Clock& clock_;

    mutable std::mutex stateLock_;
    State state_;
    mutable std::mutex openLock_;
    std::map<std::string, OpenLink> open_;
    mutable std::mutex unreadableLock_;
    std::map<std::string, Date> unreadable_;
    mutable std::mutex sentLock_;
    Sent sent_;
};

// A SHA-256 digest as two-character lower-case hex texts, in byte order.
std::vector<std::string> hexBytes(ZK::ByteView digest);

// "report.pdf" with 2 is "report 2.pdf"; folders and names without an extension get " 2" at the
// end; n below 2 gives the name itself.
std::string numberedName(std::string_view name, int n, bool isFolder);

}  // namespace zarvo
