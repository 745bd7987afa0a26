// The staging folder as the drive finds it at start: a staged file of a file-list item, with the
// ".stream" note of a copy that a restart cut off beside it. The input's first byte says whether
// the item is still in the list, the next two give the staged size in KiB (none: no staged file), the rest is
// the note. The drive's start recovers, resumes or sets the copy aside without a crash, and stops cleanly
// (its service is a closed port).

#include "FuzzSupport.hpp"
#include "Platform/Http/Http.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

using namespace zarvo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool listed = data[0] % 2 == 0;
    // Two bytes of KiB; none: no staged file.
    const std::int64_t kib = static_cast<std::int64_t>(data[1]) << 8 | data[2];
    const std::int64_t staged = kib == 0 ? -1 : kib * 1024;
    const std::string_view noteText = fuzz::text(data + 3, size - 3);

    const fs::path folder = fuzz::scratch() / "recovery";
    fs::remove_all(folder);
    ZarvoAPI::Options options;
    options.uploadsDirectory = folder / "Uploads";
    auto api = std::make_shared<ZarvoAPI>(
        *Url::parse("http://127.0.0.1:9"), http::Session::make(),
        [] { return std::optional<std::string>("t"); }, options);
    ZarvoDrive::Configuration config(folder / "Drive", "Dev", ChunkStore::Limits{});
    config.freeSpace = [] { return std::int64_t{50} << 30; };
    config.firstSyncWait = std::chrono::milliseconds(0);
    auto drive = ZarvoDrive::create(api, config);
    auto node = drive->tree().add("copy.bin", DriveNode::rootID, false);
    drive->tree().update(node.id, [](DriveNode& n) { n.dirty = true; });
    if (staged >= 0) {
        drive->staging().create(node.id);
        drive->staging().truncate(node.id, staged);
    }
    fuzz::writeFile(drive->staging().root() / (std::to_string(node.id) + Staging::streamSuffix), noteText);
    if (!listed) drive->tree().remove(node.id);

    try {
        drive->start();
    } catch (const std::exception&) {
        // The start may fail as a whole (no service); the recovery ran before.
    }
    drive->stop();
    return 0;
}
