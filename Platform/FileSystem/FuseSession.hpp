#pragma once
// Hosts a Volume on a FUSE 3 low-level session: mounts it (through fusermount3 when not
// root), serves the kernel's requests with a multi-threaded loop, and unmounts it.
//
// What the host adds to the volume: the kernel's lookup counts (an item is reclaimed when the
// kernel forgets it), a snapshot of each listing taken at opendir so that offsets stay stable,
// listings with attributes, per-item counts of writable handles (the last writer's close waits
// in flush, where an error still reaches the program), interrupts turned into stop requests,
// the "user." namespace of extended attributes, and the one mapping of errors to errno.
//
// Kernel settings: no writeback cache, 1 MiB writes and read-ahead, negative lookups never
// cached, cached pages kept across opens while an item's content stamp stays the same.

#include "Platform/FileSystem/FileSystem.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvo::filesystem {

// The error number of an error: the one place where errors become numbers.
int errorNumber(Error error);

struct SessionOptions {
    std::filesystem::path mountPoint;
    std::string fileSystemName = "zarvofs";  // the mount's source, as `df` shows it
    std::string subtype = "zarvofs";         // the kernel lists the mount as "fuse.<subtype>"
    unsigned idleThreads = 8;
    unsigned maxThreads = 64;
    // Raise the mount's read-ahead to 1 MiB (needs root; ignored when it can't be done).
    bool raiseReadAhead = true;
    // How long cached attributes and names are trusted.
    double attributeTimeout = 1.0;
    // Installs handlers so that SIGTERM, SIGINT and SIGHUP end `run` with a clean unmount.
    bool handleSignals = false;
    // Called once the volume is mounted and served (from the serving thread).
    std::function<void()> onMounted;
    std::vector<std::string> extraOptions;  // more "-o" options
};

// Why mounting failed; the text says what the user can do.
class MountError : public std::runtime_error {
  public:
    explicit MountError(const std::string& text) : std::runtime_error(text) {}
};

class FuseSession {
  public:
    FuseSession(std::shared_ptr<Volume> volume, SessionOptions options);
    ~FuseSession();
    FuseSession(const FuseSession&) = delete;
    FuseSession& operator=(const FuseSession&) = delete;

    // Activates the volume, clears a dead mount left at the mount point, mounts, serves until
    // unmounted, signalled or `exit` is called, then unmounts, waits for the replies still owed
    // (at most `drainLimit`) and deactivates the volume. Throws MountError when the volume
    // cannot be activated or mounted (the volume is deactivated again when it was activated).
    void run();

    // Ends `run` from any thread (also before it mounted: it then returns without serving).
    void exit();

    // Whether the volume is mounted and served now.
    bool serving() const;

    std::chrono::milliseconds drainLimit{10'000};

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A FUSE mount at `mountPoint` whose serving process is gone ("Transport endpoint is not
// connected") is detached lazily. True when there was one and it is gone now. Anything else
// mounted there is left alone.
bool clearDeadMount(const std::filesystem::path& mountPoint);

// Detaches whatever FUSE mount is at `mountPoint` (lazily); for tests and clean-up.
bool unmountLazily(const std::filesystem::path& mountPoint);

// Whether this process can open /dev/fuse and find fusermount3 (or is root).
bool fuseUsable(std::string* why = nullptr);

}  // namespace zarvo::filesystem
