#define FUSE_USE_VERSION 312
#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Log/Assert.hpp"

#include "Platform/Process/Process.hpp"
#include "Platform/Volumes/MountTable.hpp"

#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace zarvo::filesystem {

const char* name(Error error) {
    switch (error) {
        case Error::notFound:
            return "notFound";
        case Error::exists:
            return "exists";
        case Error::notEmpty:
            return "notEmpty";
        case Error::notDirectory:
            return "notDirectory";
        case Error::isDirectory:
            return "isDirectory";
        case Error::invalidArgument:
            return "invalidArgument";
        case Error::accessDenied:
            return "accessDenied";
        case Error::notPermitted:
            return "notPermitted";
        case Error::notSupported:
            return "notSupported";
        case Error::noAttribute:
            return "noAttribute";
        case Error::range:
            return "range";
        case Error::nameTooLong:
            return "nameTooLong";
        case Error::networkUnreachable:
            return "networkUnreachable";
        case Error::quotaExceeded:
            return "quotaExceeded";
        case Error::stale:
            return "stale";
        case Error::noSpace:
            return "noSpace";
        case Error::interrupted:
            return "interrupted";
        case Error::fileTooLarge:
            return "fileTooLarge";
        case Error::io:
            return "io";
    }
    return "io";
}

int errorNumber(Error error) {
    switch (error) {
        case Error::notFound:
            return ENOENT;
        case Error::exists:
            return EEXIST;
        case Error::notEmpty:
            return ENOTEMPTY;
        case Error::notDirectory:
            return ENOTDIR;
        case Error::isDirectory:
            return EISDIR;
        case Error::invalidArgument:
            return EINVAL;
        case Error::accessDenied:
            return EACCES;
        case Error::notPermitted:
            return EPERM;
        case Error::notSupported:
            return EOPNOTSUPP;
        case Error::noAttribute:
            return ENODATA;
        case Error::range:
            return ERANGE;
        case Error::nameTooLong:
            return ENAMETOOLONG;
        case Error::networkUnreachable:
            return ENETUNREACH;
        case Error::quotaExceeded:
            return EDQUOT;
        case Error::stale:
            return ESTALE;
        case Error::noSpace:
            return ENOSPC;
        case Error::interrupted:
            return EINTR;
        case Error::fileTooLarge:
            return EFBIG;
        case Error::io:
            return EIO;
    }
    return EIO;
}

namespace {

constexpr std::size_t maxNameBytes = 255;
constexpr std::string_view userNamespace = "user.";

// A name the kernel may be given: not empty, ".", "..", no "/" or NUL, at most 255 bytes.
bool presentable(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= maxNameBytes &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Interrupts name their request by a serial number, never by a pointer: the kernel's
// interrupt may arrive while or after the request is answered.
struct Interrupts {
    std::mutex lock;
    std::map<std::uint64_t, std::stop_source> open;
    std::uint64_t next = 1;

    static Interrupts& shared() {
        static Interrupts* instance = new Interrupts;
        return *instance;
    }
    std::pair<std::uint64_t, std::stop_token> add() {
        std::lock_guard guard(lock);
        auto serial = next++;
        auto& source = open[serial];
        return {serial, source.get_token()};
    }
    void remove(std::uint64_t serial) {
        std::lock_guard guard(lock);
        open.erase(serial);
    }
    static void fire(fuse_req_t, void* data) {
        auto& self = shared();
        std::stop_source source(std::nostopstate);
        {
            std::lock_guard guard(self.lock);
            auto found = self.open.find(reinterpret_cast<std::uintptr_t>(data));
            if (found == self.open.end()) return;
            source = found->second;
        }
        // Outside the lock: a stop callback may answer the request, which removes it here.
        source.request_stop();
    }
};

struct FileHandle {
    ItemID item = 0;
    bool writable = false;
    // The last writer's close ran in flush; a later write through this handle opens anew.
    bool closedAtFlush = false;
};

struct DirectoryHandle {
    ItemID folder = 0;
    fuse_ino_t parentIno = FUSE_ROOT_ID;
    std::vector<DirectoryEntry> entries;
};

mode_t typeBits(ItemType type) {
    switch (type) {
        case ItemType::directory:
            return S_IFDIR;
        case ItemType::symbolicLink:
            return S_IFLNK;
        case ItemType::file:
            return S_IFREG;
    }
    return S_IFREG;
}

timespec toTimespec(Time t) {
    timespec out{};
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.nanoseconds);
    if (out.tv_nsec < 0) {  // times before 1970 keep a non-negative nanosecond part
        out.tv_sec -= 1;
        out.tv_nsec += 1'000'000'000;
    }
    return out;
}

Time fromTimespec(const timespec& t) {
    return Time{t.tv_sec, t.tv_nsec};
}

Time now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return fromTimespec(t);
}

}  // namespace

class HostNotifier;

// Stand-in inode numbers of announcements start here, far above any item's id.
constexpr fuse_ino_t standInBase = fuse_ino_t{1} << 62;

struct FuseSession::State : std::enable_shared_from_this<FuseSession::State> {
    std::shared_ptr<Volume> volume;
    SessionOptions options;
    fuse_session* session = nullptr;
    // Mounted by fusermount3 for an ordinary user: the session only holds the device it handed
    // over, so the unmount is ours too.
    bool mountedByTool = false;
    std::atomic<ItemID> root{0};

    std::mutex lock;  // lookups, writers, stamps
    // One entry for every item a listing showed (100,000 after ls -lR of a big drive): a hash
    // table holds one for about 40 bytes, a tree for 64.
    std::unordered_map<ItemID, std::uint64_t> lookups;
    std::map<ItemID, int> writers;
    std::map<ItemID, std::uint64_t> stamps;
    // Handles the kernel still holds: a release can be lost when the mount goes away with files
    // open, so whatever is left is freed with the session.
    std::set<FileHandle*> handles;

    std::atomic<bool> exitRequested{false};
    std::atomic<bool> serving{false};

    std::mutex pendingLock;
    std::condition_variable pendingChanged;
    std::size_t pending = 0;

    std::mutex pokeLock;
    std::vector<std::thread> pokes;

    std::shared_ptr<HostNotifier> notifier;

    // The entry being announced to folder watchers: the announcing thread's own calls on the
    // mount are answered as if the name had just appeared (its lookup misses, its create opens
    // the item that is there) or were still there to remove (a stand-in that its unlink
    // removes), and nothing reaches the volume. Anyone else's calls are answered as always.
    struct Announcement {
        ItemID folder = 0;
        std::string name;
        bool appeared = false;
        fuse_ino_t standIn = 0;  // never an item's id; not counted, so its forget finds nothing
    };
    std::atomic<pid_t> announcerThread{0};
    std::mutex announceLock;
    std::optional<Announcement> announcing;
    std::uint64_t standIns = 0;

    std::optional<Announcement> announcementFor(fuse_req_t req, fuse_ino_t parent, std::string_view name) {
        const pid_t announcer = announcerThread.load();
        if (announcer == 0 || fuse_req_ctx(req)->pid != announcer) return std::nullopt;
        std::lock_guard guard(announceLock);
        if (!announcing || announcing->folder != item(parent) || announcing->name != name)
            return std::nullopt;
        return announcing;
    }

    ~State() {
        for (auto& t : pokes)
            if (t.joinable()) t.join();
        if (session) fuse_session_destroy(session);
        for (FileHandle* h : handles) delete h;
    }

    void dropHandle(FileHandle* handle) {
        if (!handle) return;
        {
            std::lock_guard guard(lock);
            const bool known = handles.erase(handle) == 1;
            ZARVO_ASSERT(known, "a handle released twice, or never opened");
        }
        const ItemID id = handle->item;
        delete handle;
        volume->handleReleased(id);
    }

    ItemID item(fuse_ino_t ino) const { return ino == FUSE_ROOT_ID ? root.load() : static_cast<ItemID>(ino); }
    fuse_ino_t ino(ItemID id) const { return id == root.load() ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(id); }

    struct stat toStat(const ItemAttributes& a) const {
        struct stat st {};
        st.st_ino = ino(a.fileID);
        st.st_mode = (a.mode & ~S_IFMT) | typeBits(a.type);
        st.st_nlink = a.linkCount;
        st.st_uid = a.uid;
        st.st_gid = a.gid;
        st.st_size = static_cast<off_t>(a.size);
        st.st_blocks = static_cast<blkcnt_t>((a.allocSize + 511) / 512);
        st.st_blksize = 4096;
        st.st_atim = toTimespec(a.accessTime);
        st.st_mtim = toTimespec(a.modifyTime);
        st.st_ctim = toTimespec(a.changeTime);
        return st;
    }

    void counted(ItemID id, std::uint64_t n) {
        std::lock_guard guard(lock);
        lookups[id] += n;
    }
    void forget(ItemID id, std::uint64_t n) {
        bool gone = false;
        {
            std::lock_guard guard(lock);
            // Stand-ins of announcements are never counted.
            if (id >= standInBase) return;
            auto found = lookups.find(id);
            ZARVO_ASSERT(found != lookups.end(), "the kernel forgets an item it was never given");
            if (found == lookups.end()) return;
            ZARVO_ASSERT(found->second >= n, "the kernel forgets more lookups of an item than it was given");
            found->second = found->second > n ? found->second - n : 0;
            if (found->second == 0) {
                lookups.erase(found);
                stamps.erase(id);
                gone = true;
            }
        }
        if (gone && id != root.load()) volume->reclaim(id);
    }

    // Hands the kernel an entry; the lookup is counted before the reply so that a forget that
    // races it finds the count.
    void replyEntry(fuse_req_t req, const Item& item, bool exactName) {
        fuse_entry_param e{};
        e.ino = ino(item.id);
        e.attr = toStat(item.attributes);
        e.attr_timeout = options.attributeTimeout;
        // A case-insensitive hit is not cached under the asked spelling.
        e.entry_timeout = exactName ? options.attributeTimeout : 0;
        counted(item.id, 1);
        if (fuse_reply_entry(req, &e) != 0) forget(item.id, 1);
    }

    // Whether the kernel may keep the pages it cached of the item: the stamp is unchanged
    // since the kernel last opened it.
    bool keepCache(ItemID id) {
        auto attributes = volume->attributes(id);
        if (!attributes.ok()) return false;
        std::lock_guard guard(lock);
        auto [at, inserted] = stamps.try_emplace(id, attributes.value().contentStamp);
        if (inserted) return false;
        bool same = at->second == attributes.value().contentStamp;
        at->second = attributes.value().contentStamp;
        return same;
    }
};

namespace {

using State = FuseSession::State;

State& stateOf(fuse_req_t req) {
    return *static_cast<State*>(fuse_req_userdata(req));
}

// One request still owed a reply. Answers EIO when the volume drops it unanswered.
struct Pending {
    std::shared_ptr<State> state;
    fuse_req_t req;
    std::atomic<bool> done{false};
    std::uint64_t interruptSerial = 0;

    Pending(std::shared_ptr<State> s, fuse_req_t r) : state(std::move(s)), req(r) {
        std::lock_guard guard(state->pendingLock);
        ++state->pending;
    }
    ~Pending() {
        if (claim()) fuse_reply_err(req, EIO);
        std::lock_guard guard(state->pendingLock);
        --state->pending;
        state->pendingChanged.notify_all();
    }
    bool claim() {
        bool expected = false;
        if (!done.compare_exchange_strong(expected, true)) return false;
        if (interruptSerial) Interrupts::shared().remove(interruptSerial);
        return true;
    }
    std::stop_token interruptible() {
        auto [serial, token] = Interrupts::shared().add();
        interruptSerial = serial;
        fuse_req_interrupt_func(req, &Interrupts::fire,
                                reinterpret_cast<void*>(static_cast<std::uintptr_t>(serial)));
        return token;
    }
};

// A reply for the volume: errors become error numbers, values go to `answer`.
template <typename T, typename Answer>
Reply<T> replyFor(const std::shared_ptr<Pending>& pending, Answer answer) {
    return [pending, answer = std::move(answer)](Result<T> result) mutable {
        if (!pending->claim()) return;
        if (!result.ok()) {
            fuse_reply_err(pending->req, errorNumber(result.error()));
        } else {
            answer(pending->req, std::move(result).value());
        }
    };
}

std::shared_ptr<Pending> pendingFor(fuse_req_t req) {
    return std::make_shared<Pending>(stateOf(req).shared_from_this(), req);
}

void replyDone(fuse_req_t req, Done) {
    fuse_reply_err(req, 0);
}

// ---- The operations: each turns one request into one call of the volume ----

void opInit(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    conn->want &=
        ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
          FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_ASYNC_DIO);
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->max_write = 1 << 20;
    conn->max_readahead = volumes::driveReadAheadKiB * 1024;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

// The announcer's lookup of the name it announces: a miss for an entry that appeared (so its
// create follows), a stand-in file for one that went (so its unlink follows).
void lookupAnnounced(fuse_req_t req, const State::Announcement& a) {
    if (a.appeared) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = a.standIn;
    e.attr.st_ino = a.standIn;
    e.attr.st_mode = S_IFREG | 0600;
    e.attr.st_nlink = 1;
    e.attr.st_uid = getuid();
    e.attr.st_gid = getgid();
    e.attr.st_blksize = 4096;
    fuse_reply_entry(req, &e);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& s = stateOf(req);
    std::string_view asked(name);
    if (asked.size() > maxNameBytes) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    if (auto announced = s.announcementFor(req, parent, asked)) {
        lookupAnnounced(req, *announced);
        return;
    }
    auto found = s.volume->lookup(s.item(parent), asked);
    if (!found.ok()) {
        fuse_reply_err(req, errorNumber(found.error()));  // negative lookups are never cached
        return;
    }
    s.replyEntry(req, found.value(), found.value().name == asked);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    auto& s = stateOf(req);
    s.forget(s.item(ino), nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& s = stateOf(req);
    for (size_t i = 0; i < count; ++i) s.forget(s.item(forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& s = stateOf(req);
    auto attributes = s.volume->attributes(s.item(ino));
    if (!attributes.ok()) {
        fuse_reply_err(req, errorNumber(attributes.error()));
        return;
    }
    auto st = s.toStat(attributes.value());
    fuse_reply_attr(req, &st, s.options.attributeTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    auto& s = stateOf(req);
    AttributeChanges changes;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        changes.size = static_cast<std::uint64_t>(attr->st_size);
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW)
        changes.modifyTime = now();
    else if (toSet & FUSE_SET_ATTR_MTIME)
        changes.modifyTime = fromTimespec(attr->st_mtim);
    if (toSet & FUSE_SET_ATTR_ATIME_NOW)
        changes.accessTime = now();
    else if (toSet & FUSE_SET_ATTR_ATIME)
        changes.accessTime = fromTimespec(attr->st_atim);
    if (toSet & FUSE_SET_ATTR_MODE) changes.mode = attr->st_mode;
    if (toSet & FUSE_SET_ATTR_UID) changes.uid = attr->st_uid;
    if (toSet & FUSE_SET_ATTR_GID) changes.gid = attr->st_gid;
    auto pending = pendingFor(req);
    double timeout = s.options.attributeTimeout;
    auto* state = &s;
    s.volume->setAttributes(
        s.item(ino), changes,
        replyFor<ItemAttributes>(pending, [state, timeout](fuse_req_t r, ItemAttributes a) {
            auto st = state->toStat(a);
            fuse_reply_attr(r, &st, timeout);
        }));
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    auto& s = stateOf(req);
    auto pending = pendingFor(req);
    s.volume->readSymbolicLink(s.item(ino),
                               replyFor<std::string>(pending, [](fuse_req_t r, std::string text) {
                                   fuse_reply_readlink(r, text.c_str());
                               }));
}

void createItem(fuse_req_t req, fuse_ino_t parent, const char* name, ItemType type) {
    auto& s = stateOf(req);
    if (std::strlen(name) > maxNameBytes) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    auto pending = pendingFor(req);
    auto* state = &s;
    s.volume->create(s.item(parent), name, type, replyFor<Item>(pending, [state](fuse_req_t r, Item item) {
                         state->replyEntry(r, item, true);
                     }));
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, errorNumber(Error::notSupported));
        return;
    }
    createItem(req, parent, name, ItemType::file);
}

// The item that the announcer's create or mkdir finds in place of making one.
std::optional<Item> announcedItem(State& s, fuse_ino_t parent, const char* name, ItemType type) {
    auto found = s.volume->lookup(s.item(parent), name);
    if (!found.ok() || found.value().name != name || found.value().attributes.type != type)
        return std::nullopt;
    return found.value();
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& s = stateOf(req);
    if (auto announced = s.announcementFor(req, parent, name); announced && announced->appeared) {
        auto found = announcedItem(s, parent, name, ItemType::directory);
        if (!found) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        s.replyEntry(req, *found, true);
        return;
    }
    createItem(req, parent, name, ItemType::directory);
}

// Removes a name after the checks a local disk makes (unlink of a folder, rmdir of a file or
// of a folder that still holds something).
void removeItem(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
    auto& s = stateOf(req);
    auto found = s.volume->lookup(s.item(parent), name);
    if (!found.ok()) {
        fuse_reply_err(req, errorNumber(found.error()));
        return;
    }
    bool isFolder = found.value().attributes.type == ItemType::directory;
    if (folder && !isFolder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (!folder && isFolder) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (folder) {
        auto children = s.volume->enumerate(found.value().id);
        if (!children.ok()) {
            fuse_reply_err(req, errorNumber(children.error()));
            return;
        }
        if (!children.value().empty()) {
            fuse_reply_err(req, ENOTEMPTY);
            return;
        }
    }
    auto pending = pendingFor(req);
    s.volume->remove(found.value().id, s.item(parent), name, replyFor<Done>(pending, replyDone));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (auto announced = stateOf(req).announcementFor(req, parent, name); announced && !announced->appeared) {
        fuse_reply_err(req, 0);  // the stand-in goes; the item went before
        return;
    }
    removeItem(req, parent, name, false);
}
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeItem(req, parent, name, true);
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    auto& s = stateOf(req);
    if (std::strlen(name) > maxNameBytes) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    auto made = s.volume->createSymbolicLink(s.item(parent), name, target);
    if (!made.ok()) {
        fuse_reply_err(req, errorNumber(made.error()));
        return;
    }
    s.replyEntry(req, made.value(), true);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    auto& s = stateOf(req);
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {  // exchange and whiteout are not kept
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (std::strlen(newName) > maxNameBytes) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    auto source = s.volume->lookup(s.item(parent), name);
    if (!source.ok()) {
        fuse_reply_err(req, errorNumber(source.error()));
        return;
    }
    std::optional<ItemID> over;
    auto target = s.volume->lookup(s.item(newParent), newName);
    if (target.ok() && target.value().id != source.value().id) {
        if (flags & RENAME_NOREPLACE) {
            fuse_reply_err(req, EEXIST);
            return;
        }
        bool sourceFolder = source.value().attributes.type == ItemType::directory;
        bool targetFolder = target.value().attributes.type == ItemType::directory;
        if (sourceFolder && !targetFolder) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        if (!sourceFolder && targetFolder) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (targetFolder) {
            auto children = s.volume->enumerate(target.value().id);
            if (!children.ok() || !children.value().empty()) {
                fuse_reply_err(req, children.ok() ? ENOTEMPTY : errorNumber(children.error()));
                return;
            }
        }
        over = target.value().id;
    }
    auto pending = pendingFor(req);
    s.volume->rename(source.value().id, s.item(newParent), newName, over,
                     replyFor<std::string>(pending, [](fuse_req_t r, std::string) { fuse_reply_err(r, 0); }));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    auto& s = stateOf(req);
    auto made = s.volume->createLink(s.item(ino), s.item(newParent), newName);
    if (!made.ok()) {
        fuse_reply_err(req, errorNumber(made.error()));
        return;
    }
    s.replyEntry(req, made.value(), true);
}

unsigned modesOf(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return openWrite;
        case O_RDWR:
            return openRead | openWrite;
        default:
            return openRead;
    }
}

// Registers an opened handle: the writer count of its item, and whether cached pages stay.
void attachHandle(State& s, ItemID id, fuse_file_info* fi) {
    auto* handle = new FileHandle{id, (modesOf(fi->flags) & openWrite) != 0, false};
    {
        std::lock_guard guard(s.lock);
        s.handles.insert(handle);
        if (handle->writable) ++s.writers[id];
    }
    s.volume->handleOpened(id);
    fi->fh = reinterpret_cast<std::uint64_t>(handle);
    fi->keep_cache = s.keepCache(id) ? 1 : 0;
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = stateOf(req);
    ItemID id = s.item(ino);
    auto opened = s.volume->open(id, modesOf(fi->flags));
    if (!opened.ok()) {
        fuse_reply_err(req, errorNumber(opened.error()));
        return;
    }
    attachHandle(s, id, fi);
    if (fuse_reply_open(req, fi) != 0) {
        // The opener went away before it got the handle: release it as the kernel would.
        auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
        bool last = false;
        if (handle->writable) {
            std::lock_guard guard(s.lock);
            ZARVO_ASSERT(s.writers[id] > 0, "a writer closes an item that has none");
            last = --s.writers[id] <= 0;
            if (last) s.writers.erase(id);
        }
        s.dropHandle(handle);
        if (last) s.volume->close(id, 0, [](Result<Done>) {});
    }
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    auto& s = stateOf(req);
    if (std::strlen(name) > maxNameBytes) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    if (auto announced = s.announcementFor(req, parent, name); announced && announced->appeared) {
        // The file that is there, opened with no handle of the volume's: its flush and release
        // find none, and its cached pages stay (the news of a change dropped them already).
        auto found = announcedItem(s, parent, name, ItemType::file);
        if (!found) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param e{};
        e.ino = s.ino(found->id);
        e.attr = s.toStat(found->attributes);
        e.attr_timeout = s.options.attributeTimeout;
        e.entry_timeout = s.options.attributeTimeout;
        fi->fh = 0;
        fi->keep_cache = 1;
        s.counted(found->id, 1);
        if (fuse_reply_create(req, &e, fi) != 0) s.forget(found->id, 1);
        return;
    }
    auto pending = pendingFor(req);
    auto* state = &s;
    fuse_file_info info = *fi;
    s.volume->create(s.item(parent), name, ItemType::file,
                     replyFor<Item>(pending, [state, info](fuse_req_t r, Item item) mutable {
                         auto opened = state->volume->open(item.id, modesOf(info.flags));
                         if (!opened.ok()) {
                             fuse_reply_err(r, errorNumber(opened.error()));
                             return;
                         }
                         attachHandle(*state, item.id, &info);
                         fuse_entry_param e{};
                         e.ino = state->ino(item.id);
                         e.attr = state->toStat(item.attributes);
                         e.attr_timeout = state->options.attributeTimeout;
                         e.entry_timeout = state->options.attributeTimeout;
                         state->counted(item.id, 1);
                         if (fuse_reply_create(r, &e, &info) != 0) {
                             state->forget(item.id, 1);
                             auto* handle = reinterpret_cast<FileHandle*>(info.fh);
                             bool last = false;
                             if (handle->writable) {
                                 std::lock_guard guard(state->lock);
                                 ZARVO_ASSERT(state->writers[item.id] > 0,
                                              "a writer closes an item that has none");
                                 last = --state->writers[item.id] <= 0;
                                 if (last) state->writers.erase(item.id);
                             }
                             state->dropHandle(handle);
                             if (last) state->volume->close(item.id, 0, [](Result<Done>) {});
                         }
                     }));
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    auto& s = stateOf(req);
    auto pending = pendingFor(req);
    auto stop = pending->interruptible();
    s.volume->read(s.item(ino), off, size, stop,
                   replyFor<std::string>(pending, [size](fuse_req_t r, std::string bytes) {
                       fuse_reply_buf(r, bytes.data(), std::min(size, bytes.size()));
                   }));
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    auto& s = stateOf(req);
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    ItemID id = s.item(ino);
    bool reopen = false;
    if (handle) {
        std::lock_guard guard(s.lock);
        if (handle->writable && handle->closedAtFlush) {
            handle->closedAtFlush = false;
            ++s.writers[id];
            reopen = true;
        }
    }
    if (reopen) (void)s.volume->open(id, openRead | openWrite);
    auto pending = pendingFor(req);
    s.volume->write(
        id, off, std::string(buf, size),
        replyFor<std::size_t>(pending, [](fuse_req_t r, std::size_t n) { fuse_reply_write(r, n); }));
}

// Every close(2) flushes. The close of the last writable handle of an item ends its writing
// here, so that a failure to make the copy safe reaches the program.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = stateOf(req);
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    ItemID id = s.item(ino);
    bool last = false;
    if (handle && handle->writable && !handle->closedAtFlush) {
        std::lock_guard guard(s.lock);
        auto found = s.writers.find(id);
        if (found != s.writers.end() && found->second == 1) {
            s.writers.erase(found);
            handle->closedAtFlush = true;
            last = true;
        }
    }
    if (!last) {
        fuse_reply_err(req, 0);
        return;
    }
    auto pending = pendingFor(req);
    s.volume->close(id, openRead, replyFor<Done>(pending, replyDone));
}

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = stateOf(req);
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    ItemID id = s.item(ino);
    bool last = false;
    if (handle && handle->writable && !handle->closedAtFlush) {
        std::lock_guard guard(s.lock);
        auto found = s.writers.find(id);
        if (found != s.writers.end() && --found->second <= 0) {
            s.writers.erase(found);
            last = true;
        }
    }
    s.dropHandle(handle);
    fuse_reply_err(req, 0);
    if (last) s.volume->close(id, 0, [](Result<Done>) {});
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    auto& s = stateOf(req);
    auto pending = pendingFor(req);
    s.volume->synchronize(replyFor<Done>(pending, replyDone));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = stateOf(req);
    ItemID id = s.item(ino);
    auto attributes = s.volume->attributes(id);
    if (!attributes.ok()) {
        fuse_reply_err(req, errorNumber(attributes.error()));
        return;
    }
    if (attributes.value().type != ItemType::directory) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    auto children = s.volume->enumerate(id);
    if (!children.ok()) {
        fuse_reply_err(req, errorNumber(children.error()));
        return;
    }
    auto* handle = new DirectoryHandle;
    handle->folder = id;
    handle->parentIno = ino == FUSE_ROOT_ID ? FUSE_ROOT_ID : s.ino(attributes.value().parentID);
    handle->entries.reserve(children.value().size());
    for (auto& entry : children.value())
        if (presentable(entry.name)) handle->entries.push_back(std::move(entry));
    fi->fh = reinterpret_cast<std::uint64_t>(handle);
    if (fuse_reply_open(req, fi) != 0) delete handle;
}

// Offsets: 0 is ".", 1 is "..", child i is i + 2; each entry carries the offset after it.
void readDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    auto& s = stateOf(req);
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    std::string buffer(size, '\0');
    std::size_t used = 0;
    std::vector<ItemID> counted;
    auto total = static_cast<off_t>(handle->entries.size()) + 2;
    for (off_t index = std::max<off_t>(off, 0); index < total; ++index) {
        std::string name;
        struct stat st {};
        fuse_entry_param e{};
        std::optional<ItemID> countedID;
        if (index < 2) {
            name = index == 0 ? "." : "..";
            st.st_ino = index == 0 ? ino : handle->parentIno;
            st.st_mode = S_IFDIR;
            e.attr = st;
        } else {
            const auto& entry = handle->entries[static_cast<std::size_t>(index - 2)];
            name = entry.name;
            st.st_ino = s.ino(entry.id);
            st.st_mode = typeBits(entry.type);
            e.attr = st;
            if (plus) {
                // The kernel binds the name to the item: only while the name still names it
                // (the listing is a snapshot; since it was taken the item may have been renamed
                // or removed, and the name freed or given to another item). Unbound entries are
                // listed all the same and looked up when used.
                auto found = s.volume->lookup(handle->folder, entry.name);
                if (found.ok() && found.value().id == entry.id && found.value().name == entry.name) {
                    e.ino = st.st_ino;
                    e.attr = s.toStat(found.value().attributes);
                    e.attr_timeout = s.options.attributeTimeout;
                    e.entry_timeout = s.options.attributeTimeout;
                    countedID = entry.id;
                }
            }
        }
        std::size_t room = size - used;
        std::size_t needed =
            plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name.c_str(), &e, index + 1)
                 : fuse_add_direntry(req, buffer.data() + used, room, name.c_str(), &st, index + 1);
        if (needed > room) break;
        used += needed;
        if (countedID) {
            s.counted(*countedID, 1);
            counted.push_back(*countedID);
        }
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
        for (auto id : counted) s.forget(id, 1);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readDirectory(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readDirectory(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirectoryHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

// A program that syncs a folder after a rename counts on the rename being kept.
void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    auto& s = stateOf(req);
    auto pending = pendingFor(req);
    s.volume->synchronize(replyFor<Done>(pending, replyDone));
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    auto& s = stateOf(req);
    auto stats = s.volume->statistics();
    if (!stats.ok()) {
        fuse_reply_err(req, errorNumber(stats.error()));
        return;
    }
    const auto& v = stats.value();
    struct statvfs out {};
    out.f_bsize = v.blockSize;
    out.f_frsize = v.blockSize;
    out.f_blocks = v.totalBlocks;
    out.f_bfree = v.freeBlocks;
    out.f_bavail = v.availableBlocks;
    out.f_files = v.totalFiles;
    out.f_ffree = v.freeFiles;
    out.f_favail = v.freeFiles;
    out.f_namemax = v.maxNameLength;
    fuse_reply_statfs(req, &out);
}

// Only the "user." namespace is kept; the volume sees names without the prefix.
std::optional<std::string> userName(const char* name) {
    std::string_view full(name);
    if (full.substr(0, userNamespace.size()) != userNamespace || full.size() == userNamespace.size())
        return std::nullopt;
    return std::string(full.substr(userNamespace.size()));
}

// A value of `bytes`: its size for a size-0 probe, ERANGE when it does not fit.
void replySized(fuse_req_t req, size_t size, const std::string& bytes) {
    if (size == 0)
        fuse_reply_xattr(req, bytes.size());
    else if (bytes.size() > size)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.data(), bytes.size());
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    auto& s = stateOf(req);
    auto stripped = userName(name);
    if (!stripped) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    XattrPolicy policy = XattrPolicy::always;
    if ((flags & XATTR_CREATE) && (flags & XATTR_REPLACE)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (flags & XATTR_CREATE) policy = XattrPolicy::mustCreate;
    if (flags & XATTR_REPLACE) policy = XattrPolicy::mustReplace;
    auto pending = pendingFor(req);
    s.volume->setXattr(s.item(ino), *stripped, std::string(value, size), policy,
                       replyFor<Done>(pending, replyDone));
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto& s = stateOf(req);
    auto stripped = userName(name);
    if (!stripped) {
        // Not "no such attribute": the namespace itself is unsupported, which `ls -l` remembers for the
        // whole volume instead of asking the SELinux label and the ACL of every file it lists.
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    auto pending = pendingFor(req);
    s.volume->getXattr(
        s.item(ino), *stripped,
        replyFor<std::string>(pending, [size](fuse_req_t r, std::string v) { replySized(r, size, v); }));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    auto& s = stateOf(req);
    auto pending = pendingFor(req);
    s.volume->listXattrs(s.item(ino), replyFor<std::vector<std::string>>(
                                          pending, [size](fuse_req_t r, std::vector<std::string> names) {
                                              std::string list;
                                              for (const auto& n : names) {
                                                  if (n.empty() || n.find('\0') != std::string::npos)
                                                      continue;
                                                  list.append(userNamespace).append(n).push_back('\0');
                                              }
                                              replySized(r, size, list);
                                          }));
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    auto& s = stateOf(req);
    auto stripped = userName(name);
    if (!stripped) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    auto pending = pendingFor(req);
    s.volume->setXattr(s.item(ino), *stripped, std::nullopt, XattrPolicy::remove,
                       replyFor<Done>(pending, replyDone));
}

void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info*) {
    auto& s = stateOf(req);
    if (mode != 0) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    if (offset < 0 || length <= 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    auto pending = pendingFor(req);
    s.volume->preallocate(s.item(ino), offset, length, replyFor<Done>(pending, replyDone));
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.create = opCreate;
    ops.fallocate = opFallocate;
    return ops;
}

template <typename T>
Result<T> waitFor(const std::function<void(Reply<T>)>& call) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    call([promise, answered](Result<T> result) {
        if (!answered->exchange(true)) promise->set_value(std::move(result));
    });
    return future.get();
}

}  // namespace

// Kernel notifications leave from this thread only: the kernel handles one inside the write
// to /dev/fuse and may need a free serving thread meanwhile.
//
// The kernel's caches learn of changes from elsewhere through notifications, but its watchers
// (inotify, and so a file manager's open window) only hear of calls made through it. So a
// second thread makes the calls a local program would (a create, a mkdir, an unlink) for each
// entry that appeared or went in a folder the kernel holds, and the session answers those calls
// of that thread alone without the volume (see State::Announcement): the watchers get their
// events and nothing a user or the service sees changes. It announces only what came from
// elsewhere, and its calls change nothing, so they never come back as news.
class HostNotifier final : public Notifier {
  public:
    explicit HostNotifier(std::weak_ptr<State> state) : state_(std::move(state)) {}
    ~HostNotifier() override { stop(); }

    void start() {
        std::lock_guard guard(lock_);
        if (thread_.joinable()) return;
        stopping_ = false;
        thread_ = std::thread([this] { loop(); });
        announcements_ = std::make_shared<Announcements>();
        announcer_ = std::thread([state = state_, a = announcements_] { announce(state, a); });
    }
    // Ends announcing while the session still serves, so that a call of the announcer's on the
    // mount is answered: once the loop has ended, such a call holds its folder's lock in the
    // kernel until the mount goes, and a change notice for that folder waits on it, so the
    // notifier, and with it the stop, would never end.
    void stopAnnouncing() {
        std::shared_ptr<Announcements> a;
        {
            std::lock_guard guard(lock_);
            a = announcements_;
        }
        if (!a) return;
        std::unique_lock guard(a->lock);
        a->stopping = true;
        a->queue.clear();
        a->changed.notify_all();
        (void)a->changed.wait_for(guard, std::chrono::seconds(5), [&] { return !a->busy; });
    }

    void stop() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        if (announcer_.joinable()) {
            auto a = announcements_;
            std::unique_lock guard(a->lock);
            a->stopping = true;
            a->queue.clear();
            a->changed.notify_all();
            // A call on a mount that no longer serves waits until the mount goes: the thread
            // then ends by itself, holding only what it shares.
            if (a->changed.wait_for(guard, std::chrono::seconds(2), [&] { return !a->busy; })) {
                guard.unlock();
                announcer_.join();
            } else {
                announcer_.detach();
            }
        }
    }

    void itemChanged(ItemID item) override { push({Kind::item, 0, item, {}}); }
    void entryChanged(ItemID folder, std::string name) override {
        push({Kind::entry, folder, 0, std::move(name)});
    }
    void entryRemoved(ItemID folder, ItemID item, std::string name) override {
        push({Kind::removed, folder, item, std::move(name)});
    }
    void entryAppeared(ItemID folder, std::string path, bool isFolder) override {
        push({Kind::appeared, folder, 0, std::move(path), isFolder});
    }
    void entryVanished(ItemID folder, std::string path) override {
        push({Kind::vanished, folder, 0, std::move(path)});
    }

  private:
    enum class Kind { item, entry, removed, appeared, vanished };
    struct Note {
        Kind kind;
        ItemID folder;
        ItemID item;
        std::string name;  // a path below the root for `appeared` and `vanished`
        bool isFolder = false;
    };
    struct Announcements {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<Note> queue;
        bool stopping = false;
        bool busy = false;
    };
    // A pass that brings a great many entries announces the first ones; the folders' listings
    // are dropped anyway, so a window that reloads shows them all.
    static constexpr std::size_t maxAnnouncements = 4096;

    void push(Note note) {
        {
            std::lock_guard guard(lock_);
            if (stopping_ || !thread_.joinable()) return;
            queue_.push_back(std::move(note));
        }
        changed_.notify_one();
    }

    void loop() {
        std::unique_lock guard(lock_);
        while (true) {
            changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Note note = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            deliver(note);
            guard.lock();
        }
    }

    static std::string lastName(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    void deliver(Note& note) {
        auto state = state_.lock();
        if (!state || !state->serving.load() || !state->session) return;
        auto* se = state->session;
        switch (note.kind) {
            case Kind::item:
                fuse_lowlevel_notify_inval_inode(se, state->ino(note.item), 0, 0);
                break;
            case Kind::entry:
                fuse_lowlevel_notify_inval_entry(se, state->ino(note.folder), note.name.c_str(),
                                                 note.name.size());
                break;
            case Kind::removed:
                fuse_lowlevel_notify_delete(se, state->ino(note.folder), state->ino(note.item),
                                            note.name.c_str(), note.name.size());
                break;
            case Kind::appeared:
            case Kind::vanished: {
                // Only a folder the kernel holds can be watched.
                {
                    std::lock_guard guard(state->lock);
                    if (note.folder != state->root.load() && !state->lookups.contains(note.folder)) return;
                }
                if (note.kind == Kind::appeared && !note.isFolder) {
                    // A name the kernel still holds would open without a create.
                    const auto name = lastName(note.name);
                    fuse_lowlevel_notify_inval_entry(se, state->ino(note.folder), name.c_str(), name.size());
                }
                {
                    std::lock_guard guard(announcements_->lock);
                    if (announcements_->stopping || announcements_->queue.size() >= maxAnnouncements) return;
                    announcements_->queue.push_back(std::move(note));
                }
                announcements_->changed.notify_one();
                break;
            }
        }
    }

    static void announce(std::weak_ptr<State> weak, std::shared_ptr<Announcements> a) {
        if (auto state = weak.lock()) state->announcerThread = gettid();
        std::unique_lock guard(a->lock);
        while (true) {
            a->changed.wait(guard, [&] { return a->stopping || !a->queue.empty(); });
            if (a->stopping) return;
            Note note = std::move(a->queue.front());
            a->queue.pop_front();
            std::filesystem::path at;
            {
                auto state = weak.lock();
                if (!state || !state->serving.load()) continue;
                at = state->options.mountPoint / note.name;
                std::lock_guard announcing(state->announceLock);
                state->announcing =
                    State::Announcement{note.folder, lastName(note.name), note.kind == Kind::appeared,
                                        standInBase + ++state->standIns};
            }
            a->busy = true;
            guard.unlock();
            // The state is not held meanwhile: a mount that stops serving ends the call only
            // when the session goes.
            if (note.kind == Kind::vanished) {
                (void)::unlink(at.c_str());
            } else if (note.isFolder) {
                (void)::mkdir(at.c_str(), 0700);
            } else {
                int fd = ::open(at.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
            }
            if (auto state = weak.lock()) {
                std::lock_guard announcing(state->announceLock);
                state->announcing.reset();
            }
            guard.lock();
            a->busy = false;
            a->changed.notify_all();
        }
    }

    std::weak_ptr<State> state_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Note> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::shared_ptr<Announcements> announcements_;
    std::thread announcer_;
};

FuseSession::FuseSession(std::shared_ptr<Volume> volume, SessionOptions options)
    : state_(std::make_shared<State>()) {
    state_->volume = std::move(volume);
    state_->options = std::move(options);
    state_->notifier = std::make_shared<HostNotifier>(state_);
}

FuseSession::~FuseSession() {
    exit();
    state_->notifier->stop();
}

bool FuseSession::serving() const {
    return state_->serving.load();
}

void FuseSession::exit() {
    auto& s = *state_;
    s.exitRequested = true;
    if (!s.serving.load()) return;
    s.notifier->stopAnnouncing();
    fuse_session_exit(s.session);
    // The loop notices the exit after its next request: ask for one.
    std::lock_guard guard(s.pokeLock);
    s.pokes.emplace_back([path = s.options.mountPoint] {
        struct statvfs ignored {};
        ::statvfs(path.c_str(), &ignored);
    });
}

namespace {

// Raises the mount's read-ahead through its backing device's entry in sysfs.
void raiseReadAhead(const std::filesystem::path& mountPoint) {
    auto entry = volumes::visibleMountAt(volumes::parseMountInfo(volumes::readMountInfo()), mountPoint);
    if (entry) volumes::setReadAhead(*entry, volumes::driveReadAheadKiB);
}

// The setuid tool through which an ordinary user mounts and unmounts FUSE volumes.
std::optional<std::filesystem::path> fusermountTool() {
    for (const char* tool : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
        if (::access(tool, X_OK) == 0) return std::filesystem::path(tool);
    }
    return std::nullopt;
}

// The FUSE device fusermount3 sent over `socket`, or -1.
int receiveDevice(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    while ((got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
    int device = -1;
    std::memcpy(&device, CMSG_DATA(header), sizeof device);
    return device;
}

// Mounts through fusermount3 and returns the FUSE device it opened for the mount, or -1; what
// the tool says goes to standard error, as when libfuse runs it. libfuse would run it itself, but
// it forks and sets the child's environment before the exec: a fork copies only the calling
// thread, so an allocator lock that one of the drive's other threads held at that moment stays
// held in the child, which then waits on it for ever. process::run starts the tool with
// posix_spawn, which runs nothing in the child but the exec.
int mountThroughTool(const std::filesystem::path& mountPoint, const std::string& options) {
    const auto tool = fusermountTool();
    if (!tool) return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    process::Options run;
    run.handedDescriptor = pair[1];
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("_FUSE_COMMFD=")) environment.emplace_back(*entry);
    }
    environment.emplace_back("_FUSE_COMMFD=3");  // the tool's end of the socket
    run.environment = std::move(environment);
    std::string said;
    try {
        auto result = process::run(*tool, {"-o", options, "--", mountPoint.string()}, run);
        said = result.standardOutput + result.standardError;
    } catch (const std::exception& e) {
        said = tool->string() + " could not be started: " + e.what() + "\n";
    }
    ::close(pair[1]);
    // Whatever the tool's status, a device it sent is a mount that exists.
    const int device = receiveDevice(pair[0]);
    ::close(pair[0]);
    if (!said.empty()) {
        std::fputs(said.c_str(), stderr);
        std::fflush(stderr);
    }
    return device;
}

// Unmounts what fusermount3 mounted, as libfuse does its own mounts: the device goes first, so
// that the kernel fails what still waits on the volume instead of waiting for this process, and
// a volume whose connection is already gone is left alone.
void unmountToolMount(int device, const std::filesystem::path& mountPoint) {
    pollfd probe{device, 0, 0};
    const bool gone = ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLERR) != 0;
    // The session closes its descriptor when it is destroyed: /dev/null holds the number till then.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup3(null, device, O_CLOEXEC);
        ::close(null);
    }
    if (!gone) unmountLazily(mountPoint);
}

// Ends the session on SIGTERM, SIGINT or SIGHUP. The signals are blocked in every thread and
// taken here, so that one arriving on a busy worker can't be missed. The thread sleeps in poll
// until a signal or its own end comes: a resting drive has no reason to wake it.
class SignalWatch {
  public:
    explicit SignalWatch(FuseSession& session) : session_(session) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signals_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
        ending_ = ::eventfd(0, EFD_CLOEXEC);
        if (signals_ < 0 || ending_ < 0) {
            // Without the descriptors: look for a signal five times a second instead.
            thread_ = std::thread([this] {
                timespec tick{0, 200'000'000};
                while (!stopping_.load()) {
                    if (sigtimedwait(&set_, nullptr, &tick) > 0) session_.exit();
                }
            });
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                pollfd fds[2] = {{signals_, POLLIN, 0}, {ending_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents != 0) return;
                signalfd_siginfo info{};
                if (fds[0].revents != 0 && ::read(signals_, &info, sizeof info) == sizeof info)
                    session_.exit();
            }
        });
    }
    ~SignalWatch() {
        stopping_ = true;
        const std::uint64_t one = 1;
        if (ending_ >= 0) (void)!::write(ending_, &one, sizeof one);
        thread_.join();
        if (signals_ >= 0) ::close(signals_);
        if (ending_ >= 0) ::close(ending_);
    }

  private:
    FuseSession& session_;
    sigset_t set_{};
    int signals_ = -1;
    int ending_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

void FuseSession::run() {
    auto& s = *state_;
    if (s.exitRequested.load()) return;
    std::optional<SignalWatch> signals;
    if (s.options.handleSignals) signals.emplace(*this);

    s.volume->setNotifier(s.notifier);
    auto activated = waitFor<ItemID>([&](Reply<ItemID> reply) { s.volume->activate(std::move(reply)); });
    if (!activated.ok()) {
        s.volume->setNotifier(nullptr);
        throw MountError(std::string("The volume could not start (") + name(activated.error()) + ").");
    }
    s.root = activated.value();
    auto deactivate = [&] {
        (void)waitFor<Done>([&](Reply<Done> reply) { s.volume->deactivate(std::move(reply)); });
        s.volume->setNotifier(nullptr);
    };

    const auto& mountPoint = s.options.mountPoint;
    clearDeadMount(mountPoint);
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint, ignored);

    std::string options =
        "fsname=" + s.options.fileSystemName + ",subtype=" + s.options.subtype + ",default_permissions";
    for (const auto& extra : s.options.extraOptions) options += "," + extra;
    std::vector<std::string> words = {s.options.subtype, "-o", options};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    auto ops = makeOperations();
    s.session = fuse_session_new(&args, &ops, sizeof(ops), &s);
    fuse_opt_free_args(&args);
    if (!s.session) {
        deactivate();
        throw MountError("The volume could not be set up.");
    }
    bool mounted = false;
    if (::geteuid() == 0) {
        // libfuse mounts for root with mount(2) and starts no process.
        mounted = fuse_session_mount(s.session, mountPoint.c_str()) == 0;
    } else if (const int device = mountThroughTool(mountPoint, options); device >= 0) {
        mounted = fuse_session_mount(s.session, ("/dev/fd/" + std::to_string(device)).c_str()) == 0;
        if (!mounted) {
            ::close(device);
            unmountLazily(mountPoint);
        }
        s.mountedByTool = mounted;
    }
    if (!mounted) {
        deactivate();
        throw MountError("The volume could not be mounted at " + mountPoint.string() +
                         " (is the folder there and empty, and is FUSE available?).");
    }
    s.serving = true;
    s.notifier->start();

    std::thread announcer([&] {
        if (s.options.raiseReadAhead) raiseReadAhead(mountPoint);
        if (s.options.onMounted) s.options.onMounted();
    });
    if (!s.exitRequested.load()) {
        auto* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_idle_threads(config, s.options.idleThreads);
        fuse_loop_cfg_set_max_threads(config, s.options.maxThreads);
        fuse_session_loop_mt(s.session, config);
        fuse_loop_cfg_destroy(config);
    }
    announcer.join();

    s.notifier->stop();
    s.serving = false;
    if (s.mountedByTool) {
        unmountToolMount(fuse_session_fd(s.session), mountPoint);
    } else {
        fuse_session_unmount(s.session);
    }
    {
        std::unique_lock guard(s.pendingLock);
        s.pendingChanged.wait_for(guard, drainLimit, [&] { return s.pending == 0; });
    }
    deactivate();
}

bool clearDeadMount(const std::filesystem::path& mountPoint) {
    auto entry = volumes::visibleMountAt(volumes::parseMountInfo(volumes::readMountInfo()), mountPoint);
    if (!entry || entry->fileSystemType.rfind("fuse", 0) != 0) return false;
    // statfs always reaches the serving process; a stat may be answered from cached attributes.
    struct statvfs st {};
    if (::statvfs(mountPoint.c_str(), &st) == 0 || (errno != ENOTCONN && errno != ECONNABORTED)) return false;
    return unmountLazily(mountPoint);
}

bool unmountLazily(const std::filesystem::path& mountPoint) {
    if (geteuid() == 0) return ::umount2(mountPoint.c_str(), MNT_DETACH) == 0;
    const auto tool = fusermountTool();
    if (!tool) return false;
    try {
        return process::run(*tool, {"-u", "-z", "-q", mountPoint.string()}).succeeded();
    } catch (const std::exception&) {
        return false;
    }
}

bool fuseUsable(std::string* why) {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    if (geteuid() != 0 && !fusermountTool()) {
        if (why) *why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

}  // namespace zarvo::filesystem
