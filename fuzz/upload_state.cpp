// A resumable upload's state file in the container's Uploads folder: any bytes load as a state
// or as none, without a crash; a state that loads saves and loads back the same.

#include "FuzzSupport.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    UploadStateStore store{fuzz::scratch() / "Uploads"};
    std::filesystem::create_directories(store.directory);
    fuzz::writeFile(store.fileURL("item|1"), fuzz::text(data, size));
    if (auto state = store.load("item|1")) {
        store.save(*state, "item|2");
        if (store.load("item|2") != state) fuzz::fail("a saved upload state loads differently");
    }
    return 0;
}
