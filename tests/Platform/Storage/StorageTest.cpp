/*
 * Exercises the storage helpers on real files, with a new temporary folder for each test that is
 * removed with its contents afterwards. Helpers that return an error code are checked through its
 * truth value: false means success. Effects are then confirmed independently, by reading the files
 * back or asking the system for their status.
 */
#include "Platform/Storage/Storage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
  protected:
    fs::path folder;
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "zarvo-storage-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(folder); }
};

TEST_F(StorageTest, VolumeFiguresAreThereForAFolderAndMissingForNothing) {
    auto available = availableBytes(folder);
    auto capacity = capacityBytes(folder);
    ASSERT_TRUE(available && capacity);
    EXPECT_GT(*capacity, 0);
    EXPECT_LE(*available, *capacity);
    EXPECT_FALSE(availableBytes(folder / "no" / "such"));
}

TEST_F(StorageTest, PunchedRangeReadsAsZerosAndTheLengthStays) {
    const fs::path file = folder / "f";
    // 8 MiB of 'a'. The first 2 MiB are punched out below, which leaves 6 MiB that must stay as
    // they were.
    std::string content(8 << 20, 'a');
    // The unnamed stream is closed at the end of this statement, so the content is handed to the
    // system before the file is opened again.
    std::ofstream(file, std::ios::binary) << content;
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ::fstat(fd, &before);
    EXPECT_FALSE(punchHole(fd, 0, 2 << 20));
    struct stat after {};
    ::fstat(fd, &after);
    ::close(fd);
    EXPECT_EQ(after.st_size, 8 << 20);
    // The length alone can't show that space was given back; fewer allocated blocks do, where
    // merely writing zeros would keep them.
    EXPECT_LT(after.st_blocks, before.st_blocks);
    std::ifstream in(file, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back.substr(0, 2 << 20), std::string(2 << 20, '\0'));
    EXPECT_EQ(back.substr(2 << 20), std::string(6 << 20, 'a'));
    EXPECT_TRUE(punchHole(-1, 0, 10));
}

TEST_F(StorageTest, CopyMakesAnIndependentFileAndRefusesToOverwrite) {
    const fs::path from = folder / "from";
    std::ofstream(from, std::ios::binary) << "hello world";
    EXPECT_FALSE(copyFile(from, folder / "to"));
    // The source grows after the copy was made. A hard link would show the added "!" in "to" as
    // well.
    std::ofstream(from, std::ios::binary | std::ios::app) << "!";
    std::ifstream in(folder / "to", std::ios::binary);
    std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copied, "hello world");
    // The copy is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(folder / "to").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(copyFile(from, folder / "to"), std::errc::file_exists);
    EXPECT_TRUE(copyFile(folder / "missing", folder / "other"));
    // A failed copy must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(folder / "other"));
}

// A plain open of a FIFO for reading waits until a writer comes, so a helper that opened it that
// way would hang. Each call runs on its own thread so that a hang becomes a test failure after 5
// s.
TEST_F(StorageTest, AFifoInPlaceOfAFileIsRefusedNotWaitedOn) {
    const fs::path fifo = folder / "7";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<std::error_code()> run;
    };
    const Case cases[] = {
        {"copy from it", [&] { return copyFile(fifo, folder / "copy"); }},
        {"punch a hole in it", [&] { return punchHole(fifo, 0, 4096); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = std::async(std::launch::async, c.run);
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked";
            // On Linux a FIFO opened for both reading and writing needs no partner and serves as
            // the missing other end. This has to come before the wait, which would otherwise never
            // return.
            const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets the open return
            result.wait();
            ::close(release);
            continue;
        }
        EXPECT_EQ(result.get(), std::errc::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(folder / "copy"));
}

TEST_F(StorageTest, FileDatesAreReadable) {
    std::ofstream(folder / "f") << "x";
    EXPECT_TRUE(lastAccessTime(folder / "f"));
    EXPECT_TRUE(modificationTime(folder / "f"));
    EXPECT_FALSE(lastAccessTime(folder / "missing"));
}

}  // namespace
}  // namespace zarvo::storage
