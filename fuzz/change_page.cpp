// A change page from the service, decoded and applied to a saved file list: a page either
// applies or is refused whole, and whatever the list holds afterwards saves and loads back the
// same.

#include "FuzzSupport.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/Wire.hpp"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ChangePage page;
    try {
        page = ChangePage::fromJson(wire::parse(fuzz::text(data, size)));
    } catch (const DecodingError&) {
        return 0;
    }
    const auto folder = fuzz::scratch() / "page";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto file = folder / "tree.json";
    DriveTree tree(file);
    const auto local = tree.add("local", DriveNode::rootID, true);
    tree.update(tree.add("draft.txt", local.id, false).id, [](DriveNode& n) { n.dirty = true; });
    try {
        tree.apply(page.items, page.seq, !page.hasMore);
    } catch (const DriveTree::BadPage&) {
    }
    // Applied twice: the second pass meets every item as known.
    try {
        tree.apply(page.items, page.seq, !page.hasMore);
    } catch (const DriveTree::BadPage&) {
    }
    for (const auto& [id, node] : tree.snapshot()) (void)tree.folderPath(id);
    (void)tree.pendingUploads();
    tree.save(true);
    if (DriveTree(file).snapshot() != tree.snapshot()) fuzz::fail("a list after a page loads differently");
    return 0;
}
