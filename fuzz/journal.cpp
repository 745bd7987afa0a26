// The file list's journal beside a snapshot the writer made: any bytes in tree.journal must
// load without a crash; the writer's next line (which cuts a damaged tail) and a whole save
// must load back as the list the writer holds.

#include "FileListBase.hpp"
#include "FuzzSupport.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

using namespace zarvo;

namespace {

// A small list with folders, files, a service id and a pending deletion, saved whole.
const std::string& baseSnapshot() {
    static const std::string text = [] {
        const auto folder = fuzz::scratch() / "base";
        std::filesystem::create_directories(folder);
        DriveTree tree(folder / "tree.json");
        fuzz::buildBaseList(tree);
        tree.save(true);
        std::ifstream in(folder / "tree.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& snapshot = baseSnapshot();
    const auto folder = fuzz::scratch() / "journal";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto file = folder / "tree.json";
    fuzz::writeFile(file, snapshot);
    fuzz::writeFile(DriveTree::journalURL(file), fuzz::text(data, size));

    DriveTree tree(file);
    for (const auto& [id, node] : tree.snapshot()) (void)tree.folderPath(id);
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
