/*
 * Serves an empty FUSE folder from a forked child and tells the parent through a pipe whether the
 * mount came up. The constructor checks the prerequisites, forks, then blocks until it reads one
 * byte (mounted) or end of file (the child exited first). After that, child_ and mounted_ record
 * separately what is left to clean up, so a dead server and its remaining mount can be handled one
 * without the other.
 */
#include "EmptyFuseVolume.hpp"

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Answers for each inode alike: lookup finds no names, so the root is the one folder to describe.
// The reply may be cached for 1.0 second.
void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    fuse_reply_attr(req, &st, 1.0);
}

void opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fuse_reply_open(req, fi);
}

void readdir(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    // A reply of zero bytes means end of directory, so a listing shows nothing, not even dot
    // entries.
    fuse_reply_buf(req, nullptr, 0);
}

void lookup(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_reply_err(req, ENOENT);
}

// Serves the volume until unmounted or told to stop; writes one byte to `ready` once mounted.
[[noreturn]] void serve(const char* mountPoint, int ready) {
    fuse_lowlevel_ops ops{};
    ops.getattr = getattr;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.lookup = lookup;
    char program[] = "empty-fuse-volume";
    char dashO[] = "-o";
    char options[] = "fsname=ZarvoFS,subtype=zarvofs";
    char* argv[] = {program, dashO, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    // The exit codes 2, 3 and 4 tell the failed steps apart and reach why_ through waitpid. _exit
    // skips the exit handlers and buffered output copied from the parent by fork.
    if (se == nullptr) _exit(2);
    if (fuse_set_signal_handlers(se) != 0) _exit(3);
    if (fuse_session_mount(se, mountPoint) != 0) _exit(4);
    char one = 1;
    (void)!write(ready, &one, 1);
    close(ready);
    fuse_session_loop(se);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    _exit(0);
}

bool usable(std::string& why) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    if (access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0) {
        why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

}  // namespace

EmptyFuseVolume::EmptyFuseVolume(std::filesystem::path mountPoint) : mountPoint_(std::move(mountPoint)) {
    if (!usable(why_)) return;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        why_ = "no pipe";
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        close(pipeFds[0]);
        serve(mountPoint_.c_str(), pipeFds[1]);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the child exits without mounting.
    close(pipeFds[1]);
    char byte = 0;
    ssize_t r;
    do {
        r = read(pipeFds[0], &byte, 1);
    } while (r < 0 && errno == EINTR);
    close(pipeFds[0]);
    if (r == 1) {
        mounted_ = true;
        return;
    }
    // A failed mount exits with 4 and gives "status 4"; a child ended by a signal has no exit code
    // and gives -1.
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    why_ =
        "the FUSE mount failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

void EmptyFuseVolume::unmount() {
    if (!mounted_) return;
    // Cleared first, so a second call does nothing.
    mounted_ = false;
    // Lazily, so a dead mount goes too; root can do it directly, others through fusermount3.
    if (umount2(mountPoint_.c_str(), MNT_DETACH) != 0) {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", mountPoint_.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
    }
}

// SIGKILL gives the child no chance to unmount. mounted_ stays true, so the destructor still
// detaches the mount.
void EmptyFuseVolume::killServer() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }
}

EmptyFuseVolume::~EmptyFuseVolume() {
    // Unmounting comes first because it also works on a dead mount; SIGTERM then ends a session
    // loop that is still running.
    unmount();
    if (child_ > 0) {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
    }
}
