// The drive mounted for real: `zarvofs` against the local service, driven with ordinary programs
// and system calls. Needs /dev/fuse and a keyring on the session bus (the test runs under
// dbus-run-session with an unlocked keyring); skips with the reason otherwise.

#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Http/Http.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Url/Url.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/PrivateKeyring.hpp"
#include "tests/Support/S3TestStore.hpp"
#include "tests/Support/TestSeed.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int errnoOf(int result) {
    return result == 0 ? 0 : errno;
}

std::optional<zarvo::volumes::MountEntry> mountAt(const fs::path& point) {
    auto entry = zarvo::volumes::visibleMountAt(
        zarvo::volumes::parseMountInfo(zarvo::volumes::readMountInfo()), point);
    if (!entry || entry->fileSystemType != "fuse.zarvofs") return std::nullopt;
    return entry;
}

bool mountedAt(const fs::path& point) {
    return mountAt(point).has_value();
}

// Whether the mount answers: statfs is never answered from the kernel's caches.
int statfsError(const fs::path& point) {
    struct statvfs st {};
    return statvfs(point.c_str(), &st) == 0 ? 0 : errno;
}

// Whether a FUSE file system answers at the point (not the folder beneath a detached mount).
bool servedByFuse(const fs::path& point) {
    struct statfs st {};
    constexpr long fuseMagic = 0x65735546;
    return ::statfs(point.c_str(), &st) == 0 && static_cast<long>(st.f_type) == fuseMagic;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

zarvo::process::Result tool(const std::string& program, const std::vector<std::string>& args) {
    return zarvo::process::run(program, args);
}

// One run of zarvofs, its standard error in a file.
class Drive {
  public:
    Drive(fs::path container, fs::path mountPoint, std::string api, fs::path log)
        : container_(std::move(container)),
          mountPoint_(std::move(mountPoint)),
          api_(std::move(api)),
          log_(std::move(log)) {}
    ~Drive() { stop(SIGKILL); }

    // Starts the program; true once the drive is mounted, false when it ended first.
    bool start() {
        auto before = mountAt(mountPoint_);
        // A dead mount is not a drive (and its id may be handed to the new mount). The new program
        // detaches it before it mounts, and in between the folder beneath answers statfs too: only
        // a FUSE file system answering there is the new drive.
        if (before && statfsError(mountPoint_) != 0) before.reset();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (entry.rfind("ZARVO_", 0) != 0 || entry.rfind("ZARVO_LOG_", 0) == 0) env.emplace_back(entry);
        }
        env.push_back("ZARVO_CONTAINER=" + container_.string());
        env.push_back("ZARVO_MOUNT_POINT=" + mountPoint_.string());
        env.push_back("ZARVO_API=" + api_);
        for (const auto& e : extraEnv_) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = ZARVO_BINARY_DIR "/FileSystemExtension/Program/zarvofs";
        std::vector<char*> argv = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) return false;
        // A new mount: not the one (maybe dead) that was there before.
        const bool up = eventually(
                            [&] {
                                auto now = mountAt(mountPoint_);
                                return exited() || (now && (!before || now->mountId != before->mountId) &&
                                                    servedByFuse(mountPoint_));
                            },
                            60s) &&
                        !exited();
        if (!up) {
            auto now = mountAt(mountPoint_);
            std::fprintf(stderr, "start: ended %d, mount before %d now %d, statfs error %d, FUSE %d\n",
                         exited(), before ? before->mountId : -1, now ? now->mountId : -1,
                         statfsError(mountPoint_), servedByFuse(mountPoint_));
        }
        return up;
    }
    // Waits for the program to end; its exit status, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return status_;
        eventually([&] { return exited(); }, limit);
        return exited() ? status_ : -1;
    }
    int stop(int signal) {
        if (pid_ > 0 && !exited()) ::kill(pid_, signal);
        // Generous on a loaded machine: what it catches is a drive that never ends.
        return wait(90s);
    }
    std::string log() const { return readAll(log_); }
    // More environment for the next start, e.g. "ZARVO_POLL_SECONDS=3600".
    void setEnvironment(std::vector<std::string> entries) { extraEnv_ = std::move(entries); }

  private:
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }

    fs::path container_, mountPoint_;
    std::string api_;
    fs::path log_;
    std::vector<std::string> extraEnv_;
    pid_t pid_ = 0;
    int status_ = -1;
};

class MountedDriveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!zarvo::filesystem::fuseUsable(&why)) {
            skipReason = "FUSE is not usable here: " + why;
            return;
        }
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            skipReason = "no session bus with a keyring (run under dbus-run-session)";
            return;
        }
        folder = fs::temp_directory_path() / ("mounted-drive-" + std::to_string(getpid()));
        fs::create_directories(folder / "container");
        zarvo::testing::DevServiceOptions serviceOptions;
        // Requests that get no answer: enough workers stay free for the rest.
        serviceOptions.testFaults = true;
        serviceOptions.extraArgs = {"--threads", "160"};
        serviceOptions.extraArgs.insert(serviceOptions.extraArgs.end(), extraServiceArgs.begin(),
                                        extraServiceArgs.end());
        service = new zarvo::testing::DevServiceProcess(serviceOptions);
        token = service->signIn();
        try {
            zarvo::TokenStore::shared().save(token);
        } catch (const std::exception& e) {
            skipReason = std::string("the keyring can't keep the token: ") + e.what();
            return;
        }
        if (zarvo::TokenStore::shared().token() != token) {
            skipReason = "the keyring does not answer";
            return;
        }
        drive =
            new Drive(folder / "container", folder / "Tandry", service->apiBaseUrl(), folder / "zarvofs.log");
        if (!drive->start()) startFailure = "zarvofs did not mount: " + drive->log();
    }
    static void TearDownTestSuite() {
        if (drive) drive->stop(SIGTERM);
        delete drive;
        drive = nullptr;
        if (!folder.empty() && mountedAt(folder / "Tandry"))
            zarvo::filesystem::unmountLazily(folder / "Tandry");
        delete service;
        service = nullptr;
        if (!folder.empty()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_EQ(startFailure, "");
        if (!mountedAt(mnt()) || statfsError(mnt()) != 0) {
            ASSERT_TRUE(drive->start()) << drive->log();
        }
    }

    static fs::path mnt() { return folder / "Tandry"; }
    static fs::path container() { return folder / "container"; }

    static std::shared_ptr<zarvo::ZarvoAPI> client(std::string as = token) {
        return std::make_shared<zarvo::ZarvoAPI>(*zarvo::Url::parse(service->apiBaseUrl()),
                                                 zarvo::http::Session::make(), [as] { return as; });
    }
    // The service's item of that name in the drive's top folder, once it has the given size.
    static std::optional<zarvo::RemoteItem> onService(const std::string& name, std::int64_t size) {
        auto api = client();
        std::optional<zarvo::RemoteItem> found;
        eventually(
            [&] {
                try {
                    for (const auto& item : api->children("root", std::nullopt, 500, {}).items)
                        if (item.name == name && item.size == size) found = item;
                } catch (const std::exception&) {
                }
                return found.has_value();
            },
            60s);
        return found;
    }

    static inline std::string skipReason, startFailure, token;
    // More arguments for the suite's service (another store).
    static inline std::vector<std::string> extraServiceArgs;
    static inline fs::path folder;
    static inline zarvo::testing::DevServiceProcess* service = nullptr;
    static inline Drive* drive = nullptr;
};

struct MountedDriveTestAccess : MountedDriveTest {
    static zarvo::testing::DevServiceProcess& service() { return *MountedDriveTest::service; }
    static const std::string& token() { return MountedDriveTest::token; }
    using MountedDriveTest::client;
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Reads `reads` ranges of up to `longest` bytes at random places of `file` (seeded), each against
// the bytes it must hold.
void expectReadsAtRandomPlaces(const fs::path& file, const std::string& bytes, unsigned seed, int reads,
                               std::size_t longest) {
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << file;
    std::mt19937 random(seed);
    for (int i = 0; i < reads; ++i) {
        std::size_t offset = random() % bytes.size();
        std::size_t length = 1 + random() % longest;
        std::string got(length, '\0');
        auto n = pread(fd, got.data(), length, static_cast<off_t>(offset));
        EXPECT_GE(n, 0) << "at " << offset;
        got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        EXPECT_TRUE(got == bytes.substr(offset, length)) << "at " << offset;
    }
    close(fd);
}

TEST_F(MountedDriveTest, TheStartUpTrailNamesEveryStep) {
    auto trail = readAll(container() / "drive-startup.txt");
    for (const char* line :
         {"load: start", "sign-in: reading the keychain", "account: asking the server", "account: ok",
          "keys: unlocking", "keys: done (none)", "drive: made from this computer's saved files",
          "load: ready", "activate: start (unfinished uploads, first sync)", "activate: drive started",
          "activate: ready"})
        EXPECT_NE(trail.find(line), std::string::npos) << line << "\n" << trail;
    // Activation puts nothing of its own in the user's root, no indexer marker of another desktop either.
    EXPECT_FALSE(fs::exists(mnt() / ".metadata_never_index"));
    struct stat st {};
    ASSERT_EQ(stat(mnt().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    // The status task publishes the drive's status for the other programs.
    ASSERT_TRUE(eventually([] { return fs::exists(container() / "drive-status.json"); }, 10s));
    EXPECT_NO_THROW(zarvo::ZarvoDrive::Status::decode(readAll(container() / "drive-status.json")));
}

// The container as the other programs see it: this process writes the records they would.
class ContainerOf {
  public:
    explicit ContainerOf(const fs::path& folder) {
        if (const char* old = std::getenv("ZARVO_CONTAINER")) old_ = old;
        setenv("ZARVO_CONTAINER", folder.c_str(), 1);
    }
    ~ContainerOf() {
        if (old_)
            setenv("ZARVO_CONTAINER", old_->c_str(), 1);
        else
            unsetenv("ZARVO_CONTAINER");
    }

  private:
    std::optional<std::string> old_;
};

zarvo::ZarvoDrive::Status publishedStatus(const fs::path& container) {
    try {
        return zarvo::ZarvoDrive::Status::decode(readAll(container / "drive-status.json"));
    } catch (const std::exception&) {
        return {};
    }
}

TEST_F(MountedDriveTest, AStoppedUploadIsHeldAtOnceAndTakenOutOfTheDriveAfterTenSeconds) {
    ContainerOf shared(container());
    zarvo::UploadSettings paused;
    paused.paused = true;
    paused.save();
    ASSERT_TRUE(eventually([] { return publishedStatus(container()).uploadsPaused; }, 10s));

    const std::string draft = randomBytes(200'000, 5);
    writeAll(mnt() / "Draft to stop.bin", draft);
    zarvo::StoppedUploads stopped;
    stopped.paths["Draft to stop.bin"] = std::chrono::system_clock::now() - std::chrono::seconds(11);
    stopped.paths["Never here.bin"] = std::chrono::system_clock::now() - std::chrono::seconds(11);
    stopped.save();

    ASSERT_TRUE(eventually([] { return zarvo::StoppedUploads::loadDone().size() == 2; }, 10s));
    auto done = zarvo::StoppedUploads::loadDone();
    EXPECT_EQ(done["Draft to stop.bin"], "moved");
    EXPECT_EQ(done["Never here.bin"], "gone");
    EXPECT_TRUE(readAll(container() / "Stopped uploads" / "Draft to stop.bin") == draft);
    EXPECT_FALSE(fs::exists(mnt() / "Draft to stop.bin"));

    // Outcomes of paths no longer stopped are dropped.
    zarvo::StoppedUploads{}.save();
    EXPECT_TRUE(eventually([] { return zarvo::StoppedUploads::loadDone().empty(); }, 10s));
    zarvo::UploadSettings{}.save();
    EXPECT_TRUE(eventually([] { return !publishedStatus(container()).uploadsPaused; }, 10s));
}

// The panel's "Pause for 1 Hour" writes only a deadline into upload-settings.json.
TEST_F(MountedDriveTest, ATimedPauseHoldsNewUploadsUntilItIsLifted) {
    ContainerOf shared(container());
    zarvo::UploadSettings paused;
    paused.pausedUntil = std::chrono::system_clock::now() + std::chrono::hours(1);
    paused.save();
    ASSERT_TRUE(eventually([] { return publishedStatus(container()).uploadsPaused; }, 10s));

    writeAll(mnt() / "Held while paused.txt", "held while paused");
    ASSERT_TRUE(eventually([] { return publishedStatus(container()).pendingUploads >= 1; }, 10s));
    auto listed = [] {
        for (const auto& item : client()->children("root", std::nullopt, 500, {}).items)
            if (item.name == "Held while paused.txt") return true;
        return false;
    };
    // Well past the drive's upload delay, nothing was sent.
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(listed()) << "sent while paused";
        std::this_thread::sleep_for(500ms);
    }

    zarvo::UploadSettings{}.save();
    EXPECT_TRUE(onService("Held while paused.txt", 17)) << "not sent after the pause was lifted";
}

TEST_F(MountedDriveTest, FilesAndFoldersBehaveAsOnALocalDisk) {
    auto top = mnt() / "work";
    ASSERT_EQ(tool("/usr/bin/mkdir", {"-p", (top / "a").string(), (top / "b").string()}).exitCode, 0);

    // Appends, truncates, writes past the end.
    writeAll(top / "a" / "notes", "one");
    {
        std::ofstream out(top / "a" / "notes", std::ios::binary | std::ios::app);
        out << "+two";
    }
    EXPECT_EQ(readAll(top / "a" / "notes"), "one+two");
    ASSERT_EQ(truncate((top / "a" / "notes").c_str(), 3), 0);
    EXPECT_EQ(readAll(top / "a" / "notes"), "one");
    ASSERT_EQ(truncate((top / "a" / "notes").c_str(), 8), 0);
    EXPECT_EQ(readAll(top / "a" / "notes"), std::string("one\0\0\0\0\0", 8));

    // Renames: plain, over an existing file, across folders.
    writeAll(top / "a" / "other", "other");
    EXPECT_EQ(rename((top / "a" / "notes").c_str(), (top / "a" / "renamed").c_str()), 0);
    EXPECT_EQ(rename((top / "a" / "other").c_str(), (top / "a" / "renamed").c_str()), 0);
    EXPECT_EQ(readAll(top / "a" / "renamed"), "other");
    EXPECT_EQ(rename((top / "a" / "renamed").c_str(), (top / "b" / "moved").c_str()), 0);
    EXPECT_EQ(readAll(top / "b" / "moved"), "other");
    EXPECT_FALSE(fs::exists(top / "a" / "renamed"));

    // Removal, links.
    writeAll(top / "b" / "gone", "x");
    EXPECT_EQ(unlink((top / "b" / "gone").c_str()), 0);
    EXPECT_FALSE(fs::exists(top / "b" / "gone"));
    EXPECT_EQ(errnoOf(rmdir((top / "b").c_str())), ENOTEMPTY);
    ASSERT_EQ(symlink("../b/moved", (top / "a" / "link").c_str()), 0);
    EXPECT_EQ(fs::read_symlink(top / "a" / "link"), "../b/moved");
    EXPECT_EQ(readAll(top / "a" / "link"), "other");
    auto ln = tool("/usr/bin/ln", {(top / "b" / "moved").string(), (top / "b" / "hard").string()});
    EXPECT_FALSE(ln.succeeded());
    EXPECT_NE(ln.standardError.find("Operation not supported"), std::string::npos) << ln.standardError;

    // Names the root keeps for itself.
    EXPECT_EQ(errnoOf(mkdir((mnt() / ".Trashes").c_str(), 0755)), EACCES);

    // Extended attributes.
    auto file = (top / "b" / "moved").string();
    EXPECT_EQ(setxattr(file.c_str(), "user.tag", "red", 3, XATTR_CREATE), 0);
    EXPECT_EQ(errnoOf(setxattr(file.c_str(), "user.tag", "blue", 4, XATTR_CREATE)), EEXIST);
    EXPECT_EQ(errnoOf(setxattr(file.c_str(), "user.none", "v", 1, XATTR_REPLACE)), ENODATA);
    EXPECT_EQ(getxattr(file.c_str(), "user.tag", nullptr, 0), 3);
    char small[2];
    EXPECT_EQ(getxattr(file.c_str(), "user.tag", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    char value[16];
    ASSERT_EQ(getxattr(file.c_str(), "user.tag", value, sizeof value), 3);
    EXPECT_EQ(std::string(value, 3), "red");
    EXPECT_EQ(getxattr(file.c_str(), "user.missing", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    // It follows the file through a move.
    EXPECT_EQ(rename(file.c_str(), (top / "a" / "moved-back").c_str()), 0);
    EXPECT_EQ(getxattr((top / "a" / "moved-back").c_str(), "user.tag", value, sizeof value), 3);
    // Files without attributes are answered from memory: none listed, every name absent, also
    // once a file's last attribute went; one set a moment ago is found at once.
    auto bare = (top / "a" / "bare").string();
    writeAll(bare, "x");
    EXPECT_EQ(listxattr(bare.c_str(), nullptr, 0), 0);
    EXPECT_EQ(errnoOf(getxattr(bare.c_str(), "user.tag", value, sizeof value)), ENODATA);
    EXPECT_EQ(setxattr(bare.c_str(), "user.tag", "v", 1, 0), 0);
    EXPECT_EQ(getxattr(bare.c_str(), "user.tag", value, sizeof value), 1);
    EXPECT_EQ(listxattr(bare.c_str(), nullptr, 0), 9);
    EXPECT_EQ(removexattr(bare.c_str(), "user.tag"), 0);
    EXPECT_EQ(listxattr(bare.c_str(), nullptr, 0), 0);
    EXPECT_EQ(errnoOf(getxattr(bare.c_str(), "user.tag", value, sizeof value)), ENODATA);

    // Preallocation reserves and extends the size, as on a local disk; other modes are refused.
    int fd = open((top / "reserved").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fallocate(fd, 0, 0, 5000), 0);
    EXPECT_EQ(errnoOf(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 9000)), EOPNOTSUPP);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readAll(top / "reserved"), std::string(5000, '\0'));

    // A folder's modify time moves when its entries change; a time set on purpose stays, to the
    // millisecond.
    struct timespec set[2] = {{1'000'000'000, 0}, {1'200'000'000, 250'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (top / "a").c_str(), set, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat((top / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
    for (auto change : std::vector<std::function<void()>>{
             [&] { writeAll(top / "a" / "fresh", "f"); },
             [&] { fs::rename(top / "a" / "fresh", top / "a" / "fresher"); },
             [&] { fs::remove(top / "a" / "fresher"); },
         }) {
        ASSERT_EQ(utimensat(AT_FDCWD, (top / "a").c_str(), set, 0), 0);
        change();
        ASSERT_EQ(stat((top / "a").c_str(), &st), 0);
        EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000);
    }

    auto df = tool("/usr/bin/df", {"-k", mnt().string()});
    EXPECT_TRUE(df.succeeded()) << df.standardError;
    EXPECT_NE(df.standardOutput.find("Tandry"), std::string::npos) << df.standardOutput;
}

TEST_F(MountedDriveTest, LimitsAndCountsAnswerAsOnALocalDisk) {
    auto top = mnt() / "limits";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);

    // Link targets as long as a local disk takes them; the kernel refuses longer ones.
    const std::string target(4095, 't');
    ASSERT_EQ(errnoOf(symlink(target.c_str(), (top / "long-link").c_str())), 0);
    EXPECT_EQ(fs::read_symlink(top / "long-link").string(), target);
    EXPECT_EQ(errnoOf(symlink(std::string(4096, 't').c_str(), (top / "longer-link").c_str())), ENAMETOOLONG);

    // A size past the largest file is the caller's mistake: EFBIG, the file as it was, and
    // nothing logged as a failure of the drive.
    writeAll(top / "sized", "abc");
    for (off_t size : {off_t(1) << 50, std::numeric_limits<off_t>::max()}) {
        EXPECT_EQ(errnoOf(truncate((top / "sized").c_str(), size)), EFBIG) << size;
    }
    int fd = open((top / "sized").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "x", 1, off_t(1) << 50), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(errnoOf(fallocate(fd, 0, off_t(1) << 50, 4096)), EFBIG);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(readAll(top / "sized"), "abc");
    EXPECT_EQ(drive->log().find("set size"), std::string::npos) << drive->log();

    // Access times stay as set, apart from the modify time.
    struct timespec times[2] = {{1'100'000'000, 0}, {1'200'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (top / "sized").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat((top / "sized").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'100'000'000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);

    // A folder's link count counts its subfolders, or is 1 ("not kept") for tree walkers.
    ASSERT_EQ(mkdir((top / "one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top / "two").c_str(), 0755), 0);
    ASSERT_EQ(stat(top.c_str(), &st), 0);
    EXPECT_TRUE(st.st_nlink == 1 || st.st_nlink == 4) << st.st_nlink;
    auto found = tool("/usr/bin/find", {top.string(), "-type", "d"});
    EXPECT_NE(found.standardOutput.find("/two"), std::string::npos) << found.standardOutput;

    // An attribute name that isn't text would be kept but never listed (and so lost by every
    // copy): it is refused.
    auto file = (top / "sized").string();
    const std::string notText = "user.\xff\xfe-tag";
    EXPECT_EQ(errnoOf(setxattr(file.c_str(), notText.c_str(), "v", 1, 0)), EINVAL);
    EXPECT_EQ(errnoOf(setxattr(file.c_str(), "user.text", "v", 1, 0)), 0);
    char names[256];
    auto listed = listxattr(file.c_str(), names, sizeof names);
    ASSERT_GE(listed, 0);
    EXPECT_EQ(std::string(names, static_cast<std::size_t>(listed)), std::string("user.text\0", 10));
}

// A program lists a folder over and over while others save files in it the way editors do
// (write aside, rename over, remove): nothing fails that would not fail on a local disk.
TEST_F(MountedDriveTest, ListingInALoopWhileOthersCreateRenameAndRemoveFailsNothing) {
    auto busy = mnt() / "busy";
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    std::atomic<bool> done{false};
    std::atomic<int> listings{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto failed = [&](const std::string& what) {
        std::lock_guard guard(failuresLock);
        failures.push_back(what + ": " + std::strerror(errno));
    };
    std::thread lister([&] {
        while (!done.load()) {
            DIR* dir = opendir(busy.c_str());
            if (!dir) {
                failed("opendir");
                continue;
            }
            while (readdir(dir)) {
            }
            closedir(dir);
            ++listings;
        }
    });
    std::vector<std::thread> savers;
    for (int w = 0; w < 3; ++w) {
        savers.emplace_back([&, w] {
            const auto name = "doc-" + std::to_string(w);
            const auto aside = busy / (name + ".tmp"), saved = busy / (name + ".txt");
            for (int i = 0; i < 150; ++i) {
                int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) {
                    failed("create " + aside.filename().string());
                    continue;
                }
                auto text = std::to_string(i);
                if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed("write");
                if (close(fd) != 0) failed("close");
                if (rename(aside.c_str(), saved.c_str()) != 0) failed("rename");
                struct stat st {};
                if (stat(aside.c_str(), &st) == 0 || errno != ENOENT)
                    failed("the old name still leads somewhere");
                if (i % 3 == 2 && unlink(saved.c_str()) != 0) failed("unlink");
            }
        });
    }
    for (auto& t : savers) t.join();
    done = true;
    lister.join();
    EXPECT_GT(listings.load(), 0);
    std::lock_guard guard(failuresLock);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

// A service that takes requests and answers nothing: readers that give up go at once, and
// work that needs no service goes on meanwhile.
TEST_F(MountedDriveTest, AStalledServiceHoldsUpNeitherReadersThatGiveUpNorOtherWork) {
    auto source = folder / "far.bin";
    const auto bytes = randomBytes(8 << 20, 3);
    writeAll(source, bytes);
    client()->uploadNewFile(source, "far.bin", "root", "test-far", std::chrono::system_clock::now(), false,
                            nullptr, {});
    const auto far = mnt() / "far.bin";
    ASSERT_TRUE(eventually(
        [&] {
            struct stat st {};
            return stat(far.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(bytes.size());
        },
        90s))
        << "the drive never showed the service's file";

    // More readers than the drive has threads for its operations, each stalled.
    const std::size_t count = 70;
    service->injectFault({{"path", "/storage/*"}, {"action", "stall"}, {"stallMs", 60000}, {"count", count}});
    std::vector<pid_t> readers;
    for (std::size_t i = 0; i < count; ++i) {
        // Direct reads at distinct places: each one its own request to the drive.
        std::vector<std::string> words = {"/usr/bin/dd",  "if=" + far.string(),
                                          "of=/dev/null", "bs=4096",
                                          "count=1",      "skip=" + std::to_string(i * 28),
                                          "iflag=direct", "status=none"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) readers.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    ASSERT_EQ(readers.size(), count);
    std::this_thread::sleep_for(2s);  // the readers reach the drive

    zarvo::process::Options quick;
    quick.timeLimit = 20s;
    auto touched = zarvo::process::run("/usr/bin/touch", {(mnt() / "meanwhile").string()}, quick);
    EXPECT_TRUE(touched.succeeded()) << (touched.timedOut ? "timed out" : touched.standardError);
    auto listed = zarvo::process::run("/usr/bin/ls", {"-l", mnt().string()}, quick);
    EXPECT_TRUE(listed.succeeded()) << (listed.timedOut ? "timed out" : listed.standardError);

    for (pid_t pid : readers) kill(pid, SIGKILL);
    std::size_t gone = 0;
    eventually(
        [&] {
            for (auto& pid : readers) {
                int status = 0;
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    ++gone;
                }
            }
            return gone == readers.size();
        },
        20s);
    EXPECT_EQ(gone, readers.size()) << "killed readers still wait for the service";

    // Once the service answers again, so do reads.
    service->clearFaults();
    EXPECT_TRUE(eventually(
        [&] {
            return tool("/usr/bin/cmp", {source.string(), far.string()}).succeeded();
        },
        120s));
}

TEST_F(MountedDriveTest, RandomOperationsOnFilesMatchAModelAndSurviveARemountWithAnEmptyCache) {
    // Two files side by side, so that their uploads and reads meet.
    const unsigned seed = zarvo::test::testSeed();
    std::vector<std::pair<fs::path, unsigned>> files = {{mnt() / "random-1.bin", seed},
                                                        {mnt() / "random-2.bin", seed + 1}};
    std::vector<std::thread> runs;
    std::vector<zarvo::process::Result> results(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        runs.emplace_back([&, i] {
            // The default half minute is too short under the sanitizers on a busy machine.
            zarvo::process::Options options;
            options.timeLimit = std::chrono::minutes(10);
            results[i] = zarvo::process::run("/usr/bin/python3",
                                             {ZARVO_RANDOM_OPS, files[i].first.string(), "800",
                                              std::to_string(files[i].second), "2097152"},
                                             options);
        });
    }
    for (auto& t : runs) t.join();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(results[i].succeeded())
            << "seed " << files[i].second << ": exit " << results[i].exitCode.value_or(-1) << ", signal "
            << results[i].signal.value_or(0) << ", timed out " << results[i].timedOut << ", "
            << results[i].standardError;
        expected.push_back(readAll(files[i].first));
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(
            onService(files[i].first.filename().string(), static_cast<std::int64_t>(expected[i].size())));
    ASSERT_EQ(drive->stop(SIGTERM), 0);
    fs::remove_all(container() / "Drive" / "Cache");
    ASSERT_TRUE(drive->start()) << drive->log();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(readAll(files[i].first) == expected[i]) << i;
}

TEST_F(MountedDriveTest, AFileRemovedOrReplacedWhileOpenStaysUsableThroughItsHandles) {
    const fs::path kept = container() / "Drive" / "Open removed";
    struct Case {
        const char* what;
        bool uploadedFirst;  // the contents are on the service only, not staged here
        bool replace;        // a rename puts another file over it instead of an unlink
    };
    for (const Case c :
         {Case{"removed, still staged", false, false}, Case{"removed, on the service", true, false},
          Case{"replaced by a rename", false, true}}) {
        SCOPED_TRACE(c.what);
        const std::string name =
            std::string("open-") + (c.uploadedFirst ? "u" : "s") + (c.replace ? "r" : "") + ".bin";
        const std::string before = randomBytes(300'000, 9);
        writeAll(mnt() / name, before);
        if (c.uploadedFirst) {
            ASSERT_TRUE(onService(name, static_cast<std::int64_t>(before.size())));
            // Remount with an empty cache so that nothing of the file is on this computer.
            ASSERT_EQ(drive->stop(SIGTERM), 0);
            fs::remove_all(container() / "Drive" / "Cache");
            ASSERT_TRUE(drive->start()) << drive->log();
        }
        int fd = ::open((mnt() / name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.replace) {
            writeAll(mnt() / "newer.bin", "the new one");
            fs::rename(mnt() / "newer.bin", mnt() / name);
            EXPECT_EQ(readAll(mnt() / name), "the new one");
        } else {
            fs::remove(mnt() / name);
            EXPECT_FALSE(fs::exists(mnt() / name));
        }
        std::string back(before.size(), '\0');
        ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(before.size()))
            << strerror(errno);
        EXPECT_TRUE(back == before);
        ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(before.size())), 4);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(before.size() + 4));
        EXPECT_EQ(st.st_nlink, 0u);
        char tail[4] = {};
        ASSERT_EQ(::pread(fd, tail, 4, static_cast<off_t>(before.size())), 4);
        EXPECT_EQ(std::string(tail, 4), "tail");
        ::close(fd);
        // The kept contents go with the last handle.
        EXPECT_TRUE(eventually([&] { return !fs::exists(kept) || fs::is_empty(kept); }, 5s));
        if (c.replace) {
            EXPECT_EQ(readAll(mnt() / name), "the new one");
            fs::remove(mnt() / name);
        }
    }
}

TEST_F(MountedDriveTest, ABigCopyReadsBackTheSameBytesAfterARemountWithAnEmptyCache) {
    auto source = folder / "source.bin";
    auto bytes = randomBytes(20 * 1024 * 1024, 11);
    writeAll(source, bytes);
    auto copy = tool("/usr/bin/cp", {source.string(), (mnt() / "big.bin").string()});
    ASSERT_TRUE(copy.succeeded()) << copy.standardError;
    EXPECT_TRUE(tool("/usr/bin/cmp", {source.string(), (mnt() / "big.bin").string()}).succeeded());

    ASSERT_TRUE(onService("big.bin", static_cast<std::int64_t>(bytes.size()))) << "never uploaded";
    EXPECT_EQ(drive->stop(SIGTERM), 0) << drive->log();
    EXPECT_FALSE(mountedAt(mnt())) << "a clean stop unmounts";
    std::error_code ignored;
    fs::remove_all(container() / "Drive" / "Cache", ignored);
    ASSERT_TRUE(drive->start()) << drive->log();

    auto compare = tool("/usr/bin/cmp", {source.string(), (mnt() / "big.bin").string()});
    EXPECT_TRUE(compare.succeeded()) << compare.standardOutput << compare.standardError;
    expectReadsAtRandomPlaces(mnt() / "big.bin", bytes, 5, 30, 200'000);
}

// The app signs out only on a status the stopped drive wrote: a clean stop leaves one.
TEST_F(MountedDriveTest, AStoppedDriveLeavesTheStatusOfWhatIsStillWaiting) {
    writeAll(mnt() / "last-status.txt", "kept");
    std::error_code ignored;
    fs::remove(container() / "drive-status.json", ignored);
    EXPECT_EQ(drive->stop(SIGTERM), 0) << drive->log();
    auto text = zarvo::files::tryReadFile(container() / "drive-status.json", 1 << 20);
    ASSERT_TRUE(text.has_value()) << "no status written at the stop";
    EXPECT_NO_THROW((void)zarvo::ZarvoDrive::Status::decode(*text));
    ASSERT_TRUE(drive->start()) << drive->log();
}

// An editor saves a file in place (cut to nothing, write again, close) while other programs read
// it whole: every read returns bytes that were written (the old or new contents, or a short
// read), never a stretch of zeros the file never held. Uncached readers see the drive's own
// answers; cached ones see what the kernel made of them.
TEST_F(MountedDriveTest, ReadersOfAFileSavedInPlaceNeverSeeBytesThatWereNotWritten) {
    const auto file = mnt() / "saved in place.bin";
    const std::string contents = randomBytes(64 * 1024, 31);
    writeAll(file, contents);
    ASSERT_EQ(readAll(file), contents);

    constexpr int saves = 600;
    std::atomic<bool> saving{true};
    std::mutex lock;
    std::string fault;
    auto report = [&](std::string what) {
        std::lock_guard hold(lock);
        if (fault.empty()) fault = std::move(what);
    };
    auto failed = [&] {
        std::lock_guard hold(lock);
        return !fault.empty();
    };

    std::thread writer([&] {
        for (int i = 0; i < saves && !failed(); ++i) {
            // Both ways an editor saves in place: a cut after opening, or an open that cuts.
            const bool cutAtOpen = i % 2 == 1;
            int fd = ::open(file.c_str(), cutAtOpen ? O_WRONLY | O_TRUNC : O_RDWR);
            if (fd < 0) {
                report(std::string("open for saving: ") + std::strerror(errno));
                break;
            }
            if (!cutAtOpen && ::ftruncate(fd, 0) != 0) report(std::string("cut: ") + std::strerror(errno));
            if (::pwrite(fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
                report(std::string("write: ") + std::strerror(errno));
            if (::close(fd) != 0) report(std::string("close: ") + std::strerror(errno));
        }
        saving = false;
    });

    std::atomic<long> reads{0};
    std::atomic<long> whole{0};
    auto reader = [&](bool uncached) {
        constexpr std::size_t room = 128 * 1024;
        auto* buffer = static_cast<char*>(std::aligned_alloc(4096, room));
        while (saving && !failed()) {
            int fd = ::open(file.c_str(), O_RDONLY | (uncached ? O_DIRECT : 0));
            if (fd < 0) {
                report(std::string("open for reading: ") + std::strerror(errno));
                break;
            }
            std::memset(buffer, 0x5a, room);
            std::size_t got = 0;
            for (;;) {
                const ssize_t n = ::pread(fd, buffer + got, room - got, static_cast<off_t>(got));
                if (n < 0) {
                    report(std::string("read: ") + std::strerror(errno));
                    break;
                }
                got += static_cast<std::size_t>(n);
                if (n == 0 || got == room || uncached) break;  // uncached: one answer of the drive
            }
            ::close(fd);
            reads += 1;
            if (got == contents.size()) whole += 1;
            if (got > contents.size() || std::memcmp(buffer, contents.data(), got) != 0) {
                const auto zeros = std::count(buffer, buffer + got, '\0');
                report(std::string(uncached ? "an uncached" : "a cached") + " read of " +
                       std::to_string(got) + " bytes does not match what was written (" +
                       std::to_string(zeros) + " zero bytes)");
            }
        }
        std::free(buffer);
    };
    std::thread uncachedReader(reader, true);
    std::thread otherUncachedReader(reader, true);
    std::thread cachedReader(reader, false);
    writer.join();
    uncachedReader.join();
    otherUncachedReader.join();
    cachedReader.join();

    EXPECT_EQ(fault, "") << "after " << reads.load() << " reads";
    EXPECT_GT(whole.load(), 0) << "no read saw the whole file: the test tested nothing";
    EXPECT_EQ(readAll(file), contents);
}

// On a full disk a write answers as a local disk does: the bytes it counts and not one more, in
// the file and on the service, and the close after it succeeds. Each round fills the disk again,
// so that nothing the drive gave back since helps the next close.
TEST_F(MountedDriveTest, AWriteOnAFullDiskKeepsExactlyWhatItAnsweredAndItsCloseSucceeds) {
    if (geteuid() != 0) GTEST_SKIP() << "a small disk needs root to mount";
    const fs::path disk = folder / "small disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=96m") != 0)
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    const fs::path point = folder / "Small";
    fs::create_directories(disk / "container");
    fs::create_directories(point);
    Drive small(disk / "container", point, service->apiBaseUrl(), folder / "small-drive.log");
    struct Cleanup {
        Drive& drive;
        fs::path point, disk;
        ~Cleanup() {
            drive.stop(SIGTERM);
            if (mountedAt(point)) zarvo::filesystem::unmountLazily(point);
            ::umount2(disk.c_str(), MNT_DETACH);
        }
    } cleanup{small, point, disk};
    ASSERT_TRUE(small.start()) << small.log();

    const fs::path filler = disk / "filler";
    int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fill, 0);
    auto fillUp = [&] {
        for (std::size_t block : {std::size_t(1) << 20, std::size_t(4096)}) {
            const std::string bytes(block, 'f');
            while (::write(fill, bytes.data(), bytes.size()) > 0) {
            }
        }
    };

    const std::string bytes = randomBytes(1 << 20, 41);
    struct Saved {
        std::string name;
        ssize_t answered;
    };
    std::vector<Saved> saved;
    bool answeredNoSpace = false;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        fillUp();
        if (round == 0) {
            // Room for part of the write.
            struct stat st {};
            ASSERT_EQ(::fstat(fill, &st), 0);
            ASSERT_EQ(::ftruncate(fill, st.st_size - 512 * 1024), 0);
        }
        const std::string name = "full disk " + std::to_string(round) + ".bin";
        int fd = ::open((point / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        const int writeError = errno;
        if (n < 0) {
            EXPECT_EQ(writeError, ENOSPC);
            answeredNoSpace = true;
        } else {
            EXPECT_LT(n, static_cast<ssize_t>(bytes.size())) << "the disk had no room for all of it";
        }
        if (round == 0) {
            EXPECT_GT(n, 0) << "the room there was took nothing: " << std::strerror(writeError);
        }
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        saved.push_back({name, std::max<ssize_t>(n, 0)});
        struct stat st {};
        ASSERT_EQ(::stat((point / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, saved.back().answered);
    }
    ::close(fill);
    fs::remove(filler);
    // The program saw only the error number; the drive's log says which operation met it.
    if (answeredNoSpace) {
        EXPECT_NE(small.log().find("write of item"), std::string::npos) << small.log();
    }

    for (const auto& file : saved) {
        SCOPED_TRACE(file.name);
        EXPECT_TRUE(onService(file.name, file.answered)) << "not on the service with the size answered";
        EXPECT_TRUE(readAll(point / file.name) == bytes.substr(0, static_cast<std::size_t>(file.answered)));
    }
}

// Every folder and file in the container that the group or others may use, with its mode.
std::vector<std::string> openToOthers(const fs::path& root) {
    std::vector<std::string> open;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
            open.push_back(p.lexically_relative(root).string() + " " + std::to_string(st.st_mode & 07777));
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
    return open;
}

// Everything in `root` opened to the group and others, as an older drive left it.
void widen(const fs::path& root) {
    chmod(root.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) continue;
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
}

// A drive started before the app (headless, or by a script) makes the container itself: its
// status names the user's files and account-id names the account, so nothing in it is for others.
TEST_F(MountedDriveTest, TheContainerAndEverythingTheDriveWritesInItAreTheUsersAlone) {
    const auto own = folder / "own-container";
    const auto point = folder / "Own";
    fs::create_directories(point);
    const mode_t old = umask(022);
    struct Restore {
        mode_t mask;
        ~Restore() { umask(mask); }
    } restore{old};
    Drive second(own, point, service->apiBaseUrl(), folder / "own-zarvofs.log");
    struct Case {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"no container yet", [] {}},
        {"a container left open to others",
         [&] {
             widen(own);
             writeAll(own / "account-id", "left by an older app");
             chmod((own / "account-id").c_str(), 0644);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fs::exists(own), n > 0);
        c.before();
        ASSERT_TRUE(second.start()) << second.log();
        // Staging, the chunk cache, the journal, the status and the upload state all get written.
        const auto name = "modes-" + std::to_string(++n) + ".bin";
        const auto bytes = randomBytes(300'000, n);
        writeAll(point / name, bytes);
        EXPECT_EQ(readAll(point / name), bytes);
        ASSERT_TRUE(onService(name, static_cast<std::int64_t>(bytes.size()))) << "never uploaded";
        ASSERT_TRUE(eventually([&] { return fs::exists(own / "drive-status.json"); }, 10s));
        EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
        EXPECT_EQ(openToOthers(own), std::vector<std::string>{});
    }
}

TEST_F(MountedDriveTest, AFileChangedOnTheServiceIsReadBackNew) {
    writeAll(mnt() / "shared.txt", "from this computer");
    auto item = onService("shared.txt", 18);
    ASSERT_TRUE(item) << "never uploaded";
    EXPECT_EQ(readAll(mnt() / "shared.txt"), "from this computer");

    auto newer = folder / "newer.txt";
    writeAll(newer, "changed on the service, longer");
    client()->uploadContents(item->id, newer, item->contentVersion, std::chrono::system_clock::now(),
                             "elsewhere", "test-change", nullptr, {});
    EXPECT_TRUE(
        eventually([&] { return readAll(mnt() / "shared.txt") == "changed on the service, longer"; }, 60s))
        << readAll(mnt() / "shared.txt");
}

// The service changes, removes and renames files as another device would. New contents keep
// the size and the modification date, so only the drive's word can tell the kernel that the
// pages it holds for the open file are stale; the names are looked up again and again
// meanwhile, so the kernel holds them fresh when the change lands.
TEST_F(MountedDriveTest, ChangesFromTheServiceReachTheKernelsCaches) {
    const std::string before = "seen before: one", after = "seen after:  two";
    ASSERT_EQ(before.size(), after.size());
    writeAll(mnt() / "steady.txt", before);
    writeAll(mnt() / "doomed.txt", "doomed");
    writeAll(mnt() / "to-rename.txt", "renamed");
    auto steady = onService("steady.txt", static_cast<std::int64_t>(before.size()));
    auto doomed = onService("doomed.txt", 6);
    auto toRename = onService("to-rename.txt", 7);
    ASSERT_TRUE(steady && doomed && toRename) << "never uploaded";

    int fd = open((mnt() / "steady.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto readOpen = [&] {
        std::string got(before.size() + 8, '\0');
        auto n = pread(fd, got.data(), got.size(), 0);
        got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return got;
    };
    EXPECT_EQ(readOpen(), before);

    auto api = client();
    auto newer = folder / "same-size.txt";
    writeAll(newer, after);
    api->uploadContents(steady->id, newer, steady->contentVersion, steady->modificationDate(), "elsewhere",
                        "test-same-size", nullptr, {});
    api->remove(doomed->id, std::nullopt, {});
    api->move(toRename->id, "was-renamed.txt", "root", {});

    // The three changes may come in one pass or in several, as the service tells of each.
    struct stat st {};
    EXPECT_TRUE(eventually(
        [&] {
            return errnoOf(stat((mnt() / "doomed.txt").c_str(), &st)) == ENOENT &&
                   errnoOf(stat((mnt() / "to-rename.txt").c_str(), &st)) == ENOENT && readOpen() == after;
        },
        90s))
        << readOpen();
    close(fd);
    EXPECT_EQ(readAll(mnt() / "was-renamed.txt"), "renamed");
    EXPECT_EQ(readAll(mnt() / "steady.txt"), after);
}

// The file's bytes; none when it isn't there, or went between the open and the read (a delete
// from the other computer landing at that moment).
std::optional<std::string> readIfThere(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

// A second computer on the same account whose own pass comes once an hour: only the service's
// word that something changed can bring A's changes there, and it brings each kind.
TEST_F(MountedDriveTest, ChangesOnOneComputerReachAnotherWithoutWaitingForItsPass) {
    const fs::path b = folder / "Tandry-other";
    Drive other(folder / "container-other", b, service->apiBaseUrl(), folder / "zarvofs-other.log");
    other.setEnvironment({"ZARVO_POLL_SECONDS=3600"});
    ASSERT_TRUE(other.start()) << other.log();
    auto shows = [&](const fs::path& name, const std::optional<std::string>& bytes) {
        return eventually([&] { return readIfThere(b / name) == bytes; }, 60s);
    };

    writeAll(mnt() / "pushed.txt", "hello from A");
    EXPECT_TRUE(shows("pushed.txt", "hello from A")) << "created";
    writeAll(mnt() / "pushed.txt", "edited on A, and longer");
    EXPECT_TRUE(shows("pushed.txt", "edited on A, and longer")) << "edited";
    const auto big = randomBytes(5 << 20, 11);
    fs::create_directory(mnt() / "Pushed folder");
    writeAll(mnt() / "Pushed folder" / "inside.bin", big);
    EXPECT_TRUE(shows(fs::path("Pushed folder") / "inside.bin", big)) << "a folder with a 5 MB file";
    fs::rename(mnt() / "pushed.txt", mnt() / "renamed.txt");
    EXPECT_TRUE(shows("renamed.txt", "edited on A, and longer")) << "renamed";
    EXPECT_FALSE(readIfThere(b / "pushed.txt")) << "the old name went with the same pass";
    fs::remove(mnt() / "renamed.txt");
    EXPECT_TRUE(shows("renamed.txt", std::nullopt)) << "deleted";
    EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// What a folder watcher (inotify, as a file manager's window uses) heard, by watched folder.
class FolderWatch {
  public:
    FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderWatch() {
        if (fd_ >= 0) close(fd_);
    }
    int watch(const fs::path& folder) {
        return inotify_add_watch(
            fd_, folder.c_str(),
            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
    }
    // Waits for an event of one of `mask`'s kinds naming `name` in the watched folder `wd`.
    bool heard(int wd, std::uint32_t mask, const std::string& name, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (auto at = events_.begin(); at != events_.end(); ++at)
                if (at->wd == wd && (at->mask & mask) && at->name == name) {
                    events_.erase(events_.begin(), std::next(at));
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            alignas(inotify_event) char buffer[64 * 1024];
            const auto n = read(fd_, buffer, sizeof buffer);
            for (ssize_t off = 0; n > 0 && off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
                events_.push_back({e->wd, e->mask, e->len ? std::string(e->name) : std::string()});
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    // Everything heard and not yet waited for, for a failure's message.
    std::string rest() const {
        std::string all;
        for (const auto& e : events_)
            all += std::to_string(e.wd) + ":" + std::to_string(e.mask) + ":" + e.name + " ";
        return all;
    }

  private:
    struct Event {
        int wd;
        std::uint32_t mask;
        std::string name;
    };
    int fd_;
    std::vector<Event> events_;
};

// A window open on a folder of the other computer watches it as a local disk's: what A changes
// there gives that computer's watchers the events a local program's change would, while the
// mount and the service see nothing but A's change.
TEST_F(MountedDriveTest, WatchersOfAFolderOnAnotherComputerHearOfChangesThatChangeNothingThere) {
    const fs::path b = folder / "Tandry-watched";
    Drive other(folder / "container-watched", b, service->apiBaseUrl(), folder / "zarvofs-watched.log");
    other.setEnvironment({"ZARVO_POLL_SECONDS=3600"});
    ASSERT_TRUE(other.start()) << other.log();
    fs::create_directory(mnt() / "Watched");
    writeAll(mnt() / "Watched" / "kept.txt", "kept, first words");
    ASSERT_TRUE(
        eventually([&] { return readIfThere(b / "Watched" / "kept.txt") == "kept, first words"; }, 60s));

    FolderWatch watch;
    const int top = watch.watch(b), inside = watch.watch(b / "Watched");
    ASSERT_GE(top, 0) << strerror(errno);
    ASSERT_GE(inside, 0) << strerror(errno);
    const struct {
        const char* what;
        std::function<void()> change;
        int wd;
        std::uint32_t mask;
        const char* name;
    } cases[] = {
        {"a new file", [] { writeAll(mnt() / "Watched" / "new.txt", "new on A"); }, inside,
         IN_CREATE | IN_MOVED_TO, "new.txt"},
        {"a new folder", [] { fs::create_directory(mnt() / "New on A"); }, top, IN_CREATE | IN_MOVED_TO,
         "New on A"},
        {"an edit", [] { writeAll(mnt() / "Watched" / "kept.txt", "kept, edited on A"); }, inside,
         IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB, "kept.txt"},
        {"a rename (the new name)",
         [] { fs::rename(mnt() / "Watched" / "new.txt", mnt() / "Watched" / "renamed.txt"); }, inside,
         IN_CREATE | IN_MOVED_TO, "renamed.txt"},
        {"a delete", [] { fs::remove(mnt() / "Watched" / "renamed.txt"); }, inside, IN_DELETE | IN_MOVED_FROM,
         "renamed.txt"},
        {"a folder deleted", [] { fs::remove(mnt() / "New on A"); }, top, IN_DELETE | IN_MOVED_FROM,
         "New on A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(watch.heard(c.wd, c.mask, c.name, 60s)) << "heard only: " << watch.rest();
    }
    // The rename's old name went with it.
    EXPECT_FALSE(readIfThere(b / "Watched" / "new.txt"));

    // Both computers show A's files as A left them, dates included; the other one sent nothing.
    for (const auto* name : {"kept.txt"}) {
        EXPECT_EQ(readIfThere(b / "Watched" / name), readIfThere(mnt() / "Watched" / name));
        struct stat here {
        }, there{};
        ASSERT_EQ(stat((mnt() / "Watched" / name).c_str(), &here), 0);
        ASSERT_EQ(stat((b / "Watched" / name).c_str(), &there), 0);
        EXPECT_EQ(here.st_mtim.tv_sec, there.st_mtim.tv_sec);
        EXPECT_EQ(here.st_size, there.st_size);
    }
    EXPECT_FALSE(fs::exists(b / "Watched" / "renamed.txt"));
    EXPECT_FALSE(fs::exists(b / "New on A"));
    auto status = publishedStatus(folder / "container-watched");
    EXPECT_EQ(status.pendingUploads, 0);
    // Nothing went back from the other computer: the account's change number stays where A's
    // last change left it for longer than the other drive waits before it sends a change.
    const auto seq = service->request("GET", "/changes/wait?since=0&timeout=1", token).json()["seq"];
    auto after = service->request("GET", "/changes/wait?since=" + seq.dump() + "&timeout=3", token);
    EXPECT_FALSE(after.json().value("changed", true)) << after.body;
    EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// A service that refuses the wait, or a proxy that cuts it: changes come with the passes, and
// the drive doesn't take either for a failure worth an error line.
TEST_F(MountedDriveTest, WithoutTheServicesWaitChangesComeWithThePassesAndNoErrorIsLogged) {
    struct Case {
        const char* what;
        nlohmann::json fault;
    };
    const Case cases[] = {
        {"refused",
         {{"path", "/changes/wait"},
          {"action", "status"},
          {"status", 404},
          {"error", "not_found"},
          {"message", "There is nothing here."},
          {"count", 100000}}},
        {"cut after a second",
         {{"path", "/changes/wait"}, {"action", "stall"}, {"stallMs", 1000}, {"count", 100000}}},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        service->injectFault(c.fault);
        const fs::path b = folder / ("Tandry-fallback-" + std::to_string(round));
        const fs::path log = folder / ("zarvofs-fallback-" + std::to_string(round) + ".log");
        Drive other(folder / ("container-fallback-" + std::to_string(round)), b, service->apiBaseUrl(), log);
        other.setEnvironment({"ZARVO_POLL_SECONDS=2"});
        ASSERT_TRUE(other.start()) << c.what << ": " << other.log();
        const std::string name = "by-the-pass-" + std::to_string(round) + ".txt";
        writeAll(mnt() / name, c.what);
        EXPECT_TRUE(eventually([&] { return readIfThere(b / name) == std::string(c.what); }, 60s)) << c.what;
        EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
        service->clearFaults();
        std::istringstream lines(readAll(log));
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.find("error"), std::string::npos) << c.what << ": " << line;
    }
}

TEST_F(MountedDriveTest, AKilledDriveLeavesADeadMountThatTheNextStartClears) {
    drive->stop(SIGKILL);
    EXPECT_EQ(statfsError(mnt()), ENOTCONN);
    ASSERT_TRUE(drive->start()) << drive->log();
    EXPECT_EQ(statfsError(mnt()), 0);
    auto table = zarvo::volumes::parseMountInfo(zarvo::volumes::readMountInfo());
    auto mounts = std::count_if(table.begin(), table.end(), [](const auto& entry) {
        return zarvo::volumes::normalisedMountPath(entry.mountPoint) ==
               zarvo::volumes::normalisedMountPath(mnt());
    });
    EXPECT_EQ(mounts, 1) << "the dead mount is gone, not covered";
}

// A drive started while another still serves the same account's files (one still saving after
// its unmount, or a second start by mistake) waits for it instead of loading and saving the same
// file list beside it, and mounts once it has ended.
TEST_F(MountedDriveTest, ASecondDriveOnTheSameFilesWaitsForTheFirstToEnd) {
    const fs::path other = folder / "Tandry-second";
    Drive second(container(), other, service->apiBaseUrl(), folder / "zarvofs-second.log");
    auto started = std::async(std::launch::async, [&] { return second.start(); });
    // A loaded machine may take seconds to start the program: wait for it to say it waits.
    EXPECT_TRUE(eventually(
        [&] {
            return second.log().find("waiting for the drive that ran before to finish") != std::string::npos;
        },
        60s))
        << second.log();
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << second.log();
    EXPECT_FALSE(mountedAt(other)) << "two drives served one file list";

    EXPECT_EQ(drive->stop(SIGTERM), 0) << drive->log();
    ASSERT_TRUE(started.get()) << second.log();
    EXPECT_EQ(statfsError(other), 0);
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
    ASSERT_TRUE(drive->start()) << drive->log();
}

// Kills the drive at random moments while a program copies files in, as a crash or the OOM
// killer would. Every file whose close() had returned must be there after the restart, with its
// bytes, and then reach the service. ZARVO_KILL_ROUNDS sets the rounds (long runs by hand).
TEST_F(MountedDriveTest, FilesWhoseCloseReturnedSurviveAKillOfTheDrive) {
    int rounds = 3;
    if (const char* text = std::getenv("ZARVO_KILL_ROUNDS")) rounds = std::max(1, std::atoi(text));
    struct Closed {
        std::string name;
        std::size_t size;
        unsigned seed;
    };
    std::vector<Closed> closed;
    std::mt19937 random(zarvo::test::testSeed());
    auto setAside = [] {
        std::error_code ignored;
        auto folder = container() / "Drive" / "Recovered";
        if (!fs::exists(folder, ignored)) return std::size_t{0};
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    };
    const std::size_t setAsideBefore = setAside();
    auto logTail = [] {
        auto log = drive->log();
        return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    };

    for (int round = 0; round < rounds; ++round) {
        std::mutex lock;
        std::vector<Closed> done;
        std::atomic<bool> dead{false};
        const unsigned roundSeed = static_cast<unsigned>(random());
        std::thread writer([&] {
            std::mt19937 sizes(roundSeed);
            for (int i = 0; !dead; ++i) {
                // 4 KiB to 8 MiB, most of them small.
                const auto size = static_cast<std::size_t>(
                    4096.0 * std::pow(2048.0, std::pow((sizes() % 1000) / 1000.0, 2)));
                const unsigned seed = roundSeed + static_cast<unsigned>(i);
                const std::string name = "killed-" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
                const auto bytes = randomBytes(size, seed);
                int fd = ::open((mnt() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) return;
                std::size_t at = 0;
                while (at < bytes.size()) {
                    const auto n =
                        ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20));
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                const bool wrote = at == bytes.size();
                if (::close(fd) != 0 || !wrote) return;
                std::lock_guard hold(lock);
                done.push_back({name, size, seed});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 2200));
        drive->stop(SIGKILL);
        dead = true;
        writer.join();
        closed.insert(closed.end(), done.begin(), done.end());
        ASSERT_TRUE(drive->start()) << drive->log();
        for (const auto& file : done) {
            std::string got;
            try {
                got = readAll(mnt() / file.name);
            } catch (const std::exception& e) {
                FAIL() << file.name << " in round " << round << ": " << e.what() << "\n" << logTail();
            }
            if (got.size() != file.size) {
                struct stat st {};
                const int statError = errnoOf(::stat((mnt() / file.name).c_str(), &st));
                std::string names;
                for (const auto& e : fs::directory_iterator(mnt()))
                    if (e.path().filename().string().find("killed-" + std::to_string(round) + "-") == 0)
                        names += e.path().filename().string() + " ";
                ADD_FAILURE() << file.name << ": stat error " << statError << ", size " << st.st_size
                              << "; the round's names: " << names;
            }
            ASSERT_EQ(got.size(), file.size) << file.name << " in round " << round << "\n" << logTail();
            EXPECT_TRUE(got == randomBytes(file.size, file.seed)) << file.name << " in round " << round;
        }
    }
    ASSERT_FALSE(closed.empty());
    // Only what was being written when the drive died may be set aside.
    EXPECT_LE(setAside() - setAsideBefore, static_cast<std::size_t>(rounds));

    // Every closed file reaches the service (a long run holds more than a page of them).
    auto missing = [&] {
        std::map<std::string, std::int64_t> sizes;
        try {
            auto api = client();
            std::optional<std::string> cursor;
            do {
                auto page = api->children("root", cursor, 500, {});
                for (const auto& item : page.items) sizes[item.name] = item.size;
                cursor = page.nextCursor;
            } while (cursor);
        } catch (const std::exception&) {
            return closed;
        }
        std::vector<Closed> out;
        for (const auto& file : closed) {
            auto found = sizes.find(file.name);
            if (found == sizes.end() || found->second != static_cast<std::int64_t>(file.size))
                out.push_back(file);
        }
        return out;
    };
    EXPECT_TRUE(eventually([&] { return missing().empty(); }, 180s));
    for (const auto& file : missing()) ADD_FAILURE() << file.name << " never uploaded";
    // Read back from the service alone.
    EXPECT_EQ(drive->stop(SIGTERM), 0) << drive->log();
    std::error_code ignored;
    fs::remove_all(container() / "Drive" / "Cache", ignored);
    ASSERT_TRUE(drive->start()) << drive->log();
    for (const auto& file : closed) {
        EXPECT_TRUE(readAll(mnt() / file.name) == randomBytes(file.size, file.seed)) << file.name;
        fs::remove(mnt() / file.name, ignored);
    }
}

TEST_F(MountedDriveTest, ASaveByRenameSyncedWithItsFolderSurvivesAKill) {
    // The careful way to replace a file: write a temporary, sync it, rename it over, sync the folder.
    writeAll(mnt() / "settings.conf", "old");
    auto temporary = mnt() / "settings.conf.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::rename(temporary.c_str(), (mnt() / "settings.conf").c_str()), 0);
    int folderFd = ::open(mnt().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folderFd, 0);
    EXPECT_EQ(::fsync(folderFd), 0);
    ::close(folderFd);
    drive->stop(SIGKILL);
    ASSERT_TRUE(drive->start()) << drive->log();
    EXPECT_EQ(readAll(mnt() / "settings.conf"), "new");
    EXPECT_FALSE(fs::exists(mnt() / "settings.conf.tmp"));
}

// Another account with private files on, signed in as the drive's user; its keys are set up
// either in this computer's keyring or only elsewhere. The shared drive is stopped meanwhile.
class PrivateAccount {
  public:
    PrivateAccount(const std::string& email, bool keysHere, bool turnOn = true) {
        MountedDriveTestAccess::service().addAccount(email, "private files password");
        token_ = MountedDriveTestAccess::service().signIn(email, "private files password");
        api_ = MountedDriveTestAccess::client(token_);
        auto id = api_->account({}).id;
        std::shared_ptr<zarvo::SecretStore> local, synced;
        if (keysHere) {
            local = unowned(zarvo::KeychainSecretStore::local());
            synced = unowned(zarvo::KeychainSecretStore::icloud());
        } else {
            local = std::make_shared<zarvo::MemorySecretStore>();
            synced = std::make_shared<zarvo::MemorySecretStore>();
        }
        keys_ = std::make_unique<zarvo::KeyManager>(id, api_, local, synced);
        keys_->setUp();
        if (turnOn) api_->setPrivateFiles(zarvo::PrivateFiles::on, {});
        zarvo::TokenStore::shared().save(token_);
    }
    ~PrivateAccount() { zarvo::TokenStore::shared().save(MountedDriveTestAccess::token()); }

    zarvo::ZarvoAPI& api() { return *api_; }
    zarvo::KeyManager& keys() { return *keys_; }
    std::shared_ptr<zarvo::ZarvoAPI> client() { return api_; }

  private:
    template <class T>
    static std::shared_ptr<zarvo::SecretStore> unowned(T& store) {
        return std::shared_ptr<zarvo::SecretStore>(std::shared_ptr<zarvo::SecretStore>(), &store);
    }
    std::string token_;
    std::shared_ptr<zarvo::ZarvoAPI> api_;
    std::unique_ptr<zarvo::KeyManager> keys_;
};

TEST_F(MountedDriveTest, WithPrivateFilesOnWritesAreSealedOnTheServiceAndReadBackPlain) {
    EXPECT_EQ(drive->stop(SIGTERM), 0);
    PrivateAccount account("private-here@example.com", true);
    fs::create_directories(folder / "private-container");
    fs::create_directories(folder / "Private");
    Drive locked(folder / "private-container", folder / "Private", service->apiBaseUrl(),
                 folder / "private.log");
    ASSERT_TRUE(locked.start()) << locked.log();
    auto trail = readAll(folder / "private-container" / "drive-startup.txt");
    EXPECT_NE(trail.find("keys: done (unlocked)"), std::string::npos) << trail;

    const std::string plain = randomBytes(3 * 1024 * 1024 + 17, 11);
    writeAll(folder / "Private" / "Payslip march.pdf", plain);
    std::optional<zarvo::RemoteItem> stored;
    eventually(
        [&] {
            try {
                for (const auto& item : account.api().children("root", std::nullopt, 500, {}).items)
                    if (item.fileKey && !item.isFolder()) stored = item;
            } catch (const std::exception&) {
            }
            return stored.has_value();
        },
        60s);
    ASSERT_TRUE(stored) << "never uploaded sealed: " << locked.log();
    EXPECT_EQ(stored->name.find("Payslip"), std::string::npos) << "the name is sealed";
    auto raw = account.api().contentURL(stored->id, {});
    EXPECT_NE(account.api().fetch(raw.url, {0, 64}, {}), plain.substr(0, 64)) << "the contents are sealed";

    zarvo::LockedRemote opened(account.client(), zarvo::ZK::deriveKeys(account.keys().loadMasterKey()), true,
                               folder / "test-locks");
    EXPECT_EQ(opened.item(stored->id, {}).name, "Payslip march.pdf");
    auto link = opened.contentURL(stored->id, {});
    auto size = static_cast<std::int64_t>(plain.size());
    EXPECT_TRUE(opened.fetch(link.url, {0, size}, {}) == plain);
    EXPECT_TRUE(readAll(folder / "Private" / "Payslip march.pdf") == plain);

    EXPECT_EQ(locked.stop(SIGTERM), 0);
}

// The first piece of every multipart upload the service holds so far, by upload key.
std::map<std::string, std::string> storedFirstPieces(const fs::path& serviceData) {
    std::map<std::string, std::string> pieces;
    std::error_code ec;
    for (const auto& upload : fs::directory_iterator(serviceData / "storage" / "parts", ec)) {
        const auto first = upload.path() / "1";
        if (fs::exists(first)) pieces[upload.path().filename().string()] = readAll(first);
    }
    return pieces;
}

TEST_F(MountedDriveTest, APrivateFileWhoseSentHeaderIsRewrittenNeverReusesANonce) {
    EXPECT_EQ(drive->stop(SIGTERM), 0);
    PrivateAccount account("private-header@example.com", true);
    fs::create_directories(folder / "header-container");
    fs::create_directories(folder / "Header");
    Drive locked(folder / "header-container", folder / "Header", service->apiBaseUrl(),
                 folder / "header.log");
    ASSERT_TRUE(locked.start()) << locked.log();

    // What video and archive writers do: announce the size, write everything, then go back and
    // fill in the header once the rest is known. Big enough to be uploaded while it's written.
    const std::size_t size = 136 * 1024 * 1024;
    std::string plain = randomBytes(size, 31);
    const std::size_t headerSize = 4096;
    const std::string header = randomBytes(headerSize, 32);
    const fs::path path = folder / "Header" / "Interview.mov";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(size)), 0) << strerror(errno);
    for (std::size_t at = 0; at < size; at += 1024 * 1024) {
        const std::size_t n = std::min<std::size_t>(1024 * 1024, size - at);
        ASSERT_EQ(pwrite(fd, plain.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n))
            << strerror(errno);
    }
    // The first piece went out with the first header.
    std::map<std::string, std::string> sent;
    ASSERT_TRUE(eventually(
        [&] {
            sent = storedFirstPieces(service->dataDir());
            return !sent.empty();
        },
        120s))
        << "the file wasn't uploaded while it was written: " << locked.log();
    ASSERT_EQ(pwrite(fd, header.data(), headerSize, 0), static_cast<ssize_t>(headerSize)) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    const std::string first = plain.substr(0, headerSize);
    plain.replace(0, headerSize, header);

    std::optional<zarvo::RemoteItem> stored;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                for (const auto& item : account.api().children("root", std::nullopt, 500, {}).items)
                    if (item.fileKey && item.size == static_cast<std::int64_t>(size)) stored = item;
            } catch (const std::exception&) {
            }
            return stored.has_value();
        },
        180s))
        << "never uploaded sealed: " << locked.log();
    auto raw = account.api().contentURL(stored->id, {});
    const std::string kept = account.api().fetch(raw.url, {0, static_cast<std::int64_t>(headerSize)}, {});
    ASSERT_EQ(kept.size(), headerSize);

    // Two ciphertexts under one key and nonce differ exactly as their plain texts do.
    std::string plainDifference(headerSize, '\0');
    for (std::size_t i = 0; i < headerSize; ++i) plainDifference[i] = static_cast<char>(first[i] ^ header[i]);
    for (const auto& [upload, piece] : sent) {
        ASSERT_GE(piece.size(), headerSize);
        std::size_t alike = 0;
        for (std::size_t i = 0; i < headerSize; ++i)
            if (static_cast<char>(piece[i] ^ kept[i]) == plainDifference[i]) ++alike;
        EXPECT_LT(alike, headerSize / 8) << "upload " << upload << " sealed two headers under one nonce";
    }

    zarvo::LockedRemote opened(account.client(), zarvo::ZK::deriveKeys(account.keys().loadMasterKey()), true,
                               folder / "header-locks");
    auto link = opened.contentURL(stored->id, {});
    EXPECT_TRUE(opened.fetch(link.url, {0, static_cast<std::int64_t>(size)}, {}) == plain);
    EXPECT_EQ(locked.stop(SIGTERM), 0);
}

// Every item of the account on the service, names and keys as stored.
std::vector<zarvo::RemoteItem> storedItems(zarvo::ZarvoAPI& api, const std::string& folder = "root") {
    std::vector<zarvo::RemoteItem> all;
    for (const auto& item : api.children(folder, std::nullopt, 500, {}).items) {
        all.push_back(item);
        if (item.isFolder()) {
            auto inner = storedItems(api, item.id);
            all.insert(all.end(), inner.begin(), inner.end());
        }
    }
    return all;
}

TEST_F(MountedDriveTest, TurningPrivateFilesOnAndOffConvertsTheFilesAlreadyThere) {
    EXPECT_EQ(drive->stop(SIGTERM), 0);
    PrivateAccount account("private-later@example.com", true, false);
    fs::path box = folder / "sweep-container";
    fs::create_directories(box);
    fs::create_directories(folder / "Sweep");
    Drive sweeping(box, folder / "Sweep", service->apiBaseUrl(), folder / "sweep.log");
    ASSERT_TRUE(sweeping.start()) << sweeping.log();

    const std::string report = randomBytes(3 * 1024 * 1024 + 5, 21), note = "call the bank";
    fs::create_directories(folder / "Sweep" / "Taxes 2026");
    writeAll(folder / "Sweep" / "Taxes 2026" / "Report.pdf", report);
    writeAll(folder / "Sweep" / "Note.txt", note);
    auto inForm = [&](bool locked) {
        try {
            auto items = storedItems(account.api());
            if (items.size() != 3) return false;
            for (const auto& item : items)
                if (item.nameHash.has_value() != locked ||
                    (!item.isFolder() && item.fileKey.has_value() != locked))
                    return false;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(eventually([&] { return inForm(false); }, 60s)) << sweeping.log();

    auto turn = [&](zarvo::PrivateFiles to) {
        // What the application does: the account's setting, then the container's marker.
        account.api().setPrivateFiles(to, {});
        ContainerOf shared(box);
        zarvo::SharedContainer::setPrivateFiles(to);
    };
    // What the service holds, for a failure's message.
    auto described = [&] {
        std::string out = "stored:";
        try {
            for (const auto& item : storedItems(account.api()))
                out += " [" + item.name + (item.nameHash ? " name sealed" : "") +
                       (item.fileKey ? " key" : "") + " v" + std::to_string(item.contentVersion) + "]";
        } catch (const std::exception& e) {
            out += std::string(" (") + e.what() + ")";
        }
        return out + "\n";
    };
    auto progressDone = [&](zarvo::PrivateFiles target) {
        auto privacy = publishedStatus(box).privacy;
        return privacy && privacy->target == target && privacy->finished;
    };

    turn(zarvo::PrivateFiles::on);
    EXPECT_TRUE(eventually([&] { return inForm(true); }, 60s)) << described() << sweeping.log();
    EXPECT_TRUE(eventually([&] { return progressDone(zarvo::PrivateFiles::on); }, 10s)) << sweeping.log();
    EXPECT_TRUE(readAll(folder / "Sweep" / "Taxes 2026" / "Report.pdf") == report);
    EXPECT_EQ(readAll(folder / "Sweep" / "Note.txt"), note);
    // New files are sealed from now on.
    writeAll(folder / "Sweep" / "Later.txt", "after");
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& item : storedItems(account.api()))
                if (item.nameHash && item.fileKey && item.size == 5) return true;
            return false;
        },
        60s));
    fs::remove(folder / "Sweep" / "Later.txt");

    turn(zarvo::PrivateFiles::off);
    // On a loaded CI machine the sweep back has outlasted a minute.
    EXPECT_TRUE(eventually([&] { return inForm(false); }, 180s)) << described() << sweeping.log();
    EXPECT_TRUE(eventually([&] { return progressDone(zarvo::PrivateFiles::off); }, 10s)) << sweeping.log();
    EXPECT_TRUE(readAll(folder / "Sweep" / "Taxes 2026" / "Report.pdf") == report);
    EXPECT_EQ(sweeping.stop(SIGTERM), 0);
}

TEST_F(MountedDriveTest, WithPrivateFilesOnAndNoKeysHereTheDriveIsNotMounted) {
    EXPECT_EQ(drive->stop(SIGTERM), 0);
    PrivateAccount account("private-elsewhere@example.com", false);
    fs::create_directories(folder / "keyless-container");
    fs::create_directories(folder / "Keyless");
    Drive keyless(folder / "keyless-container", folder / "Keyless", service->apiBaseUrl(),
                  folder / "keyless.log");
    EXPECT_FALSE(keyless.start());
    EXPECT_NE(keyless.wait(10s), 0);
    EXPECT_FALSE(mountedAt(folder / "Keyless"));
    EXPECT_NE(keyless.log().find("private files are on"), std::string::npos) << keyless.log();
    auto trail = readAll(folder / "keyless-container" / "drive-startup.txt");
    EXPECT_NE(trail.find("load: stopped: private files are on"), std::string::npos) << trail;
}

TEST_F(MountedDriveTest, WithoutASessionTokenTheDriveIsNotMounted) {
    EXPECT_EQ(drive->stop(SIGTERM), 0);
    zarvo::TokenStore::shared().clear();
    Drive signedOut(container(), mnt(), service->apiBaseUrl(), folder / "signed-out.log");
    EXPECT_FALSE(signedOut.start());
    EXPECT_NE(signedOut.wait(10s), 0);
    EXPECT_FALSE(mountedAt(mnt()));
    EXPECT_NE(signedOut.log().find("Not signed in"), std::string::npos) << signedOut.log();
    auto trail = readAll(container() / "drive-startup.txt");
    EXPECT_NE(trail.find("sign-in: none, stopped"), std::string::npos) << trail;
    zarvo::TokenStore::shared().save(token);
}

// The keyring's bus goes away under a running drive (the keyring daemon crashed, the session
// ended): files written meanwhile upload with the token in hand, and once a keyring is back at
// the same address, a refused token is read again from it.
TEST_F(MountedDriveTest, ALostKeyringIsNotASignOut) {
    if (auto why = zarvo::testing::PrivateKeyring::unusable()) GTEST_SKIP() << *why;
    EXPECT_EQ(drive->stop(SIGTERM), 0);  // one drive of the account at a time
    const auto first = service->signIn();
    std::optional<zarvo::testing::PrivateKeyring> keyring;
    keyring.emplace();  // this process and the drive started below use it
    zarvo::TokenStore::shared().save(first);
    const fs::path point = folder / "KeyringLost";
    Drive own(folder / "keyring-container", point, service->apiBaseUrl(), folder / "keyring-lost.log");
    ASSERT_TRUE(own.start()) << own.log();

    keyring->stopAll();
    const std::string bytes = "written while the keyring is gone";
    for (int i = 0; i < 3; ++i) writeAll(point / ("keyring-gone-" + std::to_string(i) + ".txt"), bytes);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            onService("keyring-gone-" + std::to_string(i) + ".txt", static_cast<std::int64_t>(bytes.size())))
            << own.log();

    keyring->startAll();
    const auto second = service->signIn();
    zarvo::TokenStore::shared().save(second);
    ASSERT_EQ(service->request("POST", "auth/logout", first).status, 200);
    const std::string after = "written after the keyring came back";
    writeAll(point / "keyring-back.txt", after);
    EXPECT_TRUE(onService("keyring-back.txt", static_cast<std::int64_t>(after.size()))) << own.log();

    EXPECT_EQ(own.stop(SIGTERM), 0) << own.log();
    if (mountedAt(point)) zarvo::filesystem::unmountLazily(point);
    keyring.reset();
    zarvo::TokenStore::shared().save(token);
}

// Two computers whose drives reach the service through different instances on one PostgreSQL
// database, as behind a balancer: each drive's own pass comes once an hour, so only the instances
// telling each other of commits brings one computer's changes to the other.
class TwoInstancesDriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!zarvo::filesystem::fuseUsable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus with a keyring (run under dbus-run-session)";
        if (zarvo::testing::testPostgres().empty())
            GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset)";
        folder_ = fs::temp_directory_path() / ("two-instances-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        zarvo::testing::DevServiceOptions options;
        options.backend = zarvo::testing::RecordsBackend::postgres;
        first_ = std::make_unique<zarvo::testing::DevServiceProcess>(options);
        second_ = zarvo::testing::DevServiceProcess::peerOf(*first_);
        try {
            earlier_ = zarvo::TokenStore::shared().token();
        } catch (const std::exception&) {
        }
        const auto token = first_->signIn();
        zarvo::TokenStore::shared().save(token);
        ASSERT_EQ(zarvo::TokenStore::shared().token(), token) << "the keyring does not answer";
        for (auto [drive, name, service] :
             {std::tuple{&a_, "A", first_.get()}, std::tuple{&b_, "B", second_.get()}}) {
            *drive = std::make_unique<Drive>(folder_ / (std::string("container-") + name), folder_ / name,
                                             service->apiBaseUrl(),
                                             folder_ / (std::string("zarvofs-") + name + ".log"));
            (*drive)->setEnvironment({"ZARVO_POLL_SECONDS=3600"});
            ASSERT_TRUE((*drive)->start()) << name << ": " << (*drive)->log();
        }
    }
    void TearDown() override {
        for (auto* drive : {&a_, &b_}) {
            if (*drive) {
                EXPECT_EQ((*drive)->stop(SIGTERM), 0) << (*drive)->log();
            }
        }
        for (const char* name : {"A", "B"})
            if (!folder_.empty() && mountedAt(folder_ / name))
                zarvo::filesystem::unmountLazily(folder_ / name);
        a_.reset();
        b_.reset();
        second_.reset();
        first_.reset();
        if (earlier_) zarvo::TokenStore::shared().save(*earlier_);
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    fs::path folder_;
    std::unique_ptr<zarvo::testing::DevServiceProcess> first_, second_;
    std::unique_ptr<Drive> a_, b_;
    std::optional<std::string> earlier_;
};

TEST_F(TwoInstancesDriveTest, ChangesOnOneComputerReachTheOtherThroughAnotherInstance) {
    struct Step {
        const char* what;
        std::function<void(const fs::path&)> change;
        const char* name;                  // what the other side must show
        std::optional<std::string> bytes;  // none: gone
        const char* gone = nullptr;        // a name that must have gone with it
    };
    const Step steps[] = {
        {"created", [](const fs::path& at) { writeAll(at / "pushed.txt", "made here"); }, "pushed.txt",
         "made here"},
        {"edited", [](const fs::path& at) { writeAll(at / "pushed.txt", "edited here, and longer"); },
         "pushed.txt", "edited here, and longer"},
        {"renamed", [](const fs::path& at) { fs::rename(at / "pushed.txt", at / "renamed.txt"); },
         "renamed.txt", "edited here, and longer", "pushed.txt"},
        {"deleted", [](const fs::path& at) { fs::remove(at / "renamed.txt"); }, "renamed.txt", std::nullopt},
    };
    const struct {
        const char* way;
        fs::path from, to;
    } ways[] = {{"A to B", folder_ / "A", folder_ / "B"}, {"B to A", folder_ / "B", folder_ / "A"}};
    for (const auto& way : ways) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(way.way) + ": " + step.what);
            step.change(way.from);
            EXPECT_TRUE(eventually([&] { return readIfThere(way.to / step.name) == step.bytes; }, 60s))
                << readIfThere(way.to / step.name).value_or("(none)");
            // The kernel hears that the old name went just after the new one can be found.
            if (step.gone) {
                EXPECT_TRUE(eventually([&] { return !readIfThere(way.to / step.gone); }, 60s))
                    << "the old name stays";
            }
        }
    }
}

}  // namespace

// The choices the app's settings write reach a running drive within its next settings pass
// (every 2 s): the upload limit (measured on a transfer), the cache size, the request to clear
// recent files, and error reports turned off, which hold before the drive's next load.
class RunningDriveSettingsTest : public MountedDriveTest {
  protected:
    // Waits for a line the drive logs after `from` (a size of its log).
    static bool logsAfter(std::size_t from, const std::string& line) {
        return eventually([&] { return drive->log().find(line, from) != std::string::npos; }, 30s);
    }
};

TEST_F(RunningDriveSettingsTest, TheUploadLimitSlowsTheNextTransferAndGoesAgainWhenRemoved) {
    ContainerOf shared(container());
    auto mark = drive->log().size();
    auto saved = std::chrono::steady_clock::now();
    zarvo::UploadSettings limited;
    limited.limitMbps = 5;  // 625,000 bytes/s
    limited.save();
    ASSERT_TRUE(logsAfter(mark, "upload limit 625000 bytes/s")) << drive->log().substr(mark);
    std::fprintf(stderr, "upload limit picked up after %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count());

    const std::string bytes = randomBytes(2'500'000, 21);
    auto start = std::chrono::steady_clock::now();
    writeAll(mnt() / "Limited upload.bin", bytes);
    ASSERT_TRUE(onService("Limited upload.bin", static_cast<std::int64_t>(bytes.size())));
    const double limitedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 4 s at the limit; a little less for what the pacer lets through at once.
    EXPECT_GE(limitedSeconds, 2.5);

    mark = drive->log().size();
    zarvo::UploadSettings{}.save();
    ASSERT_TRUE(logsAfter(mark, "upload limit 0 bytes/s")) << drive->log().substr(mark);
    start = std::chrono::steady_clock::now();
    writeAll(mnt() / "Unlimited upload.bin", bytes);
    ASSERT_TRUE(onService("Unlimited upload.bin", static_cast<std::int64_t>(bytes.size())));
    const double freeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "2.5 MB upload: %.1f s at 5 Mbps, %.1f s without a limit\n", limitedSeconds,
                 freeSeconds);
    EXPECT_LT(freeSeconds, limitedSeconds);
}

TEST_F(RunningDriveSettingsTest, TheCacheSizeAndTheClearRequestReachTheRunningDrive) {
    ContainerOf shared(container());
    auto mark = drive->log().size();
    zarvo::CacheSettings::save(5'368'709'120LL);
    ASSERT_TRUE(logsAfter(mark, "cache limit 5368709120 bytes")) << drive->log().substr(mark);
    mark = drive->log().size();
    // "Automatic": the key left out, the drive's own default again.
    zarvo::CacheSettings::save(std::nullopt);
    const auto automatic =
        zarvo::CacheSettings::load(container() / "none", zarvo::CacheSettings::diskCapacity(container()))
            .maxBytes;
    ASSERT_TRUE(logsAfter(mark, "cache limit " + std::to_string(automatic) + " bytes"))
        << drive->log().substr(mark);

    ASSERT_TRUE(zarvo::SharedContainer::requestCacheClear());
    EXPECT_TRUE(eventually([] { return !fs::exists(zarvo::SharedContainer::clearCacheRequest()); }, 30s));
}

TEST_F(RunningDriveSettingsTest, ACrashAfterReportsWereTurnedOffLeavesNoRecord) {
    ContainerOf shared(container());
    const auto record = container() / "Reports" / "crash-drive.record";
    auto mark = drive->log().size();
    zarvo::SharedContainer::setErrorReportsOff(true);
    ASSERT_TRUE(logsAfter(mark, "error reports off")) << drive->log().substr(mark);
    drive->stop(SIGSEGV);
    std::string left;
    if (auto text = zarvo::files::tryReadFile(record, 1 << 20)) left = *text;
    zarvo::SharedContainer::setErrorReportsOff(false);
    EXPECT_EQ(left, "") << "the drive recorded a crash while reports were off";
    // The next start finds nothing to report.
    ASSERT_TRUE(drive->start()) << drive->log();
}

// The drive over a service that keeps its contents in S3: pieces go to the store on presigned links and
// reads come from it with ranged presigned GETs.
class S3MountedDriveTest : public MountedDriveTest {
  protected:
    static void SetUpTestSuite() {
        store = new zarvo::testing::S3TestStore();
        if (!store->available()) {
            skipReason = store->why();
            return;
        }
        extraServiceArgs = store->serviceArgs();
        MountedDriveTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        MountedDriveTest::TearDownTestSuite();
        extraServiceArgs.clear();
        skipReason.clear();
        startFailure.clear();
        delete store;
        store = nullptr;
    }
    static inline zarvo::testing::S3TestStore* store = nullptr;
};

TEST_F(S3MountedDriveTest, AFileOfManyPiecesGoesUpAndReadsBackAfterARemountWithAnEmptyCache) {
    auto source = folder / "source.bin";
    // Pieces of 5 MiB: three whole ones and a short last one.
    auto bytes = randomBytes(17 * 1024 * 1024 + 12345, 21);
    writeAll(source, bytes);
    auto copy = tool("/usr/bin/cp", {source.string(), (mnt() / "big.bin").string()});
    ASSERT_TRUE(copy.succeeded()) << copy.standardError;
    ASSERT_TRUE(onService("big.bin", static_cast<std::int64_t>(bytes.size()))) << "never uploaded";
    auto stored = store->list("blobs");
    EXPECT_EQ(stored.size(), 1u) << "the contents live in the bucket";

    EXPECT_EQ(drive->stop(SIGTERM), 0) << drive->log();
    std::error_code ignored;
    fs::remove_all(container() / "Drive" / "Cache", ignored);
    ASSERT_TRUE(drive->start()) << drive->log();
    auto compare = tool("/usr/bin/cmp", {source.string(), (mnt() / "big.bin").string()});
    EXPECT_TRUE(compare.succeeded()) << compare.standardOutput << compare.standardError;
    expectReadsAtRandomPlaces(mnt() / "big.bin", bytes, 7, 20, 300'000);

    // A small file goes up in one PUT and is copied where its item holds it.
    writeAll(mnt() / "small.txt", "small contents");
    ASSERT_TRUE(onService("small.txt", 14)) << "never uploaded";
    EXPECT_EQ(store->list("blobs").size(), 2u);
    EXPECT_TRUE(store->list("uploads").empty());
}
