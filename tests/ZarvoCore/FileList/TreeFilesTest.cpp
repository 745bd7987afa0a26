// What the file list leaves in its folder: which syncs make a new journal durable, and the
// leftovers of a writer killed in a whole save.

#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

std::atomic<bool> recording{false};
std::mutex syncedLock;
std::vector<std::filesystem::path> syncedFolders;

}  // namespace

// Every fsync of this test program passes here: folders synced while recording are noted.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (recording && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        std::lock_guard guard(syncedLock);
        syncedFolders.push_back(ec ? std::filesystem::path() : path);
    }
    return real(fd);
}

namespace {

std::vector<std::filesystem::path> foldersSyncedBy(const std::function<void()>& action) {
    {
        std::lock_guard guard(syncedLock);
        syncedFolders.clear();
    }
    recording = true;
    action();
    recording = false;
    std::lock_guard guard(syncedLock);
    return syncedFolders;
}

}  // namespace

TEST(TreeFilesTest, AJournalMadeAfreshSyncsItsFolder) {
    TempDir dir;
    const auto folder = std::filesystem::canonical(dir.path());
    DriveTree tree(dir / "tree.json");
    tree.add("a", DriveNode::rootID, false);
    tree.save(true);
    // The journal is gone (as a crash right after the snapshot's rename can leave it on some
    // file systems): the next line makes it again.
    std::filesystem::remove(dir / "tree.journal");
    tree.add("b", DriveNode::rootID, false);
    const auto made = foldersSyncedBy([&] { tree.save(false); });
    ASSERT_TRUE(std::filesystem::exists(dir / "tree.journal"));
    EXPECT_EQ(made, std::vector<std::filesystem::path>{folder});

    // Appending to a journal that is there needs no folder sync.
    tree.add("c", DriveNode::rootID, false);
    EXPECT_TRUE(foldersSyncedBy([&] { tree.save(false); }).empty());
    EXPECT_TRUE(DriveTree(dir / "tree.json").lookup("c", DriveNode::rootID));
}

TEST(TreeFilesTest, TheWritersFirstSaveSweepsLeftoversOfWholeSaves) {
    TempDir dir;
    {
        DriveTree tree(dir / "tree.json");
        tree.add("a", DriveNode::rootID, false);
        tree.save(true);
    }
    const std::vector<std::string> leftovers = {"tree.json.tmp-6F1C2D3E-0000-4000-8000-000000000001",
                                                ".tree.journal.tmp-4242-0-beef"};
    const std::vector<std::string> others = {"tree.json",        "tree.journal",        "tree.json.bak",
                                             "other.json.tmp-1", ".other.tmp-1-0-beef", "Cache"};
    for (const auto& name : leftovers) writeText(dir / name, std::string(4096, 'x'));
    for (const auto& name : {"tree.json.bak", "other.json.tmp-1", ".other.tmp-1-0-beef"})
        writeText(dir / name, "");
    std::filesystem::create_directory(dir / "Cache");

    // Readers never sweep: the writer may be in the middle of a whole save.
    DriveTree reader(dir / "tree.json");
    EXPECT_TRUE(reader.lookup("a", DriveNode::rootID));
    for (const auto& name : leftovers) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;

    DriveTree writer(dir / "tree.json");
    writer.add("b", DriveNode::rootID, false);
    writer.save(false);
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}
