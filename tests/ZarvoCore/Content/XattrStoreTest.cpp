/*
 * Checks the store of extended attributes, which keeps a folder per item and a file per attribute,
 * together with its index of items that may hold any. The first tests use one thread and compare
 * the store's answers with files planted or found on disk. The later ones replace the disk write
 * through the store's seams, so a write can be held or refused at will. They show that changes to
 * one item take turns, while other items go on unhindered.
 */
#include "ZarvoCore/Content/XattrStore.hpp"

#include "TestFolder.hpp"

#include "Platform/Files/Files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;
using testing::writeFile;
using Policy = XattrStore::Policy;
using Case = XattrStore::Failure::Case;

// Runs `f` and gives the kind of the store's own failure, or nothing when it succeeds. Exceptions
// of other types, such as a system_error from the disk, pass through to the caller.
std::optional<Case> failureOf(const XattrStore&, const std::function<void()>& f) {
    try {
        f();
    } catch (const XattrStore::Failure& e) {
        return e.kind();
    }
    return std::nullopt;
}

class XattrStoreTest : public ::testing::Test {
  protected:
    TestFolder folder;
    XattrStore store{folder / "Xattrs"};

    // Hides the two-argument function above within the fixture, so its tests pass just the call to
    // run.
    std::optional<Case> failureOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const XattrStore::Failure& e) {
            return e.kind();
        }
        return std::nullopt;
    }
};

TEST_F(XattrStoreTest, PoliciesOnAnOrdinaryAttribute) {
    struct Step {
        Policy policy;
        // No value means the attribute is to be deleted.
        std::optional<std::string> value;
        std::optional<Case> failure;
        std::optional<std::string> after;  // the stored value afterwards
    };
    // The steps share one attribute of item 7 and run in order, each starting from what the last
    // one left. The second `mustCreate`, for example, fails with `exists` and leaves "one" in
    // place.
    const Step steps[] = {
        {Policy::mustReplace, "x", Case::missing, std::nullopt},
        {Policy::remove, std::nullopt, Case::missing, std::nullopt},
        {Policy::always, std::nullopt, std::nullopt, std::nullopt},  // deleting nothing succeeds
        {Policy::mustCreate, "one", std::nullopt, "one"},
        {Policy::mustCreate, "two", Case::exists, "one"},
        {Policy::mustReplace, "three", std::nullopt, "three"},
        {Policy::always, "four", std::nullopt, "four"},
        {Policy::remove, std::nullopt, std::nullopt, std::nullopt},
    };
    int i = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(failureOf([&] { store.set("ab", step.value, 7, step.policy); }), step.failure);
        // The first get only finds out whether the attribute exists; the second fetches its value,
        // since failureOf throws the result away.
        auto stored =
            failureOf([&] { store.get("ab", 7); }) ? std::nullopt : std::optional(store.get("ab", 7));
        EXPECT_EQ(stored, step.after);
    }
    store.set("ab", std::string("v"), 7, Policy::always);
    // The path is the item number, then the name's bytes in hexadecimal: `a` is 61 and `b` is 62,
    // giving `6162`.
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "7" / "6162"));
    EXPECT_EQ(failureOf([] { throw XattrStore::Failure(Case::missing); }), Case::missing);
}

TEST_F(XattrStoreTest, RootFinderInfoAlwaysShowsTheCustomIcon) {
    const std::string name = XattrStore::finderInfoName;
    std::string expected(32, '\0');
    // The flag that marks a custom icon. With nothing stored, the answer is 32 zero bytes with
    // just this bit set.
    expected[8] = 0x04;
    EXPECT_EQ(store.get(name, 2), expected);
    EXPECT_EQ(store.names(2), std::vector<std::string>{name});
    // Nothing is stored yet, but the attribute counts as existing on the root: creating it fails
    // and replacing it works.
    EXPECT_EQ(failureOf([&] { store.set(name, std::string(32, '\1'), 2, Policy::mustCreate); }),
              Case::exists);
    EXPECT_EQ(failureOf([&] { store.set(name, std::string(32, '\1'), 2, Policy::mustReplace); }),
              std::nullopt);
    std::string stored(32, '\1');
    // The stored byte 0x01 comes back with the flag 0x04 added, so 0x05; the other bytes are
    // returned as stored.
    stored[8] = 0x05;
    EXPECT_EQ(store.get(name, 2), stored);
    store.set(name, std::string(40, '\0'), 2, Policy::always);
    EXPECT_EQ(store.get(name, 2).size(), 40u);  // longer data is not cut
    EXPECT_EQ(failureOf([&] { store.set(name, std::nullopt, 2, Policy::remove); }), std::nullopt);
    // Removing it a second time succeeds too, since on the root it cannot go missing.
    EXPECT_EQ(failureOf([&] { store.set(name, std::nullopt, 2, Policy::remove); }), std::nullopt);
    store.set("zz", std::string("1"), 2, Policy::always);
    store.set("aa", std::string("1"), 2, Policy::always);
    // After both removals it is still listed, behind the sorted names of the stored attributes.
    EXPECT_EQ(store.names(2), (std::vector<std::string>{"aa", "zz", name}));

    // Elsewhere the name is an ordinary attribute.
    EXPECT_EQ(failureOf([&] { store.get(name, 3); }), Case::missing);
    EXPECT_TRUE(store.names(3).empty());
}

TEST_F(XattrStoreTest, NamesComeBackUnchangedInStringOrder) {
    // Order is by byte value: capital `B` (42) precedes `a` (61), and the check mark, starting
    // with E2, follows the accented name, whose bytes after `caf` do not matter against `user.x`.
    const std::vector<std::string> names = {"b", "B", "a", "caf\xC3\xA9", "\xE2\x9C\x93 done", "user.x"};
    for (const auto& n : names) store.set(n, std::string("v"), 9, Policy::always);
    writeFile(folder / "Xattrs" / "9" / "abc", "odd length");
    writeFile(folder / "Xattrs" / "9" / "zz", "not hex");
    // `ff` is valid hexadecimal, but a byte FF occurs in no UTF-8 text, so it cannot be a name.
    writeFile(folder / "Xattrs" / "9" / "ff", "not utf-8");
    EXPECT_EQ(store.names(9),
              (std::vector<std::string>{"B", "a", "b", "caf\xC3\xA9", "user.x", "\xE2\x9C\x93 done"}));
}

TEST_F(XattrStoreTest, LongNamesGetAHashedFile) {
    // 205 bytes would need 410 hexadecimal digits, beyond the 255 that file systems commonly allow
    // for a file name. The full name must still come back from names(), so a hash alone is not
    // enough.
    const std::string longName = "user." + std::string(200, 'n');
    store.set(longName, std::string("long value"), 4, Policy::mustCreate);
    EXPECT_EQ(store.get(longName, 4), "long value");
    EXPECT_LE(store.fileFor(longName, 4).filename().string().size(), 255u);
    store.set("short", std::string("s"), 4, Policy::always);
    EXPECT_EQ(store.names(4), (std::vector<std::string>{"short", longName}));
    EXPECT_EQ(failureOf([&] { store.set(longName, std::string("again"), 4, Policy::mustCreate); }),
              Case::exists);
    store.set(longName, std::nullopt, 4, Policy::remove);
    EXPECT_EQ(store.names(4), std::vector<std::string>{"short"});
    // Just the file of "short" may remain: removing the long name must leave nothing else in the
    // folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "Xattrs" / "4")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(XattrStoreTest, OnlyFilesTheStoreCouldHaveWrittenAreListed) {
    store.set("ab", std::string("v"), 3, Policy::always);
    const fs::path item = folder / "Xattrs" / "3";
    // It decodes to `n`, but the store spells names in lower case. Listing it would promise an
    // attribute that get, looking for `6e`, would not find on a case-sensitive disk.
    writeFile(item / "6E", "upper-case spelling of n");
    writeFile(item / "616", "odd length");
    writeFile(item / "zz", "not hexadecimal");
    writeFile(item / ("x" + std::string(64, 'A')), "hashed name in upper case");
    EXPECT_EQ(store.names(3), std::vector<std::string>{"ab"});
    // The rule behind the test: whatever names() lists, get() can read.
    for (const auto& name : store.names(3)) EXPECT_NO_THROW(store.get(name, 3)) << name;
}

TEST_F(XattrStoreTest, PruneKeepsWhatTheTestKeepsAndStrangers) {
    for (std::uint64_t id : {5, 6, 7}) store.set("a", std::string("1"), id, Policy::always);
    writeFile(folder / "Xattrs" / "notes" / "x", "");
    writeFile(folder / "Xattrs" / "+8" / "61", "1");
    // Folders 5 and 7 fail the test and go. `+8` is treated as an item as well and goes, while
    // `notes` is no number and is left alone.
    store.prune([](std::uint64_t id) { return id == 6; });
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "5"));
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "6"));
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "7"));
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "+8"));
    EXPECT_TRUE(fs::exists(folder / "Xattrs" / "notes"));
    store.removeAll(6);
    // Removing everything from an item that has no folder is not an error.
    store.removeAll(12345);
    EXPECT_FALSE(fs::exists(folder / "Xattrs" / "6"));
}

// The index answers "no attributes" without the disk, so it must never say so of an item
// that holds one: not after a set, not for folders found on the disk at start.
TEST_F(XattrStoreTest, KnowsWhichItemsMayHoldAttributes) {
    // The fixture built its store before this file was written, so item 9 is known only if the
    // store looks at the disk after its construction.
    writeFile(folder / "Xattrs" / "9" / "61", "found at start");
    EXPECT_TRUE(store.mayHave(9));
    EXPECT_TRUE(store.mayHave(XattrStore::rootID));  // its Finder info always exists
    EXPECT_FALSE(store.mayHave(5));
    EXPECT_FALSE(store.mayHave(6));

    store.set("a", std::string("1"), 5, Policy::always);
    store.set("a", std::string("1"), 6, Policy::always);
    EXPECT_TRUE(store.mayHave(5));
    EXPECT_EQ(store.get("a", 5), "1");

    store.removeAll(5);
    EXPECT_FALSE(store.mayHave(5));
    // Pruning has to update the index along with the disk: item 9 is dropped from both.
    store.prune([](std::uint64_t id) { return id == 6; });
    EXPECT_TRUE(store.mayHave(6));
    EXPECT_FALSE(store.mayHave(9));

    // A second store on the same folder has just the disk to go by and must reach the same
    // answers.
    XattrStore reopened{folder / "Xattrs"};
    EXPECT_TRUE(reopened.mayHave(6));
    EXPECT_FALSE(reopened.mayHave(5));
    EXPECT_FALSE(reopened.mayHave(9));
}

// A disk that stands still under one value: its write waits, half-way, until the test lets it on.
class HeldDisk {
  public:
    explicit HeldDisk(std::string heldValue) : heldValue_(std::move(heldValue)) {}

    // Both functions hold a pointer to this object, so it has to outlive the store. The tests
    // declare it first for that reason.
    XattrStore::Seams seams() {
        XattrStore::Seams seams;
        seams.write = [this](const fs::path& file, std::string_view bytes) {
            // The hold comes before the file is written, so meanwhile a read still finds the old
            // value or none. Other values go straight to the disk.
            if (bytes == heldValue_) {
                raise(held_);
                waitFor(released_);
            }
            files::writeAtomically(file, bytes, files::privateFileMode);
        };
        seams.waiting = [this](std::uint64_t id) {
            std::lock_guard guard(lock_);
            // Entries are not taken out when a wait ends, so this is a record of every wait the
            // store reported.
            waitedFor_.push_back(id);
            changed_.notify_all();
        };
        return seams;
    }

    void waitUntilHeld() { waitFor(held_); }
    void release() { raise(released_); }
    // Waits until a change waits for item `id`, or until `finished` says the change did not wait.
    bool waitsForItem(std::uint64_t id, const bool& finished) {
        // `finished` belongs to the test but is read under this lock and set under it by
        // finished(), so the change cannot be missed between the check and the sleep.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return finished || isWaiting(id); });
        return isWaiting(id);
    }
    void finished(bool& flag) {
        std::lock_guard guard(lock_);
        flag = true;
        changed_.notify_all();
    }
    std::vector<std::uint64_t> waitedFor() {
        std::lock_guard guard(lock_);
        return waitedFor_;
    }

  private:
    // The caller must hold the lock.
    bool isWaiting(std::uint64_t id) const {
        return std::find(waitedFor_.begin(), waitedFor_.end(), id) != waitedFor_.end();
    }
    // Flags are raised once and stay up, so a waiter that arrives late passes at once.
    void raise(bool& flag) {
        std::lock_guard guard(lock_);
        flag = true;
        changed_.notify_all();
    }
    void waitFor(const bool& flag) {
        std::unique_lock guard(lock_);
        // Waiting gives up the lock, which lets raise() in from another thread.
        changed_.wait(guard, [&] { return flag; });
    }

    std::string heldValue_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::vector<std::uint64_t> waitedFor_;
};

// A drive's attributes and access times are one store: a write that stands still on a slow disk
// must not stand every other item's reads and changes still with it (each getattr reads the
// access times).
TEST(XattrStoreTurnsTest, AWriteHeldOnTheDiskHoldsUpNoOtherItem) {
    TestFolder folder;
    HeldDisk disk("held");
    XattrStore store(folder / "Xattrs", disk.seams());
    store.set("a", std::string("before"), 6, Policy::always);
    store.setAccessTime(6, 1000);

    std::thread writer([&] { store.set("a", std::string("held"), 5, Policy::always); });
    // Without this the checks could run before item 5's write has begun and would prove nothing.
    disk.waitUntilHeld();
    auto others = std::async(std::launch::async, [&] {
        EXPECT_TRUE(store.mayHave(5));  // known before its file is there
        // Reading the very item being written does not wait either; its file is not there yet, so
        // the attribute is missing.
        EXPECT_EQ(failureOf(store, [&] { store.get("a", 5); }), Case::missing);
        EXPECT_EQ(store.get("a", 6), "before");
        EXPECT_EQ(store.accessTime(6), 1000);
        store.set("a", std::string("after"), 6, Policy::mustReplace);
        EXPECT_EQ(store.get("a", 6), "after");
        store.setAccessTime(6, 2000);
        EXPECT_EQ(store.accessTime(6), 2000);
        EXPECT_EQ(store.accessTime(5), std::nullopt);
        EXPECT_EQ(store.names(6), std::vector<std::string>{"a"});
        // Creates and removes a whole item, so the folder and the index change too while item 5 is
        // held.
        store.set("b", std::string("1"), 7, Policy::mustCreate);
        store.removeAll(7);
        EXPECT_FALSE(store.mayHave(7));
    });
    // Only a guard against a hang: the held write never ends before the test lets it.
    const bool finished = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The check does not return early: the disk must be released and the writer joined even after
    // a failure, as destroying a thread that is still joinable ends the program.
    EXPECT_TRUE(finished) << "other items waited for item 5's write";
    disk.release();
    writer.join();
    // Also rethrows an exception that escaped from the other thread.
    others.get();
    EXPECT_EQ(store.get("a", 5), "held");
    // Finishing in time is not enough: no change may have waited for an item at all.
    EXPECT_TRUE(disk.waitedFor().empty());
}

// Changes of one item made while an earlier one is on its way wait for it: the later value is
// the one left on disk, and a policy sees what the earlier change did.
TEST(XattrStoreTurnsTest, ChangesOfOneItemLandInTheOrderMade) {
    struct Row {
        const char* what;
        Policy firstPolicy;
        std::function<void(XattrStore&)> second;
        std::optional<Case> secondFailure;
        std::optional<std::string> after;
    };
    // The outcomes depend on the second change seeing the first one finished. Without the wait,
    // the replacement would fail with `missing`, and the second creation would succeed where
    // `exists` is due.
    const Row rows[] = {
        {"a later value", Policy::always,
         [](XattrStore& s) { s.set("a", std::string("later"), 5, Policy::always); }, std::nullopt, "later"},
        {"a second creation", Policy::mustCreate,
         [](XattrStore& s) { s.set("a", std::string("second"), 5, Policy::mustCreate); }, Case::exists,
         "held"},
        {"a replacement of what is being created", Policy::mustCreate,
         [](XattrStore& s) { s.set("a", std::string("replaced"), 5, Policy::mustReplace); }, std::nullopt,
         "replaced"},
        {"a removal", Policy::always, [](XattrStore& s) { s.set("a", std::nullopt, 5, Policy::remove); },
         std::nullopt, std::nullopt},
        {"the item's removal", Policy::always, [](XattrStore& s) { s.removeAll(5); }, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        TestFolder folder;
        HeldDisk disk("held");
        XattrStore store(folder / "Xattrs", disk.seams());
        std::thread first([&] { store.set("a", std::string("held"), 5, c.firstPolicy); });
        disk.waitUntilHeld();
        // A plain bool is enough, since both threads touch it under the disk's lock.
        bool secondDone = false;
        std::optional<Case> secondFailure;
        std::thread second([&] {
            secondFailure = failureOf(store, [&] { c.second(store); });
            disk.finished(secondDone);
        });
        // Answers false instead of hanging if the second change ends without waiting. The release
        // must come after this, or the first write could be over before the second change begins.
        EXPECT_TRUE(disk.waitsForItem(5, secondDone)) << "the second change did not wait for the first";
        disk.release();
        first.join();
        second.join();
        // Written by the second thread and read after its join, so it needs no lock.
        EXPECT_EQ(secondFailure, c.secondFailure);
        EXPECT_EQ(
            failureOf(store, [&] { store.get("a", 5); }) ? std::nullopt : std::optional(store.get("a", 5)),
            c.after);
        // The index and the disk must agree in each row, including those that end with the
        // attribute removed.
        EXPECT_EQ(store.mayHave(5), fs::exists(folder / "Xattrs" / "5"));
        // What a fresh store reads from the disk is what this one answered.
        XattrStore reopened(folder / "Xattrs");
        EXPECT_EQ(reopened.names(5), c.after ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
}

// A write the disk refuses is reported to the caller as before, and leaves the item's turn free.
TEST(XattrStoreTurnsTest, AFailedWriteIsReportedAndFreesTheItem) {
    TestFolder folder;
    XattrStore::Seams seams;
    // Throws before touching the file, so the earlier value is still there to be read afterwards.
    seams.write = [](const fs::path& file, std::string_view bytes) {
        if (bytes == "refused") throw std::system_error(ENOSPC, std::generic_category(), "write file");
        files::writeAtomically(file, bytes, files::privateFileMode);
    };
    XattrStore store(folder / "Xattrs", seams);
    store.set("a", std::string("kept"), 5, Policy::always);
    try {
        store.set("a", std::string("refused"), 5, Policy::always);
        ADD_FAILURE() << "the refused write passed for done";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    EXPECT_EQ(store.get("a", 5), "kept");
    // Would wait without end if the failed write still held the item's turn. `mustReplace` also
    // shows that the attribute still counts as existing.
    store.set("a", std::string("next"), 5, Policy::mustReplace);
    EXPECT_EQ(store.get("a", 5), "next");
}

}  // namespace
}  // namespace zarvo
