// The volume's rules that need no mount: the owner from the mount options, the free-space text
// of failure reports, the status task's pace and status file, and the program's usage.

#include "FileSystemExtension/StatusTask.hpp"
#include "FileSystemExtension/ZarvoFileSystem.hpp"
#include "FileSystemExtension/ZarvoVolume.hpp"
#include "Platform/Process/Process.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

using zarvo::ZarvoFileSystem;
using zarvo::ZarvoVolume;

// An id that is missing or unusable falls back to the running process's own, and user and group do
// so separately: "-u 5" followed by "-o uid=6" gives user 6 with the process's group.
TEST(MountOwnerTest, ReadsIdsFromTheOptionsLaterOnesWinning) {
    auto uid = static_cast<std::uint32_t>(getuid());
    auto gid = static_cast<std::uint32_t>(getgid());
    struct Case {
        std::vector<std::string> options;
        ZarvoVolume::Owner owner;
    };
    // The odd values pin how numbers are read. 4294967296 is 2^32, one more than 32 bits hold, and
    // must be refused instead of wrapping to 0, which is root; -1 must not turn into the highest
    // id either. Empty pieces between commas are skipped, and option keys are case-sensitive.
    std::vector<Case> cases = {
        {{"-u", "501", "-g", "20"}, {501, 20}},
        {{"-o", "uid=501,gid=20"}, {501, 20}},
        {{"-o", "uid=abc"}, {uid, gid}},
        {{"-u"}, {uid, gid}},
        {{"-o", "gid=20,,uid=7"}, {7, 20}},
        {{"-u", "5", "-o", "uid=6"}, {6, gid}},
        {{"-u", "+42"}, {42, gid}},
        {{"-u", "4294967296"}, {uid, gid}},
        {{"-u", "-1"}, {uid, gid}},
        {{"-o", "=5,uid=,UID=9"}, {uid, gid}},
        {{"-g", "-u", "8"}, {uid, gid}},  // "-u" is the value of "-g" here, and not a number
    };
    for (const auto& c : cases) {
        auto owner = ZarvoFileSystem::mountOwner(c.options);
        EXPECT_EQ(owner, c.owner) << ::testing::PrintToString(c.options);
    }
}

TEST(FailureReportTest, NamesTheFreeSpaceInCoarseBuckets) {
    constexpr std::int64_t GB = 1LL << 30;
    struct Case {
        std::int64_t free, clearable;
        const char* text;
    };
    // A bound belongs to the bucket above it: exactly 10 GB reads as 10-100 and exactly 1 GB as
    // 1-10. Clearable space below 1 GB, such as GB - 1, is left out of the text altogether.
    std::vector<Case> cases = {
        {3 * GB, 20 * GB, " (mac free 1-10 GB, could clear 10-100 GB)"},
        {500'000'000, 0, " (mac free under 1 GB)"},
        {200 * GB, GB - 1, " (mac free over 100 GB)"},
        {10 * GB, GB, " (mac free 10-100 GB, could clear 1-10 GB)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZarvoVolume::freeSpaceContext(c.free, c.clearable), c.text);
}

TEST(StatusTaskTest, PassesComeFasterWhileUploadsArePendingOrJustFinished) {
    // One fixed time serves all the calls, so the ages below are exact however slowly the test
    // runs.
    auto now = std::chrono::system_clock::now();
    zarvo::ZarvoDrive::Status idle;
    EXPECT_EQ(zarvo::StatusTask::interval(idle, now), std::chrono::milliseconds(2000));
    auto pending = idle;
    pending.pendingUploads = 1;
    EXPECT_EQ(zarvo::StatusTask::interval(pending, now), std::chrono::milliseconds(500));
    auto recent = idle;
    // An upload finished 4 seconds ago keeps the fast pace and one finished 6 seconds ago does
    // not, so the limit lies somewhere between.
    recent.finished.push_back({{}, now - std::chrono::seconds(4)});
    EXPECT_EQ(zarvo::StatusTask::interval(recent, now), std::chrono::milliseconds(500));
    auto older = idle;
    older.finished.push_back({{}, now - std::chrono::seconds(6)});
    EXPECT_EQ(zarvo::StatusTask::interval(older, now), std::chrono::milliseconds(2000));
}

TEST(ReservedNamesTest, AreTheThreeExactNames) {
    const auto& names = ZarvoVolume::reservedRootNames();
    // The count makes an added name fail here; the lookups below show that case matters.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(names.count(".Trashes"));
    EXPECT_FALSE(names.count(".trashes"));
}

TEST(ProgramTest, HelpPrintsTheUsageAndMountsNothing) {
    for (std::string flag : {"--help", "-h"}) {
        zarvo::process::Options options;
        // Bounds the run in case the flag is not taken and the program goes on to serve a mount.
        options.timeLimit = std::chrono::seconds(30);
        auto result =
            zarvo::process::run(ZARVO_BINARY_DIR "/FileSystemExtension/Program/zarvofs", {flag}, options);
        EXPECT_TRUE(result.succeeded()) << flag << ": " << result.standardError;
        // rfind from position 0 can match at the start only, so this is a prefix test.
        EXPECT_EQ(result.standardOutput.rfind("Usage: zarvofs", 0), 0u)
            << flag << ": " << result.standardOutput;
    }
}

// The status file must stay current when the disk is full: that is when it has most to say.
TEST(StatusFileTest, StaysCurrentOnAFullDisk) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "a small disk needs root to mount";
    const fs::path disk = fs::temp_directory_path() / ("status-disk-" + std::to_string(getpid()));
    fs::create_directories(disk);
    // Two megabytes fill up quickly, and a disk of its own keeps the test from filling the
    // machine's.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
        fs::remove(disk);
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    }
    const auto status = disk / "drive-status.json";
    EXPECT_TRUE(zarvo::drivestatus::write(status, {}));

    // Everything left goes to another file.
    int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // On a full disk write returns -1, which ends the loop.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);

    // Long enough not to fit in what the first write left.
    zarvo::drivestatus::Status now;
    now.pendingUploads = 1;
    // 1000 paths of 20 characters are at least 20,000 bytes, about five blocks of 4096.
    now.pendingPaths.assign(1000, std::string(20, 'p'));
    EXPECT_TRUE(zarvo::drivestatus::write(status, now));
    // Reading back the new value shows that the file is neither cut short nor still the first one.
    EXPECT_EQ(zarvo::drivestatus::read(status), now);
    ::umount2(disk.c_str(), MNT_DETACH);
    fs::remove_all(disk);
}

}  // namespace
