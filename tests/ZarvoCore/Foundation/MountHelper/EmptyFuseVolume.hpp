#pragma once
// A tiny FUSE file system for tests: an empty root folder, mounted in a child process with
// fsname "ZarvoFS" and subtype "zarvofs", so the kernel lists it as "fuse.zarvofs" like the
// drive. Unmounted on destruction, even when a test failed.

#include <sys/types.h>

#include <filesystem>
#include <string>

class EmptyFuseVolume {
  public:
    explicit EmptyFuseVolume(std::filesystem::path mountPoint);
    ~EmptyFuseVolume();
    EmptyFuseVolume(const EmptyFuseVolume&) = delete;
    EmptyFuseVolume& operator=(const EmptyFuseVolume&) = delete;

    // Whether the mount came up; when not, `why` says what was missing.
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Kills the serving process without unmounting: a dead mount stays behind.
    void killServer();

  private:
    void unmount();

    std::filesystem::path mountPoint_;
    pid_t child_ = -1;
    bool mounted_ = false;
    std::string why_;
};
