/*
 * Tests the choices the mount helper makes from plain values: where to mount, which source to try
 * next, whether a text reports a busy resource, and what a mount table says. Most cases pass in
 * text and need no mount. One test mounts a real FUSE folder through EmptyFuseVolume and is
 * skipped where that is not possible. The mount point variable belongs to the whole process, so
 * tests that set it also clear or restore it.
 */
#include <algorithm>
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include "EmptyFuseVolume.hpp"
#include "Platform/Volumes/MountTable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using zarvo::MountHelper;

namespace {

// Gives a test an empty folder to mount on. A volume declared in the test body is destroyed before
// TearDown runs, so its mount is detached before the folder is removed.
class MountFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("zarvo-mount-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "Tandry");
        point = root / "Tandry";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path point;
};

// Sets or clears a variable for one test and puts back what was there.
class EnvironmentGuard {
  public:
    EnvironmentGuard(const char* name, const char* value) : name_(name) {
        // Copied into a string, because setenv may invalidate the pointer that getenv returned.
        if (const char* old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentGuard() {
        // An empty optional means the variable was unset, which is not the same as set to an empty
        // string.
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    // A copy would put the old value back a second time, possibly over a newer one.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

// Pins values that have to agree with each other: the service and plist names must grow from the
// bundle identifier, and the default resource must be the first of the list.
TEST(MountHelperTest, Constants) {
    EXPECT_EQ(MountHelper::version, 7);
    EXPECT_EQ(MountHelper::fileSystemType, "ZarvoFS");
    // The kernel lists a FUSE mount as "fuse." followed by its subtype.
    EXPECT_EQ(MountHelper::mountTableType, "fuse.zarvofs");
    EXPECT_EQ(MountHelper::machService, std::string(MountHelper::bundleIdentifier) + ".MountHelper");
    EXPECT_EQ(MountHelper::plistName, std::string(MountHelper::bundleIdentifier) + ".MountHelper.plist");
    EXPECT_EQ(MountHelper::resource, MountHelper::allResources[0]);
}

TEST(MountHelperTest, MountPointComesFromTheConfiguration) {
    // A configuration of this test's own, and the variables as they were afterwards.
    const fs::path config = fs::temp_directory_path() / ("zarvo-mount-config-" + std::to_string(getpid()));
    fs::create_directories(config / "Zarvo");
    std::ofstream(config / "Zarvo" / "config.json") << R"({"ZarvoMountPoint": "/tmp/configured/Tandry"})";
    EnvironmentGuard configHome("XDG_CONFIG_HOME", config.c_str());
    // Cleared, so that the configuration file decides in the first check. The guard also undoes
    // the plain setenv further down.
    EnvironmentGuard mountPoint("ZARVO_MOUNT_POINT", nullptr);

    EXPECT_EQ(MountHelper::mountPoint(), fs::path("/tmp/configured/Tandry"));
    setenv("ZARVO_MOUNT_POINT", "/tmp/elsewhere/Tandry", 1);
    EXPECT_EQ(MountHelper::mountPoint(), fs::path("/tmp/elsewhere/Tandry")) << "the environment comes first";
    fs::remove_all(config);
}

// A known start moves to the front and the others keep their order, so c gives c, a, b. An unknown
// start such as "/tmp/other" is left out and the usual order stands.
TEST(MountHelperTest, ResourcesStartWithTheGivenSource) {
    const std::string a = "/Library/Application Support/Zarvo/MountSource";
    const std::string b = "/Library/Application Support/Zarvo/MountSource-2";
    const std::string c = "/Library/Application Support/Zarvo/MountSource-3";
    struct Case {
        std::optional<std::string> start;
        std::vector<std::string> order;
    } cases[] = {
        {std::nullopt, {a, b, c}}, {"/tmp/other", {a, b, c}}, {a, {a, b, c}}, {b, {b, a, c}}, {c, {c, a, b}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(MountHelper::resources(k.start), k.order) << k.start.value_or("none");
}

// Another source helps only when this one is taken; success and other errors end the search.
TEST(MountHelperTest, OnlyBusyMovesToTheNextSource) {
    EXPECT_TRUE(MountHelper::shouldTryNextAddress(EBUSY));
    EXPECT_FALSE(MountHelper::shouldTryNextAddress(0));
    EXPECT_FALSE(MountHelper::shouldTryNextAddress(EPERM));
    EXPECT_FALSE(MountHelper::shouldTryNextAddress(ENOENT));
}

// The words must stand together in this order, but may be anywhere in the text and in either case:
// "Device or resource busy" counts, "busy resource" does not.
TEST(MountHelperTest, BusyTextIsFoundInEitherWording) {
    struct Case {
        const char* text;
        bool busy;
    } cases[] = {
        {"mount_zarvofs: Resource busy", true},
        {"fusermount3: mount failed: Device or resource busy", true},
        {"helper 7\n/bin/x → 3: RESOURCE BUSY", true},
        {"Resource temporarily unavailable", false},
        {"busy resource", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MountHelper::saysResourceBusy(c.text), c.busy) << c.text;
}

TEST(MountHelperTest, MountTableDecidesWhatIsMounted) {
    // Lines in the format of /proc/self/mountinfo: the first two numbers are the mount's id and
    // its parent's, the fifth field is the mount point, and the type follows the lone dash. Mount
    // 33 has 32 as its parent and the same mount point, so it covers it. The sequence \040 is an
    // escaped space.
    const char* table =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /Volumes/Tandry rw - fuse.zarvofs ZarvoFS rw\n"
        "31 22 0:41 / /Volumes/Other rw - fuse.sshfs host: rw\n"
        "32 22 0:42 / /Volumes/Covered rw - fuse.zarvofs ZarvoFS rw\n"
        "33 32 0:43 / /Volumes/Covered rw - tmpfs tmpfs rw\n"
        "34 22 0:44 / /home/u/Second\\040Drive rw - fuse.zarvofs ZarvoFS rw\n";
    struct Case {
        const char* point;
        bool mounted;
    } cases[] = {
        {"/Volumes/Tandry", true},      {"/Volumes/Tandry/", true},
        {"/Volumes/Other", false},    // another FUSE file system
        {"/Volumes/Covered", false},  // the drive lies under a later mount
        {"/Volumes/Missing", false},    {"/", false},
        {"/home/u/Second Drive", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MountHelper::isMounted(c.point, table), c.mounted) << c.point;

    // A covered drive is not mounted for isMounted, yet it is listed here, because its mount still
    // exists. The sshfs mount is left out for its type, and the given mount point for being the
    // drive's own.
    EXPECT_EQ(MountHelper::otherFileSystemServiceDisks(table, "/Volumes/Tandry"),
              (std::vector<std::string>{"/Volumes/Covered", "/home/u/Second Drive"}));
    EXPECT_TRUE(MountHelper::otherFileSystemServiceDisks(
                    "30 22 0:40 / /Volumes/Tandry rw - fuse.zarvofs Z rw\n", "/Volumes/Tandry")
                    .empty());
    EXPECT_TRUE(MountHelper::otherFileSystemServiceDisks("", "/Volumes/Tandry").empty());
    // Lines that cannot be parsed are passed over without an error.
    EXPECT_TRUE(MountHelper::otherFileSystemServiceDisks("garbage\n\n", "/Volumes/Tandry").empty());
}

TEST_F(MountFolder, PlainFolderAndMissingFolderAreNotMounted) {
    EXPECT_FALSE(MountHelper::isMounted(point, zarvo::volumes::readMountInfo()));
    EXPECT_FALSE(MountHelper::isMounted(root / "missing", zarvo::volumes::readMountInfo()));
    // The call without arguments takes its mount point from this variable and reads the live
    // table.
    setenv("ZARVO_MOUNT_POINT", point.c_str(), 1);
    EXPECT_FALSE(MountHelper::isMounted());
    unsetenv("ZARVO_MOUNT_POINT");
}

TEST_F(MountFolder, RealFuseMountIsMountedAndADeadOneStaysListed) {
    EmptyFuseVolume volume(point);
    if (!volume.mounted()) GTEST_SKIP() << volume.why();
    setenv("ZARVO_MOUNT_POINT", point.c_str(), 1);
    EXPECT_TRUE(MountHelper::isMounted());
    // The dot and the trailing slash must be normalised away before the path is compared with the
    // table.
    EXPECT_TRUE(MountHelper::isMounted(root / "." / "Tandry/", zarvo::volumes::readMountInfo()));
    // Other tests may have drives of their own mounted meanwhile: only this one must not count.
    const auto others = MountHelper::otherFileSystemServiceDisks(zarvo::volumes::readMountInfo());
    EXPECT_EQ(std::find(others.begin(), others.end(), point.string()), others.end())
        << "the drive's own mount is not another";

    // A server that dies leaves its mount behind; the check still answers at once from the
    // table instead of failing on the dead mount point, so the helper knows to clear it.
    volume.killServer();
    std::error_code ec;
    EXPECT_FALSE(fs::is_directory(point, ec));
    // Touching a mount whose server is gone fails with ENOTCONN, so a check that asked the file
    // system would take it for not mounted.
    EXPECT_EQ(ec, std::errc::not_connected) << ec.message();
    EXPECT_TRUE(MountHelper::isMounted());
    unsetenv("ZARVO_MOUNT_POINT");
}
