#pragma once
// The drive's file list: the local picture of the service's folder tree, with lookups by local
// id, service id, name and path; merged with the service's change pages and with local edits;
// kept on disk as a snapshot (tree.json) and a journal of JSON lines (tree.journal).
//
// The file-system program owns the one instance that changes and saves. The app's search and
// the file-manager extension open their own instances from the same files and only read.
//
// Locking: one mutex guards the state and is held only for in-memory work. Saves are serialised
// by a second lock taken before the state mutex, never after.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvo {

namespace filelist {
class TreeState;
struct NodeImage;
}  // namespace filelist

class DriveTree {
  public:
    // What a page of the service's changes did.
    // A name in a folder that no longer leads where it did.
    struct GoneEntry {
        NodeID folder = 0;
        NodeID node = 0;
        std::string name;
        bool removed = false;  // the item is gone, not only renamed or moved

        bool operator==(const GoneEntry&) const = default;
    };

    struct ApplyResult {
        std::vector<std::string> removed;         // service ids of removed files, in removal order
        std::vector<std::string> contentChanged;  // service ids whose content version changed, page order
        std::set<NodeID> arrived;                 // folders whose listing changed
        std::vector<NodeID> changed;              // items whose contents, dates, name or folder changed
        std::vector<GoneEntry> gone;              // former names of removed, renamed or moved items
        std::vector<NodeID> created;              // items new to the list (under a folder)

        bool operator==(const ApplyResult&) const = default;
    };

    // What a folder means for the items inside it.
    struct Inside {
        bool all = false;          // everything inside stays local
        bool newItems = false;     // items not on the service yet stay local
        bool bookkeeping = false;  // the folder has a system name or lies inside one

        bool operator==(const Inside&) const = default;
    };

    struct PendingUpload {
        DriveNode node;
        std::string path;  // inside the volume, "/"-separated, no leading slash
    };

    // A service record the list would not take because its name cannot be a path component or
    // its size is negative.
    struct RefusedName {
        std::string remoteID;
        std::string reason;
    };
    using RefusedNameHandler = std::function<void(const RefusedName&)>;

    // A page whose parent links would make a folder its own ancestor. Nothing of it was applied.
    class BadPage : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // Opens the list from its snapshot file (and the journal beside it), or an empty list that
    // lives in memory only when `file` is none.
    explicit DriveTree(std::optional<std::filesystem::path> file = std::nullopt,
                       Clock& clock = Clock::system());
    ~DriveTree();
    DriveTree(const DriveTree&) = delete;
    DriveTree& operator=(const DriveTree&) = delete;

    // The journal beside a snapshot: the last extension replaced by "journal".
    static std::filesystem::path journalURL(const std::filesystem::path& snapshot);

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // ---- reading ----
    std::int64_t seq() const;
    bool hasSynced() const;
    std::optional<DriveNode> node(NodeID id) const;
    std::optional<DriveNode> nodeWithRemoteID(std::string_view remoteID) const;
    // The child of a folder with this name: the same text first, else the same ignoring case.
    std::optional<DriveNode> lookup(std::string_view name, NodeID folder) const;
    // From the root, one name per component; empty components are skipped.
    std::optional<DriveNode> nodeAtPath(const std::vector<std::string>& components) const;
    // Sorted by name (Unicode scalar order after composition), then by id.
    std::vector<DriveNode> children(NodeID folder) const;
    // Names of the folders between the root and the node, top first.
    std::vector<std::string> folderPath(NodeID id) const;
    std::map<NodeID, DriveNode> snapshot() const;
    // Passes that look for a few nodes read the records in place: a snapshot copies every node
    // (tens of MB over 100,000 items) for each pass.
    // Files whose name passes `test`, the lowest ids first, at most `limit`. The test runs under
    // the state lock: it must be quick and must not call into this list.
    std::vector<DriveNode> filesNamed(const std::function<bool(std::string_view)>& test,
                                      std::size_t limit) const;
    // Files on the service with contents and no local changes, the last modified first (the
    // lower id first on a tie), at most `limit`.
    std::vector<DriveNode> newestFiles(std::size_t limit) const;
    std::size_t fileCount() const;
    std::vector<DriveNode> dirtyNodes() const;
    std::vector<DriveNode> itemsToMove() const;
    std::int64_t journalGen() const;
    std::int64_t journalLines() const;

    // ---- saving ----
    // Appends the changes since the last save as one journal line, or writes the whole
    // snapshot (when asked, once the journal has 400 lines and half the snapshot's bytes, or
    // when no snapshot file exists). Failures keep
    // the changes for the next save and are not thrown. Only the one program that writes the
    // list saves: its first save also removes temporary files that a whole save killed midway
    // left beside the snapshot (readers never do, as the writer may be in such a save).
    // True when every change made before the call is on disk.
    bool save(bool whole);
    // A save after `within`, at most one waiting at a time.
    void saveSoon(Clock::Duration within);
    // True while changes wait for a save.
    bool unsaved() const;
    // Called when the list changes after its last save (once until the next one), under the
    // list's lock: it must be quick and must not call back into the list.
    void setOnUnsaved(std::function<void()> call);

    // ---- the service's changes ----
    // Throws BadPage (with nothing applied) when the page would make a folder its own ancestor,
    // or needs a new local id when the list has handed out the highest one it may carry.
    ApplyResult apply(const std::vector<RemoteItem>& items, std::int64_t seq, bool complete);
    // Called once per service id whose record the list refused because of its name. Runs on the
    // applying thread after the state lock is released.
    void setRefusedNameHandler(RefusedNameHandler handler);

    // ---- local-only items and work lists ----
    bool isLocalOnly(NodeID id) const;
    bool wouldBeLocalOnly(std::string_view name, bool isFolder, bool inCloud, NodeID folder) const;
    bool wouldBeBookkeeping(std::string_view name, NodeID folder) const;
    std::vector<DriveNode> foldersToCreate() const;
    std::vector<PendingUpload> pendingUploads() const;

    // ---- local edits ----
    // Throws DriveError: notFound (no such folder), exists (name taken, also ignoring case),
    // invalidName (not usable as a path component, or a record with a negative size), noSpace
    // (the list has handed out the highest id it may carry).
    DriveNode add(std::string_view name, NodeID folder, bool isFolder,
                  const std::optional<RemoteItem>& remote = std::nullopt);
    // The closure runs on a copy under the state lock: it must be quick and must not call back
    // into this list, nor change `id`. Throws DriveError notFound, exists, invalidName (also for a
    // change loading would refuse: a negative size, a folder moved into itself, the root's
    // service id on another node, the root changed in kind, parent or service id), notFolder (a
    // move into a file) or notEmpty (a folder with items made a file); nothing changes then.
    DriveNode update(NodeID id, const std::function<void(DriveNode&)>& change);
    void remove(NodeID id);
    std::vector<PendingDelete> pendingDeletes() const;
    std::size_t pendingDeleteCount() const;
    // The first queued delete that `match` takes, if any.
    std::optional<PendingDelete> findPendingDelete(
        const std::function<bool(const PendingDelete&)>& match) const;
    void addPendingDelete(PendingDelete entry);
    void updatePendingDeletes(const std::function<void(std::vector<PendingDelete>&)>& change);

    // A still picture of every node, for readers that walk the whole list (the search index).
    filelist::NodeImage image() const;
    // The same without copying the records, for a reader done with this list: afterwards the
    // list may only be destroyed.
    filelist::NodeImage takeImage();

    // ---- following the writer (readers only) ----
    // Applies the journal lines the writer appended since this list was read, or reads the list
    // again when the writer replaced its files. True when anything was read.
    bool follow();

  private:
    // A file as it was when read: a replaced file has another inode, time or size.
    struct FileMark {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        bool operator==(const FileMark&) const = default;
    };
    static FileMark markOf(const std::filesystem::path& path);

    void load();
    void ensureRoot();
    void saveLoop(std::stop_token stop);
    void sweepTemporaries();
    void reportRefused(std::vector<RefusedName> refused);
    // Under lock_.
    void markChanged(filelist::TreeState& s);

    std::optional<std::filesystem::path> file_;
    Clock& clock_;

    mutable std::mutex lock_;
    std::unique_ptr<filelist::TreeState> state_;
    std::function<void()> onUnsaved_;  // under lock_
    FileMark snapshotMark_;            // under lock_
    FileMark journalMark_;             // under lock_

    std::mutex writing_;
    bool swept_ = false;  // under writing_

    std::mutex handlerLock_;
    RefusedNameHandler refusedHandler_;
    std::set<std::string> refusedReported_;

    // The delayed save.
    std::mutex saverLock_;
    std::condition_variable_any saverWake_;
    std::optional<Clock::Duration> saverDelay_;
    std::jthread saver_;
};

}  // namespace zarvo
