/*
 * Runs Staging against real files, mostly in a temporary folder and, for the disk-full cases, on a
 * tiny mounted tmpfs. Items are addressed by number: each test creates or installs content,
 * changes it through Staging, then checks the result through Staging or by reading the files
 * directly. The stream note saved beside an item steers several calls, since snapshot and
 * set-aside refuse content whose note says bytes were released. The manual clock supplies the
 * seconds that name set-aside files and decide their age.
 */
#include "ZarvoCore/Content/Staging.hpp"

#include "TestFolder.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TestFolder;
using testing::writeFile;

class StagingTest : public ::testing::Test {
  protected:
    // Staging is built from the folder and the clock, so both stay declared ahead of it; members
    // are destroyed in reverse, which removes the folder last.
    TestFolder folder;
    ManualClock clock;
    Staging staging{folder / "Staging", clock};

    // Whole seconds of the manual clock, used to rebuild the names of set-aside files, which end
    // in the second of the move.
    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    }
};

// Fails when `f` returns normally or throws a DriveError of another kind. Other exception types
// are not caught here and reach the test framework, which fails the test.
void expectDriveError(const std::function<void()>& f, DriveError::Case expected) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.kind(), expected);
    }
}

TEST_F(StagingTest, ReadsStopAtTheEnd) {
    staging.create(7);
    staging.write(7, 0, "0123456789");
    // Ten bytes asked from offset 6 of a 10-byte file give the four that are there; starting at or
    // past the end gives an empty string, not an error.
    EXPECT_EQ(staging.read(7, 6, 10), "6789");
    EXPECT_EQ(staging.read(7, 10, 5), "");
    EXPECT_EQ(staging.read(7, 50, 5), "");
    EXPECT_EQ(staging.size(7), 10);
    staging.write(7, 12, "ab");  // past the end grows the file with a gap of zeros
    // The write at 12 leaves offsets 10 and 11 as zeros, so reading from 9 gives five bytes. The
    // explicit length 5 matters: without it the expected string would end at its first zero.
    EXPECT_EQ(staging.read(7, 9, 10), std::string("9\0\0ab", 5));
    // Item 8 was never created, and neither a read nor a write creates it on the way.
    EXPECT_THROW(staging.read(8, 0, 1), std::system_error);
    EXPECT_THROW(staging.write(8, 0, "x"), std::system_error);
    EXPECT_TRUE(fs::exists(folder / "Staging" / ".tandry-staging"));
}

TEST_F(StagingTest, ExtendOnlyGrowsWhileTruncateDoesBoth) {
    staging.create(1);
    staging.write(1, 0, "abcdef");
    // A target of 3 is below the current 6 bytes, so extend leaves the content alone; truncate to
    // the same 3 further down does cut it.
    staging.extend(1, 3);
    EXPECT_EQ(staging.size(1), 6);
    staging.extend(1, 8);
    EXPECT_EQ(staging.size(1), 8);
    staging.truncate(1, 3);
    EXPECT_EQ(staging.read(1, 0, 10), "abc");
    EXPECT_THROW(staging.extend(99, 5), std::system_error);
    staging.extend(99, 0);  // nothing to grow
    EXPECT_FALSE(staging.exists(99));
}

// The constructor has already run when the folder is deleted, so create itself has to make the
// folder again. The new file is empty and open to its owner alone.
TEST_F(StagingTest, CreateInAMissingFolderMakesTheFolder) {
    fs::remove_all(folder / "Staging");
    staging.create(5);
    EXPECT_TRUE(staging.exists(5));
    EXPECT_EQ(staging.size(5), 0);
    EXPECT_EQ(fs::status(staging.url(5)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A small tmpfs of its own, gone with the value; `mounted` is false where this can't mount.
struct SmallDisk {
    SmallDisk(fs::path at, const char* options) : point(std::move(at)) {
        fs::create_directories(point);
        // Mounting needs privileges many test machines lack. A failure is just recorded, and the
        // tests then skip themselves.
        mounted = ::mount("tmpfs", point.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallDisk() {
        // Detaching works even while a file on the disk is still open. It has to happen before the
        // fixture removes its folder, which holds as the disk is a local of the test body.
        if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    }
    fs::path point;
    bool mounted = false;
};

TEST_F(StagingTest, CreateOnAFullDiskIsNoSpace) {
    // Empty files use up inodes, not blocks, so the inode limit is what fills this disk. The root
    // folder takes one of the three, so four creations cannot all fit.
    SmallDisk disk(folder / "tiny", "size=64k,nr_inodes=3");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
    Staging full(disk.point / "Staging", clock);
    for (Staging::ItemID id = 1; id < 5; ++id) {
        try {
            full.create(id);
        } catch (const DriveError& e) {
            // Which creation fails is left open; the first failure has to be noSpace, and it ends
            // the test.
            EXPECT_EQ(e.kind(), DriveError::Case::noSpace);
            return;
        }
    }
    ADD_FAILURE() << "the small file system never filled up";
}

TEST_F(StagingTest, ASnapshotOnADiskWithNoRoomForACopyStillHoldsTheBytes) {
    SmallDisk disk(folder / "tiny", "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
    Staging full(disk.point / "Staging", clock);
    full.create(1);
    // 700 KiB staged on a 1 MiB disk leaves about 324 KiB, so a second full copy cannot fit there
    // and the snapshot has to hold the bytes without one.
    const std::string bytes(700 * 1024, 'x');
    full.write(1, 0, bytes);
    const auto snapshot = full.snapshot(1);
    EXPECT_EQ(readFile(snapshot), bytes);
    // Deleting the snapshot must not take the item's own content with it, even if the two share
    // storage.
    fs::remove(snapshot);
    EXPECT_EQ(full.read(1, 0, static_cast<std::int64_t>(bytes.size())), bytes) << "the staged copy stays";
}

// A disk that fills up partway: `writeSome` keeps and counts what fitted, `write` keeps nothing
// past the old end; neither leaves bytes beyond what it answered.
TEST_F(StagingTest, WritesOnADiskThatFillsUpKeepOnlyWhatTheyAnswer) {
    SmallDisk disk(folder / "tiny", "size=256k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
    Staging full(disk.point / "Staging", clock);
    // Four times the size of the disk, so a part fits and the whole cannot.
    const std::string bytes(1 << 20, 'w');

    full.create(1);
    full.write(1, 0, "head");
    const std::int64_t taken = full.writeSome(1, 4, bytes);
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(full.size(1), 4 + taken);
    try {
        // With the disk already full, writeSome throws ENOSPC. A return of 0 would look like
        // progress to a caller that loops until all bytes are taken.
        full.writeSome(1, 4 + taken, bytes);
        ADD_FAILURE() << "a write with no room at all counted bytes";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    EXPECT_EQ(full.size(1), 4 + taken);

    // Gives the space back, so the next write again has room for a part of its bytes and has
    // something to undo when it fails.
    full.truncate(1, 4);
    try {
        full.write(1, 4, bytes);
        ADD_FAILURE() << "a write that did not fit succeeded";
    } catch (const std::exception&) {
        // The exception type is left open here; isDiskFull judges the exception in flight, so it
        // has to be asked inside the handler.
        EXPECT_TRUE(DriveError::isDiskFull(std::current_exception()));
    }
    EXPECT_EQ(full.read(1, 0, 100), "head") << "the part that fitted stays behind";
}

TEST_F(StagingTest, InstallKeepsExistingContent) {
    const fs::path incoming = staging.temporaryURL();
    writeFile(incoming, "new");
    staging.install(3, incoming);
    EXPECT_EQ(readFile(staging.url(3)), "new");
    EXPECT_FALSE(fs::exists(incoming));

    // Item 3 already has content, so this install keeps the old bytes and still consumes the
    // incoming file, leaving no stray temporary.
    const fs::path second = staging.temporaryURL();
    writeFile(second, "newer");
    staging.install(3, second);
    EXPECT_EQ(readFile(staging.url(3)), "new");
    EXPECT_FALSE(fs::exists(second));

    // A staging folder deleted meanwhile is rebuilt before the move.
    fs::remove_all(folder / "Staging");
    // The incoming file lies outside the staging folder, as one made by temporaryURL would have
    // been deleted along with it.
    const fs::path outside = folder / "outside";
    writeFile(outside, "again");
    staging.install(4, outside);
    EXPECT_EQ(readFile(staging.url(4)), "again");
}

TEST_F(StagingTest, SnapshotRefusesReleasedOrInMemoryContent) {
    staging.create(2);
    staging.write(2, 0, "content");
    // The note's values are size, released, keepHead, closed and inMemory, in that order. With
    // nothing released, the snapshot is allowed.
    staging.saveStreamNote({7, 0, 0, false, std::nullopt}, 2);
    const fs::path copy = staging.snapshot(2);
    EXPECT_EQ(copy.parent_path(), folder / "Staging");
    // The prefix is the one cleanTemporaryFiles looks for, so a snapshot left behind gets swept up
    // with other temporaries.
    EXPECT_EQ(copy.filename().string().rfind(".tmp-", 0), 0u);
    EXPECT_EQ(readFile(copy), "content");
    // A later write to the item must not show through in a snapshot taken earlier.
    staging.write(2, 0, "CHANGED");
    EXPECT_EQ(readFile(copy), "content");

    // All seven bytes are still in the file; the refusal rests on the note's released count alone.
    // The next note releases nothing but sets inMemory, which is refused as well.
    staging.saveStreamNote({7, 1048576, 0, false, std::nullopt}, 2);
    expectDriveError([&] { staging.snapshot(2); }, DriveError::Case::ioFailed);
    staging.saveStreamNote({7, 0, 0, false, true}, 2);
    expectDriveError([&] { staging.snapshot(2); }, DriveError::Case::ioFailed);
    EXPECT_THROW(staging.snapshot(77), std::system_error);
}

TEST_F(StagingTest, NotesDecodeStrictly) {
    struct Case {
        const char* text;
        std::optional<Staging::StreamNote> expected;
    };
    // inMemory may be absent and then stays unset. A missing `closed`, a fractional size, text
    // that is not JSON or a number too large for a double makes the whole note count as absent.
    const Case cases[] = {
        {R"({"size":5,"released":1,"keepHead":2,"closed":true})",
         Staging::StreamNote{5, 1, 2, true, std::nullopt}},
        {R"({"size":5,"released":1,"keepHead":2,"closed":false,"inMemory":true})",
         Staging::StreamNote{5, 1, 2, false, true}},
        {R"({"size":5,"released":1,"keepHead":2})", std::nullopt},
        {R"({"size":5.5,"released":1,"keepHead":2,"closed":true})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"size":1e999,"released":1,"keepHead":2,"closed":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The note lives beside the content under the item's number, so the test can plant raw
        // text for item 9 without creating the item.
        writeFile(folder / "Staging" / "9.stream", c.text);
        EXPECT_EQ(staging.streamNote(9), c.expected);
    }
    // Keys come out in alphabetical order, and an unset inMemory is left out.
    EXPECT_EQ(Staging::StreamNote({1, 2, 3, true, std::nullopt}).encode(),
              R"({"closed":true,"keepHead":3,"released":2,"size":1})");
    staging.removeStreamNote(9);
    EXPECT_FALSE(staging.streamNote(9));
}

TEST_F(StagingTest, ReleaseFreesBlocksAndSavesTheNote) {
    staging.create(4);
    staging.write(4, 0, std::string(8 << 20, 'x'));
    const Staging::StreamNote note{8 << 20, 2 << 20, 0, false, std::nullopt};
    // Releases the first 2 MiB of 8. The size stays, the released part reads as zeros, and the
    // byte at 2 MiB, the first one after it, is still `x`.
    staging.release(4, {0, 2 << 20}, note);
    EXPECT_EQ(staging.size(4), 8 << 20);
    EXPECT_EQ(staging.read(4, 0, 2 << 20), std::string(2 << 20, '\0'));
    EXPECT_EQ(staging.read(4, 2 << 20, 1), "x");
    EXPECT_EQ(staging.streamNote(4), note);
    // Item 5 has no file, so releasing fails after its note is saved. In that order an
    // interruption can leave a note about bytes that still exist, but not zeros that no note
    // explains.
    expectDriveError([&] { staging.release(5, {0, 10}, note); }, DriveError::Case::ioFailed);
    EXPECT_TRUE(staging.streamNote(5));  // the note was saved first
}

TEST_F(StagingTest, SetAsideMovesContentUnlessReleased) {
    staging.create(6);
    staging.write(6, 0, "keep me");
    staging.saveStreamNote({7, 0, 0, true, std::nullopt}, 6);
    EXPECT_TRUE(staging.setAside(6));
    EXPECT_EQ(readFile(folder / "Recovered" / fmt::format("6-{}", nowSeconds())), "keep me");
    EXPECT_FALSE(staging.exists(6));
    // The note stays behind when the content moves.
    EXPECT_TRUE(staging.streamNote(6));

    // A second set-aside of the same item in the same second keeps both contents.
    staging.create(6);
    staging.write(6, 0, "newer");
    // The clock has not moved, so the target name `6-<seconds>` is taken. The call answers false
    // and leaves the newer content staged instead of overwriting the recovered copy.
    EXPECT_FALSE(staging.setAside(6));
    EXPECT_EQ(readFile(folder / "Recovered" / fmt::format("6-{}", nowSeconds())), "keep me");
    EXPECT_EQ(staging.read(6, 0, 100), "newer");

    staging.create(8);
    // 4096 released bytes mean the file is no longer whole, so it is not set aside and stays where
    // it is.
    staging.saveStreamNote({7, 4096, 0, false, std::nullopt}, 8);
    EXPECT_FALSE(staging.setAside(8));
    EXPECT_TRUE(staging.exists(8));
    EXPECT_FALSE(staging.setAside(99));
}

TEST_F(StagingTest, DropOldSetAsideHonoursTheAgeAndIgnoresOtherNames) {
    const fs::path recovered = folder / "Recovered";
    const std::int64_t now = nowSeconds();
    // All these files are written now, so the age can come only from the number in the name. The
    // limit below is 30 days in seconds, which puts 31 days over it and 29 under.
    writeFile(recovered / fmt::format("1-{}", now - 31 * 86400), "old");
    writeFile(recovered / fmt::format("2-{}", now - 29 * 86400), "young");
    writeFile(recovered / "notes.txt", "mine");
    // The 5 would be a very old time, but `x` is no item number, so the file is left alone.
    writeFile(recovered / "x-5", "odd");
    staging.dropOldSetAside(2'592'000);
    EXPECT_FALSE(fs::exists(recovered / fmt::format("1-{}", now - 31 * 86400)));
    EXPECT_TRUE(fs::exists(recovered / fmt::format("2-{}", now - 29 * 86400)));
    EXPECT_TRUE(fs::exists(recovered / "notes.txt"));
    EXPECT_TRUE(fs::exists(recovered / "x-5"));
}

TEST_F(StagingTest, TemporariesAreCleanedAndTheMarkerRepairs) {
    writeFile(staging.temporaryURL(), "t");
    staging.create(1);
    staging.cleanTemporaryFiles();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(folder / "Staging")) {
        EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u);
        ++left;
    }
    EXPECT_EQ(left, 2u);  // the marker and item 1

    fs::remove(folder / "Staging" / ".tandry-staging");
    // A missing marker counts as a removed folder even though item 1 is still there. The first
    // call puts it back and answers true, so the second finds nothing to do.
    EXPECT_TRUE(staging.repairIfRemoved());
    EXPECT_FALSE(staging.repairIfRemoved());
}

}  // namespace
}  // namespace zarvo
