// The content reader against the local service, through the real client.

#include "ReaderFixture.hpp"

#include "Platform/Http/Http.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using namespace zarvo::testing;

TEST(ContentReaderServiceTest, ReadsWhatWasUploadedAndRenewsARefusedLink) {
    TestFolder folder;
    DevServiceOptions options;
    options.testFaults = true;
    DevServiceProcess service(options);
    const std::string token = service.signIn();
    ZarvoAPI api(*Url::parse(service.apiBaseUrl()), http::Session::make(),
                 [token] { return std::optional<std::string>(token); });

    const std::int64_t size = 5 * MiB + 123;
    writeFile(folder / "upload.bin", pattern(size));
    const RemoteItem item = api.uploadNewFile(folder / "upload.bin", "content.bin", RemoteItem::rootID,
                                              "client-1", std::chrono::system_clock::now(), nullptr, {});
    ChunkStore store(folder / "Cache", MiB, ChunkStore::Limits{});
    store.waitUntilIndexed();
    ContentReader reader(api, store, [](const RemoteItem&) {});
    const ContentReader::FileRef file{item.id, item.contentVersion, item.size};
    ASSERT_EQ(item.size, size);

    // A small random read (one exact request), then the whole file in steps.
    EXPECT_EQ(reader.read(file, 3 * MiB + 17, 1000), pattern(size).substr(3 * MiB + 17, 1000));
    std::string whole;
    for (std::int64_t offset = 0; offset < size; offset += 700'000)
        whole += reader.read(file, offset, 700'000);
    EXPECT_EQ(whole, pattern(size));

    // Storage refuses the link once: the reader gets a new one and reads on.
    service.injectFault({{"path", "/storage/content/*"}, {"action", "expire"}, {"count", 1}});
    reader.forget(item.id);
    store.removeRecent();
    EXPECT_EQ(reader.read(file, 2 * MiB, 10), pattern(size).substr(2 * MiB, 10));
    EXPECT_EQ(reader.read(file, size - 5, 100), pattern(size).substr(size - 5));
}

}  // namespace
}  // namespace zarvo
