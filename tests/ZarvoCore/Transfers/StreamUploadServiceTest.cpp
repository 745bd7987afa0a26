// A file still being written, uploaded through its stream source to the local service: the
// writer is held to its window, confirmed ranges are punched out of the staged file, a rewrite
// of a sent piece is sent again, and the commit creates the item with the final bytes.

#include "Platform/Storage/Storage.hpp"
#include "ServiceFixture.hpp"
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace zarvo;
using namespace zarvo::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t KiB = 1024;

StreamSource::Limits testLimits() {
    StreamSource::Limits l(64 * KiB);
    l.keepHead = 128 * KiB;
    l.step = 64 * KiB;
    l.lag = 64 * KiB;
    l.window = 512 * KiB;
    l.minWindow = 128 * KiB;
    l.reserve = 0;
    return l;  // keepFree stays 10 GiB: with the small free space below, the disk never counts as roomy
}

std::int64_t allocated(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

struct Run {
    std::string finalBytes;
    std::int64_t peakAllocated = 0;
    RemoteItem item;
    std::int64_t released = 0;
};

// Writes `size` bytes in 32 KiB writes through the source while the upload runs; `rewriteAt`
// writes one byte again once the upload confirmed its first piece.
Run streamUpload(ServiceFixture& f, std::int64_t size, std::optional<std::int64_t> rewriteAt) {
    const auto path = f.folder / "staged.bin";
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    auto source =
        std::make_shared<StreamSource>(path, size, testLimits(), [] { return std::int64_t{1} << 20; });
    Run run;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i)
        content[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    std::atomic<bool> confirmed{false};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        for (std::int64_t at = 0; at < size; at += 32 * KiB) {
            const std::int64_t end = std::min(size, at + 32 * KiB);
            EXPECT_EQ(source->checkWrite(at, end), StreamSource::WriteCheck::fits);
            source->waitToWrite(end, {});
            EXPECT_EQ(::pwrite(fd, content.data() + at, static_cast<std::size_t>(end - at), at), end - at);
            source->wrote(at, end);
        }
        if (rewriteAt) {
            while (!confirmed) std::this_thread::sleep_for(1ms);
            content[static_cast<std::size_t>(*rewriteAt)] ^= 0x5a;
            EXPECT_EQ(source->checkWrite(*rewriteAt, *rewriteAt + 1), StreamSource::WriteCheck::fits);
            EXPECT_EQ(::pwrite(fd, content.data() + *rewriteAt, 1, *rewriteAt), 1);
            source->wrote(*rewriteAt, *rewriteAt + 1);
        }
        ::close(fd);
        source->close();
        writing = false;
    });
    std::thread watcher([&] {
        while (writing) {
            run.peakAllocated = std::max(run.peakAllocated, allocated(path));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::mutex releaseLock;
    auto blob =
        f.api->uploadStreamBlob(source, "client-1", nullptr,
                                [&](ByteRange r) {
                                    confirmed = true;
                                    std::lock_guard g(releaseLock);
                                    if (auto free = source->confirmUploaded(r.lower, r.upper)) {
                                        ASSERT_FALSE(storage::punchHole(path, free->lower, free->count()));
                                        source->release(free->upper);
                                    }
                                },
                                {});
    source->waitClosed({});
    writer.join();
    watcher.join();
    EXPECT_EQ(blob, (StreamBlob{blob.blobKey, std::nullopt}));
    run.item = f.api->commitStream(blob, "stream.bin", "root", "client-1",
                                   Date(std::chrono::microseconds(2500)), {});
    f.api->forgetStream("client-1");
    run.finalBytes = content;
    run.released = source->released();
    return run;
}

}  // namespace

TEST(StreamUploadServiceTest, WritesUploadWhileTheyArriveAndFreeTheStagedFile) {
    ServiceFixture f;
    const std::int64_t size = 2 * 1024 * KiB + 5;
    auto run = streamUpload(f, size, std::nullopt);
    EXPECT_EQ(run.item.size, size);
    EXPECT_EQ(run.item.name, "stream.bin");
    EXPECT_EQ(run.item.modifiedAt, 3);  // 2.5 ms rounds away from zero
    EXPECT_EQ(f.stored(run.item.id), run.finalBytes);
    EXPECT_GT(run.released, 128 * KiB);
    // The staged file never held much more than the head, the window and one write.
    EXPECT_LE(run.peakAllocated, 128 * KiB + 512 * KiB + 64 * KiB + 32 * KiB + 64 * KiB);
    EXPECT_FALSE(f.api->uploadState().load(DriveRemote::streamResumeKey("client-1")).has_value());
}

TEST(StreamUploadServiceTest, RewriteOfASentPieceIsSentAgain) {
    ServiceFixture f;
    auto run = streamUpload(f, 1024 * KiB, 1000);  // inside the kept head, in the first piece
    EXPECT_EQ(f.stored(run.item.id), run.finalBytes);
}

TEST(StreamUploadServiceTest, StreamResumeKeysAndBlobs) {
    EXPECT_EQ(DriveRemote::streamResumeKey(""), "stream|");
    EXPECT_EQ(DriveRemote::streamResumeKey("a|b"), "stream|a|b");
    EXPECT_EQ((StreamBlob{"k", std::nullopt}), (StreamBlob{"k", std::nullopt}));
    EXPECT_NE((StreamBlob{"k", std::nullopt}), (StreamBlob{"j", std::nullopt}));
}
