/*
 * Checks the parser for the kernel's mountinfo text and the lookup of the mount visible at a path.
 * Most checks use a fixed sample, so the results don't depend on the machine; the last test feeds
 * the running process's own table through the same two functions.
 */
#include "Platform/Volumes/MountTable.hpp"

#include <gtest/gtest.h>

using zarvo::volumes::MountEntry;
using zarvo::volumes::parseMountInfo;
using zarvo::volumes::visibleMountAt;

namespace {

// Six lines, of which four are valid: one is plain prose, and mount 42 lacks the lone "-" before
// the file system type. The valid ones carry zero, one or two optional fields before that
// separator. Mount 43 sits on top of 41 at the same point.
const char* sample =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "40 22 0:35 / /tmp/with\\040blank rw,nosuid,nodev,relatime shared:20 - fuse.zarvofs ZarvoFS "
    "rw,user_id=0\n"
    "41 22 0:36 / /mnt/plain rw master:3 unbindable - tmpfs tmpfs rw\n"
    "this line is not a mount\n"
    "42 22 0:37 / /mnt/nosep rw tmpfs tmpfs rw\n"
    "43 41 0:38 / /mnt/plain rw - fuse.zarvofs MountSource rw\n";

}  // namespace

TEST(MountTableTest, ParsesFieldsAndSkipsMalformedLines) {
    auto table = parseMountInfo(sample);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[0].fileSystemType, "ext4");
    EXPECT_EQ(table[0].source, "/dev/sda1");
    EXPECT_EQ(table[1].mountId, 40);
    EXPECT_EQ(table[1].parentId, 22);
    EXPECT_EQ(table[1].device, "0:35");
    // "\040" is octal for 32, the space.
    EXPECT_EQ(table[1].mountPoint, "/tmp/with blank") << "octal escapes are undone";
    EXPECT_EQ(table[1].fileSystemType, "fuse.zarvofs");
    EXPECT_EQ(table[1].source, "ZarvoFS");
    EXPECT_EQ(table[2].options, "rw") << "optional fields before the separator are skipped";
    EXPECT_EQ(table[2].fileSystemType, "tmpfs");
    EXPECT_TRUE(parseMountInfo("").empty());
}

TEST(MountTableTest, TheLastMountAtAPointIsTheVisibleOne) {
    auto table = parseMountInfo(sample);
    // A trailing slash or a "." component doesn't matter, but the point must match as a whole:
    // neither a folder above a mount nor one below it counts. At /mnt/plain the later fuse entry
    // hides the tmpfs.
    struct Case {
        const char* point;
        const char* type;  // nullptr: nothing mounted there
    } cases[] = {
        {"/mnt/plain", "fuse.zarvofs"},
        {"/mnt/plain/", "fuse.zarvofs"},
        {"/mnt/./plain", "fuse.zarvofs"},
        {"/tmp/with blank", "fuse.zarvofs"},
        {"/", "ext4"},
        {"/mnt", nullptr},
        {"/mnt/plain/below", nullptr},
    };
    for (const auto& c : cases) {
        auto e = visibleMountAt(table, c.point);
        if (c.type == nullptr) {
            EXPECT_FALSE(e.has_value()) << c.point;
        } else {
            ASSERT_TRUE(e.has_value()) << c.point;
            EXPECT_EQ(e->fileSystemType, c.type) << c.point;
        }
    }
}

TEST(MountTableTest, ReadsThisProcessesTable) {
    auto table = parseMountInfo(zarvo::volumes::readMountInfo());
    auto root = visibleMountAt(table, "/");
    // Every process has something mounted at its root, so this holds on any Linux machine.
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(root->fileSystemType.empty());
}
