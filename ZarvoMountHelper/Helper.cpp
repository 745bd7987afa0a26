/*
 * Serves mount, unmount, restart and version requests over a local socket on behalf of
 * unprivileged users. One loop accepts a caller, checks its program, counts it against the shared
 * and per-user limits, and hands the connection to a thread that reads one request, answers it and
 * closes. The answer goes through a parsed request to the operation, which works with the caller's
 * uid from the socket rather than one named in the request. Three kinds of lock divide the state:
 * one for activity and work counts, one per user for mounts and restarts, and one for the mount
 * point. The loop returns when idle for long enough or when its own executable changes, after
 * joining its threads.
 */
#include "ZarvoMountHelper/Helper.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/Foundation/MountHelper/LeftoverProcesses.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"
#include "ZarvoMountHelper/CommandRunner.hpp"
#include "ZarvoMountHelper/DriveLauncher.hpp"
#include "ZarvoMountHelper/Holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef ZARVO_INSTALL_BINDIR
// Used when the build passes no folder of its own; the default programs are looked for below it.
#define ZARVO_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
// Applies to receiving the request and to sending the reply separately, so a silent caller can't
// hold a thread and its share of the request limits for good.
constexpr auto ioLimit = std::chrono::seconds(10);

log::Logger& helperLog() {
    return log::logger("MountHelper");
}

// The kernel's mount at the point when it is the drive's volume.
std::optional<volumes::MountEntry> driveMount(const fs::path& point) {
    // One snapshot of the table serves both checks, so the entry returned comes from the same
    // moment as the decision that the drive is mounted.
    auto info = volumes::readMountInfo();
    if (!MountHelper::isMounted(point, info)) return std::nullopt;
    return volumes::visibleMountAt(volumes::parseMountInfo(info),
                                   fs::path(volumes::normalisedMountPath(point)));
}

// A number among a mount's options ("user_id=1000").
std::optional<std::uint32_t> numberOption(const volumes::MountEntry& entry, std::string_view key) {
    // Walks the comma-separated list without copying it. In "rw,user_id=1000,group_id=100" the key
    // "user_id" skips "rw", then matches "user_id=1000" and yields 1000. Requiring '=' right after
    // the key keeps a longer option name with the same beginning from matching. A missing key or a
    // value that isn't a number gives none.
    std::string_view options(entry.superOptions);
    while (!options.empty()) {
        auto comma = options.find(',');
        auto option = options.substr(0, comma);
        if (option.size() > key.size() && option.substr(0, key.size()) == key && option[key.size()] == '=') {
            try {
                return static_cast<std::uint32_t>(std::stoul(std::string(option.substr(key.size() + 1))));
            } catch (...) {
                return std::nullopt;
            }
        }
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

// Who mounted a FUSE volume: the kernel keeps the mounting user as "user_id=".
std::optional<std::uint32_t> ownerOf(const volumes::MountEntry& entry) {
    return numberOption(entry, "user_id");
}

// A volume whose program is gone answers "not connected". Only its owner gets that answer
// (FUSE turns others, root too, away first), so the look is taken as the owner in a child
// process; a live but hung volume makes it wait, and then the volume is not stale.
bool isStale(const fs::path& point, std::uint32_t owner, std::uint32_t group) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Groups go first, then the gid, then the uid: once the uid is given up, the process may
        // no longer change the others. If a step fails, the child exits with 1, which the parent
        // reads as not stale.
        struct stat st {};
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(owner, owner, owner) != 0)
            ::_exit(1);
        ::_exit(::stat(point.c_str(), &st) != 0 && errno == ENOTCONN ? 0 : 1);
    }
    // The child is polled rather than waited for, because its stat can block on a hung volume.
    // After 2 seconds it is killed and collected.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (SteadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// True means the volume was found stale and a detach was asked for. Without both ids in the mount
// options the look can't be taken as the owner, so the volume counts as live and callers leave it
// alone.
bool clearStale(const fs::path& point, const volumes::MountEntry& entry) {
    auto owner = ownerOf(entry);
    auto group = numberOption(entry, "group_id");
    if (!owner || !group || !isStale(point, *owner, *group)) return false;
    helperLog().notice("clearing a stale drive mount");
    ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return true;
}

// Creates the mount point's folder above it when missing. It must be root's and writable by
// nobody else, or the point's owner change below could be steered elsewhere.
std::optional<std::string> prepareParent(const fs::path& parent) {
    struct stat st {};
    // lstat doesn't follow a link, so a link in place of the folder fails the folder check below.
    // One level is created here: if the folder above this one is missing too, mkdir's error text
    // is returned.
    if (::lstat(parent.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::string(std::strerror(errno));
        // EEXIST means someone else made the folder since the look above; the second lstat then
        // judges whatever is there now. The chmod follows because mkdir's mode is narrowed by the
        // umask.
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
        ::chmod(parent.c_str(), 0755);
        if (::lstat(parent.c_str(), &st) != 0) return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string("the folder above it is not root's alone");
    return std::nullopt;
}

// Reads through a duplicate because closedir closes the descriptor it was given, while the caller
// goes on using its own for the mode and owner changes. The first name other than "." and ".."
// settles the answer.
bool isEmptyFolder(int fd) {
    int copy = ::dup(fd);
    if (copy < 0) return true;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return true;  // unreadable counts as empty
    }
    bool empty = true;
    while (auto* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// Removes what a folder holds, at most `budget` entries, never following a link: its owner may
// still be changing it. False when something was left.
bool emptyFolder(int dirFd, int depth, int& budget) {
    int copy = ::dup(dirFd);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool all = true;
    while (auto* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The budget is shared by reference through the whole recursion, so it limits the total
        // over nested folders and not each one. With it, the work ends even if the owner keeps
        // adding entries.
        if (--budget < 0) {
            all = false;
            break;
        }
        // Unlinking is tried before asking what the entry is, which leaves no gap in which it
        // could be swapped. A link is removed itself, not its target; EISDIR is how a folder shows
        // itself. Folders nested deeper than 32 levels stay.
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR || depth >= 32) {
            all = false;
            continue;
        }
        // Should the folder have been replaced by a link since the failed unlink, O_NOFOLLOW makes
        // this fail instead of emptying the link's target.
        int sub = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            all = false;
            continue;
        }
        bool emptied = emptyFolder(sub, depth + 1, budget);
        ::close(sub);
        // A subfolder that couldn't be emptied isn't tried for removal, but the loop carries on
        // with its neighbours, so as much as possible goes.
        if (!emptied || ::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0) all = false;
    }
    ::closedir(dir);
    return all;
}

// Takes another user's leftover mount folder out of the way: renamed aside within the folder
// above (root's alone), then removed as far as it goes. What can't be removed stays aside,
// hidden, where it blocks nobody.
bool moveAside(const fs::path& point) {
    const auto parent = point.parent_path();
    fs::path aside;
    // Looks for a free name: for a point called "Drive" and process 812 it tries
    // ".Drive-leftover-812-0", then "-1" and so on, since earlier leftovers may still be there.
    // Staying in the same folder keeps the rename within one file system.
    for (int n = 0;; ++n) {
        aside = parent / fmt::format(".{}-leftover-{}-{}", point.filename().string(), ::getpid(), n);
        struct stat st {};
        if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
        if (n > 1000) return false;
    }
    // From here on the point's own name is free, which is what the caller needs; the result stays
    // true even if the removal below is incomplete.
    if (::rename(point.c_str(), aside.c_str()) != 0) return false;
    int fd = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int budget = 100000;
        if (emptyFolder(fd, 0, budget)) ::rmdir(aside.c_str());
        ::close(fd);
    }
    return true;
}

// The separator is added once the result holds text, so "a", "b" with ", " gives "a, b", and an
// empty list gives an empty string, which unmount uses to tell that no program was found.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Falls back to the caller's own id when the field is missing, isn't an unsigned number, or
// doesn't fit 32 bits: 4294967296 gives the fallback rather than wrapping to 0, which would be
// root.
std::uint32_t uidArgument(const json::Json& request, const char* key, std::uint32_t fallback) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_number_unsigned()) return fallback;
    auto value = it->get<std::uint64_t>();
    return value > UINT32_MAX ? fallback : static_cast<std::uint32_t>(value);
}

// The whole text must be a number: "1.5" gives 1500 ms, while "10s" is refused because only 2 of
// its 3 characters were used. The upper limit is one day, which also keeps the conversion to
// milliseconds far from overflowing.
std::chrono::milliseconds positiveSeconds(const std::string& name, const std::string& value) {
    double seconds = 0;
    try {
        std::size_t used = 0;
        seconds = std::stod(value, &used);
        if (used != value.size()) seconds = 0;
    } catch (...) {
        seconds = 0;
    }
    // Written as a negated comparison so that "nan", which stod accepts, is refused as well: it
    // compares false with everything.
    if (!(seconds > 0) || seconds > 86400)
        throw std::invalid_argument(name + " needs a positive number of seconds");
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// These are full paths because a caller's executable is compared with the allowed list as a whole
// path, not by its file name.
HelperSettings HelperSettings::defaults() {
    HelperSettings settings;
    const fs::path bin = ZARVO_INSTALL_BINDIR;
    settings.allowedPrograms = {bin / "tandry", bin / "zarvofs"};
    settings.fileSystemProgram = bin / "zarvofs";
    settings.mountPoint = MountHelper::mountPoint();
    return settings;
}

const char* HelperSettings::usage() {
    return "usage: zarvo-mount-helper [--socket PATH] [--allow PROGRAM]... [--file-system-program PATH]\n"
           "                          [--mount-point PATH] [--idle-seconds N] [--tool-seconds N]\n"
           "Mounts and unmounts the drive for the user who asks; runs as root, started by the\n"
           "service manager with its socket (or by hand, listening on --socket).\n"
           "  --allow PROGRAM              a program whose processes may call (repeatable)\n"
           "  --file-system-program PATH   the drive program started for a mount\n"
           "  -h, --help                   show this text and exit\n"
           "  --version                    show the version and exit\n";
}

// Takes the arguments as pairs of a name and a value. Anything unknown, incomplete or out of range
// throws std::invalid_argument, so no half-read settings are returned.
HelperSettings HelperSettings::fromArguments(const std::vector<std::string>& arguments) {
    auto settings = defaults();
    bool allowGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& name = arguments[i];
        if (i + 1 >= arguments.size()) throw std::invalid_argument(name + " needs a value");
        const auto& value = arguments[++i];
        // Paths are normalised here because refusal() compares them with the caller's normalised
        // path: "/opt/x/../bin/app" would otherwise never match "/opt/bin/app".
        auto absolute = [&] {
            if (value.empty() || value.front() != '/')
                throw std::invalid_argument(name + " needs an absolute path");
            return fs::path(value).lexically_normal();
        };
        if (name == "--socket") {
            settings.socketPath = absolute();
        } else if (name == "--allow") {
            // The first --allow replaces the default programs and later ones add to it, so naming
            // one program doesn't leave the defaults allowed beside it.
            if (!allowGiven) settings.allowedPrograms.clear();
            allowGiven = true;
            settings.allowedPrograms.push_back(absolute());
        } else if (name == "--file-system-program") {
            settings.fileSystemProgram = absolute();
        } else if (name == "--mount-point") {
            settings.mountPoint = absolute();
        } else if (name == "--idle-seconds") {
            settings.idleTime = positiveSeconds(name, value);
        } else if (name == "--tool-seconds") {
            settings.toolTimeLimit = positiveSeconds(name, value);
        } else {
            throw std::invalid_argument("unknown argument " + name);
        }
    }
    return settings;
}

// Joins inode, modification time to the nanosecond, and size, such as
// "131|1700000000.000000005|40960". Replacing the file by a rename changes the inode, rewriting it
// in place changes the time. A file that can't be read gives "||", which differs from any real
// one, so a removed helper also counts as changed.
std::string executableFingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "||";
    return fmt::format("{}|{}.{:09}|{}", st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
}

// The fingerprint is read from the member, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so executable_ must be declared
// before startFingerprint_.
Helper::Helper(HelperSettings settings, fs::path executable)
    : settings_(std::move(settings)),
      executable_(std::move(executable)),
      startFingerprint_(executableFingerprint(executable_)),
      lastActivity_(SteadyClock::now()) {}

// The folder counts as well as the file: whoever can write to the folder can swap the file without
// touching it. run() asks this for each connection, so a later change of permissions takes effect
// without a restart.
std::optional<std::string> Helper::refusalForAll() const {
    if (!ipc::isRootOwnedAndSealed(executable_) || !ipc::isRootOwnedAndSealed(executable_.parent_path()))
        return "the helper's own file or folder can be changed by users other than root";
    return std::nullopt;
}

// Gives the reason for refusing this caller, or none when it may call. The program must be on the
// allowed list and also be changeable by root alone, as a path on the list says nothing about a
// file others can rewrite.
std::optional<std::string> Helper::refusal(const ipc::Peer& peer) const {
    auto program = ipc::executableOf(peer.pid);
    if (!program) return "its program can't be read";
    auto allowed = std::find(settings_.allowedPrograms.begin(), settings_.allowedPrograms.end(),
                             program->lexically_normal());
    if (allowed == settings_.allowedPrograms.end()) return "it runs a program that may not call";
    if (!ipc::isRootOwnedAndSealed(*program)) return "its program can be changed by users other than root";
    return std::nullopt;
}

void Helper::noteActivity() {
    std::lock_guard lock(stateLock_);
    lastActivity_ = SteadyClock::now();
}

// Claims a place for one request, or returns false at either limit. Each success must be matched
// by exactly one endWork() with the same uid. Looking up the uid creates its entry, so a refused
// user without running requests is erased again and the map doesn't grow with refusals.
bool Helper::beginWork(std::uint32_t uid) {
    std::lock_guard lock(stateLock_);
    auto& mine = workingFor_[uid];
    if (working_ >= maxRequests || mine >= maxRequestsPerUser) {
        if (mine == 0) workingFor_.erase(uid);
        return false;
    }
    ++mine;
    ++working_;
    return true;
}

// Gives back the place taken by beginWork() and drops a user's entry at zero. The notification
// wakes run() when it waits for the last request before exiting.
void Helper::endWork(std::uint32_t uid) {
    std::lock_guard lock(stateLock_);
    --working_;
    if (--workingFor_[uid] <= 0) workingFor_.erase(uid);
    workDone_.notify_all();
}

// The mutex is handed out by shared pointer so that it lives as long as a caller holds it, and it
// is locked outside userLocksLock_, so one user's long mount doesn't stop others from fetching
// theirs.
std::shared_ptr<std::mutex> Helper::userLock(std::uint32_t uid) {
    std::lock_guard lock(userLocksLock_);
    auto& entry = userLocks_[uid];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

Helper::Exit Helper::run(int listener) {
    struct Request {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Request> requests;
    int refusedBusy = 0;
    // Joins finished threads, or with `all` set waits for the rest too. A thread sets its flag as
    // its last step, so joining a flagged one hardly waits. A std::thread destroyed without a join
    // would end the process.
    auto joinDone = [&](bool all) {
        std::erase_if(requests, [all](Request& r) {
            if (!all && !r.done->load()) return false;
            r.thread.join();
            return true;
        });
    };
    auto finish = [&](Exit exit) {
        joinDone(true);
        return exit;
    };
    for (;;) {
        reapDrives();
        joinDone(false);
        {
            // Once the idle time is up, no new caller is taken; the requests being served finish
            // first, and one that counted as activity meanwhile keeps the helper.
            std::unique_lock lock(stateLock_);
            auto due = [&] { return SteadyClock::now() - lastActivity_ >= settings_.idleTime; };
            if (due()) {
                // Waiting releases the lock, so running requests can finish and note activity. New
                // work is started by this loop itself, so the count can't rise again here. The
                // second check is needed because a mount that ended meanwhile has reset the idle
                // time.
                workDone_.wait(lock, [&] { return working_ == 0; });
                if (due()) {
                    helperLog().info("idle; exiting");
                    lock.unlock();
                    return finish(Exit::idle);
                }
            }
        }
        std::optional<ipc::Fd> connection;
        try {
            // The short wait brings the loop round regularly even without callers, so ended drives
            // are collected, threads are joined and the idle time is noticed.
            connection = ipc::acceptOne(listener, std::chrono::milliseconds(100));
        } catch (const std::exception& e) {
            helperLog().error("accept failed: {}", e.what());
            // Without the pause, an error that persists, such as running out of descriptors, would
            // make the loop spin and flood the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!connection) continue;
        if (executableFingerprint(executable_) != startFingerprint_) {
            helperLog().info("a newer helper was installed; restarting");
            // The caller is let go before the running requests are waited for, so it doesn't hang
            // on a connection that this process won't serve.
            connection.reset();
            return finish(Exit::replaced);
        }
        ipc::Peer peer;
        try {
            peer = ipc::peerOf(connection->get());
        } catch (const std::exception& e) {
            helperLog().error("caller unknown: {}", e.what());
            continue;
        }
        // Checked before a byte of the request is read.
        auto why = refusalForAll();
        if (why) {
            helperLog().error("refusing every caller: {}", *why);
            continue;
        }
        why = refusal(peer);
        if (why) {
            helperLog().error("refused caller pid {} uid {}: {}", peer.pid, peer.uid, *why);
            continue;
        }
        // A flood of callers gets refusals, not threads: each caller uid has a share, so one
        // user's flood leaves room for the others.
        if (!beginWork(peer.uid)) {
            // Logs the first refusal in a row and stays quiet until a request is taken again, so a
            // flood of callers doesn't become a flood of log lines.
            if (refusedBusy++ == 0) helperLog().error("busy; refusing callers (uid {} first)", peer.uid);
            continue;
        }
        refusedBusy = 0;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Ownership passes to the thread, whose own Fd closes the descriptor. If the thread can't
        // be created, its body never runs, so the handler below must both close the descriptor and
        // give back the place.
        const int fd = connection->release();
        try {
            std::thread thread([this, peer, done, fd] {
                ipc::Fd owned(fd);
                try {
                    auto request = ipc::receive(owned.get(), ioLimit);
                    auto reply = handle(peer, request);
                    ipc::send(owned.get(), reply, ioLimit);
                } catch (const std::exception& e) {
                    helperLog().error("request failed: {}", e.what());
                }
                // Reached after a failed request too, since the exceptions are caught above; a
                // missed call would keep the place taken and block the exit on idle.
                endWork(peer.uid);
                done->store(true);
            });
            requests.push_back({std::move(thread), std::move(done)});
        } catch (const std::system_error& e) {
            // No thread to be had (the system's limits): this caller is refused, the helper goes on.
            ::close(fd);
            endWork(peer.uid);
            helperLog().error("refused caller pid {} uid {}: no thread: {}", peer.pid, peer.uid, e.what());
        }
    }
}

namespace {

// Paths and process names in replies may hold bytes that aren't UTF-8 (a user names their own
// processes and folders); a reply must still be sendable.
json::Json withValidTexts(json::Json value) {
    // Goes down through objects and arrays and cleans the values. Keys are left as they are; in
    // the replies built here they are fixed names.
    if (value.is_string()) return validUtf8(value.get_ref<const std::string&>());
    if (value.is_object() || value.is_array()) {
        for (auto& item : value) item = withValidTexts(std::move(item));
    }
    return value;
}

}  // namespace

// Turns the raw JSON into a Request without refusing anything itself. A missing, non-text or
// unknown "op" leaves the operation at its default, and a malformed setting is noted in badSetting
// for mount() to refuse.
Helper::Request Helper::read(const ipc::Peer& peer, const json::Json& request) {
    Request asked;
    auto op = request.find("op");
    std::string name = op != request.end() && op->is_string() ? op->get<std::string>() : "";
    if (name == "version") asked.op = Request::Op::version;
    if (name == "mount") {
        asked.op = Request::Op::mount;
        asked.uid = uidArgument(request, "uid", peer.uid);
        asked.gid = uidArgument(request, "gid", peer.gid);
        if (auto env = request.find("environment"); env != request.end() && env->is_object()) {
            for (auto it = env->begin(); it != env->end(); ++it) {
                if (!it.value().is_string()) {
                    asked.badSetting = it.key();
                    continue;
                }
                asked.session[it.key()] = it.value().get<std::string>();
            }
        } else if (env != request.end() && !env->is_null()) {
            // A missing or null environment means no settings; any other type that isn't an
            // object, such as a list, is marked bad rather than ignored.
            asked.badSetting = "environment";
        }
    }
    if (name == "unmount") asked.op = Request::Op::unmount;
    if (name == "restart") asked.op = Request::Op::restart;
    return asked;
}

json::Json Helper::handle(const ipc::Peer& peer, const json::Json& request) {
    return withValidTexts(answer(peer, request));
}

json::Json Helper::answer(const ipc::Peer& peer, const json::Json& request) {
    const Request asked = read(peer, request);
    switch (asked.op) {
        case Request::Op::version:
            return {{"version", MountHelper::version}};
        case Request::Op::mount: {
            auto reply = mount(peer, asked);
            json::Json out = json::Json::object();
            // A mount reply carries both keys, with null for the one that doesn't apply, so the
            // app can tell the outcomes apart without testing whether a key exists.
            out["mountPoint"] = reply.mountPoint ? json::Json(*reply.mountPoint) : json::Json();
            out["error"] = reply.error ? json::Json(*reply.error) : json::Json();
            return out;
        }
        case Request::Op::unmount: {
            auto error = unmount(peer);
            return {{"error", error ? json::Json(*error) : json::Json()}};
        }
        case Request::Op::restart:
            return {{"summary", restart(peer)}};
        case Request::Op::unknown:
            break;
    }
    return {{"error", "Unknown request."}};
}

// Holds the user's lock for the whole start but the point's lock just for short steps. In between,
// starting_ keeps the point reserved, so other users get an immediate answer instead of waiting
// for a slow drive.
Helper::MountReply Helper::mount(const ipc::Peer& peer, const Request& asked) {
    if (peer.uid == 0) return {std::nullopt, notAllowedText};
    auto& log = helperLog();
    const auto askedUid = asked.uid;
    const auto askedGid = asked.gid;
    // What the caller's session hands its drive is the caller's own, or nothing starts.
    if (asked.badSetting)
        return {std::nullopt, "The drive can't take the app's " + *asked.badSetting + ": it isn't text."};
    for (const auto& [name, value] : asked.session) {
        if (auto why = refusalOf(name, value, peer.uid)) {
            log.error("mount refused: the caller's {} {}", name, *why);
            return {std::nullopt, "The drive can't take the app's " + name + ": it " + *why + "."};
        }
    }
    // A differing id in the request is logged and otherwise has no effect: everything below uses
    // the ids the socket reported.
    if (askedUid != peer.uid || askedGid != peer.gid)
        log.error("mount asked for {}:{}, caller is {}:{}", askedUid, askedGid, peer.uid, peer.gid);
    const auto uid = peer.uid;
    const auto gid = peer.gid;
    const auto& point = settings_.mountPoint;

    noteActivity();
    // Only this user's own mounts and restarts wait for each other.
    auto mine = userLock(uid);
    std::lock_guard lock(*mine);
    // Notes activity on every way out, so the idle time counts from the end of a long mount and
    // not from its beginning.
    struct Done {
        Helper& helper;
        ~Done() { helper.noteActivity(); }
    } done{*this};

    {
        std::lock_guard pointLock(pointLock_);
        // Mounts by the same user wait at the user's lock, so a start still in progress here
        // belongs to someone else.
        if (starting_) return {std::nullopt, otherUserText};
        if (auto entry = driveMount(point)) {
            // A dead volume is cleared whoever mounted it; a live one of another user stays.
            const bool own = ownerOf(*entry) == uid;
            if (!clearStale(point, *entry)) {
                if (own) return {point.string(), std::nullopt};
                return {std::nullopt, otherUserText};
            }
        }
        if (auto why = preparePoint(uid, gid)) return {std::nullopt, *why};
        // Set under the same lock as the checks above; otherwise two users could both find the
        // point free and prepare it at once.
        starting_ = uid;
    }
    // Frees the point on every way out. It is declared after the user's lock and so destroyed
    // before it; the other way round, the same user's next mount could still see starting_ set and
    // be told that another user has the drive.
    struct Claim {
        Helper& helper;
        ~Claim() {
            std::lock_guard pointLock(helper.pointLock_);
            helper.starting_.reset();
        }
    } claim{*this};

    // Tells startDrive when the volume is up. Checking the owner as well keeps another user's
    // volume at the point from passing for this one.
    auto isOurs = [&] {
        auto entry = driveMount(point);
        return entry && ownerOf(*entry) == uid;
    };
    std::vector<std::string> tries;
    bool mounted = false;
    // Makes at most one try for each entry in allResources, and goes on to the next just when the
    // output says the resource is busy. Any other failure ends the loop, as another try wouldn't
    // help. Each try's line is kept for the error text.
    for (std::size_t attempt = 0; attempt < MountHelper::allResources.size(); ++attempt) {
        auto started = startDrive(settings_.fileSystemProgram, point, uid, gid, settings_.toolTimeLimit,
                                  isOurs, asked.session);
        std::string line = settings_.fileSystemProgram.string() + " " + point.string() + " \u2192 " +
                           std::to_string(started.status) + ": " + started.output;
        tries.push_back(line);
        if (started.mounted) {
            log.info("mounted: {}", line);
            mounted = true;
            break;
        }
        if (!MountHelper::saysResourceBusy(started.output)) break;
        // Busy: a drive left from an earlier volume may still hold the device.
        std::optional<std::string> still;
        // Leftover processes are ended only while this user's volume isn't up, because ending them
        // would take a working drive down. The second look is needed since the volume may have
        // appeared during the grace time.
        if (isOurs()) {
            still = "the drive is mounted";
        } else {
            still = LeftoverProcesses::end(settings_.fileSystemProgram, {uid}, settings_.busyGraceSeconds);
            if (isOurs()) still = "the drive is mounted";
        }
        if (still) {
            tries.push_back("not trying the next address, still running: " + *still);
            break;
        }
        log.notice("the drive's start was busy; trying again");
    }
    if (mounted) {
        // Looked up afresh because the volume may have gone again since the start reported it; the
        // read-ahead is then skipped and the reply stays the same.
        if (auto entry = driveMount(point)) volumes::setReadAhead(*entry, volumes::driveReadAheadKiB);
        return {point.string(), std::nullopt};
    }
    {
        std::lock_guard pointLock(pointLock_);
        // The folder is removed only with nothing mounted on it, and rmdir refuses one that holds
        // anything, so no files are lost.
        if (!driveMount(point)) ::rmdir(point.c_str());
    }
    auto text = "helper " + std::to_string(MountHelper::version) + "\n" + joined(tries, "\n");
    log.error("mount failed:\n{}", text);
    return {std::nullopt, text};
}

// Leaves an empty folder at the point that belongs to the caller, or returns why it can't. Must be
// called with pointLock_ held, as mount() does: it detaches volumes and renames folders that
// another start could be using.
std::optional<std::string> Helper::preparePoint(std::uint32_t uid, std::uint32_t gid) {
    const auto& point = settings_.mountPoint;
    if (auto why = prepareParent(point.parent_path()))
        return "Couldn't create " + point.string() + ": " + *why;
    // Left by another user: the folder was theirs while their volume was mounted, so it may hold
    // what they put there, or a volume of theirs that isn't the drive.
    struct stat st {};
    if (::lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0 && st.st_uid != uid) {
        ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        if (moveAside(point)) helperLog().notice("moved another user's leftover mount folder aside");
    } else if (auto entry = volumes::visibleMountAt(volumes::parseMountInfo(volumes::readMountInfo()),
                                                    fs::path(volumes::normalisedMountPath(point)))) {
        // Reached when the folder itself doesn't show another user as its owner, also when lstat
        // failed, as it can on a FUSE volume that turns root away. The mounting user in the table
        // decides instead. Volumes by root or without a known owner aren't detached here.
        auto owner = ownerOf(*entry);
        if (owner && *owner != 0 && *owner != uid) {
            ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            // With the volume detached, lstat sees the folder that was underneath, which may
            // belong to the other user too and then has to go aside as well.
            if (::lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0 && st.st_uid != uid)
                moveAside(point);
        }
    }
    // Opened without following a link, so a link planted at the point can't make the owner
    // change below land on another file.
    int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder is made and then opened with the same flags, so a link or file that slips
    // in between is still turned away by the check below.
    if (fd < 0 && errno == ENOENT) {
        if (::mkdir(point.c_str(), 0755) != 0 && errno != EEXIST)
            return "Couldn't create " + point.string() + ": " + std::strerror(errno);
        fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 || !isEmptyFolder(fd)) {
        if (fd >= 0) ::close(fd);
        return point.string() + " already exists and isn't an empty folder.";
    }
    // The service manager starts the helper with a narrow umask; changed while still root's.
    (void)!::fchmod(fd, 0755);
    (void)!::fchown(fd, uid, gid);
    ::close(fd);
    return std::nullopt;
}

// Needs no user's lock, so a user can unmount while a mount or restart of theirs is waiting.
// Returns none when the drive is gone, whoever removed it, and otherwise a text for the user.
std::optional<std::string> Helper::unmount(const ipc::Peer& peer) {
    const auto& point = settings_.mountPoint;
    noteActivity();
    struct Done {
        Helper& helper;
        ~Done() { helper.noteActivity(); }
    } done{*this};

    auto entry = driveMount(point);
    if (!entry) {
        // Another user's start may have just made the folder for its volume.
        std::lock_guard pointLock(pointLock_);
        // With nothing mounted, an empty folder left from earlier is cleared away, unless a start
        // has reserved the point and needs it.
        if (!starting_ && !driveMount(point)) ::rmdir(point.c_str());
        return std::nullopt;
    }
    // Root may unmount anyone's drive, other callers just their own; a volume with no known owner
    // is refused to them.
    if (peer.uid != 0 && ownerOf(*entry) != peer.uid) return otherUserText;
    if (clearStale(point, *entry)) {
        ::rmdir(point.c_str());
        return std::nullopt;
    }
    int status = ::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    // A volume is often busy for a moment while a program closes its files, so up to four more
    // tries follow, with a pause before each. The loop ends early when the volume has disappeared
    // by other means, and the check below counts that as success.
    for (int round = 0; round < 4 && status != 0 && driveMount(point); ++round) {
        std::this_thread::sleep_for(settings_.unmountPause);
        status = ::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    }
    if (status == 0 || !driveMount(point)) {
        ::rmdir(point.c_str());
        return std::nullopt;
    }
    // Gathered after the last failed try, so the message names what still holds the volume; with
    // no names found the plain text is used.
    auto names = joined(programsUsing(point), ", ");
    helperLog().error("unmount refused ({}): {}; in use by: {}", status, std::strerror(status), names);
    return names.empty() ? std::string("The drive is in use.") : "The drive is in use by " + names + ".";
}

// Ends the caller's leftover drive processes, but not while they may still be serving a volume:
// with the drive or another disk of the user's mounted it returns a "skipped" summary instead.
// Shares the user's lock with mount(), so it can't end a drive that is just being started.
std::string Helper::restart(const ipc::Peer& peer) {
    if (peer.uid == 0) return restartNotAllowedText;
    const auto uid = peer.uid;
    const auto& point = settings_.mountPoint;
    noteActivity();
    auto mine = userLock(uid);
    std::lock_guard lock(*mine);
    struct Done {
        Helper& helper;
        ~Done() { helper.noteActivity(); }
    } done{*this};

    {
        std::lock_guard pointLock(pointLock_);
        if (auto entry = driveMount(point)) {
            // The owner is compared first, so another user's volume is never probed or cleared
            // from here, unlike in mount(), which clears a stale one whoever mounted it. The
            // caller's own volume lets the restart go on if it was stale.
            if (ownerOf(*entry) != uid || !clearStale(point, *entry)) return "skipped: the drive is mounted";
        }
    }
    std::vector<std::string> others;
    auto info = volumes::readMountInfo();
    auto table = volumes::parseMountInfo(info);
    for (const auto& disk : MountHelper::otherFileSystemServiceDisks(info, point)) {
        auto entry = volumes::visibleMountAt(table, disk);
        // Other users' disks don't stand in the way, as only processes of this uid are ended
        // below.
        if (entry && ownerOf(*entry) == uid) others.push_back(disk);
    }
    if (!others.empty()) return "skipped: other disks use it (" + joined(others, ", ") + ")";
    auto still = LeftoverProcesses::end(settings_.fileSystemProgram, {uid}, settings_.restartGraceSeconds);
    std::string summary = still ? "drive processes still running: " + *still : "drive processes: none left";
    helperLog().notice("restarted the file system service: {}", summary);
    return summary;
}

}  // namespace zarvo
