#pragma once
// The one client of the service's HTTP API. Every JSON request goes through one template
// (`send`): base URL, 60 s limit on silence, client headers, bearer token, strict decoding of
// 2xx answers, every failure mapped to APIError; a 401 to a token the provider has since
// replaced (`Options::tokenRefused`) is sent once more with the new one. Three transport failures
// in a row renew both HTTP sessions (at most once per 30 s). The transfer side (reservations,
// piece uploads, commits, downloads) shares the same sessions and failure count.
//
// Every operation blocks the calling thread and may be called from many threads at once; a
// stop token ends it early with CancellationError. Ids from the service go into URLs as one
// percent-encoded path segment ("." and ".." are refused with UrlError, nothing sent).

#include "Platform/Clock/Clock.hpp"
#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/API/WebUpload.hpp"
#include "ZarvoCore/Foundation/AsyncSemaphore.hpp"
#include "ZarvoCore/Foundation/CallBatcher.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Transfers/BlobSource.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"
#include "ZarvoCore/Transfers/UploadPacer.hpp"
#include "ZarvoCore/Transfers/UploadProgress.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

struct ZarvoAPIOptions {
    // Where resumable upload state lives; the container's "Uploads" folder when empty. Nothing is
    // created until an upload needs it.
    std::filesystem::path uploadsDirectory;
    Clock* clock = nullptr;  // the system clock when none
    // How long one piece PUT may send nothing before it is judged stalled.
    double pieceStallTimeout = 60.0;
    // Pauses between tries of a storage PUT are this many seconds times 1, 2 (or 4).
    double retryPauseUnit = 1.0;
    // The storage PUT's own limit on silence.
    std::chrono::seconds pieceTimeout{900};
    // Told of every service request the template sends (method, path): for tests and counters.
    std::function<void(const std::string& method, const std::string& path)> onRequest;
    // Told when the service answers 401 to the token the provider gave (`TokenStore::refused`):
    // true when the provider now holds another token, and the request is sent once more with it.
    std::function<bool(const std::string& refused)> tokenRefused;
};

class ZarvoAPI final : public LockableRemote,
                       public KeysRemote,
                       public ShareRemote,
                       public DevicesRemote,
                       public DeviceAskRemote,
                       public PrivacySwitch {
  public:
    using TokenProvider = std::function<std::optional<std::string>()>;
    using Query = std::vector<std::pair<std::string, std::string>>;
    // Path segments under the base URL, each percent-encoded as ONE segment.
    using Path = std::vector<std::string>;
    using Json = nlohmann::json;

    static constexpr int maxTransfers = 10;
    static constexpr int smallTransfers = 22;
    static constexpr std::int64_t batchedReservationLimit = 4'194'304;
    static constexpr std::int64_t pieceRequestThreshold = 5'242'880;
    static constexpr std::int64_t smallTransferLimit = 8'388'608;
    static constexpr std::size_t idsPerLinkRequest = 200;
    static constexpr std::int64_t changePageSize = 500;

    using Options = ZarvoAPIOptions;

    // Nothing is sent and nothing is created on disk.
    ZarvoAPI(Url baseURL, std::shared_ptr<http::Session> session, TokenProvider token, Options options = {});
    ~ZarvoAPI() override;

    Url baseURL() const {
        std::lock_guard g(baseURLLock_);
        return baseURL_;
    }
    // Points later requests at another server (the app, while signed out, when the user chooses
    // one); requests already sent finish where they went.
    void setBaseURL(Url url) {
        std::lock_guard g(baseURLLock_);
        baseURL_ = std::move(url);
    }
    UploadPacer& pacer() { return pacer_; }
    const UploadStateStore& uploadState() const { return uploadState_; }
    AsyncSemaphore& transferSlots() { return transferSlots_; }
    AsyncSemaphore& smallTransferSlots() { return smallTransferSlots_; }
    bool batchesUnsupported() const { return batchesUnsupported_.load(); }
    double pieceStallTimeout() const { return options_.pieceStallTimeout; }

    // ---- The request template ----

    // Sends one JSON request and returns the parsed 2xx answer. Throws APIError (answers outside
    // 2xx, transport failures), DecodingError (a 2xx body that is not JSON), CancellationError,
    // the JSON writer's error for a body that cannot be written (nothing sent), UrlError.
    Json send(const std::string& method, const Path& path, const Query& query,
              const std::optional<Json>& body, bool authorized, std::stop_token stop);

    // Counts one transport failure; the third in a row renews both sessions unless they were
    // renewed less than 30 s ago.
    void recordTransportFailure();
    static bool isRenewingCode(http::TransportCode code);

    struct ConnectionState {
        std::shared_ptr<http::Session> api;
        std::shared_ptr<http::Session> uploads;
        int failures = 0;
        std::optional<Clock::MonotonicInstant> lastRenewal;
    };
    ConnectionState connections() const;

    // ---- DriveRemote ----
    Account account(std::stop_token stop) override;
    ChangePage changes(std::int64_t since, std::stop_token stop) override;
    // At most 50 s (the service's longest wait); a 404 or 405 means the service has no such wait.
    ChangeWait waitForChanges(std::int64_t since, std::chrono::seconds limit, std::stop_token stop) override;
    ContentURL contentURL(const std::string& id, std::stop_token stop) override;
    std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token stop) override;
    std::string fetch(const Url& url, ByteRange range, std::stop_token stop) override;
    RemoteItem createFolder(const std::string& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token stop) override;
    RemoteItem item(const std::string& id, std::stop_token stop) override;
    RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                    std::stop_token stop) override;
    void remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                std::stop_token stop) override;
    void removeFolderWithContents(const std::string& id, std::stop_token stop) override {
        remove(id, true, std::nullopt, stop);
    }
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

    // ---- LockableRemote ----
    std::string uploadBlob(std::shared_ptr<BlobSource> source, const std::string& resumeKey,
                           Progress* progress, PartDone partDone, std::stop_token stop) override;
    RemoteItem commitNew(const std::string& blobKey, const WireName& name, const std::string& parentId,
                         const std::string& clientId, Date modifiedAt,
                         const std::optional<WireSecrets>& secrets, std::stop_token stop) override;
    SaveResult commitContents(const std::string& blobKey, const std::string& id,
                              std::int64_t baseContentVersion, Date modifiedAt,
                              const std::optional<WireSecrets>& secrets, const ConflictName& conflictName,
                              std::stop_token stop) override;
    void forgetUpload(const std::string& resumeKey) noexcept override;
    RemoteItem createFolder(const WireName& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token stop) override;
    RemoteItem move(const std::string& id, const WireName& name, const std::string& parentId,
                    std::stop_token stop) override;
    RemoteItem uploadNewFile(std::shared_ptr<BlobSource> from, const WireName& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             const std::optional<WireSecrets>& secrets, bool link, Progress* progress,
                             std::stop_token stop) override;
    SaveResult uploadContents(const std::string& id, std::shared_ptr<BlobSource> from,
                              std::int64_t baseContentVersion, Date modifiedAt,
                              const std::optional<WireSecrets>& secrets, const std::string& resumeKey,
                              const ConflictName& conflictName, Progress* progress,
                              std::stop_token stop) override;
    RemoteItem relock(const std::string& id, const WireName& name, std::int64_t baseMetadataVersion,
                      std::stop_token stop) override;
    RemoteItem swapContents(const std::string& id, std::shared_ptr<BlobSource> from, const WireName& name,
                            const std::optional<WireSecrets>& secrets, std::int64_t baseContentVersion,
                            std::int64_t baseMetadataVersion, const std::string& resumeKey,
                            Progress* progress, std::stop_token stop) override;
    std::set<std::string> sharedItemIDs(std::stop_token stop) override;
    SharedLink shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                           const std::string& wrapFor, std::stop_token stop) override;
    SharedLink shareFolderLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                 std::int64_t metadataVersion, std::stop_token stop) override;
    std::vector<RemoteItem> sealedItems(std::stop_token stop) override;
    RemoteItem unseal(const std::string& id, const std::vector<WireName>& candidates,
                      const std::string& fileKey, std::stop_token stop) override;
    std::optional<std::string> dropPrivateWrap(std::stop_token stop) override;

    // ---- Items ----
    ChangePage changes(std::int64_t since, std::int64_t limit, std::stop_token stop);
    RemoteItem createFolder(const WireName& name, const std::string& parentId,
                            const std::optional<std::string>& clientId, bool returnExisting,
                            std::stop_token stop);
    RemoteItem update(const std::string& id, const std::optional<WireName>& name,
                      const std::optional<std::string>& parentId, const std::optional<Date>& modifiedAt,
                      std::stop_token stop);
    // A delete based on the version that this computer's own unanswered contents commit replaced
    // (see ownUnansweredCommit) goes again with the version that commit made: the delete came after it.
    void remove(const std::string& id, bool recursive, std::optional<std::int64_t> baseContentVersion,
                std::stop_token stop);
    ChildrenPage children(const std::string& folderId, const std::optional<std::string>& cursor,
                          std::int64_t limit, std::stop_token stop);
    std::vector<TrashItem> trash(std::stop_token stop) override;
    RemoteItem restore(const std::string& id, std::stop_token stop);

    // ---- Account and sign-in ----
    Account me(std::stop_token stop);
    struct SignIn {
        std::string token;
        Account account;
    };
    SignIn signInWithBrowserCode(const std::string& code, const std::string& verifier,
                                 const std::string& deviceName, std::stop_token stop);
    SignIn login(const std::string& email, const std::string& password, std::stop_token stop);
    void logout(std::stop_token stop);
    void changePassword(const std::string& current, const std::string& newPassword, std::stop_token stop);
    void deleteAccount(const std::string& password, std::stop_token stop);
    Account setPrivateFiles(PrivateFiles state, std::stop_token stop) override;

    // ---- Keys and devices ----
    std::optional<ServerKeys> accountKeys(std::stop_token stop) override;
    ServerKeys setAccountKeys(const ServerKeys& keys, const std::string& ownerProof,
                              std::stop_token stop) override;
    void holdingKey(std::stop_token stop);
    void replaceRecovery(const std::string& ownerProof, const std::string& recoveryWrap,
                         std::stop_token stop) override;
    StartFresh canStartFresh(std::stop_token stop);
    Account startFresh(bool anyway, std::stop_token stop);
    std::vector<WaitingDevice> waitingDevices(std::stop_token stop) override;
    void allowDevice(const std::string& id, const std::string& wrap, const std::string& macPublic,
                     std::stop_token stop) override;
    void denyDevice(const std::string& id, std::stop_token stop) override;
    std::pair<std::string, std::int64_t> askDevice(const std::string& publicKey, const std::string& label,
                                                   std::stop_token stop) override;
    DeviceAnswer deviceAnswer(const std::string& id, std::stop_token stop) override;
    void cancelAsk(const std::string& id, std::stop_token stop) override;

    // ---- Shares and file requests ----
    SharedLink share(const std::string& id, std::stop_token stop) override;
    std::optional<SharedLink> shareLink(const std::string& id, std::stop_token stop);
    void stopSharing(const std::string& id, std::stop_token stop);
    std::vector<SharedLink> shareLinks(std::stop_token stop) override;
    std::vector<StaleShare> staleShares(std::stop_token stop) override;
    void rewrapShare(const std::string& id, const std::string& wrap, const std::string& wrapFor,
                     std::stop_token stop) override;
    std::pair<std::vector<FolderLinkMissing>, bool> missingFolderWraps(std::stop_token stop) override;
    void saveFolderWraps(const std::string& token, const std::vector<FolderWrap>& wraps,
                         std::stop_token stop) override;
    FileRequest requestFiles(const std::string& folderId, const std::optional<std::string>& title,
                             std::stop_token stop);
    std::vector<FileRequest> fileRequests(std::stop_token stop);
    void closeFileRequest(const std::string& token, std::stop_token stop);

    // ---- Uploads from the web pages and phones ----
    std::vector<WebUpload> webUploads(std::stop_token stop);
    // Asks the service to drop the upload from its list.
    void removeWebUpload(const std::string& id, std::stop_token stop);

    // ---- Feedback, reports, billing ----
    void sendFeedback(const std::string& message,
                      const std::optional<std::map<std::string, std::string>>& details, std::stop_token stop);
    void sendReports(const std::vector<DiagnosticReport>& reports, std::stop_token stop);
    Billing billing(std::stop_token stop);
    PlanChoice choosePlan(const std::string& planId, std::stop_token stop);
    Url billingPortal(std::stop_token stop);

    // ---- Transfer side ----
    static std::string resumeKey(const std::string& key, const std::filesystem::path& file) {
        return transfer::resumeKey(key, file);
    }

    // Reserves, puts the bytes into storage (one PUT or pieces) and returns the blob key.
    // With a resume key, a piece upload keeps its state and resumes from it.
    std::string uploadBlob(std::shared_ptr<BlobSource> source, const std::optional<std::string>& resumeKey,
                           Progress* progress, const std::optional<std::string>& replaces, PartDone partDone,
                           std::stop_token stop);
    std::string uploadParts(const PendingUpload& state, std::shared_ptr<BlobSource> source,
                            const std::optional<std::string>& resumeKey, Progress* progress,
                            PartDone partDone, std::stop_token stop);

    RemoteItem uploadFile(std::shared_ptr<BlobSource> from, const WireName& name, const std::string& parentId,
                          std::optional<Date> createdAt, std::optional<Date> modifiedAt,
                          const std::optional<std::string>& clientId,
                          const std::optional<std::string>& resumeKey, bool returnExisting,
                          const std::optional<WireSecrets>& secrets, bool link, Progress* progress,
                          std::stop_token stop);
    RemoteItem uploadFile(const std::filesystem::path& from, const std::string& name,
                          const std::string& parentId, std::optional<Date> createdAt,
                          std::optional<Date> modifiedAt, const std::optional<std::string>& clientId,
                          const std::optional<std::string>& resumeKey, bool returnExisting,
                          Progress* progress, std::stop_token stop);

    SaveResult saveContents(const std::string& id, const std::filesystem::path& from,
                            std::optional<std::int64_t> baseContentVersion,
                            const std::optional<std::string>& name,
                            const std::optional<std::string>& parentId, std::optional<Date> modifiedAt,
                            const std::string& deviceName, const std::optional<std::string>& resumeKey,
                            Progress* progress, std::stop_token stop);
    // The same over any blob source: a sealed name, the file's secrets and the caller's rule for
    // naming a conflict copy.
    SaveResult saveContents(const std::string& id, std::shared_ptr<BlobSource> from,
                            std::optional<std::int64_t> baseContentVersion,
                            const std::optional<WireName>& name, const std::optional<std::string>& parentId,
                            std::optional<Date> modifiedAt, const std::optional<WireSecrets>& secrets,
                            const std::optional<std::string>& resumeKey, const ConflictName& conflictName,
                            Progress* progress, std::stop_token stop);
    // A commit whose answer never came (the connection failed, the call was stopped) is kept:
    // the service may have made it. When a later commit or delete on the same base meets a newer
    // version, the kept one is sent again; the service answers a commit it made as it did the
    // first time, and the newer version is then this computer's own: the later commit goes on
    // top of it instead of into a conflict copy.
    SaveResult commitContents(const std::string& blobKey, const std::string& id,
                              std::optional<std::int64_t> baseContentVersion,
                              const std::optional<WireName>& name, const std::optional<std::string>& parentId,
                              std::optional<Date> modifiedAt, const std::optional<WireSecrets>& secrets,
                              const ConflictName& conflictName, std::stop_token stop);
    // The item as this computer's own contents commit on `baseContentVersion` left it, when that
    // commit's answer was lost and the service made it; none when no such commit holds. Throws
    // when the service can't be asked now.
    std::optional<RemoteItem> ownUnansweredCommit(const std::string& id, std::int64_t baseContentVersion,
                                                  std::stop_token stop);

    Reservation reserve(std::int64_t size, std::stop_token stop);
    RemoteItem commitItem(const JSONBody& body, std::stop_token stop);
    Url partURL(const std::string& blobKey, int partNumber, std::stop_token stop);

    // Downloads an item's whole content into a new file (random UUID name) inside `folder`.
    std::pair<std::filesystem::path, RemoteItem> download(const std::string& id,
                                                          const std::filesystem::path& folder,
                                                          Progress* progress, std::stop_token stop);

    // One storage PUT of bytes [offset, offset + length) with its MD5, a transfer slot, pacing,
    // a stall watch and retries of transient failures; returns the storage's answer.
    // Bytes sent are added to `progress` and taken back when the answer is not 2xx.
    http::Response putPiece(std::shared_ptr<BlobSource> source, std::int64_t offset, std::int64_t length,
                            const Url& url, UploadProgress* progress, bool small, std::stop_token stop);

  private:
    using Batch = std::vector<CallBatcher<std::int64_t, Reservation>::Result>;
    std::vector<CallBatcher<std::int64_t, Reservation>::Result> reserveBatch(
        const std::vector<std::int64_t>& sizes, std::stop_token stop);
    std::vector<CallBatcher<JSONBody, RemoteItem>::Result> commitBatch(const std::vector<JSONBody>& bodies,
                                                                       std::stop_token stop);
    // uploadBlob, telling whether the blob came from saved state.
    std::string uploadBlob(std::shared_ptr<BlobSource> source, const std::optional<std::string>& resumeKey,
                           Progress* progress, const std::optional<std::string>& replaces, PartDone partDone,
                           std::stop_token stop, bool& resumed);
    // Uploads, then `commit(blobKey)`. A blob taken from saved state may already have been
    // committed once (the state outlived its commit) or have expired: when the commit says the
    // upload expired, the state is dropped and the upload starts afresh, once.
    template <typename Commit>
    auto uploadThenCommit(std::shared_ptr<BlobSource> source, const std::optional<std::string>& resumeKey,
                          Progress* progress, const std::optional<std::string>& replaces, Commit commit,
                          std::stop_token stop);
    Reservation reserveOne(const Json& body, std::stop_token stop);
    RemoteItem commitOne(const JSONBody& body, std::stop_token stop);
    std::string sendPiece(const PendingUpload& state, std::shared_ptr<BlobSource> source, int partNumber,
                          Url url, UploadProgress& progress, std::stop_token stop);
    std::string uploadSingle(std::shared_ptr<BlobSource> source, std::int64_t size, Reservation reservation,
                             const Json& reservationBody, Progress* progress, PartDone partDone,
                             std::stop_token stop);

    // One raw request on the API session with the template's failure handling (no JSON decoding).
    http::Response perform(http::Request request, bool uploads, std::stop_token stop);
    // `token` (when given) receives the bearer token the request carries.
    http::Request jsonRequest(const std::string& method, const Path& path, const Query& query,
                              const std::optional<Json>& body, bool authorized, std::string* token = nullptr);
    Url urlFor(const Path& path, const Query& query) const;
    void answered();
    Clock& clock() const { return *options_.clock; }
    void pause(double units, std::stop_token stop);

    // Contents commits sent without an answer, by item id: each one's body, newest last.
    struct UnansweredCommit {
        Json body;
        std::int64_t baseContentVersion = 0;
    };
    void noteUnanswered(const std::string& id, Json body, std::int64_t baseContentVersion);
    void forgetUnanswered(const std::string& id);
    std::mutex unansweredLock_;
    std::map<std::string, std::vector<UnansweredCommit>> unanswered_;

    mutable std::mutex baseURLLock_;
    Url baseURL_;
    Options options_;
    TokenProvider token_;
    mutable std::mutex connectionsLock_;
    ConnectionState connections_;
    http::SessionConfiguration apiConfiguration_;
    http::SessionConfiguration uploadConfiguration_;
    UploadStateStore uploadState_;
    UploadPacer pacer_;
    AsyncSemaphore transferSlots_{maxTransfers};
    AsyncSemaphore smallTransferSlots_{smallTransfers};
    CallBatcher<std::int64_t, Reservation> reserveBatcher_;
    CallBatcher<JSONBody, RemoteItem> commitBatcher_;
    std::atomic<bool> batchesUnsupported_{false};
};

}  // namespace zarvo
