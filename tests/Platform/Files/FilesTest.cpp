/*
 * Exercises the file helpers against a real temporary folder: whole-file writes, bounded reads,
 * offset access, renames, folder creation and mapping. Each fixture test gets a fresh folder that
 * is emptied and removed afterwards, and counts or walks its entries where leftovers matter. The
 * name and path checks at SafeNameTest need no folder. Failures are told apart by their error
 * codes, so the exact errno is part of what callers may rely on.
 */
#include "Platform/Files/Files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace zarvo::files {
namespace {
namespace fs = std::filesystem;

// Gives each test its own folder, so tests can reuse file names and count entries without meeting
// one another's files.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "zarvo-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Restores the owner's rights first, since a folder left without them could not be
        // emptied. The error_code overloads keep a failed cleanup from throwing.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // Counts direct children only, dot files included, so a forgotten hidden temporary file would
    // raise the number.
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }
    fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesTheWholeFileWithTheGivenMode) {
    const fs::path file = dir / "settings.json";
    writeAtomically(file, "first", privateFileMode);
    writeAtomically(file, "second, longer", privateFileMode);
    EXPECT_EQ(readFile(file), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u);  // no temporary file left beside it
}

TEST_F(FilesTest, FailedAtomicWriteLeavesTheOldFileAndNoLeftovers) {
    const fs::path file = dir / "status.json";
    writeAtomically(file, "old");
    // A folder in the way of the rename: the write fails after the temporary file was made.
    const fs::path blocked = dir / "blocked";
    fs::create_directory(blocked);
    // Lies one level down, so entries() does not count it: the expected 2 are status.json and
    // blocked.
    fs::create_directory(blocked / "inner");
    EXPECT_THROW(writeAtomically(blocked, "new"), std::system_error);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(entries(), 2u);
    // The try form reports the same kind of failure as false and does not throw.
    EXPECT_FALSE(tryWriteAtomically(dir / "missing-folder" / "x", "new"));
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FilesTest, UnsyncedWritesAreStillWholeAndTheirTemporaryNamesAreKnown) {
    const fs::path file = dir / "3-0";
    EXPECT_TRUE(tryWriteAtomically(file, "piece", privateFileMode, Durability::unsynced));
    EXPECT_EQ(readFile(file), "piece");
    EXPECT_EQ(entries(), 1u);
    // Both accepted names start with a dot and contain ".tmp-". The refused list has near misses:
    // ".hidden" lacks the marker and "x.tmp-1" lacks the leading dot.
    for (const char* name : {".3-0.tmp-12-0-ab", ".kept.json.tmp-1-2-3"})
        EXPECT_TRUE(isTemporaryName(name)) << name;
    for (const char* name : {"3-0", "id", ".hidden", "x.tmp-1"}) EXPECT_FALSE(isTemporaryName(name)) << name;
}

TEST_F(FilesTest, ReadableFileReadsAtOffsetsAndOnlyRegularFiles) {
    const fs::path file = dir / "piece";
    writeAtomically(file, "0123456789");
    auto opened = ReadableFile::open(file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 10);
    std::string out(4, '\0');
    // The buffer's length sets how much is read: 4 bytes from offset 3 of "0123456789" are "3456".
    EXPECT_TRUE(opened->readAt(3, out));
    EXPECT_EQ(out, "3456");
    // Only 2 of the 4 bytes exist from offset 8, and a partial fill counts as failure.
    // OpenFile::readAt differs here, as it returns the short count.
    EXPECT_FALSE(opened->readAt(8, out)) << "past the end";
    // The file has 10 bytes, so a result of 99 shows that the given size is not compared with the
    // real one.
    EXPECT_EQ(ReadableFile::open(file, 99)->size(), 99) << "a known size is taken as given";
    EXPECT_FALSE(ReadableFile::open(dir));
    EXPECT_FALSE(ReadableFile::open(dir / "missing"));

    EXPECT_EQ(listFolder(dir).size(), 1u);
    EXPECT_TRUE(listFolder(dir / "missing").empty());
}

TEST_F(FilesTest, ReadingReportsMissingFilesClearly) {
    EXPECT_FALSE(readFileIfPresent(dir / "nope").has_value());
    EXPECT_FALSE(tryReadFile(dir).has_value());
    try {
        readFile(dir / "nope");
        // Reached only if readFile did not throw; FAIL records the failure and leaves the test.
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()).find("nope"), std::string::npos);  // paths stay out of texts
    }
    writeAtomically(dir / "big", std::string(100, 'x'));
    // The second argument is an inclusive limit: 100 bytes are refused at 10 and accepted at
    // exactly 100.
    EXPECT_THROW(readFile(dir / "big", 10), std::system_error);
    EXPECT_EQ(readFile(dir / "big", 100).size(), 100u);
}

// Opening a FIFO normally waits for the other end, so a plain open here could hang for good. Each
// way of opening runs on its own thread with a time limit, which turns a hang into a reported
// failure.
TEST_F(FilesTest, AFifoOrDeviceIsRefusedAtOnceNeverWaitedOn) {
    const fs::path fifo = dir / "tree.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Returns 0 when nothing was thrown, so the cases below share one convention: zero means the
    // open was accepted, nonzero that it was refused.
    auto errnoOf = [](auto&& f) {
        try {
            f();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        return 0;
    };
    struct Case {
        const char* what;
        std::function<int(const fs::path&)> open;
    };
    // Functions that report by an empty result are mapped to EINVAL merely to be nonzero; the
    // value is not compared with anything.
    const Case cases[] = {
        {"readFile", [&](const fs::path& p) { return errnoOf([&] { readFile(p); }); }},
        {"tryReadFile", [](const fs::path& p) { return tryReadFile(p) ? 0 : EINVAL; }},
        {"ReadableFile", [](const fs::path& p) { return ReadableFile::open(p) ? 0 : EINVAL; }},
        {"ReadableFile of a known size",
         [](const fs::path& p) { return ReadableFile::open(p, 5) ? 0 : EINVAL; }},
        {"OpenFile for reading",
         [&](const fs::path& p) { return errnoOf([&] { OpenFile::open(p, OpenFile::Access::read); }); }},
        {"OpenFile for appending",
         [&](const fs::path& p) { return errnoOf([&] { OpenFile::open(p, OpenFile::Access::append); }); }},
        {"OpenFile created",
         [&](const fs::path& p) { return errnoOf([&] { OpenFile::create(p, OpenFile::Access::write); }); }},
        {"an empty file created", [](const fs::path& p) { return tryCreateEmptyFile(p) ? 0 : EINVAL; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& path : {fifo, fs::path("/dev/null")}) {
            // The word "created" in a case's name decides this, so renaming a case can change
            // which paths it runs on. Creating cases are tried on the FIFO but not on /dev/null.
            const bool creates = std::string_view(c.what).find("created") != std::string_view::npos;
            if (path == "/dev/null" && creates) continue;
            // The async policy forces a separate thread; a deferred task would never become ready
            // in wait_for. Capturing loop variables by reference works because the future is
            // finished before the iteration ends.
            auto result = std::async(std::launch::async, [&] { return c.open(path); });
            if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "blocked on " << path;
                // Give the blocked open its other end so the test can go on.
                const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                result.wait();
                ::close(release);
                continue;
            }
            EXPECT_NE(result.get(), 0) << path;
        }
    }
}

TEST_F(FilesTest, RenameNoReplaceNeverOverwrites) {
    writeAtomically(dir / "a", "first");
    writeAtomically(dir / "b", "second");
    // The refused rename must leave both files as they were, which the next two checks confirm.
    EXPECT_EQ(renameNoReplace(dir / "a", dir / "b"), std::errc::file_exists);
    EXPECT_EQ(readFile(dir / "a"), "first");
    EXPECT_EQ(readFile(dir / "b"), "second");
    // An error_code converts to false when it holds no error, so this expects success.
    EXPECT_FALSE(renameNoReplace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "c"), "first");
    EXPECT_EQ(renameNoReplace(dir / "missing", dir / "d"), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, CreateDirectoriesMakesPrivateFolders) {
    const fs::path deep = dir / "a" / "b" / "c";
    createDirectories(deep);
    createDirectories(deep);  // again: nothing to do
    struct stat st {};
    // Looks at the topmost new folder, to show that parents made along the way are private too and
    // not just the last one.
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    writeAtomically(dir / "file", "x");
    EXPECT_THROW(createDirectories(dir / "file" / "sub"), std::system_error);
    EXPECT_TRUE(removeIfPresent(dir / "file"));
    // The second call finds nothing and still answers true: the result says the file is gone, not
    // that this call removed it.
    EXPECT_TRUE(removeIfPresent(dir / "file"));
}

// A name is accepted up to 255 bytes and refused at 256. Three dots form an ordinary name, unlike
// one or two. The length given with "a\0b" keeps the zero byte, which would otherwise end the
// string after "a".
TEST(SafeNameTest, RefusesNamesThatAreNotOneComponent) {
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"Report.pdf", true},
        {longest, true},
        {".hidden", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {tooLong, false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSafeName(c.name), c.safe);
        // safeJoin must agree with isSafeName on every case, giving a path exactly when the name
        // is accepted.
        EXPECT_EQ(safeJoin("/base", c.name).has_value(), c.safe);
    }
    EXPECT_EQ(*safeJoin("/base", "x"), fs::path("/base/x"));
}

TEST(SafeNameTest, RelativePathsStayInsideTheirFolder) {
    EXPECT_EQ(*safeJoinRelative("/base", "a/b/c.txt"), fs::path("/base/a/b/c.txt"));
    // Empty components are refused wherever they occur, in the middle as in "a//b" or at the end
    // as in "a/", and so are "." and "..".
    for (const char* bad : {"", "/etc/passwd", "a/../../x", "a//b", "a/./b", "a/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(safeJoinRelative("/base", bad).has_value());
    }
    EXPECT_TRUE(isInside("/base", "/base/a/b"));
    EXPECT_TRUE(isInside("/base/", "/base/a"));
    EXPECT_TRUE(isInside("/base", "/base"));
    EXPECT_FALSE(isInside("/base", "/base/../etc"));
    // Comparison goes by whole components: "/basement" begins with the text "/base" but is a
    // different folder.
    EXPECT_FALSE(isInside("/base", "/basement"));
    EXPECT_FALSE(isInside("/base", "/"));
}

TEST_F(FilesTest, OpenFileWritesReadsAndTruncatesAtOffsets) {
    const fs::path file = dir / "content";
    {
        auto f = OpenFile::create(file, OpenFile::Access::readWrite);
        // Writing at 4 first leaves a gap at offsets 0 to 3, which the next write fills, giving
        // the 8 bytes "headtail".
        f.writeAt(4, "tail");
        f.writeAt(0, "head");
        std::string out(12, 'x');
        // The buffer asks for 12 bytes from offset 2, but 8 - 2 = 6 remain, so the count is 6 and
        // only that part of the buffer is compared.
        EXPECT_EQ(f.readAt(2, out), 6u);  // short only at the end of the file
        EXPECT_EQ(out.substr(0, 6), "adtail");
        f.truncate(2);
        EXPECT_EQ(f.status().size, 2);
        EXPECT_TRUE(f.status().regular);
        f.close();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, privateFileMode);
    EXPECT_EQ(fileStatus(file).size, 2);

    auto appended = OpenFile::open(file, OpenFile::Access::append);
    appended.write("+1");
    appended.write("+2");
    appended.close();
    // "he" is what truncating to 2 left, and each append landed after the bytes already there.
    EXPECT_EQ(readFile(file), "he+1+2");
}

TEST_F(FilesTest, OpenFileReportsTheErrnoOfEachFailure) {
    // Yields 0 if nothing was thrown, which no expected errno below equals, so a missing exception
    // fails the check.
    auto errnoOf = [](auto&& f) {
        try {
            f();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        return 0;
    };
    const fs::path file = dir / "f";
    EXPECT_EQ(errnoOf([&] { OpenFile::open(file, OpenFile::Access::read); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { fileStatus(file); }), ENOENT);
    EXPECT_FALSE(tryFileStatus(file));
    ASSERT_TRUE(tryCreateEmptyFile(file));
    EXPECT_TRUE(tryCreateEmptyFile(file));  // an existing file is left as it is
    EXPECT_EQ(errnoOf([&] { OpenFile::create(file, OpenFile::Access::write, {.exclusive = true}); }), EEXIST);
    fs::create_symlink(file, dir / "link");
    // The link points at an existing file, so a call that followed it would succeed; the refusal
    // shows that the link itself was noticed.
    EXPECT_FALSE(tryCreateEmptyFile(dir / "link", privateFileMode, /*noFollow=*/true));
    EXPECT_EQ(errnoOf([&] { OpenFile::create(dir / "link", OpenFile::Access::write, {.noFollow = true}); }),
              ELOOP);
    auto f = OpenFile::open(file, OpenFile::Access::read);
    std::string out(1, 'x');
    EXPECT_EQ(errnoOf([&] { f.readAt(-1, out); }), EINVAL);
    // The handle was opened for reading, so the write fails on the descriptor's access mode.
    EXPECT_EQ(errnoOf([&] { f.writeAt(0, "x"); }), EBADF);
}

TEST_F(FilesTest, TouchBeneathStaysInsideTheRootAndLeavesNothing) {
    fs::create_directories(dir / "root" / "a" / "b");
    fs::create_directories(dir / "outside");
    // Stands inside the root but leads outside it, so a check on the path text alone would let it
    // through.
    fs::create_directory_symlink(dir / "outside", dir / "root" / "link");
    EXPECT_TRUE(touchBeneath(dir / "root", "a/b", "marker"));
    // An empty relative path means the root itself.
    EXPECT_TRUE(touchBeneath(dir / "root", "", "marker"));
    EXPECT_FALSE(touchBeneath(dir / "root", "link", "marker"));
    for (const char* bad : {"a/../..", "a//b", "/a", "missing"})
        EXPECT_FALSE(touchBeneath(dir / "root", bad, "marker")) << bad;
    EXPECT_FALSE(touchBeneath(dir / "root", "a", "../marker"));
    // Walks the whole temporary folder, including "outside", so it catches both a marker left
    // after a successful touch and one that escaped through the link.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        EXPECT_NE(e.path().filename(), "marker") << e.path();
}

TEST_F(FilesTest, MappedFileHoldsTheBytesThenZeroPaddingAndOutlivesTheOpenFile) {
    const fs::path file = dir / "snapshot";
    const std::string bytes(5000, 'n');
    writeAtomically(file, bytes);
    // Declared outside the block so that the mapping outlives f, and the reads below happen after
    // the file object is gone.
    std::optional<MappedFile> mapped;
    {
        auto f = OpenFile::open(file, OpenFile::Access::read);
        mapped = MappedFile::map(f, bytes.size(), 64);
    }
    ASSERT_TRUE(mapped);
    // The mapping may be longer than the 5000 + 64 bytes asked for, so the loop below checks zeros
    // up to its real length.
    ASSERT_GE(mapped->length(), bytes.size() + 64);
    EXPECT_EQ(std::string_view(mapped->data(), bytes.size()), bytes);
    // ASSERT stops at the first wrong byte, where EXPECT could print thousands of failures.
    for (std::size_t i = bytes.size(); i < mapped->length(); ++i) ASSERT_EQ(mapped->data()[i], '\0') << i;
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.data()[0], 'n');
}

}  // namespace
}  // namespace zarvo::files
