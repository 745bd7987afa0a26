// A private file copied in while it is written, on a disk with little room: a piece already sent
// may be written again, before or after the writer closed it, and the service ends with the
// bytes last written.

#include "PrivateServiceFixture.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB = 1'048'576;
constexpr NodeID root = DriveNode::rootID;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class PrivateCopyTest : public testing::PrivateServiceFixture {
  protected:
    // Pieces of 1 MiB on the service, so the first one is stored while the copy goes on.
    PrivateCopyTest()
        : PrivateServiceFixture(
              "zarvo-private-copy",
              testing::DevServiceOptions{
                  .testFaults = false, .quotaBytes = {}, .extraArgs = {"--part-size", "1048576"}}) {}

    // 600 MiB free, below the size that sends copies through memory; copies of 16 MiB and more
    // stream, with a small window and head so bytes would be given back early.
    ZarvoDrive& engine() {
        ZarvoDrive::Configuration c(folder / "Drive", "Test Machine", ChunkStore::Limits{});
        c.freeSpace = [] { return 600 * MiB; };
        c.directTransferMinSize = 16 * MiB;
        c.uploadDelay = 100ms;
        StreamLimits limits;
        limits.window = 4 * MiB;
        limits.minWindow = 2 * MiB;
        limits.memoryWindow = 4 * MiB;
        limits.keepHead = MiB;
        limits.lag = MiB;
        limits.retryBase = 10ms;
        c.streamLimits = limits;
        drive = ZarvoDrive::create(remote, c);
        drive->start();
        return *drive;
    }

    bool someUploadStored() {
        std::error_code ec;
        for (const auto& upload :
             std::filesystem::directory_iterator(service.dataDir() / "storage" / "parts", ec))
            if (std::filesystem::exists(upload.path() / "1")) return true;
        return false;
    }

    // The file's bytes as the service holds them, opened; none while it has no such file.
    std::optional<std::string> storedPlain(const std::string& name) {
        try {
            for (const auto& item : remote->changes(0, {}).items) {
                if (item.name != name || item.deleted) continue;
                auto link = remote->contentURL(item.id, {});
                return remote->fetch(link.url, {0, link.item.size}, {});
            }
        } catch (const std::exception&) {
            // Replaced while it was read: asked again.
        }
        return std::nullopt;
    }
};

TEST_F(PrivateCopyTest, ASentPieceWrittenAgainOnATightDiskEndsOnTheService) {
    ASSERT_TRUE(remote->locksWrites());
    for (const bool afterClose : {false, true}) {
        SCOPED_TRACE(afterClose ? "written again after the close" : "written again before the close");
        ZarvoDrive& d = engine();
        const std::string name = afterClose ? "late.mov" : "header.mov";
        std::string content = randomBytes(24 * MiB, afterClose ? 3 : 4);
        const std::string header = randomBytes(4096, afterClose ? 5 : 6);

        // What video writers do: announce the size, write everything, and once the first piece
        // went out fill in the header.
        const DriveNode n = d.createFile(name, root);
        d.opened(n.id, true);
        d.preallocate(n.id, 0, static_cast<std::int64_t>(content.size()));
        ASSERT_TRUE(d.stream(n.id));
        for (std::size_t at = 0; at < content.size(); at += 256 * 1024) {
            const auto piece = std::string_view(content).substr(at, 256 * 1024);
            ASSERT_EQ(d.write(n.id, static_cast<std::int64_t>(at), piece),
                      static_cast<std::int64_t>(piece.size()));
        }
        ASSERT_TRUE(eventually([&] { return someUploadStored(); }, 60s)) << "nothing was sent while written";
        if (afterClose) {
            d.closed(n.id, false);
            d.opened(n.id, true);
        }
        EXPECT_EQ(d.write(n.id, 0, header), 4096);
        content.replace(0, header.size(), header);
        d.closed(n.id, false);

        std::optional<std::string> stored;
        EXPECT_TRUE(eventually(
            [&] {
                stored = storedPlain(name);
                return stored == content;
            },
            120s))
            << "the service holds " << (stored ? std::to_string(stored->size()) + " other bytes" : "no file");
        EXPECT_TRUE(eventually([&] { return !d.isBeingCopiedIn(n.id); }, 60s));
        drive->stop();
        drive.reset();
        std::filesystem::remove_all(folder / "Drive");
    }
}

}  // namespace
}  // namespace zarvo
