// The file operations on a file that is uploaded while it is copied in: reads, writes that are
// not a plain copy, and the close that waits while bytes went through memory.

#include "FileOpsFixture.hpp"

#include "Platform/Process/Process.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <condition_variable>

namespace zarvo {
namespace {

using namespace zarvo::testing;
using Case = DriveError::Case;
constexpr NodeID root = DriveNode::rootID;
constexpr std::int64_t MiB = 1'048'576;

// Each test opens a new file, announces its size with preallocate, and checks that stream finds a
// running copy before it writes. The disk space given to engine decides whether the bytes go by
// disk or by memory, and the checks then follow them through read, close and arrival on the
// service.
class DirectCopyFileOpsTest : public EngineFixture {
  protected:
    // Copies are streamed from 1 MiB; `free` is what the disk reports.
    ZarvoDrive& engine(std::int64_t free) {
        // The settings have to be in place before create, because start follows at once and the
        // tests write immediately after.
        auto c = configuration();
        c.directTransferMinSize = MiB;
        // The number is captured by value, since the drive keeps calling this after the function
        // has returned.
        c.freeSpace = [free] { return free; };
        drive = ZarvoDrive::create(remote, c);
        drive->start();
        return *drive;
    }

    // Writes `content` in 256 KiB steps, as a copy does.
    void copyIn(ZarvoDrive& d, NodeID id, const std::string& content) {
        // A copy of 3 MiB + 100 bytes becomes twelve pieces of 262,144 bytes and a last one of
        // 100, because substr cuts the final piece at the end of the text. The offsets rise
        // without gaps or overlaps.
        for (std::size_t at = 0; at < content.size(); at += 256 * 1024) {
            const auto piece = std::string_view(content).substr(at, 256 * 1024);
            // Each write must report its full piece as taken; a short count stops the copy here.
            // ASSERT_EQ returns from the enclosing function without a value, which is why this
            // helper is void.
            ASSERT_EQ(d.write(id, static_cast<std::int64_t>(at), piece),
                      static_cast<std::int64_t>(piece.size()));
        }
    }

    // Looks up to 200 times with 50 ms between looks, so it gives up after roughly ten seconds
    // plus the time of the requests. A file with the right name but other bytes counts as not
    // there yet.
    bool waitForServiceFile(const std::string& name, const std::string& expected) {
        for (int i = 0; i < 200; ++i) {
            const auto top = serviceChildren(RemoteItem::rootID);
            if (top.count(name) && serviceBytes(top.at(name).id) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(DirectCopyFileOpsTest, ACopyOnDiskReadsBackAndUploadsWhenClosed) {
    // 2^40 bytes is 1 TiB, ample room for the copy to go by way of the disk.
    ZarvoDrive& d = engine(std::int64_t(1) << 40);
    const std::string content = bytes(3 * MiB + 100);
    const DriveNode n = d.createFile("movie.bin", root);
    d.opened(n.id, true);
    d.preallocate(n.id, 0, static_cast<std::int64_t>(content.size()));
    // Without a running stream the rest of the test would pass through the ordinary upload and
    // prove nothing about direct copies.
    ASSERT_TRUE(d.stream(n.id));

    copyIn(d, n.id, content);
    // The file is still open here, so the read has to be served while the copy is in progress. It
    // starts 1 MiB in, which is the first byte of the fifth piece.
    EXPECT_EQ(d.read(n.id, MiB, 1000), content.substr(MiB, 1000));
    d.closed(n.id, false);
    EXPECT_FALSE(d.untilSafe(n.id));  // nothing went through memory
    EXPECT_TRUE(waitForServiceFile("movie.bin", content));
}

TEST_F(DirectCopyFileOpsTest, AWritePastTheAnnouncedSizeTurnsTheCopyIntoAnOrdinaryFile) {
    ZarvoDrive& d = engine(std::int64_t(1) << 40);
    const std::string content = bytes(2 * MiB);
    const DriveNode n = d.createFile("growing.bin", root);
    d.opened(n.id, true);
    d.preallocate(n.id, 0, static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(d.stream(n.id));

    copyIn(d, n.id, content);
    // The announced 2,097,152 bytes are all written, so this write starts exactly at the end and
    // is the first to go past it. It must still succeed in full, and the stream must be gone
    // afterwards.
    EXPECT_EQ(d.write(n.id, static_cast<std::int64_t>(content.size()), "tail"), 4);
    EXPECT_FALSE(d.stream(n.id));
    // A second write at 2,097,156 shows that the file goes on taking bytes once it is an ordinary
    // one.
    EXPECT_EQ(d.write(n.id, static_cast<std::int64_t>(content.size()) + 4, "more"), 4);
    // The staged file has to hold the bytes from before the switch too, not just the two late
    // writes.
    EXPECT_EQ(staged(n.id), content + "tailmore");
    d.closed(n.id, false);
    d.flush(std::chrono::seconds(20));
    EXPECT_TRUE(waitForServiceFile("growing.bin", content + "tailmore"));
}

TEST_F(DirectCopyFileOpsTest, ACopyThroughMemoryReadsItsBytesAndTheCloseWaitsForTheUpload) {
    ZarvoDrive& d = engine(std::int64_t(1) << 30);  // below the memory threshold
    // The 7 extra bytes make the last piece a short one: eight full pieces and then 7 bytes.
    const std::string content = bytes(2 * MiB + 7);
    const DriveNode n = d.createFile("tight.bin", root);
    d.opened(n.id, true);
    d.preallocate(n.id, 0, static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(d.stream(n.id));

    copyIn(d, n.id, content);
    // The size already covers the whole content before the close.
    EXPECT_EQ(d.node(n.id)->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(d.read(n.id, 5, 100), content.substr(5, 100));
    const auto note = d.staging().streamNote(n.id);
    ASSERT_TRUE(note);
    // Comparing with a filled optional makes an undecided note fail as well as one that says
    // false.
    EXPECT_EQ(note->inMemory, std::optional<bool>(true));

    d.closed(n.id, false);
    // Asked for after the close, and set this time, unlike for a copy that went by disk. Calling
    // it is the wait itself.
    const auto waiter = d.untilSafe(n.id);
    ASSERT_TRUE(waiter);
    waiter({});
    EXPECT_TRUE(waitForServiceFile("tight.bin", content));
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the limit catches a condition that came true during the final sleep, and
    // makes a limit of zero still check once.
    return done();
}

// A short movie made by the ffmpeg tool; empty when it isn't installed.
std::string smallMovie(const std::filesystem::path& folder) {
    const std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
    if (!std::filesystem::exists(ffmpeg)) return {};
    const auto out = folder / "clip.mov";
    // One second of plain red at 64x48 and 25 frames a second, so 25 frames. The picture is
    // generated by ffmpeg itself, so no sample file is needed.
    auto result = process::run(ffmpeg,
                               {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "color=c=red:s=64x48:r=25:d=1", "-pix_fmt", "yuv420p", out.string()},
                               {});
    // A failed run gives the same empty text as a missing tool, so the callers skip in both cases.
    if (!result.succeeded()) return {};
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DirectCopyFileOpsTest, AMovieCopiedInDirectlyGetsItsPreviewFromItsContentLink) {
    const std::string movie = smallMovie(folder);
    if (movie.empty()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    // The fixture's engine streams from 1 MiB, which so small a movie may not reach. A minimum of
    // one byte lets it be copied directly whatever its size.
    auto c = configuration();
    c.directTransferMinSize = 1;
    c.freeSpace = [] { return std::int64_t(1) << 40; };
    drive = ZarvoDrive::create(remote, c);
    drive->start();
    ZarvoDrive& d = *drive;

    const DriveNode n = d.createFile("holiday.mov", root);
    d.opened(n.id, true);
    d.preallocate(n.id, 0, static_cast<std::int64_t>(movie.size()));
    ASSERT_TRUE(d.stream(n.id));
    copyIn(d, n.id, movie);
    d.closed(n.id, false);
    // The upload has to be complete first; only then does the wait for the single preview begin.
    ASSERT_TRUE(waitForServiceFile("holiday.mov", movie));
    EXPECT_TRUE(eventually([&] { return remote->calls("uploadPreview") == 1; }, std::chrono::seconds(60)));
}

TEST_F(DirectCopyFileOpsTest, PreviewsOfManyFinishedUploadsRunOnAFewThreads) {
    const std::string movie = smallMovie(folder);
    if (movie.empty()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    // Shared with the preview threads, which may outlive the test.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    remote->onUploadPreview = [gate] {
        std::unique_lock hold(gate->lock);
        ++gate->inside;
        gate->changed.notify_all();
        gate->changed.wait(hold, [&] { return gate->release; });
    };
    // Started after the hook is in place, so that the very first preview already meets the gate.
    ZarvoDrive& d = startedEngine();
    constexpr int files = 6;
    for (int i = 0; i < files; ++i) {
        const DriveNode n = d.createFile("clip-" + std::to_string(i) + ".mov", root);
        d.write(n.id, 0, movie);
    }
    d.flush(std::chrono::seconds(60));
    ASSERT_EQ(d.status().pendingUploads, 0);

    // Every preview is made and waits to be sent: no more than a few of them at once.
    {
        std::unique_lock hold(gate->lock);
        // When the limit on threads works, six never arrive and this wait runs its full five
        // seconds. Without a limit it ends early and the next check fails.
        gate->changed.wait_for(hold, std::chrono::seconds(5), [&] { return gate->inside >= files; });
        EXPECT_LE(gate->inside, 2);
        // The flag stays set, so the previews that come later pass straight through. The lock must
        // be given up before the wait below, because the held previews need it to leave.
        gate->release = true;
        gate->changed.notify_all();
    }
    EXPECT_TRUE(
        eventually([&] { return remote->calls("uploadPreview") == files; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zarvo
