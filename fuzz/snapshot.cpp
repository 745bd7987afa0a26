// The file list's snapshot as the writer and the readers load it: any bytes in tree.json must
// load (or load as an empty list) without a crash, and what the writer then saves (a line, then
// the whole list) must load back as the same list.

#include "FuzzSupport.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = fuzz::scratch() / "snapshot";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto file = folder / "tree.json";
    fuzz::writeFile(file, fuzz::text(data, size));

    DriveTree tree(file);
    for (const auto& [id, node] : tree.snapshot()) {
        (void)tree.folderPath(id);
        (void)tree.children(id);
        (void)node.fileInfo();
    }
    (void)tree.pendingUploads();
    (void)tree.foldersToCreate();
    try {
        tree.add("after", DriveNode::rootID, false);
    } catch (const DriveError&) {
        // Taken already, or no ids left: the list stays as it is.
    }
    tree.save(false);
    if (DriveTree(file).snapshot() != tree.snapshot()) fuzz::fail("a list with a new line loads differently");
    tree.save(true);
    if (DriveTree(file).snapshot() != tree.snapshot()) fuzz::fail("a saved list loads differently");
    return 0;
}
