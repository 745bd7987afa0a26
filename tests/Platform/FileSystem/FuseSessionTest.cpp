/*
 * Mounts a FuseSession over a MemoryVolume and checks what programs see through it. For the
 * fixture tests, SetUp makes a temporary folder and a Served, which runs the session on its own
 * thread and waits until the mount is up or has failed. Tests then work from two sides: system
 * calls and tools go through the kernel, while calls on the shared volume change or inspect its
 * contents behind the kernel's back. Serving must stop before the folder is removed. The last two
 * tests set up their own mounts, one over a dead mount and one as an ordinary user.
 */
#include <thread>
// The FUSE host driven through a real mount of an in-memory volume, with system calls and
// ordinary programs.

#include "MemoryVolume.hpp"
#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Volumes/MountTable.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarvo::testing::MemoryVolume;
using namespace zarvo::filesystem;

// The user mount test copies these variables for the child process it starts.
extern char** environ;

namespace {

// The process id and a random number keep test programs that run side by side out of each other's
// folders.
fs::path freshFolder() {
    auto base = fs::temp_directory_path() /
                ("fuse-session-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    return base;
}

// Asks the mount table instead of calling stat on the point, so a mount whose serving process is
// gone still counts. The type must match too, so another file system mounted there does not count.
bool mountedAt(const fs::path& point) {
    auto entry = zarvo::volumes::visibleMountAt(
        zarvo::volumes::parseMountInfo(zarvo::volumes::readMountInfo()), point);
    return entry && entry->fileSystemType == "fuse.zarvofs";
}

// A file that can't be opened reads as an empty string, so an open failure shows up only where the
// caller expects some content.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Errors are not reported here; they show when the test reads the file back. The file is closed on
// return, so its contents can be checked right after the call.
void writeAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Fits only calls that return 0 on success: a descriptor such as 5 would be taken for a failure
// and give a stale errno. Wrap the call directly, because another library call in between may
// overwrite errno.
int errnoOf(int result) {
    return result == 0 ? 0 : errno;
}

zarvo::process::Result tool(const std::string& program, const std::vector<std::string>& args) {
    return zarvo::process::run(program, args);
}

// Serves a volume at a mount point on a thread of its own, for one test.
class Served {
  public:
    // Returns once the mount is up, run() has thrown, or 20 seconds have passed. It does not throw
    // for a failed mount, so callers must check failure() before they use the mount point.
    Served(std::shared_ptr<Volume> volume, fs::path mountPoint) : mountPoint_(std::move(mountPoint)) {
        // Shared ownership lets the callback and the thread use the promise after this constructor
        // has returned, as happens when the mount comes up only after the wait has ended.
        auto mounted = std::make_shared<std::promise<std::string>>();
        // Setting a promise twice throws. The mount callback and the catch block both try to
        // answer, and exchange lets only the first through, so an exception after a successful
        // mount is dropped.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        SessionOptions options;
        options.mountPoint = mountPoint_;
        options.onMounted = [mounted, answered] {
            if (!answered->exchange(true)) mounted->set_value("");
        };
        session_ = std::make_unique<FuseSession>(std::move(volume), options);
        // The catch is needed because an exception that leaves a thread's function ends the whole
        // program.
        runner_ = std::thread([this, mounted, answered] {
            try {
                session_->run();
            } catch (const std::exception& e) {
                if (!answered->exchange(true)) mounted->set_value(e.what());
            }
        });
        auto future = mounted->get_future();
        // A run() that returns without mounting and without throwing also ends here, since nobody
        // answers the promise.
        if (future.wait_for(20s) != std::future_status::ready)
            failure_ = "not mounted in time";
        else
            failure_ = future.get();
    }
    ~Served() { stop(); }

    // The order matters: exit() makes run() return, the join waits for that, and only then may the
    // session that the thread was using be destroyed. A second call finds no session and returns,
    // so a test may stop early and leave the destructor to call this again.
    void stop() {
        if (!session_) return;
        session_->exit();
        runner_.join();
        session_.reset();
        // A mount still in the table would be in the way when the caller removes the folder.
        if (mountedAt(mountPoint_)) unmountLazily(mountPoint_);
    }
    // Empty means the mount came up; otherwise it holds the exception's text or the timeout
    // message.
    const std::string& failure() const { return failure_; }

  private:
    fs::path mountPoint_;
    std::unique_ptr<FuseSession> session_;
    std::thread runner_;
    std::string failure_;
};

class FuseSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // A skip here leaves the test body unrun, but GoogleTest still calls TearDown, which
        // therefore has to cope with an empty folder_ and no Served.
        if (!fuseUsable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
        folder_ = freshFolder();
        // Only the parent folder exists at this point, so the session has to create the mount
        // point itself.
        mnt = folder_ / "mnt";
        volume = std::make_shared<MemoryVolume>();
        served_ = std::make_unique<Served>(volume, mnt);
        ASSERT_EQ(served_->failure(), "");
        ASSERT_TRUE(mountedAt(mnt));
    }
    void TearDown() override {
        // Unmounting comes first; otherwise remove_all would walk into the mount and delete
        // through it.
        served_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }
    void stopServing() { served_->stop(); }
    // Names a file beside the mount point, outside the served volume.
    fs::path local(const std::string& name) const { return folder_ / name; }

    fs::path mnt;
    // Shared with the session, so its counters can still be read after serving has stopped.
    std::shared_ptr<MemoryVolume> volume;

  private:
    fs::path folder_;
    std::unique_ptr<Served> served_;
};

TEST_F(FuseSessionTest, LookupsFindNamesInAnyLetterCaseAndNeverRememberAMiss) {
    struct stat st {};
    ASSERT_EQ(stat(mnt.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // FUSE gives the root of a mount the node number 1.
    EXPECT_EQ(st.st_ino, 1u);

    writeAll(mnt / "Report.txt", "hello");
    ASSERT_EQ(stat((mnt / "report.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readAll(mnt / "REPORT.txt"), "hello");

    EXPECT_EQ(errnoOf(stat((mnt / "later.txt").c_str(), &st)), ENOENT);
    // The kernel takes no part in this change, so nothing tells it to drop a remembered miss. The
    // next stat succeeds only if the miss was not kept.
    volume->addBehind(MemoryVolume::rootID, "later.txt", "x");
    EXPECT_EQ(stat((mnt / "later.txt").c_str(), &st), 0) << "a miss must not be cached";

    // One byte more than the 255 that the volume reports as its longest name.
    EXPECT_EQ(errnoOf(stat((mnt / std::string(256, 'a')).c_str(), &st)), ENAMETOOLONG);
}

TEST_F(FuseSessionTest, ListingsShowEveryEntryOnceWhileTheFolderChanges) {
    ASSERT_EQ(mkdir((mnt / "many").c_str(), 0755), 0);
    auto folder = *volume->idOf(MemoryVolume::rootID, "many");
    // The expected listing is the folder as it was at opendir: 600 files and the two dot entries,
    // 602 names in all.
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 600; ++i) {
        auto name = "file-" + std::to_string(i);
        volume->addBehind(folder, name, "");
        expected.insert(name);
    }

    DIR* dir = opendir((mnt / "many").c_str());
    ASSERT_NE(dir, nullptr);
    // A multiset keeps repeats, which the comparison of plain sets below would hide; its size must
    // be 602 as well.
    std::multiset<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto* entry = readdir(dir);
        ASSERT_NE(entry, nullptr);
        seen.insert(entry->d_name);
    }
    // Added and removed while the listing is half read.
    for (int i = 0; i < 50; ++i) volume->addBehind(folder, "added-" + std::to_string(i), "");
    // file-599 stays in the expected set although it is gone, and the 50 added names stay out of
    // it, because an open listing keeps to its snapshot.
    ASSERT_EQ(unlink((mnt / "many" / "file-599").c_str()), 0);
    while (auto* entry = readdir(dir)) seen.insert(entry->d_name);
    closedir(dir);

    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size()) << "no entry may come twice";

    // A new listing takes a new snapshot, so the names added meanwhile must appear now.
    auto listing = tool("/usr/bin/ls", {"-l", (mnt / "many").string()});
    EXPECT_TRUE(listing.succeeded()) << listing.standardError;
    EXPECT_NE(listing.standardOutput.find("added-49"), std::string::npos);
}

TEST_F(FuseSessionTest, AListingNeverBindsANameItsSnapshotNoLongerHolds) {
    ASSERT_EQ(mkdir((mnt / "listed").c_str(), 0755), 0);
    writeAll(mnt / "listed" / "draft", "d");
    writeAll(mnt / "listed" / "kept", "k");

    // The listing's snapshot is taken at opendir; the rename comes before its entries are read.
    DIR* dir = opendir((mnt / "listed").c_str());
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(rename((mnt / "listed" / "draft").c_str(), (mnt / "listed" / "final").c_str()), 0);
    std::set<std::string> seen;
    while (auto* entry = readdir(dir)) seen.insert(entry->d_name);
    closedir(dir);
    // Only the untouched name is required. Whether the old name still shows in the listing is left
    // open; what matters is that it can't be used afterwards.
    EXPECT_EQ(seen.count("kept"), 1u);

    struct stat st {};
    EXPECT_EQ(errnoOf(stat((mnt / "listed" / "draft").c_str(), &st)), ENOENT);
    // With O_EXCL this fails with EEXIST if the kernel still ties the old name to the renamed
    // file. The checks below make sure the new file did not disturb the renamed one.
    int fd = open((mnt / "listed" / "draft").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) close(fd);
    EXPECT_EQ(readAll(mnt / "listed" / "final"), "d");
    EXPECT_EQ(readAll(mnt / "listed" / "kept"), "k");
}

TEST_F(FuseSessionTest, ItemsHandedOutInListingsAreReclaimedWhenTheKernelForgetsThem) {
    if (access("/proc/sys/vm/drop_caches", W_OK) != 0)
        GTEST_SKIP() << "the kernel's caches can't be dropped here";
    // The ids are kept because the volume records reclaimed items by id, and the test compares the
    // two.
    ASSERT_EQ(mkdir((mnt / "d").c_str(), 0755), 0);
    auto folder = *volume->idOf(MemoryVolume::rootID, "d");
    std::vector<ItemID> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(volume->addBehind(folder, "f" + std::to_string(i), "abc"));

    auto listing = tool("/usr/bin/ls", {"-l", (mnt / "d").string()});  // a listing with attributes
    ASSERT_TRUE(listing.succeeded());
    struct stat st {};
    ASSERT_EQ(stat((mnt / "d" / "f3").c_str(), &st), 0);
    // Writing 2 drops unused directory entries and inodes but not page contents. The temporary
    // stream is flushed and closed at the end of this statement, so the drop has been requested
    // before the wait begins.
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";

    // The kernel queues its forgets; they arrive shortly after the drop, not within it.
    auto allReclaimed = [&] {
        // The session's thread may be recording reclaims at the same time, so the record is read
        // only under this lock.
        std::lock_guard guard(volume->eventLock);
        for (auto id : ids)
            if (volume->reclaimed.count(id) != 1) return false;
        return true;
    };
    // Waits at most 100 times 50 ms, about 5 seconds. An item reclaimed twice never satisfies the
    // condition, so it uses up the wait and then fails the count of exactly 1 below.
    for (int i = 0; i < 100 && !allReclaimed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard guard(volume->eventLock);
        for (auto id : ids) EXPECT_EQ(volume->reclaimed.count(id), 1u) << "item " << id;
        // The root stays in use while the volume is mounted, so it must not be reclaimed.
        EXPECT_EQ(volume->reclaimed.count(MemoryVolume::rootID), 0u);
    }
    // Forgotten items are looked up anew.
    ASSERT_EQ(stat((mnt / "d" / "f3").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
}

TEST_F(FuseSessionTest, CreateRenameAndRemoveFollowLocalDiskRules) {
    ASSERT_EQ(mkdir((mnt / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((mnt / "b").c_str(), 0755), 0);
    writeAll(mnt / "a" / "one", "1");
    writeAll(mnt / "a" / "two", "22");
    writeAll(mnt / "b" / "inside", "x");

    // Plain, over an existing file, across folders.
    EXPECT_EQ(rename((mnt / "a" / "one").c_str(), (mnt / "a" / "uno").c_str()), 0);
    // The target held "22", so reading "1" afterwards shows that the renamed file took its place.
    EXPECT_EQ(rename((mnt / "a" / "uno").c_str(), (mnt / "a" / "two").c_str()), 0);
    EXPECT_EQ(readAll(mnt / "a" / "two"), "1");
    EXPECT_FALSE(fs::exists(mnt / "a" / "uno"));
    EXPECT_EQ(rename((mnt / "a" / "two").c_str(), (mnt / "b" / "moved").c_str()), 0);
    EXPECT_EQ(readAll(mnt / "b" / "moved"), "1");
    EXPECT_TRUE(fs::is_empty(mnt / "a"));

    // The call is stored and not made yet, so that errno is read straight after it in the loop.
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    };
    ASSERT_EQ(mkdir((mnt / "empty").c_str(), 0755), 0);
    // These cases share one tree: a is empty, and b holds inside and moved. Since a refused call
    // must change nothing, the order of the cases doesn't matter, and the checks after the loop
    // read both files again.
    std::vector<Case> refused = {
        {"file over folder", [&] { return rename((mnt / "b" / "moved").c_str(), (mnt / "a").c_str()); },
         EISDIR},
        {"folder over file", [&] { return rename((mnt / "a").c_str(), (mnt / "b" / "moved").c_str()); },
         ENOTDIR},
        {"folder over a full folder", [&] { return rename((mnt / "a").c_str(), (mnt / "b").c_str()); },
         ENOTEMPTY},
        {"no-replace over a file",
         [&] {
             return renameat2(AT_FDCWD, (mnt / "b" / "inside").c_str(), AT_FDCWD,
                              (mnt / "b" / "moved").c_str(), RENAME_NOREPLACE);
         },
         EEXIST},
        {"exchange",
         [&] {
             return renameat2(AT_FDCWD, (mnt / "b" / "inside").c_str(), AT_FDCWD,
                              (mnt / "b" / "moved").c_str(), RENAME_EXCHANGE);
         },
         EINVAL},
        {"unlink of a folder", [&] { return unlink((mnt / "a").c_str()); }, EISDIR},
        {"rmdir of a file", [&] { return rmdir((mnt / "b" / "moved").c_str()); }, ENOTDIR},
        {"rmdir of a full folder", [&] { return rmdir((mnt / "b").c_str()); }, ENOTEMPTY},
        {"unlink of nothing", [&] { return unlink((mnt / "nothing").c_str()); }, ENOENT},
        {"mkdir over a file", [&] { return mkdir((mnt / "b" / "moved").c_str(), 0755); }, EEXIST},
        {"hard link", [&] { return link((mnt / "b" / "moved").c_str(), (mnt / "b" / "again").c_str()); },
         EOPNOTSUPP},
        {"fifo", [&] { return mkfifo((mnt / "pipe").c_str(), 0644); }, EOPNOTSUPP},
    };
    for (const auto& c : refused) EXPECT_EQ(errnoOf(c.call()), c.error) << c.what;
    EXPECT_EQ(readAll(mnt / "b" / "moved"), "1") << "a refused call changes nothing";
    EXPECT_EQ(readAll(mnt / "b" / "inside"), "x");

    // An empty folder may be replaced by a folder, and removed.
    EXPECT_EQ(rename((mnt / "a").c_str(), (mnt / "empty").c_str()), 0);
    EXPECT_EQ(rmdir((mnt / "empty").c_str()), 0);
    EXPECT_EQ(unlink((mnt / "b" / "inside").c_str()), 0);
    EXPECT_FALSE(fs::exists(mnt / "b" / "inside"));

    // Symbolic links keep their text.
    ASSERT_EQ(symlink("../somewhere/else", (mnt / "b" / "link").c_str()), 0);
    EXPECT_EQ(fs::read_symlink(mnt / "b" / "link"), "../somewhere/else");
    EXPECT_TRUE(fs::is_symlink(mnt / "b" / "link"));

    // The same refusal seen from a program: ln must turn the error code into its usual message.
    auto ln = tool("/usr/bin/ln", {(mnt / "b" / "moved").string(), (mnt / "b" / "hard").string()});
    EXPECT_FALSE(ln.succeeded());
    EXPECT_NE(ln.standardError.find("Operation not supported"), std::string::npos) << ln.standardError;
}

TEST_F(FuseSessionTest, ReadsAndWritesKeepEveryByte) {
    // The fixed seed gives the same bytes, offsets and lengths on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    // 3,145,851 bytes, not a multiple of 4096, so the last page is only partly filled.
    std::string source(3 * 1024 * 1024 + 123, '\0');
    for (auto& c : source) c = static_cast<char>(random());
    writeAll(local("source"), source);

    auto copy = tool("/usr/bin/cp", {local("source").string(), (mnt / "big").string()});
    ASSERT_TRUE(copy.succeeded()) << copy.standardError;
    auto compare = tool("/usr/bin/cmp", {local("source").string(), (mnt / "big").string()});
    EXPECT_TRUE(compare.succeeded()) << compare.standardOutput;

    int fd = open((mnt / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 40; ++i) {
        std::size_t offset = random() % source.size();
        std::size_t length = 1 + random() % 300'000;
        std::string got(length, '\0');
        auto n = pread(fd, got.data(), length, static_cast<off_t>(offset));
        ASSERT_GE(n, 0);
        // Near the end pread returns less than asked, and substr below is cut off in the same way.
        // At offset 3,145,800 with length 1000, both give 51 bytes.
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(got, source.substr(offset, length)) << "at " << offset;
    }
    close(fd);

    // Pairs a change to the real file with the same change to a string that models it. An ASSERT
    // inside a change ends only that lambda, so the loop still goes on to compare the contents.
    struct Step {
        const char* what;
        std::function<void(int)> change;
        std::function<std::string(std::string)> expect;
    };
    // The steps build on one another and must keep their order. The sizes run 3,145,855, then
    // 1000, 5000, 6001 (a gap of 1000 zeros and one byte at offset 6000) and 9000.
    std::vector<Step> steps = {
        {"append", [](int f) { ASSERT_EQ(pwrite(f, "tail", 4, lseek(f, 0, SEEK_END)), 4); },
         [](std::string s) { return s + "tail"; }},
        {"shrink", [](int f) { ASSERT_EQ(ftruncate(f, 1000), 0); },
         [](std::string s) { return s.substr(0, 1000); }},
        {"extend with zeros", [](int f) { ASSERT_EQ(ftruncate(f, 5000), 0); },
         [](std::string s) { return s + std::string(5000 - s.size(), '\0'); }},
        {"write past the end", [](int f) { ASSERT_EQ(pwrite(f, "z", 1, 6000), 1); },
         [](std::string s) { return s + std::string(6000 - s.size(), '\0') + "z"; }},
        {"reserve with fallocate", [](int f) { ASSERT_EQ(fallocate(f, 0, 0, 9000), 0); },
         [](std::string s) { return s + std::string(9000 - s.size(), '\0'); }},
    };
    std::string expected = source;
    for (const auto& step : steps) {
        int f = open((mnt / "big").c_str(), O_WRONLY);
        ASSERT_GE(f, 0);
        step.change(f);
        // Closed before the comparison, so the file is read back through a fresh open.
        close(f);
        expected = step.expect(expected);
        auto got = readAll(mnt / "big");
        EXPECT_EQ(got.size(), expected.size()) << step.what;
        // Compared as a truth value so that a mismatch doesn't print megabytes of random bytes.
        EXPECT_TRUE(got == expected) << step.what;
    }

    int f = open((mnt / "big").c_str(), O_RDWR);
    // Only the plain form of fallocate, which grows the file, is supported. The kernel accepts
    // punching a hole only together with the keep-size flag, so the next call passes both.
    EXPECT_EQ(errnoOf(fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 100)), EOPNOTSUPP);
    EXPECT_EQ(errnoOf(fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 100)), EOPNOTSUPP);
    close(f);

    // Opening with truncation empties the file.
    writeAll(mnt / "big", "short");
    EXPECT_EQ(readAll(mnt / "big"), "short");
}

TEST_F(FuseSessionTest, OnlyTheLastWritersCloseEndsWritingAndItsFailureReachesTheProgram) {
    // Three separate opens, two of them able to write. The volume makes the end of writing fail
    // for this file, which shows which close triggered it.
    int first = open((mnt / "fail-close").c_str(), O_WRONLY | O_CREAT, 0644);
    int second = open((mnt / "fail-close").c_str(), O_RDWR);
    int reader = open((mnt / "fail-close").c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(write(first, "abc", 3), 3);

    EXPECT_EQ(close(first), 0);
    EXPECT_EQ(close(reader), 0);
    EXPECT_TRUE(volume->eventsOf("close").empty()) << "another writer remains";

    // close() itself must return the volume's error, since this is the program's last chance to
    // learn that its data was not stored.
    EXPECT_EQ(errnoOf(close(second)), ENOSPC);
    // Exactly one event, so neither the first writer's close nor the reader's ended writing.
    EXPECT_EQ(volume->eventsOf("close"), std::vector<std::string>{"close fail-close 1"});

    // A read-only open and close leave writing alone.
    int again = open((mnt / "fail-close").c_str(), O_RDONLY);
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(volume->eventsOf("close").size(), 1u);
    // The two writers, the first reader and the open just above make four.
    EXPECT_EQ(volume->eventsOf("open fail-close").size(), 4u);
}

TEST_F(FuseSessionTest, ExtendedAttributesFollowLocalDiskRules) {
    writeAll(mnt / "f", "x");
    auto path = (mnt / "f").string();
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    };
    // The cases run in order and depend on each other: user.a is created, then replaced with 12
    // bytes, and user.c is set and removed. That leaves user.a as the only attribute for the
    // checks below.
    std::vector<Case> cases = {
        {"create", [&] { return setxattr(path.c_str(), "user.a", "value", 5, XATTR_CREATE); }, 0},
        {"create again", [&] { return setxattr(path.c_str(), "user.a", "v", 1, XATTR_CREATE); }, EEXIST},
        {"replace a missing one", [&] { return setxattr(path.c_str(), "user.b", "v", 1, XATTR_REPLACE); },
         ENODATA},
        {"replace", [&] { return setxattr(path.c_str(), "user.a", "longer value", 12, XATTR_REPLACE); }, 0},
        {"set", [&] { return setxattr(path.c_str(), "user.c", "", 0, 0); }, 0},
        {"remove a missing one", [&] { return removexattr(path.c_str(), "user.zz"); }, ENODATA},
        {"remove", [&] { return removexattr(path.c_str(), "user.c"); }, 0},
        {"another namespace", [&] { return setxattr(path.c_str(), "trusted.x", "v", 1, 0); }, EOPNOTSUPP},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoOf(c.call()), c.error) << c.what;

    char buffer[64];
    EXPECT_EQ(getxattr(path.c_str(), "user.a", nullptr, 0), 12) << "a size-0 probe answers the size";
    // Four bytes can't hold the 12-byte value, so the call must fail and not return a shortened
    // value.
    EXPECT_EQ(getxattr(path.c_str(), "user.a", buffer, 4), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(getxattr(path.c_str(), "user.a", buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer, 12), "longer value");
    EXPECT_EQ(getxattr(path.c_str(), "user.missing", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);
    // Reading outside the user namespace is refused as unsupported, unlike a missing user
    // attribute, which gives ENODATA.
    for (const char* other : {"security.selinux", "system.posix_acl_access", "trusted.x"}) {
        EXPECT_EQ(getxattr(path.c_str(), other, buffer, sizeof buffer), -1) << other;
        EXPECT_EQ(errno, EOPNOTSUPP) << other;
    }

    // Names are listed with their closing zero byte: six characters of user.a and one zero make 7.
    EXPECT_EQ(listxattr(path.c_str(), nullptr, 0), 7);
    EXPECT_EQ(listxattr(path.c_str(), buffer, 3), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(listxattr(path.c_str(), buffer, sizeof buffer), 7);
    // The explicit length keeps the zero byte, at which a plain conversion from the literal would
    // stop.
    EXPECT_EQ(std::string(buffer, 7), std::string("user.a\0", 7));
}

TEST_F(FuseSessionTest, StatisticsReachStatfsAndDf) {
    struct statvfs st {};
    ASSERT_EQ(statvfs(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_blocks, 1000u);
    EXPECT_EQ(st.f_bfree, 750u);
    EXPECT_EQ(st.f_bavail, 750u);
    EXPECT_EQ(st.f_namemax, 255u);
    auto df = tool("/usr/bin/df", {"-k", mnt.string()});
    ASSERT_TRUE(df.succeeded()) << df.standardError;
    EXPECT_NE(df.standardOutput.find("zarvofs"), std::string::npos) << df.standardOutput;
    // 1000 blocks of 4096 bytes are 4,096,000 bytes, which df -k shows as 4000.
    EXPECT_NE(df.standardOutput.find("4000"), std::string::npos) << df.standardOutput;
}

TEST_F(FuseSessionTest, AKilledReaderStopsItsRead) {
    volume->addBehind(MemoryVolume::rootID, "blocking", std::string(8192, 'b'));
    // A direct read is a request of its own that the kernel interrupts when the reader dies.
    auto killed =
        tool("/usr/bin/timeout", {"-s", "KILL", "0.5", "/usr/bin/dd", "if=" + (mnt / "blocking").string(),
                                  "of=/dev/null", "bs=4096", "count=1", "iflag=direct"});
    EXPECT_FALSE(killed.succeeded());
    // The interrupt may reach the volume after the tool has ended, so this polls for up to 200
    // times 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && volume->interruptedReads.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(volume->interruptedReads.load(), 1);
}

TEST_F(FuseSessionTest, ChangesMadeElsewhereReachReadersOfCachedPages) {
    writeAll(mnt / "doc", "version-1");
    auto id = *volume->idOf(MemoryVolume::rootID, "doc");
    int fd = open((mnt / "doc").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16];
    // This first read leaves the page in the kernel's cache, which is what the change below has to
    // get past.
    ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), 9);

    // The new text is as long as the old one, so the size can't give the change away. The contents
    // change before the notification; the other way round, a reader could cache the old bytes
    // again.
    volume->changeBehind(id, "version-2");
    volume->notifier()->itemChanged(id);
    std::string got;
    for (int i = 0; i < 200; ++i) {
        auto n = pread(fd, buffer, sizeof buffer, 0);
        // A failed read returns -1, which would become a huge length when converted, so it counts
        // as empty.
        got.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (got == "version-2") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, "version-2");
    close(fd);

    // Without a notification, the next open still sees that the contents changed.
    volume->changeBehind(id, "version-3");
    EXPECT_EQ(readAll(mnt / "doc"), "version-3");
    // Unchanged contents keep the kernel's pages across opens: the volume is not asked again.
    const int readsBefore = volume->reads.load();
    // The read just before filled the cache, so this one must leave the volume's read counter
    // where it was.
    EXPECT_EQ(readAll(mnt / "doc"), "version-3");
    EXPECT_EQ(volume->reads.load(), readsBefore);
}

TEST_F(FuseSessionTest, ARequestTheVolumeLetsGoOfUnansweredFailsInsteadOfHanging) {
    volume->addBehind(MemoryVolume::rootID, "dropped", std::string(100, 'd'));
    // The tool's time limit only ends a hang; an answered read fails at once.
    auto read = tool("/usr/bin/cat", {(mnt / "dropped").string()});
    // cat exits with 1 after a read error, whereas a read that hung would be ended by the time
    // limit.
    EXPECT_EQ(read.exitCode, 1) << read.standardError;
    EXPECT_NE(read.standardError.find("Input/output error"), std::string::npos) << read.standardError;
}

TEST_F(FuseSessionTest, ExitUnmountsAndDeactivates) {
    EXPECT_EQ(volume->activations.load(), 1);
    stopServing();
    EXPECT_FALSE(mountedAt(mnt));
    EXPECT_EQ(volume->deactivations.load(), 1);
}

TEST(FuseDeadMountTest, ADeadMountIsClearedBeforeMountingAgain) {
    std::string why;
    if (!fuseUsable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
    if (geteuid() != 0) GTEST_SKIP() << "making a dead mount by hand needs root";
    auto folder = freshFolder();
    auto mnt = folder / "mnt";
    fs::create_directories(mnt);

    // A mount whose serving end is closed at once: what a killed file-system process leaves.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The kernel ties the mount to this open descriptor; rootmode is octal and marks the root as a
    // directory.
    auto options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(mount("zarvofs", mnt.c_str(), "fuse.zarvofs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << strerror(errno);
    close(fd);
    struct stat st {};
    // With the serving end closed, the mount stays in the table but calls into it fail with this
    // error.
    EXPECT_EQ(errnoOf(stat(mnt.c_str(), &st)), ENOTCONN);
    EXPECT_FALSE(clearDeadMount(folder)) << "only the dead mount itself is touched";

    auto volume = std::make_shared<MemoryVolume>();
    {
        // Nothing in this test has cleared the dead mount at mnt, so the session must do so itself
        // to get its own mount up.
        Served served(volume, mnt);
        EXPECT_EQ(served.failure(), "");
        EXPECT_EQ(stat(mnt.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, 1u);
        EXPECT_FALSE(clearDeadMount(mnt)) << "a live mount is left alone";
    }
    EXPECT_FALSE(mountedAt(mnt));
    // Reached with a mount only if the check above failed; remove_all must not run into it.
    if (mountedAt(mnt)) unmountLazily(mnt);
    fs::remove_all(folder);
}

// An ordinary user's mount goes through fusermount3. libfuse runs the tool from a fork whose child
// sets its environment before the exec, and that child hangs for good when another thread held
// the allocator's lock at the fork; the session starts the tool without forking. The part that
// mounts runs in this program started again as nobody.
constexpr const char* userMountPoint = "ZARVO_TEST_USER_MOUNT_POINT";
// At namespace scope because the fork handler is a plain function pointer and can't capture
// anything.
std::atomic<int> forks{0};

// The child's half of the test below. It registers the fork counter before mounting, so the count
// covers the mount, the file access and the unmount. Use EXPECT and not ASSERT once the threads
// are running: an early return would destroy threads not yet joined, which ends the program.
void mountAsOrdinaryUser(const fs::path& point) {
    ASSERT_NE(geteuid(), 0u);
    ::pthread_atfork([] { ++forks; }, nullptr, nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        // 64 strings of 200 characters are too long to be stored inside the string objects, so
        // these threads keep allocating and freeing memory. That makes it likely that one holds
        // the allocator's lock if a fork happens.
        busy.emplace_back([&done] {
            while (!done.load()) {
                std::vector<std::string> churn(64, std::string(200, 'x'));
            }
        });
    }
    {
        Served served(std::make_shared<MemoryVolume>(), point);
        EXPECT_EQ(served.failure(), "");
        EXPECT_TRUE(mountedAt(point));
        EXPECT_EQ(forks.load(), 0) << "the mount forked";
        writeAll(point / "note.txt", "through the mount");
        EXPECT_EQ(readAll(point / "note.txt"), "through the mount");
        // Stopped here explicitly; the destructor's own call then does nothing.
        served.stop();
    }
    EXPECT_FALSE(mountedAt(point));
    EXPECT_EQ(forks.load(), 0) << "the unmount forked";
    // Must be set before the joins, since the threads loop until they see it.
    done = true;
    for (auto& t : busy) t.join();
}

// Runs in two roles. Started normally as root, it prepares a folder and starts this same program
// as nobody; in that child the environment variable is set, so the first line goes to the mounting
// part instead.
TEST(FuseUserMountTest, AnOrdinaryUserMountsWithoutAForkWhileOtherThreadsRun) {
    if (const char* point = std::getenv(userMountPoint)) return mountAsOrdinaryUser(point);
    std::string why;
    if (!fuseUsable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
    if (geteuid() != 0) GTEST_SKIP() << "running the mount as nobody needs root";
    const fs::path setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0 ||
        (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0))
        GTEST_SKIP() << "setpriv or fusermount3 is not installed";
    const auto self = fs::read_symlink("/proc/self/exe");
    // 65534 is the usual id of nobody. Clearing the groups keeps root's supplementary groups from
    // giving the child extra rights.
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Tries the access first as nobody, since the program may lie in a folder that only its owner
    // can enter. That is a reason to skip, not a failure.
    auto reach = asNobody;
    reach.insert(reach.end(), {"/usr/bin/test", "-x", self.string()});
    if (!zarvo::process::run(setpriv, reach).succeeded()) GTEST_SKIP() << "nobody can't run " << self;

    const auto folder = freshFolder();
    // Mode 0755: root owns this folder, and nobody has to pass through it to reach the mount
    // point.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const auto point = folder / "mnt";
    fs::create_directories(point);
    // An ordinary user may mount only on a folder they can write to, so nobody is made its owner.
    ASSERT_EQ(::chown(point.c_str(), 65534, 65534), 0);
    zarvo::process::Options options;
    options.timeLimit = 120s;  // ends a mount that hangs, so that it fails instead
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    // This selects the child's role. Without it the child would skip for not being root, and a
    // skipped test still exits with success.
    environment.push_back(std::string(userMountPoint) + "=" + point.string());
    options.environment = environment;
    auto arguments = asNobody;
    // The filter keeps the child to this test, so it does not run the whole suite as nobody.
    arguments.insert(arguments.end(),
                     {self.string(), "--gtest_filter=FuseUserMountTest.*", "--gtest_brief=1"});
    const auto ran = zarvo::process::run(setpriv, arguments, options);
    EXPECT_TRUE(ran.succeeded()) << ran.standardOutput << ran.standardError;
    // A child ended by the time limit can leave its mount behind, which has to go before the
    // folder is removed.
    if (mountedAt(point)) unmountLazily(point);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
