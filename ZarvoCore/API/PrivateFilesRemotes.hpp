/*
 * Declares the records and abstract remotes through which the private-files code reaches the
 * service. Letting a computer in has two sides: the new one asks and fetches its answer through
 * DeviceAskRemote, while one that is already in lists the waiting devices and allows or denies
 * them through DevicesRemote. LockableRemote extends DriveRemote with operations on wire names and
 * secrets, including an upload split into sending a blob and committing it. The remote operations
 * take a stop token, except forgetUpload.
 */
#pragma once
// What the private-files code holds of the service client: its remotes, and the records and
// errors that cross between them. Only the least the client needs is declared here; the
// private-files code builds its own types on them.

#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Foundation/ZK/WireName.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

// Declaring these two is enough here, because they appear only behind a shared_ptr or as the
// return type of pure virtual methods. Code that calls a method returning SaveResult needs its
// full definition.
class BlobSource;
struct SaveResult;

// The account's key record as the service keeps it.
struct ServerKeys {
    // replaceRecovery() takes a new value for this alone, while setAccountKeys() takes the whole
    // record.
    std::string recoveryWrap;
    std::string keyCheck;
    std::string dropPublic;
    std::string dropPrivateWrap;
    std::int64_t version = 0;

    // Compares the version too, so records with the same keys but different versions are unequal.
    bool operator==(const ServerKeys&) const = default;
    static ServerKeys fromJson(const nlohmann::json& j, std::string_view path = {});
};

// A computer that waits to be let in.
struct WaitingDevice {
    // Names the request when calling allowDevice() or denyDevice().
    std::string id;
    std::string publicKey;
    std::string label;
    std::int64_t expiresAt = 0;  // ms since 1970

    bool operator==(const WaitingDevice&) const = default;
    // The code both computers show for this ask; "––– –––" when the key is not base64url text.
    std::string matchCode() const;
    static WaitingDevice fromJson(const nlohmann::json& j, std::string_view path = {});
};

// A share whose key wrap is to be made again.
struct StaleShare {
    std::string itemId;
    std::string keyWrap;
    std::string fileNonce;
    // Absent is not the same as empty here. rewrapShare() takes a plain string, so its caller must
    // have a value to pass.
    std::optional<std::string> wrapFor;

    bool operator==(const StaleShare&) const = default;
    static StaleShare fromJson(const nlohmann::json& j, std::string_view path = {});
};

// One record for every outcome, with nothing in the type tying the strings to the kind: check that
// kind is allowed before reading wrap or macPublic.
struct DeviceAnswer {
    enum class Kind { allowed, waiting, denied, expired };
    // A default-made answer is still waiting, so forgetting to fill it in grants nothing.
    Kind kind = Kind::waiting;
    std::string wrap;       // allowed only
    std::string macPublic;  // allowed only

    bool operator==(const DeviceAnswer&) const = default;
};

// Whether the account keys may be dropped; also thrown by ZarvoAPI::startFresh.
class StartFresh : public std::exception {
  public:
    // lostKeyAlert() has an alert for the first three and none for noKeys.
    enum class Case { allowed, lockedFiles, tooManyFiles, noKeys };
    explicit StartFresh(Case c) : case_(c) {}
    Case which() const { return case_; }
    const char* rawValue() const;
    // None for any text but the four raw values.
    static std::optional<StartFresh> fromRaw(std::string_view raw);
    // Gives the raw value, not a sentence for the user. As what() is noexcept, an exception
    // leaving rawValue() here would end the program.
    const char* what() const noexcept override { return rawValue(); }
    // Written out because std::exception has no equality, which would leave a defaulted operator
    // deleted.
    bool operator==(const StartFresh& o) const { return case_ == o.case_; }

  private:
    Case case_;
};

// The key manager's error, as far as the client raises it.
class KeyManagerProblem : public std::exception {
  public:
    enum class Case { keysExist };
    explicit KeyManagerProblem(Case c = Case::keysExist) : case_(c) {}
    Case which() const { return case_; }
    // The text is fixed and ignores the case, so a second case would need its own wording here.
    const char* what() const noexcept override { return "The account already has keys."; }

  private:
    Case case_;
};

// A device request no longer waits.
class DeviceApprovalGone : public std::exception {
  public:
    const char* what() const noexcept override { return "The request no longer waits."; }
};

// Reading needs no proof, while both operations that change keys take an ownerProof. The optional
// result keeps an account without a key record apart from one whose fields are empty.
class KeysRemote {
  public:
    virtual ~KeysRemote() = default;
    virtual std::optional<ServerKeys> accountKeys(std::stop_token stop) = 0;
    // Returns a record of its own, so the caller can go on with the returned version and not the
    // one it sent.
    virtual ServerKeys setAccountKeys(const ServerKeys& keys, const std::string& ownerProof,
                                      std::stop_token stop) = 0;
    virtual void replaceRecovery(const std::string& ownerProof, const std::string& recoveryWrap,
                                 std::stop_token stop) = 0;
};

// The side of a computer that already holds the keys. It answers one request at a time, by id.
class DevicesRemote {
  public:
    virtual ~DevicesRemote() = default;
    virtual std::vector<WaitingDevice> waitingDevices(std::stop_token stop) = 0;
    // The wrap and macPublic passed here correspond to the fields of the same names in an allowed
    // DeviceAnswer. All three arguments are strings, so the compiler won't notice a wrong order.
    virtual void allowDevice(const std::string& id, const std::string& wrap, const std::string& macPublic,
                             std::stop_token stop) = 0;
    virtual void denyDevice(const std::string& id, std::stop_token stop) = 0;
};

// The side of the computer that wants in: ask once, then fetch the answer while its kind is
// waiting, or withdraw the request with cancelAsk().
class DeviceAskRemote {
  public:
    virtual ~DeviceAskRemote() = default;
    virtual std::pair<std::string, std::int64_t> askDevice(const std::string& publicKey,
                                                           const std::string& label,
                                                           std::stop_token stop) = 0;
    virtual DeviceAnswer deviceAnswer(const std::string& id, std::stop_token stop) = 0;
    virtual void cancelAsk(const std::string& id, std::stop_token stop) = 0;
};

// Besides creating links, this covers two repair jobs, each a listing paired with a write:
// staleShares() with rewrapShare(), and missingFolderWraps() with saveFolderWraps().
class ShareRemote {
  public:
    virtual ~ShareRemote() = default;
    virtual RemoteItem item(const std::string& id, std::stop_token stop) = 0;
    virtual SharedLink share(const std::string& id, std::stop_token stop) = 0;
    // Unlike share(), this takes key material that the caller has already wrapped.
    virtual SharedLink shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                   const std::string& wrapFor, std::stop_token stop) = 0;
    virtual void rewrapShare(const std::string& id, const std::string& wrap, const std::string& wrapFor,
                             std::stop_token stop) = 0;
    virtual std::vector<SharedLink> shareLinks(std::stop_token stop) = 0;
    virtual std::vector<StaleShare> staleShares(std::stop_token stop) = 0;
    virtual SharedLink shareFolderLocked(const std::string& id, const std::string& keyWrap,
                                         const std::string& wrap, std::int64_t metadataVersion,
                                         std::stop_token stop) = 0;
    virtual std::pair<std::vector<FolderLinkMissing>, bool> missingFolderWraps(std::stop_token stop) = 0;
    // Takes several wraps for one token, so they can go in a single call.
    virtual void saveFolderWraps(const std::string& token, const std::vector<FolderWrap>& wraps,
                                 std::stop_token stop) = 0;
};

// Kept apart from the other remotes, so code that only turns private files on or off depends on
// nothing else. The call returns the whole account, which lets the caller replace its copy.
class PrivacySwitch {
  public:
    virtual ~PrivacySwitch() = default;
    virtual Account setPrivateFiles(PrivateFiles state, std::stop_token stop) = 0;
};

// Names a conflict copy from the current item and the attempt number (1, 2, ...); may throw.
using ConflictName = std::function<WireName(const RemoteItem& current, int attempt)>;

// The remote the encrypting layer holds for the service underneath it.
class LockableRemote : public DriveRemote {
  public:
    using DriveRemote::createFolder;
    using DriveRemote::move;
    using DriveRemote::uploadContents;
    using DriveRemote::uploadNewFile;

    // First half of a split upload: the returned text is the blobKey for commitNew() or
    // commitContents(), which tie the sent bytes to an item.
    virtual std::string uploadBlob(std::shared_ptr<BlobSource> source, const std::string& resumeKey,
                                   Progress* progress, PartDone partDone, std::stop_token stop) = 0;
    virtual RemoteItem commitNew(const std::string& blobKey, const WireName& name,
                                 const std::string& parentId, const std::string& clientId, Date modifiedAt,
                                 const std::optional<WireSecrets>& secrets, std::stop_token stop) = 0;
    // conflictName is a callback because the name depends on the current item and the attempt; it
    // may be called with 1, then 2 and so on, and may throw.
    virtual SaveResult commitContents(const std::string& blobKey, const std::string& id,
                                      std::int64_t baseContentVersion, Date modifiedAt,
                                      const std::optional<WireSecrets>& secrets,
                                      const ConflictName& conflictName, std::stop_token stop) = 0;
    // Takes the resumeKey that was given to the upload. Being noexcept, it fits clean-up paths,
    // but it has no way to report a failure.
    virtual void forgetUpload(const std::string& resumeKey) noexcept = 0;
    // An overload declared here hides the DriveRemote methods of the same name; the using lines
    // above keep both forms callable.
    virtual RemoteItem createFolder(const WireName& name, const std::string& parentId,
                                    const std::string& clientId, std::stop_token stop) = 0;
    virtual RemoteItem move(const std::string& id, const WireName& name, const std::string& parentId,
                            std::stop_token stop) = 0;
    // Takes the source together with the item's details, for callers that need no step between
    // upload and commit.
    virtual RemoteItem uploadNewFile(std::shared_ptr<BlobSource> from, const WireName& name,
                                     const std::string& parentId, const std::string& clientId,
                                     Date modifiedAt, const std::optional<WireSecrets>& secrets, bool link,
                                     Progress* progress, std::stop_token stop) = 0;
    virtual SaveResult uploadContents(const std::string& id, std::shared_ptr<BlobSource> from,
                                      std::int64_t baseContentVersion, Date modifiedAt,
                                      const std::optional<WireSecrets>& secrets, const std::string& resumeKey,
                                      const ConflictName& conflictName, Progress* progress,
                                      std::stop_token stop) = 0;
    // Carries a name but no contents, hence only a metadata version as its base.
    virtual RemoteItem relock(const std::string& id, const WireName& name, std::int64_t baseMetadataVersion,
                              std::stop_token stop) = 0;
    // Replaces contents and name together, so it needs both base versions. They are neighbours of
    // the same type: content first, then metadata, and a swap would compile.
    virtual RemoteItem swapContents(const std::string& id, std::shared_ptr<BlobSource> from,
                                    const WireName& name, const std::optional<WireSecrets>& secrets,
                                    std::int64_t baseContentVersion, std::int64_t baseMetadataVersion,
                                    const std::string& resumeKey, Progress* progress,
                                    std::stop_token stop) = 0;
    virtual std::set<std::string> sharedItemIDs(std::stop_token stop) = 0;
    // The items at the top of the trash (what was deleted, not what it held).
    virtual std::vector<TrashItem> trash(std::stop_token stop) = 0;
    // Has the same signature as in ShareRemote, so a class deriving from both serves them with one
    // override.
    virtual SharedLink shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                   const std::string& wrapFor, std::stop_token stop) = 0;
    virtual SharedLink shareFolderLocked(const std::string& id, const std::string& keyWrap,
                                         const std::string& wrap, std::int64_t metadataVersion,
                                         std::stop_token stop) = 0;
    virtual std::vector<RemoteItem> sealedItems(std::stop_token stop) = 0;
    // Works on items such as sealedItems() lists, and takes several candidate names in one call.
    virtual RemoteItem unseal(const std::string& id, const std::vector<WireName>& candidates,
                              const std::string& fileKey, std::stop_token stop) = 0;
    // Fetches the one value that ServerKeys holds under the same name, without the rest of the
    // record.
    virtual std::optional<std::string> dropPrivateWrap(std::stop_token stop) = 0;
};

}  // namespace zarvo
