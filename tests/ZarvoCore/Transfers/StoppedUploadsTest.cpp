// Stopped uploads: the shared record and outcomes, taking files out under free names that never
// replace anything and never leave the target folder, across volumes, and the leftovers that
// are put back into the drive.

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Transfers/StoppedLeftovers.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a test that expects empty contents must check
// existence separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the parent folders and replaces what the file held. The stream closes at the end of its
// statement, so a reader on the next line sees all the bytes.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// Turns a thrown system error, including a filesystem error, into its number for comparison with
// EINVAL, EEXIST and the like. 0 means nothing was thrown; exceptions of other kinds pass through.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

// Points the shared container at a folder of this test through the environment, so the record
// files are read and written there. The container folder itself is not created: tests that need it
// make it, and the first one relies on its absence.
class StoppedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tandry-stopped-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        container = root / "container";
        setenv("ZARVO_CONTAINER", container.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZARVO_CONTAINER");
        fs::remove_all(root);
        // Set only by the test that needs a second volume; that folder lies outside `root` and
        // needs its own removal.
        if (!shm.empty()) fs::remove_all(shm);
    }
    fs::path root, container, shm;
};

}  // namespace

TEST_F(StoppedTest, RecordReadsMissingOrMalformedFilesAsEmpty) {
    EXPECT_EQ(StoppedUploads::load(), StoppedUploads{});
    fs::create_directories(container);
    struct Case {
        const char* text;
        std::size_t paths, copied;
    };
    // A record whose "paths" is missing or of the wrong type is dropped whole: {"copied":["x"]}
    // gives 0 copied, not 1. "copied" may be absent, and it may name paths that "paths" lacks, as
    // "b" does in the last case.
    for (const auto& c : {Case{R"({"paths":{"a/b.txt":10.5}})", 1, 0}, Case{R"({"copied":["x"]})", 0, 0},
                          Case{R"({"paths":[],"copied":["x"]})", 0, 0}, Case{R"({"paths":{"a":"x"}})", 0, 0},
                          Case{"not json", 0, 0}, Case{R"({"paths":{"a":1},"copied":["a","b"]})", 1, 2}}) {
        put(SharedContainer::stoppedUploadsFile(), c.text);
        auto r = StoppedUploads::load();
        EXPECT_EQ(r.paths.size(), c.paths) << c.text;
        EXPECT_EQ(r.copied.size(), c.copied) << c.text;
    }
    fs::remove(SharedContainer::stoppedUploadsFile());
    // Even an empty record is written with both keys, which the loader's treatment of a missing
    // "paths" makes worthwhile.
    StoppedUploads{}.save();
    EXPECT_EQ(json::parse(slurp(SharedContainer::stoppedUploadsFile())),
              json::parse(R"({"paths":{},"copied":[]})"));
    StoppedUploads r;
    // 1,700,000,000.123 seconds since 1970, less the 978,307,200 between 1970 and 2001, is
    // 721,692,800.123 on disk. The record must compare equal after loading, so the milliseconds
    // have to survive the trip through a JSON number.
    r.paths["Docs/plan.pdf"] = Date(std::chrono::milliseconds(1'700'000'000'123));
    r.copied.insert("Docs/plan.pdf");
    r.save();
    EXPECT_EQ(StoppedUploads::load(), r);
    // Seconds since 2001 on disk.
    EXPECT_NEAR(
        json::parse(slurp(SharedContainer::stoppedUploadsFile()))["paths"]["Docs/plan.pdf"].get<double>(),
        1'700'000'000.123 - 978'307'200, 1e-3);
}

TEST_F(StoppedTest, RecordDoneKeepsStillStoppedOutcomesAndWritesOnlyOnChange) {
    fs::create_directories(container);
    const auto file = SharedContainer::stopsDone();
    // Unreadable: read as empty, the new outcomes written.
    put(file, "{broken");
    // The first argument holds new outcomes, the second the paths still stopped. "a" is written
    // although the second is empty, since that set decides only about outcomes recorded earlier.
    StoppedUploads::recordDone({{"a", "moved"}}, {});
    EXPECT_EQ(StoppedUploads::loadDone(), (std::map<std::string, std::string>{{"a", "moved"}}));
    // Nothing new and nothing to drop: the file is not touched (its exact text stays).
    put(file, "{ \"a\" : \"moved\" }");
    // The odd spacing is the probe: parsing and writing again would be expected to lose it, so
    // identical text shows that the file was left alone.
    StoppedUploads::recordDone({}, {"a"});
    EXPECT_EQ(slurp(file), "{ \"a\" : \"moved\" }");
    // An outcome whose path is no longer stopped goes; new ones enter whatever the set says.
    StoppedUploads::recordDone({{"b", "gone"}}, {});
    EXPECT_EQ(StoppedUploads::loadDone(), (std::map<std::string, std::string>{{"b", "gone"}}));
    // "b" is still stopped and takes its newer outcome, "dropped" over "gone"; "c" enters although
    // the set doesn't name it.
    StoppedUploads::recordDone({{"b", "dropped"}, {"c", "moved"}}, {"b"});
    EXPECT_EQ(StoppedUploads::loadDone(),
              (std::map<std::string, std::string>{{"b", "dropped"}, {"c", "moved"}}));
}

// The number goes before the last extension only, hence "archive.tar 2.gz". A leading dot starts a
// name, not an extension, so ".profile" takes the number at its end. None of these files exist
// here: candidate builds the name for the number it is given, whether or not an earlier one is
// free.
TEST_F(StoppedTest, FreeNames) {
    struct Case {
        const char* wanted;
        const char* second;
        const char* third;
    };
    for (const auto& c : {Case{"plan.pdf", "plan 2.pdf", "plan 3.pdf"}, Case{"notes", "notes 2", "notes 3"},
                          Case{"archive.tar.gz", "archive.tar 2.gz", "archive.tar 3.gz"},
                          Case{".profile", ".profile 2", ".profile 3"}}) {
        EXPECT_EQ(StoppedUploads::candidate(root / c.wanted, 2), root / c.second);
        EXPECT_EQ(StoppedUploads::candidate(root / c.wanted, 3), root / c.third);
    }
}

TEST_F(StoppedTest, MoveOutMakesFoldersAndPicksFreeNames) {
    const auto into = root / "Stopped uploads";
    for (int i = 0; i < 3; ++i) {
        const auto file = root / ("staged" + std::to_string(i));
        put(file, "content " + std::to_string(i));
        // The wanted path is the same each round, so the file from the round before occupies the
        // name: plan.pdf, then 2, then 3. The staged file's own name plays no part in the result.
        const auto at = StoppedUploads::moveOut(file, "Reports/2024/plan.pdf", into);
        const char* names[] = {"plan.pdf", "plan 2.pdf", "plan 3.pdf"};
        EXPECT_EQ(at, into / "Reports" / "2024" / names[i]);
        EXPECT_EQ(slurp(at), "content " + std::to_string(i));
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(StoppedTest, MoveOutNeverLeavesTheTargetFolder) {
    const auto into = root / "Stopped uploads";
    const auto outside = root / "outside";
    fs::create_directories(into);
    fs::create_directories(outside);
    // A link inside the target that leads out of it. The path "link/escape.txt" has no ".." and
    // looks harmless as text, so refusing it takes a look at the folders on disk.
    fs::create_directory_symlink(outside, into / "link");
    const auto file = root / "staged";
    put(file, "secret");
    for (const char* path :
         {"../escape.txt", "a/../../escape.txt", "/etc/escape.txt", "", "a//b", "link/escape.txt"}) {
        EXPECT_EQ(errorOf([&] { StoppedUploads::moveOut(file, path, into); }), EINVAL) << path;
        // The copier does nothing, so the EINVAL must come from copyOut's own check of the path.
        EXPECT_EQ(errorOf([&] { StoppedUploads::copyOut(file, path, into, [](auto&, auto&) {}); }), EINVAL)
            << path;
        // The one staged file serves every case, so a refusal must leave it in place with its
        // bytes.
        EXPECT_EQ(slurp(file), "secret") << path;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
}

TEST_F(StoppedTest, MovesNeverReplaceAFileThatAppeared) {
    put(root / "a", "mine");
    put(root / "b", "theirs");
    // Two ways of reporting the same refusal: renameNoReplace returns an error code, moveNoReplace
    // throws. Neither may change either file.
    EXPECT_EQ(files::renameNoReplace(root / "a", root / "b"), std::errc::file_exists);
    EXPECT_EQ(errorOf([&] { files::moveNoReplace(root / "a", root / "b"); }), EEXIST);
    EXPECT_EQ(slurp(root / "a"), "mine");
    EXPECT_EQ(slurp(root / "b"), "theirs");
    // copyOut's free name is chosen after the copy: a file that appears while it copies keeps its
    // name and its bytes.
    const auto into = root / "into";
    const auto at = StoppedUploads::copyOut(root / "a", "x/plan.pdf", into,
                                            [&](const fs::path& from, const fs::path& to) {
                                                // The bytes go to a temporary first; the wanted name
                                                // is taken only afterwards, on the next line. A name
                                                // settled before the copy would be plan.pdf and
                                                // would now collide.
                                                fs::copy_file(from, to);
                                                put(into / "x" / "plan.pdf", "appeared");
                                            });
    EXPECT_EQ(at, into / "x" / "plan 2.pdf");
    EXPECT_EQ(slurp(into / "x" / "plan.pdf"), "appeared");
    EXPECT_EQ(slurp(at), "mine");
}

TEST_F(StoppedTest, CopyOutCleansItsTemporary) {
    const auto into = root / "into";
    const auto file = root / "staged";
    put(file, "bytes");
    // Left over from an interrupted copy, under the same temporary name copyOut uses for plan.pdf.
    // fs::copy_file throws when its target exists, so the call below succeeds only if the stale
    // file is cleared before the copier runs.
    put(into / "d" / ".plan.pdf.tandry-partial", "stale");
    auto at = StoppedUploads::copyOut(
        file, "d/plan.pdf", into, [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); });
    EXPECT_EQ(at, into / "d" / "plan.pdf");
    EXPECT_EQ(slurp(at), "bytes");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(into / "d" / ".plan.pdf.tandry-partial"));
    // The copier fails with half the bytes written. Its exception must reach the caller, and
    // neither the temporary nor the final name may remain, or a partial file could pass for a
    // whole one.
    EXPECT_THROW(StoppedUploads::copyOut(file, "d/other.pdf", into,
                                         [](const fs::path&, const fs::path& to) {
                                             put(to, "half");
                                             throw std::runtime_error("disk full");
                                         }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(into / "d" / ".other.pdf.tandry-partial"));
    EXPECT_FALSE(fs::exists(into / "d" / "other.pdf"));
}

TEST_F(StoppedTest, AcrossVolumesTheRenameFailsAndACopyMoves) {
    // /dev/shm is normally a memory file system apart from the temporary folder, so a rename
    // between the two can't work. Where the folder can't be made, the test is skipped.
    shm = fs::path("/dev/shm") / ("tandry-stopped-" + std::to_string(::getpid()));
    fs::remove_all(shm);
    std::error_code ec;
    fs::create_directories(shm, ec);
    if (ec) GTEST_SKIP() << "no second volume at /dev/shm";
    const auto file = root / "staged";
    put(file, std::string(3 << 20, 'z'));
    // moveOut doesn't fall back to copying: the caller sees EXDEV and the source stays. The folder
    // "A" is made before the rename is tried, so it remains after the failure.
    EXPECT_EQ(errorOf([&] { StoppedUploads::moveOut(file, "A/big.bin", shm); }), EXDEV);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(shm / "A"));
    // The hand-over to Downloads falls back to a copy under a free name; the caller then deletes
    // the source.
    put(shm / "A" / "big.bin", "taken");
    const auto copied = StoppedUploads::copyOut(
        file, "A/big.bin", shm, [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); });
    EXPECT_EQ(copied, shm / "A" / "big 2.bin");
    EXPECT_EQ(fs::file_size(copied), 3u << 20);
    EXPECT_EQ(slurp(shm / "A" / "big.bin"), "taken");
    // Frees the exact name, because moveNoReplace takes the path it is given and doesn't look for
    // another.
    fs::remove(shm / "A" / "big.bin");
    // A move across volumes: copy, sync, then remove the source.
    files::moveNoReplace(file, shm / "A" / "big.bin");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::file_size(shm / "A" / "big.bin"), 3u << 20);
    put(file, "again");
    // The name is occupied by the file moved a moment ago. The refusal must hold on the copying
    // route too, with the source intact and no temporary left beside the target.
    EXPECT_EQ(errorOf([&] { files::moveNoReplace(file, shm / "A" / "big.bin"); }), EEXIST);
    EXPECT_EQ(slurp(file), "again");
    EXPECT_FALSE(fs::exists(shm / "A" / ".big.bin.tandry-partial"));
}

TEST_F(StoppedTest, DownloadsFolderFollowsTheUserFolderSettings) {
    const char* oldHome = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. The checks below are
    // EXPECT, not ASSERT: an ASSERT would return early and leave the changed HOME to later tests
    // in this process.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    EXPECT_EQ(files::downloadsFolder(), root / "Downloads");
    // The comment line is skipped and $HOME is replaced by its value; the next case shows that an
    // absolute path is taken as it stands.
    put(root / "config" / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
    EXPECT_EQ(files::downloadsFolder(), root / "Telechargements");
    put(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(files::downloadsFolder(), fs::path("/srv/dl"));
    // A value with ".." is not followed; the answer falls back to Downloads in the home folder, as
    // when there is no settings file.
    put(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/../x\"\n");
    EXPECT_EQ(files::downloadsFolder(), root / "Downloads");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

// ---- Leftovers ----

TEST_F(StoppedTest, ScanFindsVisibleFilesSmallestFirst) {
    const auto folder = root / "Downloads" / StoppedLeftovers::folderName;
    EXPECT_TRUE(StoppedLeftovers::scan(folder).empty());
    put(folder / "a" / "thirty", std::string(30, 'a'));
    put(folder / "ten", std::string(10, 'b'));
    put(folder / "b" / "twenty", std::string(20, 'c'));
    put(folder / ".hidden", "x");
    // Only the file's own name decides whether it is hidden: notes.txt counts although its folder
    // starts with a dot, while .hidden is left out. The sizes found are 10, 20, 25 and 30, which
    // gives the order and the total of 85 below.
    put(folder / ".cache" / "notes.txt", std::string(25, 'd'));
    auto found = StoppedLeftovers::scan(folder);
    std::vector<std::string> paths;
    for (const auto& l : found) paths.push_back(l.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"ten", "b/twenty", ".cache/notes.txt", "a/thirty"}));
    EXPECT_EQ(StoppedLeftovers::totalBytes(found), 85);
    EXPECT_EQ(StoppedLeftovers::totalBytes({}), 0);
}

TEST_F(StoppedTest, SameComparesContents) {
    put(root / "x", "abc");
    put(root / "y", "abd");
    put(root / "e1", "");
    put(root / "e2", "");
    // Both files share their first 1,048,581 bytes and big2 has one more, so a comparison that
    // stopped at the end of the shorter file would wrongly call them equal.
    put(root / "big1", std::string((1 << 20) + 5, 'q'));
    put(root / "big2", std::string((1 << 20) + 5, 'q') + "!");
    EXPECT_FALSE(StoppedLeftovers::same(root / "x", root / "y"));
    EXPECT_TRUE(StoppedLeftovers::same(root / "e1", root / "e2"));
    EXPECT_TRUE(StoppedLeftovers::same(root / "x", root / "x"));
    EXPECT_FALSE(StoppedLeftovers::same(root / "big1", root / "big2"));
    // A file that can't be read counts as different, without an exception, so a caller doesn't
    // delete a leftover on the strength of it.
    EXPECT_FALSE(StoppedLeftovers::same(root / "x", root / "missing"));
}

TEST_F(StoppedTest, PutBackUsesConflictNamesAndWaitsForTheUpload) {
    const auto downloads = root / "Downloads";
    const auto folder = downloads / StoppedLeftovers::folderName;
    const auto drive = root / "drive";
    put(folder / "Reports" / "plan.pdf", "leftover");
    put(drive / "Reports" / "plan.pdf", "leftover");  // same bytes, but not in the cloud yet
    auto leftovers = StoppedLeftovers::scan(folder);
    ASSERT_EQ(leftovers.size(), 1u);
    auto never = [](const std::string&) { return false; };
    // Equal bytes in the drive folder are not enough: the leftover may go only when the cloud has
    // the file as well.
    EXPECT_FALSE(StoppedLeftovers::removeIfAlreadyIn(leftovers[0], drive, never));

    int polls = 0;
    // Reports/plan.pdf is taken in the drive, so the copy gets a conflict name. putBack then asks
    // the check again after each pause, here 1 ms, and deletes the leftover once the answer is
    // true, on the third call.
    auto outcome = StoppedLeftovers::putBack(
        leftovers[0], drive, "Mac", never,
        [&](const std::string& path, std::stop_token) {
            EXPECT_EQ(path, "Reports/plan (Conflict from Mac).pdf");
            return ++polls == 3;
        },
        1ms);
    EXPECT_EQ(outcome, StoppedLeftovers::Outcome::uploaded("Reports/plan (Conflict from Mac).pdf"));
    EXPECT_EQ(slurp(drive / "Reports" / "plan (Conflict from Mac).pdf"), "leftover");
    // The leftover and the folders it emptied are gone; Downloads stays.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(downloads));

    // The first conflict name taken too: " 2" after the device name.
    put(folder / "Reports" / "plan.pdf", "another");
    // Plain plan.pdf and the first conflict name are both occupied by now, so the number is
    // needed.
    auto second = StoppedLeftovers::putBack(
        StoppedLeftovers::scan(folder)[0], drive, "Mac", never,
        [](const std::string&, std::stop_token) { return true; }, 1ms);
    EXPECT_EQ(second.path, "Reports/plan (Conflict from Mac 2).pdf");

    // Already in the cloud with the same bytes: deleted, nothing copied.
    put(folder / "Reports" / "plan.pdf", "leftover");
    // The drive's plan.pdf still holds "leftover", since the conflict copies went beside it. With
    // equal bytes and a yes from the cloud, both conditions for deleting without a copy are met.
    auto inCloud = [](const std::string& p) { return p == "Reports/plan.pdf"; };
    EXPECT_EQ(StoppedLeftovers::putBack(
                  StoppedLeftovers::scan(folder)[0], drive, "Mac", inCloud,
                  [](const std::string&, std::stop_token) { return true; }, 1ms),
              StoppedLeftovers::Outcome::alreadyInTandry());
}

TEST_F(StoppedTest, PutBackFailsWhenTheCopyDisappearsOrTheCheckFails) {
    const auto folder = root / "Downloads" / StoppedLeftovers::folderName;
    const auto drive = root / "drive";
    put(folder / "doc.txt", "leftover");
    auto never = [](const std::string&) { return false; };
    const auto leftover = StoppedLeftovers::scan(folder)[0];
    EXPECT_EQ(errorOf([&] {
                  StoppedLeftovers::putBack(
                      leftover, drive, "Mac", never,
                      [&](const std::string& p, std::stop_token) {
                          // The copy vanishes while its upload is awaited. Without a look at the
                          // file, the check would go on answering false and the wait would have no
                          // end; ENOENT ends it and the leftover survives.
                          fs::remove(drive / p);
                          return false;
                      },
                      1ms);
              }),
              ENOENT);
    EXPECT_EQ(slurp(folder / "doc.txt"), "leftover");
    // An exception from the check passes through putBack. The leftover is deleted only after a
    // confirmed upload, so it is still there. The earlier copy was removed, so the plain name
    // doc.txt is free again and no conflict name is used.
    EXPECT_THROW(StoppedLeftovers::putBack(
                     leftover, drive, "Mac", never,
                     [](const std::string&, std::stop_token) -> bool { throw CancellationError(); }, 1ms),
                 CancellationError);
    EXPECT_EQ(slurp(folder / "doc.txt"), "leftover");
    EXPECT_EQ(slurp(drive / "doc.txt"), "leftover");  // the copy stays in the drive
}

TEST_F(StoppedTest, RemoveEmptyFoldersGoesDeepestFirst) {
    const auto tree = root / "t";
    put(tree / "A" / "B" / "C" / "file", "x");
    // One real file at the bottom keeps the whole chain A, B, C.
    StoppedLeftovers::removeEmptyFolders(tree);
    EXPECT_TRUE(fs::exists(tree / "A" / "B" / "C" / "file"));
    fs::remove(tree / "A" / "B" / "C" / "file");
    // A folder holding just .DS_Store counts as empty. Going from the bottom up, C is removed
    // first, which empties B, then A, and at last the starting folder itself; from the top down, A
    // would still have B in it and stay.
    put(tree / "A" / "B" / "C" / ".DS_Store", "");
    StoppedLeftovers::removeEmptyFolders(tree);
    EXPECT_FALSE(fs::exists(tree));
}
