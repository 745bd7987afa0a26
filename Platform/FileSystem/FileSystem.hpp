#pragma once
// The operations a mounted volume serves, in the shape the drive's volume is written against:
// items named by 64-bit ids, attribute records, folder listings, open/close with modes, reads
// and writes, extended attributes with set policies, statistics. A host (FuseSession) turns
// kernel requests into these calls; the volume never sees the kernel.
//
// Operations that only look at memory answer directly (a return value). Operations that may
// wait take a reply that the volume calls exactly once, from any thread: a volume hands slow
// work to its own threads so that no thread of the host waits on the network. A reply that is
// dropped without being called answers `Error::io`.
//
// Failures stay typed (`Error`) up to the host, which turns them into error numbers in one
// place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo::filesystem {

using ItemID = std::uint64_t;

enum class ItemType { file, directory, symbolicLink };

// What an operation answers instead of a result. Each case is one error number of the host.
enum class Error {
    notFound,            // ENOENT
    exists,              // EEXIST
    notEmpty,            // ENOTEMPTY
    notDirectory,        // ENOTDIR
    isDirectory,         // EISDIR
    invalidArgument,     // EINVAL
    accessDenied,        // EACCES
    notPermitted,        // EPERM
    notSupported,        // EOPNOTSUPP
    noAttribute,         // ENODATA
    range,               // ERANGE
    nameTooLong,         // ENAMETOOLONG
    networkUnreachable,  // ENETUNREACH
    quotaExceeded,       // EDQUOT
    stale,               // ESTALE
    noSpace,             // ENOSPC
    interrupted,         // EINTR
    fileTooLarge,        // EFBIG
    io,                  // EIO, when nothing more precise is known
};

const char* name(Error error);

struct Done {};

// A value or the error that stands in for it.
template <typename T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(error) {}

    bool ok() const { return state_.index() == 0; }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    Error error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <typename T>
using Reply = std::function<void(Result<T>)>;

struct Time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Time&) const = default;
};

struct ItemAttributes {
    ItemType type = ItemType::file;
    std::uint32_t mode = 0;  // type and permission bits, as in st_mode
    std::uint32_t linkCount = 1;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t allocSize = 0;
    ItemID fileID = 0;
    ItemID parentID = 0;
    Time modifyTime;
    Time changeTime;
    Time accessTime;
    Time birthTime;
    // Changes whenever the item's contents may have changed. While it stays the same, the
    // host lets the kernel keep the pages it cached of the item.
    std::uint64_t contentStamp = 0;
};

// An item handed to the host: by lookup and by every create.
struct Item {
    ItemID id = 0;
    std::string name;  // the item's own name, which may differ in letter case from the asked one
    ItemAttributes attributes;
};

struct DirectoryEntry {
    std::string name;
    ItemType type = ItemType::file;
    ItemID id = 0;
};

// The attributes a set-attributes request carries; absent ones are not asked to change.
struct AttributeChanges {
    std::optional<std::uint64_t> size;
    std::optional<Time> modifyTime;
    std::optional<Time> accessTime;
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
};

// Open modes: a bit set.
enum OpenMode : unsigned { openRead = 1, openWrite = 2 };

enum class XattrPolicy { always = 0, mustCreate = 1, mustReplace = 2, remove = 3 };

struct VolumeStatistics {
    std::uint64_t blockSize = 4096;
    std::uint64_t ioSize = 1 << 20;
    std::uint64_t totalBlocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t availableBlocks = 0;
    std::uint64_t usedBlocks = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;
    std::uint64_t maxNameLength = 255;
    std::string typeName;
};

// How a volume tells the kernel that items changed behind its back (changes from elsewhere).
// Every call only queues the news; it is delivered from the host's own thread, so it may be
// called from anywhere, also while serving a request.
class Notifier {
  public:
    virtual ~Notifier() = default;
    // The item's cached attributes and pages are dropped.
    virtual void itemChanged(ItemID item) = 0;
    // The cached name in a folder is dropped (an entry appeared, went or was renamed).
    virtual void entryChanged(ItemID folder, std::string name) = 0;
    // The item at that name is gone.
    virtual void entryRemoved(ItemID folder, ItemID item, std::string name) = 0;
    // Programs that watch the folder (a file manager's window) hear of an entry that appeared,
    // changed or went there through the events a local disk would give them; nothing on the
    // volume changes. `path` is the entry's path below the volume's root, "/" between names.
    virtual void entryAppeared(ItemID folder, std::string path, bool isFolder) {
        (void)folder, (void)path, (void)isFolder;
    }
    virtual void entryVanished(ItemID folder, std::string path) { (void)folder, (void)path; }
};

class Volume {
  public:
    virtual ~Volume() = default;

    // ---- Lifecycle: activate before the host mounts, deactivate after it unmounted ----
    // Answers the root item's id.
    virtual void activate(Reply<ItemID> reply) = 0;
    virtual void deactivate(Reply<Done> reply) = 0;
    // The host's notifier, given before activation; empty once the host is gone.
    virtual void setNotifier(std::shared_ptr<Notifier> notifier) { (void)notifier; }

    // ---- Items ----
    virtual Result<Item> lookup(ItemID folder, std::string_view name) = 0;
    virtual Result<ItemAttributes> attributes(ItemID item) = 0;
    virtual void setAttributes(ItemID item, AttributeChanges changes, Reply<ItemAttributes> reply) = 0;
    // The folder's children, in a stable order ("." and ".." are the host's).
    virtual Result<std::vector<DirectoryEntry>> enumerate(ItemID folder) = 0;
    // type is file or directory (other types answer notSupported).
    virtual void create(ItemID folder, std::string name, ItemType type, Reply<Item> reply) = 0;
    virtual Result<Item> createSymbolicLink(ItemID folder, std::string_view name,
                                            std::string_view target) = 0;
    virtual Result<Item> createLink(ItemID item, ItemID folder, std::string_view name) = 0;
    virtual void readSymbolicLink(ItemID item, Reply<std::string> reply) = 0;
    // `over` is the item the new name names now, if any (the host checked that it may be
    // replaced). Answers the item's name after the rename.
    virtual void rename(ItemID item, ItemID toFolder, std::string newName, std::optional<ItemID> over,
                        Reply<std::string> reply) = 0;
    virtual void remove(ItemID item, ItemID folder, std::string name, Reply<Done> reply) = 0;
    // The kernel forgot the item: its id may be dropped from any per-item table.
    virtual void reclaim(ItemID item) = 0;

    // ---- Open files ----
    virtual Result<Done> open(ItemID item, unsigned modes) = 0;
    // `keeping` is the modes still held by other handles of the item.
    virtual void close(ItemID item, unsigned keeping, Reply<Done> reply) = 0;
    // Every handle of any mode: told once when the host hands it out and once when it is let go.
    virtual void handleOpened(ItemID item) { (void)item; }
    virtual void handleReleased(ItemID item) { (void)item; }
    virtual void read(ItemID item, std::int64_t offset, std::size_t length, std::stop_token stop,
                      Reply<std::string> reply) = 0;
    virtual void write(ItemID item, std::int64_t offset, std::string data, Reply<std::size_t> reply) = 0;
    // Reserves room for the range and extends the size to its end.
    virtual void preallocate(ItemID item, std::int64_t offset, std::int64_t length, Reply<Done> reply) = 0;

    // ---- Extended attributes (names without the host's namespace prefix) ----
    virtual void getXattr(ItemID item, std::string name, Reply<std::string> reply) = 0;
    // `value` is none only with the remove policy.
    virtual void setXattr(ItemID item, std::string name, std::optional<std::string> value, XattrPolicy policy,
                          Reply<Done> reply) = 0;
    virtual void listXattrs(ItemID item, Reply<std::vector<std::string>> reply) = 0;

    // ---- The volume ----
    virtual Result<VolumeStatistics> statistics() = 0;
    virtual void synchronize(Reply<Done> reply) = 0;
};

}  // namespace zarvo::filesystem
