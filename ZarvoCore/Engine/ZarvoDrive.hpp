#pragma once
// The drive engine: one object per mounted volume. It turns the volume's file operations into
// changes of the file list, staged content and cached pieces; follows the service's change
// pages; runs the server jobs for folders, moves and deletions; schedules uploads; and keeps the
// status that drive-status.json publishes. It knows nothing of the volume's file system.
//
// Ownership: built by create() into a shared_ptr. Every thread the engine starts holds it weakly
// and ends, or does nothing, once it is gone. stop() (and the destructor) stop and join them.
//
// Lock order: state lock -> file list's lock. The file list, the chunk cache, the content reader
// and the attribute store guard themselves. The state lock is held only for short sections that
// never wait for the network, the disk or another thread. releaseLock serialises the freeing of
// uploaded ranges of a direct transfer with reads of its file; metadataGate keeps sync passes
// (exclusive) apart from metadata jobs (shared).

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/Clock/Date.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/Content/ContentReader.hpp"
#include "ZarvoCore/Content/Staging.hpp"
#include "ZarvoCore/Content/XattrStore.hpp"
#include "ZarvoCore/Engine/MetadataPass.hpp"
#include "ZarvoCore/Engine/StreamLimits.hpp"
#include "ZarvoCore/Engine/UploadScheduler.hpp"
#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Foundation/AsyncGate.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"
#include "ZarvoCore/Foundation/Progress.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo {

class ErrorReporter;
class StreamSource;  // the source of a direct transfer; defined with the upload side

class ZarvoDrive final : public std::enable_shared_from_this<ZarvoDrive> {
  public:
    using Duration = std::chrono::nanoseconds;

    // ---- records ----

    using UploadLane = zarvo::UploadLane;
    using UploadSlot = zarvo::UploadSlot;

    // The engine's settings, fixed at construction.
    struct Configuration {
        Configuration(std::filesystem::path directory, std::string deviceName,
                      ChunkStore::Limits cacheLimits);

        std::filesystem::path directory;  // tree.json, Cache, Staging and Xattrs live inside
        std::string deviceName;           // put into the names of conflict copies
        ChunkStore::Limits cacheLimits;
        std::int64_t chunkSize = 1'048'576;
        Duration pollInterval = std::chrono::seconds(20);
        // Between passes the engine waits at the service for its next change, when the service
        // offers that: a change then starts the next pass at once instead of at the poll.
        bool waitForChanges = true;
        std::chrono::seconds changeWait = std::chrono::seconds(50);
        Duration uploadDelay = std::chrono::seconds(2);
        // The rest wait after the close of a new file that its one writer wrote from the first
        // byte to the last in order (a copy in one go): nothing suggests it changes again.
        Duration inOneGoDelay = Duration::zero();
        Duration idleUploadDelay = std::chrono::seconds(30);
        std::int64_t smallFileLimit = 8'388'608;
        int smallUploadSlots = 32;
        int bigUploadSlots = 4;
        int metadataSlots = 8;
        // Deletes wait until none has been queued for this long: a folder removed item by item
        // (rm -rf) then reaches the service as one delete of the folder. Zero sends them at once.
        Duration deleteQuiet{};
        Duration firstSyncWait = std::chrono::seconds(20);
        std::function<std::int64_t()> freeSpace;  // callable from any thread; none: the system's
        std::int64_t directTransferMinSize = 134'217'728;
        std::int64_t memoryBelow = 2'147'483'648;
        std::int64_t smallFilesDirectBelow = 10'737'418'240;
        std::optional<StreamLimits> streamLimits;
        ErrorReporter* reporter = nullptr;  // must outlive the engine; none: nothing is reported
    };

    // The records of drive-status.json.
    using UploadFile = drivestatus::UploadFile;
    using FinishedUpload = drivestatus::FinishedUpload;
    using FailedCopy = drivestatus::FailedCopy;
    using Status = drivestatus::Status;

    // What happened to one stopped upload that was taken out of the drive.
    struct TakeOut {
        enum class Kind { moved, dropped, gone };
        Kind kind = Kind::gone;
        std::filesystem::path url;  // where the content went (moved only)

        static TakeOut moved(std::filesystem::path to) { return {Kind::moved, std::move(to)}; }
        static TakeOut dropped() { return {Kind::dropped, {}}; }
        static TakeOut gone() { return {Kind::gone, {}}; }
        bool operator==(const TakeOut& other) const {
            return kind == other.kind && (kind != Kind::moved || url == other.url);
        }
    };

    // What the privacy sweep asks before it converts items. The functions hold the engine weakly.
    using PrivacyRules = PrivacySweepRules;

    // A thread the engine owns: cancelled through its stop token, joined by its owner.
    class Task {
      public:
        // Starts `body` on a new thread; `background` lowers the thread's priority.
        Task(std::string name, bool background, std::function<void(std::stop_token)> body);
        ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        void cancel() { stop_.request_stop(); }
        bool cancelled() const { return stop_.stop_requested(); }
        std::stop_token token() const { return stop_.get_token(); }
        bool finished() const;
        // Waits for the body to end; on the task's own thread it returns at once.
        void join();

      private:
        std::stop_source stop_;
        std::shared_ptr<std::atomic<bool>> done_;
        std::shared_ptr<Executor::Lane> lane_;
    };
    using TaskHandle = std::shared_ptr<Task>;

    // ---- construction and life ----

    // Builds the engine; touches no network and cannot fail. `clock` must outlive it.
    static std::shared_ptr<ZarvoDrive> create(std::shared_ptr<DriveRemote> remote,
                                              Configuration configuration, Clock& clock = Clock::system());
    ~ZarvoDrive();
    ZarvoDrive(const ZarvoDrive&) = delete;
    ZarvoDrive& operator=(const ZarvoDrive&) = delete;

    // Recovers staged files, waits a bounded time for the first sync of a never-synced list and
    // starts the background loops. Throws CancellationError when `stop` asks first, and the first
    // sync's error when it fails within firstSyncWait. Called once.
    void start(std::stop_token stop = {});
    // One sync pass now, apart from metadata jobs; throws the pass's error.
    void sync(std::stop_token stop = {});
    void requestSync();
    // The network path changed: a wait for changes held on the old path starts again.
    void networkChanged();

    // What a sync pass changed in the list, for whoever caches items outside the engine.
    struct ServerChanges {
        std::vector<NodeID> changed;             // items whose contents, dates, name or folder changed
        std::vector<DriveTree::GoneEntry> gone;  // names that no longer lead where they did
        std::set<NodeID> folders;                // folders whose listing changed
        std::vector<NodeID> created;             // items new here

        bool empty() const { return changed.empty() && gone.empty() && folders.empty() && created.empty(); }
    };
    // Called after each sync pass that changed something, outside the engine's locks, on the
    // sync loop's thread: it must only hand the news on, never wait. Set once, before start().
    void setServerChangeHandler(std::function<void(const ServerChanges&)> handler);
    // Cancels and joins the loops and upload tasks, then saves the file list whole (after the
    // last of them could change it).
    void stop();

    // ---- components ----
    DriveTree& tree() { return *tree_; }
    ChunkStore& store() { return *store_; }
    ContentReader& reader() { return *reader_; }
    Staging& staging() { return *staging_; }
    XattrStore& xattrs() { return *xattrs_; }
    DriveRemote& remote() { return *remote_; }
    const Configuration& config() const { return config_; }
    Clock& clock() const { return clock_; }

    // ---- status ----
    Status status();
    std::int64_t pendingChanges() const;
    bool isUploading();
    // The uploads being sent now (ordinary ones and direct transfers).
    int uploadsInProgress();
    // Called (under the engine's state lock: it must be quick and call nothing back) whenever
    // uploads begin after none ran, for whoever sleeps while none do.
    void setOnUploadsBegin(std::function<void()> call);
    // The item's drive path: its folders below the root and its own name, joined by "/".
    std::string path(const DriveNode& node) const;

    // ---- controls ----
    void setUploadsPaused(bool paused);
    void setNetwork(bool constrained, bool expensive);
    void setUploadsGentle(bool gentle);
    void removeRecentFiles();
    PrivacyRules privacyRules();
    // Names of the engine folders ("Staging", "Cache") that had to be made again.
    std::vector<std::string> repairFolders();

    // ---- stopped uploads ----
    void setStopped(std::set<std::string> paths);
    std::map<std::string, TakeOut> takeOutStopped(const std::vector<std::string>& paths,
                                                  const std::filesystem::path& into);

    // ---- File operations (lookup, reading, writing, creating, renaming, removing, flush) ----
    // Declared and defined by the file-operations side (ZarvoDriveFiles*.cpp).
    // Failures are DriveError (the volume maps them to error numbers). All answer from memory and
    // the staging folder; only reads of server content, and stage() inside the first write to a
    // file that has server content, wait for the network.

    // Lookup and reading.
    std::optional<DriveNode> node(std::uint64_t id) const;
    // The same text first, else the same ignoring case.
    std::optional<DriveNode> lookup(std::string_view name, std::uint64_t folder) const;
    // Sorted by name, then id.
    std::vector<DriveNode> children(std::uint64_t folder) const;
    // Up to `length` bytes from `offset`: a direct transfer, else the staged copy, else the server.
    // A stop ends a wait for the server with CancellationError.
    std::string read(std::uint64_t id, std::int64_t offset, std::int64_t length, std::stop_token stop = {});
    // Gets the content links of a folder's files ready in the background.
    void prepare(std::uint64_t folder);
    // The remote ids of the items kept on this machine.
    void setKept(std::set<std::string> roots);
    std::shared_ptr<StreamSource> stream(std::uint64_t id);

    // Writing, sizes and times. A write answers the bytes taken: fewer than given only when the
    // disk filled up partway (none fitting throws noSpace).
    std::int64_t write(std::uint64_t id, std::int64_t offset, std::string_view data,
                       std::stop_token stop = {});
    void setSize(std::uint64_t id, std::int64_t size, std::stop_token stop = {});
    void setModified(std::uint64_t id, Date date);
    void opened(std::uint64_t id, bool forWriting);
    void closed(std::uint64_t id, bool stillWriting);
    // What a close waits for before it answers: empty when nothing. The waiter throws the copy's
    // failure (the item is then gone).
    using SafeWaiter = std::function<void(std::stop_token)>;
    SafeWaiter untilSafe(std::uint64_t id);
    // Marks an item dirty and due for upload after uploadDelay.
    void markChanged(std::uint64_t id);

    // Creating, linking and renaming.
    DriveNode createFile(std::string_view name, std::uint64_t folder);
    DriveNode createLink(std::string_view name, std::uint64_t folder, std::string_view target);
    std::string linkTarget(std::uint64_t id);
    DriveNode createFolder(std::string_view name, std::uint64_t folder);
    // Renames or moves an item, over `replacing` when given.
    DriveNode rename(std::uint64_t id, std::string_view name, std::uint64_t parent,
                     std::optional<std::uint64_t> replacing = std::nullopt);
    // DriveError invalidName unless the name can be one component of a path on the volume.
    static void checkName(std::string_view name);

    // Removes an item (a folder only when empty); its server delete is queued.
    void remove(std::uint64_t id);

    // Makes pending uploads due now and keeps starting uploads and metadata passes until nothing
    // is pending, the time is up or `stop` asks. Never fails.
    void flush(Duration timeout, std::stop_token stop = {});
    struct VolumeStats {
        std::int64_t used = 0;
        std::int64_t total = 0;
        bool operator==(const VolumeStats&) const = default;
    };
    VolumeStats volumeStats() const;

    // ---- Uploads (scheduler, worker, finishing, direct transfers) ----
    // Declared and defined by the upload side (ZarvoDriveUploads*.cpp).

    // The volume's preallocation of a copy: a new, empty file announced from offset 0 may be
    // uploaded while it is written (a direct transfer). Never fails; the volume answers success.
    void preallocate(std::uint64_t id, std::int64_t offset, std::int64_t length);
    // Whether a direct transfer is open for the item.
    bool isBeingCopiedIn(std::uint64_t id);

    // ---- for tests ----
    bool syncRequestedForTesting();
    bool metadataWorkForTesting();
    bool linksDirtyForTesting();
    bool keepDirtyForTesting();
    std::size_t loopCountForTesting();

  private:
    using MetadataJob = zarvo::MetadataJob;

    // Write bookkeeping of one item with local changes; the upload scheduler plans from it.
    using Writes = UploadWrites;

    // What a shrinking size change cut off a staged file: the bytes themselves, or the server's
    // contents the file had when it was not staged. Until the writer moves on, the kernel may
    // still send reads meant for the old size, and it fills a short answer with zeros that it
    // then hands out as the file's bytes; those reads get the old bytes instead.
    struct CutTail {
        std::int64_t from = 0;
        std::shared_ptr<const std::string> bytes;
        std::optional<ContentReader::FileRef> server;
        Clock::ContinuousInstant at{};
    };

    // One upload being sent now.
    struct Transfer {
        UploadFile file;
        std::shared_ptr<Progress> progress;
        std::optional<std::int64_t> counted;  // bytes already added to sentTotal
    };

    struct SpeedSample {
        Clock::ContinuousInstant at{};
        std::int64_t sent = 0;
    };

    // All mutable engine state; reached only under stateLock_.
    struct State {
        std::map<std::uint64_t, Writes> writes;
        UploadScheduler uploads;  // the upload slots, paused, constrained
        std::map<std::uint64_t, Transfer> transfers;
        std::int64_t sentTotal = 0;
        std::vector<SpeedSample> speedSamples;
        std::vector<FinishedUpload> finished;  // newest first, at most 50
        std::map<std::uint64_t, int> failures;
        Status status;
        std::vector<TaskHandle> loops;
        bool syncRequested = false;
        bool changesWaiting = false;  // the service said it has news: the next pass starts at once
        std::set<std::string> keepRoots;
        bool keepDirty = false;
        bool linksDirty = true;
        std::set<std::string> stopped;
        std::map<std::uint64_t, TaskHandle> uploadTasks;
        std::map<std::uint64_t, std::shared_ptr<StreamSource>> streams;
        bool metadataWork = true;
        int metadataPasses = 0;
        Clock::ContinuousInstant lastDeleteQueued{};
        // Tasks replaced in uploadTasks without being cancelled; joined when the engine stops.
        std::vector<TaskHandle> retired;
        std::map<std::uint64_t, CutTail> cutTails;
        // Service ids of items the privacy sweep converts now, and of those among them whose
        // delete met the converted copy and waits for the conversion's end.
        std::set<std::string> converting;
        std::set<std::string> deletesAfterConversion;
    };

    // Wakes sleeping loops early. Loops hold it strongly and the engine weakly.
    class Signal {
      public:
        void notify();
        // Returns once notified after `seen` was read, on stop, or after `timeout`.
        void wait(std::uint64_t seen, Duration timeout, std::stop_token stop);
        // Sleeps `duration` whatever is notified; ends early only on stop.
        void pause(Duration duration, std::stop_token stop);
        std::uint64_t generation();

      private:
        std::mutex lock_;
        std::condition_variable_any changed_;
        // A pause is woken by nothing but a stop: a notify wakes only threads in wait(), and
        // only when one is there (a busy drive notifies several times per file).
        std::condition_variable_any paused_;
        int waiting_ = 0;
        std::uint64_t generation_ = 0;
    };
    struct Signals {
        Signal uploads, keep, links, metadata;
        Signal sync;    // starts the sync loop's next pass early
        Signal passed;  // a sync pass ended
        Signal watch;   // the network changed: the change watch retries now
        // Ends the save loop's sleep while the list has nothing to save; under saveLock.
        std::mutex saveLock;
        std::shared_ptr<std::stop_source> saveWake;
    };

    // What a state section looked like before it ran, to tell which loops it gave work.
    struct WorkWatch {
        explicit WorkWatch(ZarvoDrive& drive);
        ~WorkWatch();
        ZarvoDrive& drive;
        bool keepDirty, linksDirty, metadataWork, paused, constrained;
        std::size_t writes;
        bool uploading;
    };

    ZarvoDrive(std::shared_ptr<DriveRemote> remote, Configuration configuration, Clock& clock);
    void wireReader();

    // Runs `f` with the state under the state lock. Work that `f` raises for a waiting loop
    // (a flag set, a new write record, uploads resumed) wakes that loop as the section ends.
    template <typename F>
    decltype(auto) withState(F&& f) {
        std::lock_guard hold(stateLock_);
        WorkWatch watch(*this);
        return f(state_);
    }
    template <typename F>
    decltype(auto) withState(F&& f) const {
        std::lock_guard hold(stateLock_);
        return f(state_);
    }
    // The loops wait for work instead of polling: whoever sets metadataWork, keepDirty or
    // linksDirty, or an uploadAfter (or frees a slot or resumes), calls the matching wake, with or
    // without the state lock held. wakeLoops wakes them all.
    void wakeMetadata();
    void wakeKeep();
    void wakeLinks();
    void wakeUploads();
    void wakeLoops();

    // Start-up and recovery.
    void recoverStagedFiles();
    void waitForFirstSync(Duration limit, std::stop_token stop);

    // Sync.
    ServerChanges pullChanges(std::stop_token stop);
    void noteFailure(const std::exception_ptr& error);
    static void syncLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                         std::stop_token stop);
    static void watchLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                          std::stop_token stop);
    // The wait at the service in flight, so that a network change can cut it short.
    std::mutex watchLock_;
    std::shared_ptr<std::stop_source> watchWait_;
    std::shared_ptr<std::stop_source> syncSleep_;  // the sync loop's sleep, ended by news of a change

    // Background loops.
    static void uploadLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                           std::stop_token stop);
    static void keepLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                         std::stop_token stop);
    static void linksLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                          std::stop_token stop);
    static void metadataLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                             std::stop_token stop);
    static void saveLoop(std::weak_ptr<ZarvoDrive> weak, std::shared_ptr<Signals> signals,
                         std::stop_token stop);
    void keepPass(std::stop_token stop);
    std::vector<ContentReader::FileRef> recentFileRefs(std::size_t limit);
    // Items in the list that a metadata pass would send (folders, moves, deletes).
    bool metadataWaiting() const;
    bool metadataPass(std::stop_token stop);
    // Whether any upload may be due: pending writes or running uploads.
    bool uploadWorkPending();
    // Joins the replaced tasks that have ended, so their threads do not pile up.
    void reapRetired();

    // Recorded failures.
    void report(const std::string& message);

    // Used by start-up, the stopped uploads and the keep loop, defined by the other sides.
    // Every kept file and one batch fetch of their pieces (file operations).
    std::vector<ContentReader::FileRef> keptFileRefs();
    bool fetchPieces(const std::vector<std::pair<ContentReader::FileRef, std::int64_t>>& pieces,
                     std::stop_token stop = {});
    // The server jobs of one metadata pass (MetadataPass), at most metadataSlots at once;
    // returns once none runs, true when a job failed.
    bool runMetadataJobs(std::stop_token stop);
    // Changed files whose staged copies vanished with the staging folder (file operations).
    void settleLostStagedFiles();
    // Cancels the item's upload task and drops its writes and failures; state lock held.
    void cancelUploadWork(State& state, std::uint64_t id);
    // Starts the uploads the scheduler picks now (uploads).
    void startDueUploads();
    // Hands an interrupted direct transfer to its recovery (uploads).
    void recoverInterruptedCopy(const DriveNode& node, const Staging::StreamNote& note);
    // Ends a direct transfer so that its item can go (uploads); throws DriveError.ioFailed.
    void stopDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& stream);
    // Fields of a direct transfer the stopped uploads look at (uploads).
    struct StreamFacts {
        std::int64_t released = 0;
        bool everHeldMemory = false;
    };
    StreamFacts streamFacts(const std::shared_ptr<StreamSource>& stream);
    // The item's direct transfer and whether a write or open for writing is in progress.
    std::pair<std::shared_ptr<StreamSource>, bool> writeState(State& state, std::uint64_t id);

    // ---- Uploads' inner steps (ZarvoDriveUploads*.cpp) ----
    friend struct UploadsTestPeer;
    friend struct EngineTestPeer;
    friend struct FileOpsTestPeer;
    using UploadPlan = UploadScheduler::Plan;
    // The scheduler's questions about an item, answered from the state and the file list.
    struct SchedulerItems;
    // Picks the due uploads (UploadScheduler) and marks their slots used; state lock held.
    UploadPlan planUploads(State& state, Clock::ContinuousInstant now);
    UploadLane lane(State& state, std::uint64_t id);
    // planUploads, then one upload task per answer in uploadTasks; state lock held. The upload
    // tick and the flush call it.
    void startUploads(State& state, Clock::ContinuousInstant now);
    static void runUpload(std::weak_ptr<ZarvoDrive> weak, std::uint64_t id, UploadSlot slot,
                          std::stop_token stop);
    void finishUpload(std::uint64_t id, UploadSlot slot);
    void scheduleRetry(State& state, std::uint64_t id, bool soon);
    // The upload worker: one item's staged content from a snapshot. Never throws.
    void upload(std::uint64_t id, std::stop_token stop);
    RemoteItem uploadNew(const DriveNode& node, const std::filesystem::path& snapshot,
                         const std::string& parentID, Date modifiedAt, Progress* progress,
                         std::stop_token stop);
    void uploadFailed(std::uint64_t id, const std::exception_ptr& error, bool resetAsNew);
    // Finishing.
    void finishSaved(std::uint64_t id, int generation, const RemoteItem& item,
                     const std::filesystem::path& snapshot, const UploadFile& file);
    void finishConflict(std::uint64_t id, int generation, const RemoteItem& current, const RemoteItem& copy,
                        const std::filesystem::path& snapshot, std::stop_token stop);
    void recordUploaded(std::uint64_t id, int generation, const RemoteItem& item,
                        const std::shared_ptr<StreamSource>& stream);
    void settleConflict(std::uint64_t id, int generation, const RemoteItem& current);
    void seedCache(const std::filesystem::path& snapshot, const RemoteItem& item);
    void makePreview(const RemoteItem& item, const std::filesystem::path& snapshot);
    void previewFromServer(const RemoteItem& item);
    void addFinished(const UploadFile& file);
    // Pending deletes that wait for an upload; the caller runs them inside updatePendingDeletes.
    static void completeWaitingDeletes(std::vector<PendingDelete>& deletes, std::uint64_t id,
                                       const RemoteItem& item);
    static void dropWaitingDeletes(std::vector<PendingDelete>& deletes, std::uint64_t id);
    static void releaseWaitingDeletes(std::vector<PendingDelete>& deletes,
                                      const std::set<std::uint64_t>& except);
    // Direct transfers.
    void startDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& source);
    static void runDirectTransfer(std::weak_ptr<ZarvoDrive> weak, std::uint64_t id,
                                  std::shared_ptr<StreamSource> source, std::stop_token stop);
    void commitDirectTransfer(std::uint64_t id, const std::shared_ptr<StreamSource>& source,
                              const StreamBlob& blob, const std::string& key, std::stop_token stop);
    // Frees uploaded ranges of the item's staged file (the free space decides when no range is
    // given). The caller holds releaseLock_. Never throws.
    void freeUploadedParts(std::uint64_t id, const std::shared_ptr<StreamSource>& source,
                           std::optional<ByteRange> range);
    // A copy whose bytes are lost: the failed-copy notice, the stream state forgotten, the item
    // removed so that nothing uploads or resumes what is left of it.
    void abandonCopy(std::uint64_t id, const std::shared_ptr<StreamSource>& source);
    std::int64_t stagingFreeSpace() const;

    // ---- File operations' inner steps (ZarvoDriveFiles*.cpp) ----
    // Makes sure the item has a staged copy (fetching server content whole).
    void stage(std::uint64_t id);
    // Stages the item and counts one write in progress, the staged file seen under the state lock.
    // Stages the item and counts a write in progress; a write also ends any cut tail.
    void beginWrite(std::uint64_t id, bool keepCutTail = false);
    void keepCutTail(std::uint64_t id, CutTail tail);
    // Size, dirty and modification time after a staged write or size change.
    void noteWritten(std::uint64_t id);
    // Reads of a staged copy and the writes and size changes of it take turns, as on a local
    // disk: a read between a cut and the write after it would find neither the old bytes nor the
    // new ones and answer short, and the kernel fills such an answer with zeros that it then hands
    // out as the file's bytes. Writes may run together; a waiting write goes before new reads.
    void beginStagedRead(std::uint64_t id, std::stop_token stop);
    void endStagedRead(std::uint64_t id);
    void beginStagedWrite(std::uint64_t id);
    void endStagedWrite(std::uint64_t id);
    std::optional<CutTail> cutTail(std::uint64_t id);
    // Completes a short answer from the staged copy with what the last shrink cut off there.
    void fillFromCutTail(const CutTail& tail, std::int64_t offset, std::int64_t length, std::string& bytes,
                         std::stop_token stop);
    void finishWrite(State& state, std::uint64_t id);
    void noteFailedCopy(std::uint64_t id);
    void forgetWrites(State& state, std::uint64_t id);
    bool dropUploadState(State& state, std::uint64_t id);
    void queueDelete(const DriveNode& node, bool waitingForUpload);
    void queueDelete(State& state, const DriveNode& node, bool waitingForUpload);
    // Drops cached pieces and the reader's link of a remote id.
    void forgetRemoteContent(const std::string& remoteID);
    std::optional<DriveNode> replaceInPlace(std::uint64_t replaced, const DriveNode& source,
                                            std::string_view name, std::uint64_t parent);
    void addDueWrites(State& state, const std::set<std::uint64_t>& localOnly);
    // The jobs the file list asks for now, running ones included.
    std::vector<MetadataJob> metadataJobs();
    void settleWaitingDeletes();
    // One job under the metadata gate (shared with other jobs, apart from sync passes); false
    // when it failed or was cancelled. Never throws.
    bool runJob(const MetadataJob& job, std::stop_token stop);
    bool perform(const MetadataJob& job, std::stop_token stop);
    bool performCreateFolder(std::uint64_t id, std::stop_token stop);
    bool performMove(std::uint64_t id, std::stop_token stop);
    bool performDelete(const PendingDelete& entry, std::stop_token stop);
    // The privacy sweep's conversions (its rules `converting` and `converted`): an item with a
    // delete still to send is not converted; a delete that met the converted copy as a newer
    // version goes again with it once the conversion ends.
    bool beginConversion(const RemoteItem& item);
    void endConversion(const RemoteItem& item, std::optional<std::int64_t> contentVersion);
    // Whether a delete answered with a version conflict met the sweep's copy (it waits for the
    // conversion's end, or already took its version) rather than a change from elsewhere.
    bool waitsForConversion(const PendingDelete& sent);
    void setSyncRequested();
    // Takes the service's record of an item whose contents the service holds in a newer version
    // than `seen` (as a sync pass would). True when the list now has a newer version.
    bool catchUp(const DriveNode& seen);
    // Folds what applying the service's records did into `changes` and drops the cached pieces
    // of removed items and replaced versions; `anyItems` marks kept files and links for a look.
    void takeApplied(DriveTree::ApplyResult& result, bool anyItems, ServerChanges& changes);
    // Hands the changes to the volume's handler, when there are any.
    void tellServerChanges(const ServerChanges& changes);
    // Takes one record of the service into the list outside a sync pass and tells the volume.
    void takeServerItem(const RemoteItem& item);
    // A sync pass from outside the sync loop (after a conflict) that tells the volume what it
    // changed; false when it was cancelled or failed (the sync loop catches up later).
    bool pullAndTell(std::stop_token stop);
    void setLinksDirty();
    void setMetadataWork();
    // How long queued deletes still wait for quiet; none when they may go.
    std::optional<Duration> deletesHeldFor();
    // One fetch of an item's server content into the staging folder at a time; later writers wait
    // for it instead of fetching again and replacing a staged copy already written to.
    struct StageFetch;
    std::mutex stageFetchLock_;
    std::map<std::uint64_t, std::shared_ptr<StageFetch>> stageFetches_;

    // Fields, in the engine's order.
    std::unique_ptr<DriveTree> tree_;
    std::unique_ptr<ChunkStore> store_;
    std::unique_ptr<ContentReader> reader_;
    std::unique_ptr<Staging> staging_;
    std::unique_ptr<XattrStore> xattrs_;
    std::shared_ptr<DriveRemote> remote_;
    const Configuration config_;
    std::mutex changeHandlerLock_;
    // Under stateLock_.
    std::function<void()> onUploadsBegin_;
    std::function<void(const ServerChanges&)> changeHandler_;
    mutable std::mutex stateLock_;
    State state_;
    struct StagedTurns {
        int readers = 0;
        int writers = 0;
        int writersWaiting = 0;
    };
    std::mutex turnsLock_;  // taken after stateLock_, never before it
    std::condition_variable_any turnsChanged_;
    std::map<std::uint64_t, StagedTurns> turns_;
    std::mutex releaseLock_;
    AsyncGate metadataGate_;
    log::Logger& log_;
    Clock& clock_;
    std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
    std::shared_ptr<std::function<void()>> onNewerVersion_;
};

}  // namespace zarvo
