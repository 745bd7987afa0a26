// The status file's one reader: what it reads again, and what it refuses.

#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
using zarvo::drivestatus::Reader;
using zarvo::drivestatus::Status;

namespace {

// Each test gets a folder of its own, named by process id and a random number, so runs side by
// side don't meet. `file` is only a path at first: nothing creates it in SetUp, and a test begins
// with no status file.
class DriveStatusFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("drive-status-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        file = folder / "drive-status.json";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Replaced whole, as the drive does: a new inode even within one clock tick.
    void put(const std::string& text) {
        // The stream is a temporary, closed at the end of its statement, so the text is complete
        // before the rename. Writing in the same folder keeps the rename on one file system.
        const auto aside = folder / "aside";
        std::ofstream(aside, std::ios::binary) << text;
        fs::rename(aside, file);
    }
    static Status withPending(std::int64_t pending) {
        Status s;
        s.pendingUploads = pending;
        return s;
    }

    fs::path folder;
    fs::path file;
};

TEST_F(DriveStatusFileTest, ReadsAgainOnlyWhenTheDriveRewroteTheFile) {
    Reader reader(file);
    EXPECT_FALSE(reader.readIfChanged()) << "no file yet";

    ASSERT_TRUE(zarvo::drivestatus::write(file, withPending(3)));
    EXPECT_EQ(reader.readIfChanged(), withPending(3));
    EXPECT_FALSE(reader.readIfChanged()) << "unchanged";
    EXPECT_EQ(reader.last(), withPending(3));
    EXPECT_TRUE(reader.lastWritten());

    ASSERT_TRUE(zarvo::drivestatus::write(file, withPending(4)));
    EXPECT_EQ(reader.readIfChanged(), withPending(4)) << "a rewrite within the same tick";

    // Forgetting also drops what marks the file as seen; otherwise the untouched file would count
    // as unchanged and give nothing.
    reader.forget();
    EXPECT_FALSE(reader.last());
    EXPECT_EQ(reader.readIfChanged(), withPending(4)) << "read again after forget";

    fs::remove(file);
    EXPECT_FALSE(reader.readIfChanged());
    EXPECT_FALSE(reader.last()) << "a removed file takes its status with it";
}

TEST_F(DriveStatusFileTest, AFileNoDriveWritesIsRefusedAndTheLastGoodStatusStays) {
    const std::string good = withPending(1).encode();
    const std::string negative = withPending(-1).encode();
    // 2^60 still fits the 64-bit count, so the refusal comes from a limit on the value, not from
    // overflow.
    const std::string huge = withPending(std::int64_t{1} << 60).encode();
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"not an object", "[1,2]"},
        {"a required key missing", "{\"pendingUploads\":1}"},
        {"a negative count", negative},
        {"a count no drive holds", huge},
    };
    for (const auto& c : cases) {
        // A new reader per case has no last status, so the good file below must be read afresh.
        Reader reader(file);
        put(good);
        ASSERT_TRUE(reader.readIfChanged()) << c.what;
        put(c.text);
        EXPECT_FALSE(reader.readIfChanged()) << c.what;
        // An empty answer from the reader could also mean "unchanged"; the plain read has no such
        // memory and shows that the text itself is refused.
        EXPECT_FALSE(zarvo::drivestatus::read(file)) << c.what;
        EXPECT_EQ(reader.last(), withPending(1)) << c.what;
        // Tried again next time, and a good file is taken.
        put(withPending(2).encode());
        // The count is 2, not 1, so the kept status can't pass for the new one.
        EXPECT_EQ(reader.readIfChanged(), withPending(2)) << c.what;
    }
}

}  // namespace
