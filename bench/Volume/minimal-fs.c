// The least a FUSE 3 low-level file system can be: a root folder with an empty file, every
// extended attribute absent, and a file "big" of MINIMAL_BIG_MIB MiB (default 256) whose bytes
// come from one buffer and stay in the kernel's page cache. The volume benchmarks measure the
// mounted drive beside it: its round trip, and a re-read from the page cache.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Answers kernel requests for a fixed tree from memory. main sets bigSize, fills block and
// registers the handlers before the session loop starts; from then on the handlers, which may run
// on several threads, only read that shared state and so need no lock. Lookup and getattr both
// take their attributes from statOf, which keeps them in agreement.
static const fuse_ino_t fileIno = 2;
static const fuse_ino_t bigIno = 3;
static off_t bigSize = 256LL << 20;
static char block[1 << 20];

// Returns -1 for an inode number outside the three known ones, which opGetattr turns into ENOENT.
static int statOf(fuse_ino_t ino, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (ino == fileIno || ino == bigIno) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = ino == bigIno ? bigSize : 0;
    } else {
        return -1;
    }
    return 0;
}

static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    if (parent != FUSE_ROOT_ID || (strcmp(name, "file") != 0 && strcmp(name, "big") != 0)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    e.ino = strcmp(name, "big") == 0 ? bigIno : fileIno;
    // For one second the kernel may reuse the name and attributes without asking again.
    e.attr_timeout = 1.0;
    e.entry_timeout = 1.0;
    statOf(e.ino, &e.attr);
    fuse_reply_entry(req, &e);
}

static void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    struct stat st;
    if (statOf(ino, &st) != 0)
        fuse_reply_err(req, ENOENT);
    else
        fuse_reply_attr(req, &st, 1.0);
}

static void opInit(void* userdata, struct fuse_conn_info* conn) {
    (void)userdata;
    conn->max_write = 1 << 20;
}

static void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    // Without this flag the kernel drops the file's cached pages on open, and a re-read would come
    // back to opRead.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

static void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)fi;
    const off_t end = ino == bigIno ? bigSize : 0;
    // At or past the end the reply is empty, which means end of file. Near it the size is cut:
    // 131,072 bytes asked for 4,096 before the end gives 4,096.
    if (off >= end)
        size = 0;
    else if ((off_t)size > end - off)
        size = (size_t)(end - off);
    // The reply is taken from block, so it must not be longer than that buffer.
    if (size > sizeof block) size = sizeof block;
    fuse_reply_buf(req, block, size);
}

static void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    (void)ino;
    (void)name;
    (void)size;
    fuse_reply_err(req, ENODATA);
}

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct fuse_cmdline_opts opts;
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    const char* mib = getenv("MINIMAL_BIG_MIB");
    // Given in MiB: 4 makes 4,194,304 bytes.
    if (mib) bigSize = (off_t)atoll(mib) << 20;
    memset(block, 'x', sizeof block);
    ops.init = opInit;
    ops.open = opOpen;
    ops.read = opRead;
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.getxattr = opGetxattr;
    if (fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) {
        fprintf(stderr, "usage: %s <mount point>\n", argv[0]);
        return 2;
    }
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    // The checks run left to right, so signal handlers are in place before the mount appears.
    if (!se || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, opts.mountpoint) != 0) return 1;
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    // Blocks until the file system is unmounted or a handled signal ends the session; the teardown
    // then undoes the set-up in reverse.
    int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return rc;
}
