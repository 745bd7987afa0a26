// The chunk cache's folder as its start-up count finds it: item folders with their "id" file,
// piece files and "kept.json", all named and filled by the input (lines: kept.json, the item's
// id, then piece names). The count and the removal of an item's pieces must not crash.

#include "FuzzSupport.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"

#include <vector>

using namespace zarvo;

namespace {

std::vector<std::string_view> lines(std::string_view in) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= in.size();) {
        const auto end = std::min(in.find('\n', start), in.size());
        out.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool usableFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() < 200 &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = lines(fuzz::text(data, size));
    const auto root = fuzz::scratch() / "Cache";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    fuzz::writeFile(root / "kept.json", in[0]);
    const std::string id = in.size() > 1 ? std::string(in[1]) : "item";
    {
        // Where the cache keeps this item, and one folder that the count must find by its id file.
        ChunkStore::Environment env;
        env.freeSpace = [] { return std::int64_t{1} << 40; };
        env.trace = [](const std::string&) {};
        ChunkStore probe(root, ChunkStore::defaultChunkSize, ChunkStore::Limits{}, env);
        probe.waitUntilIndexed();
        const auto folder = probe.itemFolder(id);
        std::filesystem::create_directories(folder);
        fuzz::writeFile(folder / "id", id);
        for (std::size_t i = 2; i < in.size(); ++i) {
            if (usableFileName(in[i])) fuzz::writeFile(folder / std::string(in[i]), "piece");
        }
        std::filesystem::create_directories(root / "zz" / "stray");
    }
    ChunkStore::Environment env;
    env.freeSpace = [] { return std::int64_t{1} << 40; };
    env.trace = [](const std::string&) {};
    ChunkStore store(root, ChunkStore::defaultChunkSize, ChunkStore::Limits{}, env);
    store.waitUntilIndexed();
    for (const auto& [key, entry] : store.entriesForTesting()) (void)store.contains(key);
    store.remove(id, 1);
    (void)store.usedBytes();
    return 0;
}
