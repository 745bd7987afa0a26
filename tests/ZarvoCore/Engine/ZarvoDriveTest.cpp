// The engine's construction, without a service.

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace zarvo {
namespace {

class EngineFolder {
public:
    EngineFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-engine-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~EngineFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(ZarvoDriveConfigurationTest, InitializerSetsTheDefaults) {
    ZarvoDrive::Configuration c("/tmp/x", "Desk", ChunkStore::Limits{});
    EXPECT_EQ(c.chunkSize, 1'048'576);
    EXPECT_EQ(c.pollInterval, std::chrono::seconds(20));
    EXPECT_EQ(c.uploadDelay, std::chrono::seconds(2));
    EXPECT_EQ(c.idleUploadDelay, std::chrono::seconds(30));
    EXPECT_EQ(c.smallFileLimit, 8'388'608);
    EXPECT_EQ(c.smallUploadSlots, 32);
    EXPECT_EQ(c.bigUploadSlots, 4);
    EXPECT_EQ(c.metadataSlots, 8);
    EXPECT_EQ(c.firstSyncWait, std::chrono::seconds(20));
    EXPECT_FALSE(c.freeSpace);
    EXPECT_EQ(c.directTransferMinSize, 134'217'728);
    EXPECT_EQ(c.memoryBelow, 2'147'483'648);
    EXPECT_EQ(c.smallFilesDirectBelow, 10'737'418'240);
    EXPECT_FALSE(c.streamLimits);
    EXPECT_EQ(c.reporter, nullptr);
}

}  // namespace
}  // namespace zarvo
