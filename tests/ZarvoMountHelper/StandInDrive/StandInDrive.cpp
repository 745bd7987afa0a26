// A stand-in for the file-system program in the helper's tests: a FUSE volume of type
// "fuse.zarvofs" that passes every file through to a backing folder (ZARVO_TEST_DRIVE_BACKING).
// ZARVO_TEST_DRIVE_MODE makes it fail the way a real drive can: "busy" (the device is taken),
// "fail" (a start-up error), "env" (fails naming its session settings), "hang" (never mounts;
// ZARVO_TEST_DRIVE_HANG_UID only for that user); "fds" fails after naming the descriptors it was started
// with.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string backing;

std::string real(const char* path) {
    return backing + path;
}

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
    return ::lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int readdirOp(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    while (auto* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(dir);
    return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int createOp(const char* path, mode_t mode, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int readOp(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int writeOp(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int releaseOp(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int truncateOp(const char* path, off_t size, fuse_file_info*) {
    return ::truncate(real(path).c_str(), size) == 0 ? 0 : -errno;
}

int unlinkOp(const char* path) {
    return ::unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

int mkdirOp(const char* path, mode_t mode) {
    return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int utimensOp(const char*, const timespec*, fuse_file_info*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::fprintf(stderr, "usage: zarvo-test-drive MOUNT-POINT\n");
        return 64;
    }
    const char* mode = std::getenv("ZARVO_TEST_DRIVE_MODE");
    std::string how = mode ? mode : "";
    if (how == "busy") {
        std::fprintf(stderr, "zarvo-test-drive: mount failed: Device or resource busy\n");
        return 3;
    }
    if (how == "fail") {
        std::fprintf(stderr, "zarvo-test-drive: no account\n");
        return 2;
    }
    if (how == "fds") {
        // Lists the descriptors it was started with, and fails.
        std::vector<int> open;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (auto* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
                open.push_back(std::atoi(entry->d_name));
            }
            ::closedir(dir);
        }
        std::sort(open.begin(), open.end());
        std::string listing;
        for (int fd : open) listing += " " + std::to_string(fd);
        std::fprintf(stderr, "zarvo-test-drive: open:%s\n", listing.c_str());
        return 4;
    }
    if (how == "env") {
        // Names the session settings it was started with, and fails.
        for (const char* name : {"ZARVO_CONTAINER", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                 "DBUS_SESSION_BUS_ADDRESS", "LD_PRELOAD"}) {
            const char* value = std::getenv(name);
            std::fprintf(stderr, "zarvo-test-drive: %s=%s\n", name, value ? value : "<unset>");
        }
        return 5;
    }
    // A drive that hangs for one user only.
    const char* hangFor = std::getenv("ZARVO_TEST_DRIVE_HANG_UID");
    if (hangFor && std::to_string(::getuid()) == hangFor) how = "hang";
    if (how == "hang") {
        for (;;) ::pause();
    }
    const char* folder = std::getenv("ZARVO_TEST_DRIVE_BACKING");
    if (!folder) {
        std::fprintf(stderr, "zarvo-test-drive: ZARVO_TEST_DRIVE_BACKING is not set\n");
        return 64;
    }
    backing = folder;
    fuse_operations ops{};
    ops.getattr = getattrOp;
    ops.readdir = readdirOp;
    ops.open = openOp;
    ops.create = createOp;
    ops.read = readOp;
    ops.write = writeOp;
    ops.release = releaseOp;
    ops.truncate = truncateOp;
    ops.unlink = unlinkOp;
    ops.mkdir = mkdirOp;
    ops.utimens = utimensOp;
    char program[] = "zarvo-test-drive";
    char foreground[] = "-f";
    char single[] = "-s";
    char option[] = "-o";
    char subtype[] = "subtype=zarvofs,fsname=Tandry";
    char* args[] = {program, foreground, single, option, subtype, argv[1], nullptr};
    return fuse_main(6, args, &ops, nullptr);
}
