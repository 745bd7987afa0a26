// Adding files, stopping uploads, stopped uploads in Downloads, failed copies and web uploads, on
// a real main thread with real files: a plain folder stands in for the mounted drive, whose own
// part (taking stopped files out, reporting outcomes) the tests play.

#include "AppModelSupport.hpp"

#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <sys/mount.h>
#include <condition_variable>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppModel::DriveStatus::Kind;

// A file that is missing or can't be opened reads as an empty string, so a copy that never
// happened shows up as a text mismatch and not as an exception.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made on the way, so tests can name nested paths directly. Truncating means a
// second call replaces the content, which is how a test edits a drive copy after the drop.
void writeAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The real file system, noting the threads it is called on; a listing can be held in the
// "volume" until the test lets it go.
class RecordingFiles : public AddToZarvo::FileManager {
  public:
    using Path = AddToZarvo::Path;
    bool exists(const Path& path) override {
        note();
        return AddToZarvo::defaultFileManager().exists(path);
    }
    void copyItem(const Path& from, const Path& to) override {
        note();
        AddToZarvo::defaultFileManager().copyItem(from, to);
    }
    // The hold sits before the real listing and the count goes up after it. A test can therefore
    // tell a listing that is stuck (held) from one that has ended (listingsDone).
    std::optional<std::vector<Child>> children(const Path& folder) override {
        note();
        {
            // Waiting on the condition variable lets go of the lock, so other threads can still
            // pass through note() while one listing is stuck. The inner scope ends before the real
            // listing, which then runs without the lock.
            std::unique_lock g(lock);
            if (holdListings) {
                held = true;
                woken.notify_all();
                // The predicate keeps a spurious wake-up, or the notify_all just above, from
                // letting the listing through before release() has cleared the flag.
                woken.wait(g, [&] { return !holdListings; });
            }
        }
        auto out = AddToZarvo::defaultFileManager().children(folder);
        std::lock_guard g(lock);
        ++listingsDone;
        woken.notify_all();
        return out;
    }
    // Takes the lock only for the insert and drops it before the real file call. Callers must not
    // hold it already, because std::mutex can't be locked twice by one thread.
    void note() {
        std::lock_guard g(lock);
        threads.insert(std::this_thread::get_id());
    }
    void release() {
        std::lock_guard g(lock);
        holdListings = false;
        woken.notify_all();
    }

    // Guards the fields below. Tests that set or read them directly while a listing may be running
    // take it too.
    std::mutex lock;
    std::condition_variable woken;
    // A set, so a thread that makes many calls counts once.
    std::set<std::thread::id> threads;
    bool holdListings = false;
    bool held = false;
    int listingsDone = 0;
};

// Gives each test its own temporary tree and a model over fakes. The usual order is
// signedInAndMounted() first, then operations through await() or executor.sync(), with state
// fetched through read(). The model is used on the executor's main thread, while files are written
// and checked from the test's own thread.
class UploadsTest : public ::testing::Test {
  protected:
    UploadsTest() {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zarvo-uploads-XXXXXX";
        work = ::mkdtemp(pattern);
        root = work / "Volumes" / "Tandry";
        sources = work / "sources";
        downloads = work / "Downloads";
        fs::create_directories(root);
        fs::create_directories(sources);
        fs::create_directories(downloads);
        files = std::make_shared<RecordingFiles>();
        tokens = std::make_shared<TokenStore>(std::make_shared<keychain::MemorySecretStore>());
        drive.mounted = true;
        makeModel();
    }
    ~UploadsTest() override {
        // The model is stopped and released on the main thread before its folders are deleted and
        // before the members it was built on go. The pointer must not be null here, so a test that
        // resets the model has to call makeModel() again.
        executor.sync([&] {
            model->stopLoops();
            model.reset();
        });
        // With an error code remove_all reports a failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(work, ec);
    }

    // Builds a model over the same tokens, settings file, folders and fakes each time. Resetting
    // the model and calling this again is how tests play a restart: whatever the new model still
    // knows must have been stored outside the old one.
    void makeModel() {
        AppModel::Options options;
        options.tokens = tokens;
        options.appVersion = "1.0 (1)";
        options.deviceName = "desk";
        options.folderRefreshPause = 50ms;
        options.driveRoot = root;
        options.leftoversFolder = downloads / "Tandry stopped uploads";
        options.userDefaults = work / "config" / "settings.json";
        options.fileManager = files;
        // The limits are short so that tests can wait them out. A listing held longer than 300 ms
        // counts as stuck, and a stop can be undone for 300 ms.
        options.dropFoldersLimit = 300ms;
        options.stopUndoTime = 300ms;
        options.putBackPoll = 20ms;
        options.report = [this](const DiagnosticReport& r) {
            // The callbacks share this lock with the tests, which read the collected reports and
            // notices from their own thread.
            std::lock_guard g(lock);
            reports.push_back(r.message);
        };
        options.notifyFailedCopies = [this](const std::string& title, const std::string& body) {
            std::lock_guard g(lock);
            notices.push_back({title, body});
        };
        model = AppModel::make(executor, service, drive, shell, options);
    }

    // Saves the token, the user ID and a status with nothing pending before start(), so the model
    // finds them all when it begins. On return it is signed in, sees the drive as mounted and has
    // its loops stopped. It can be called again for a model made after a restart.
    void signedInAndMounted() {
        tokens->save("token");
        SharedContainer::setLastUserID(service.account.id);
        writeStatus(statusWith(0));
        executor.sync([&] {
            // Taken inside the executor, since the test body runs on another thread. It is what
            // the recorded file calls are later compared with.
            mainThread = std::this_thread::get_id();
            model->start();
        });
        ASSERT_TRUE(executor.waitFor([&] {
            return model->phase.get() == AppModel::Phase::signedIn &&
                   model->driveStatus.get().kind == Kind::mounted;
        }));
        // The tests call what the polling loop would.
        executor.sync([&] { model->stopLoops(); });
    }

    // A status the drive wrote a while ago: its stamp differs from the one the model read last,
    // also when the same inode comes back within one tick of the file clock.
    static void publish(const drivestatus::Status& status) {
        writeStatus(status);
        ageStatusFile();
    }

    // Runs an operation that takes a `done` and waits for it.
    void await(const std::function<void(AppModel::Done)>& operation) {
        std::atomic<bool> finished{false};
        executor.sync([&] { operation([&] { finished = true; }); });
        ASSERT_TRUE(executor.waitFor([&] { return finished.load(); }));
    }

    template <class T>
    T read(const std::function<T()>& get) {
        T out{};
        executor.sync([&] { out = get(); });
        return out;
    }

    // Members are destroyed in reverse order, so the container outlives the others. The executor
    // and the fakes stand before the model that is built on them.
    ScopedContainer container;
    fs::path work, root, sources, downloads;
    std::shared_ptr<RecordingFiles> files;
    std::shared_ptr<TokenStore> tokens;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    LoopExecutor executor;
    std::shared_ptr<AppModel> model;
    std::thread::id mainThread;
    // Guards reports and notices, which the model's callbacks fill.
    std::mutex lock;
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, std::string>> notices;
};

// Covers naming, counting and the hand-over of the count. The model first counts the dropped files
// itself, then leaves the counting to the drive's status once that lists the same paths.
TEST_F(UploadsTest, ADropCopiesUnderFreeNamesAndCountsTheArrivingFilesAtOnce) {
    signedInAndMounted();
    writeAll(sources / "one" / "a.txt", "first");
    writeAll(sources / "two" / "a.txt", "second!");
    // Each file holds its own name as content, so x.jpg, y.jpg and z.jpg are 5 bytes each.
    for (const char* name : {"x.jpg", "y.jpg", ".hidden", "z.jpg"}) writeAll(sources / "dir" / name, name);
    await([&](AppModel::Done done) {
        model->drop({sources / "one" / "a.txt", sources / "two" / "a.txt", sources / "dir"}, root / "Photos",
                    done);
    });
    EXPECT_EQ(readAll(root / "Photos" / "a.txt"), "first");
    // Both sources are called a.txt. The first takes the name, and the second gets a number before
    // the extension instead of overwriting it.
    EXPECT_EQ(readAll(root / "Photos" / "a 2.txt"), "second!");
    EXPECT_EQ(readAll(root / "Photos" / "dir" / "y.jpg"), "y.jpg");
    EXPECT_TRUE(fs::exists(sources / "one" / "a.txt")) << "a copy, never a move";
    const auto status = read<drivestatus::Status>([&] { return model->uploadStatus.get(); });
    // Two single files and three visible ones in the folder make 5.
    EXPECT_EQ(status.pendingUploads, 5);  // the hidden file is not announced
    // "first" has 5 bytes, "second!" has 7 and the three pictures have 15 together, 27 in all. The
    // bytes of .hidden are left out just as the file itself is.
    EXPECT_EQ(status.bytesLeft, 5 + 7 + 15);
    ASSERT_FALSE(status.waiting.empty());
    EXPECT_EQ(status.waiting[0].path, "Photos/a.txt");
    EXPECT_EQ(status.waiting[1].path, "Photos/a 2.txt");
    // The upload card counts them from the drop on, before the drive has seen them.
    const auto batch = read<UploadBatch>([&] { return model->uploads.get(); });
    EXPECT_EQ(batch.status.pendingUploads, 5);
    EXPECT_TRUE(batch.startedAt);
    const auto originals =
        read<std::map<std::string, fs::path>>([&] { return model->droppedOriginals.get(); });
    // The keys are paths relative to the drive, under the name the copy received, so the second
    // a.txt is found as "a 2.txt". A dropped folder has an entry under its own path.
    EXPECT_EQ(originals.at("Photos/a 2.txt"), sources / "two" / "a.txt");
    EXPECT_EQ(originals.at("Photos/dir"), sources / "dir");

    // Once the drive lists them, the arriving records go.
    auto s = statusWith(5);
    // The paths have to be those under which the files arrived, new names included, since the
    // arriving records are expected to go once the drive lists them.
    for (const char* p :
         {"Photos/a.txt", "Photos/a 2.txt", "Photos/dir/x.jpg", "Photos/dir/y.jpg", "Photos/dir/z.jpg"})
        s.pendingPaths.push_back(p);
    publish(s);
    executor.sync([&] { model->readStatus(); });
    EXPECT_TRUE(read<bool>([&] { return model->arriving.get().empty(); }));
    // Still 5 and not 10: a file that both the model and the drive know about is counted once.
    EXPECT_EQ(read<std::int64_t>([&] { return model->uploadStatus.get().pendingUploads; }), 5);
    EXPECT_EQ(read<std::int64_t>([&] { return model->uploads.get().status.pendingUploads; }), 5);
}

// What one account dropped and stopped is not shown to the next one.
TEST_F(UploadsTest, TheLocalResetForgetsDropsAndStops) {
    signedInAndMounted();
    writeAll(sources / "a.txt", "a");
    // With no target folder the copy goes to the top of the drive, so its path there is just
    // "a.txt".
    await([&](AppModel::Done done) { model->drop({sources / "a.txt"}, std::nullopt, done); });
    // Stop, message and reset share one turn of the main thread, so the 300 ms undo time can't end
    // the stop in between. The message is set for 60 s, so its absence afterwards comes from the
    // reset and not from its time running out.
    executor.sync([&] {
        model->stopUploads({"a.txt"});
        model->showAddMessage("Adding 1 item\u2026", 60s);
        model->resetLocalState();
    });
    EXPECT_TRUE(read<bool>([&] { return model->arriving.get().empty(); }));
    EXPECT_TRUE(read<bool>([&] { return model->droppedOriginals.get().empty(); }));
    EXPECT_FALSE(read<bool>([&] { return model->stopNotice.get().has_value(); }));
    EXPECT_FALSE(read<bool>([&] { return model->addMessage.get().has_value(); }));
    // Reading the status once more shows that the forgotten drop doesn't come back into the
    // counts.
    executor.sync([&] { model->readStatus(); });
    EXPECT_EQ(read<std::int64_t>([&] { return model->uploadStatus.get().pendingUploads; }), 0);
    EXPECT_EQ(read<std::int64_t>([&] { return model->uploads.get().status.pendingUploads; }), 0);
}

// Three of the four sources don't exist. The failures must not keep the good file from being
// copied, and must not stay among the arriving files.
TEST_F(UploadsTest, ItemsThatCouldNotBeCopiedAreNamedAndWithdrawn) {
    signedInAndMounted();
    writeAll(sources / "kept.txt", "kept");
    await([&](AppModel::Done done) {
        model->drop({sources / "kept.txt", sources / "gone-a", sources / "gone-b", sources / "gone-c"},
                    std::nullopt, done);
    });
    // Two failed items are named and the rest only counted: three failures give two names "and 1
    // more".
    EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }),
              "Couldn\u2019t add \u201cgone-a\u201d, \u201cgone-b\u201d and 1 more");
    const auto arriving = read<std::vector<AppModel::Arriving>>([&] { return model->arriving.get(); });
    // The three missing items are no longer announced. Otherwise the count would wait for files
    // that never reach the drive.
    ASSERT_EQ(arriving.size(), 1u);
    EXPECT_EQ(arriving[0].file.path, "kept.txt");
    struct Case {
        std::vector<std::string> names;
        const char* text;
    };
    // One or two names are given in full. From three on the remainder is counted, so four names
    // end in "and 2 more".
    for (const auto& c :
         {Case{{"a"}, "Couldn\u2019t add \u201ca\u201d"},
          Case{{"a", "b"}, "Couldn\u2019t add \u201ca\u201d, \u201cb\u201d"},
          Case{{"a", "b", "c", "d"}, "Couldn\u2019t add \u201ca\u201d, \u201cb\u201d and 2 more"}})
        EXPECT_EQ(AppModel::couldNotAddText(c.names), c.text);
}

// The drive opens in the file manager at once; an ejected one is connected first and opened only
// once it is mounted, and not at all when the connection fails.
TEST_F(UploadsTest, OpeningAnEjectedDriveConnectsItFirst) {
    signedInAndMounted();
    std::vector<fs::path> opened;  // main thread only
    auto open = [&](const fs::path& p) { opened.push_back(p); };
    executor.sync([&] { model->openInFinder(open); });
    EXPECT_EQ(read<std::vector<fs::path>>([&] { return opened; }), std::vector<fs::path>{root});

    {
        std::lock_guard g(drive.lock);
        drive.mounted = false;
        // Makes the next attempt to connect fail, with the drive also reported as not mounted.
        drive.mountError = std::make_exception_ptr(std::runtime_error("no volume"));
    }
    executor.sync([&] {
        // The ejected state is set by hand and the open is asked for in the same turn, so nothing
        // can change the status in between.
        model->driveStatus.set(AppModel::DriveStatus{Kind::ejected, {}});
        model->openInFinder(open);
    });
    EXPECT_TRUE(read<std::vector<fs::path>>([&] { return opened; }).size() == 1)
        << "opened before it mounted";
    ASSERT_TRUE(executor.waitFor([&] { return model->driveStatus.get().kind == Kind::failed; }));
    // The count is still the 1 from the first open: the failed connection opened nothing.
    EXPECT_EQ(read<std::size_t>([&] { return opened.size(); }), 1u);

    {
        std::lock_guard g(drive.lock);
        drive.mountError = nullptr;
    }
    // The same request as before, now with the error cleared. Only this second attempt may add an
    // entry.
    executor.sync([&] {
        model->driveStatus.set(AppModel::DriveStatus{Kind::ejected, {}});
        model->openInFinder(open);
    });
    ASSERT_TRUE(executor.waitFor([&] { return opened.size() == 2; }));
    EXPECT_EQ(read<Kind>([&] { return model->driveStatus.get().kind; }), Kind::mounted);
    EXPECT_EQ(read<fs::path>([&] { return opened.back(); }), root);
}

TEST_F(UploadsTest, DataDroppedWithNoFileBehindItIsSavedUnderAFreeName) {
    signedInAndMounted();
    // A file of the same name is already in the drive, so the dropped text has to go beside it and
    // leave it untouched.
    writeAll(root / "Note.txt", "there before");
    await([&](AppModel::Done done) {
        model->dropData({{"Note.txt", "dropped text"}, {"../escape", "x"}}, std::nullopt, done);
    });
    EXPECT_EQ(readAll(root / "Note.txt"), "there before");
    EXPECT_EQ(readAll(root / "Note 2.txt"), "dropped text");
    EXPECT_EQ(readAll(root / "-escape"), "x");
    // This is where "../escape" would end up if it were joined to the root as it stands. The data
    // is instead saved inside the root as "-escape".
    EXPECT_FALSE(fs::exists(work / "Volumes" / "escape"));
    EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }), "Added to Tandry");
}

TEST_F(UploadsTest, WithTheDriveNotConnectedADropCopiesNothing) {
    signedInAndMounted();
    // The fake drive and the model's status are both set to unconnected, so the two agree
    // whichever one is consulted.
    drive.mounted = false;
    executor.sync([&] { model->driveStatus.set(AppModel::DriveStatus{Kind::failed, "x"}); });
    writeAll(sources / "a.txt", "a");
    await([&](AppModel::Done done) { model->drop({sources / "a.txt"}, std::nullopt, done); });
    // The root is a plain folder that exists and would accept the copy. The file is missing
    // because the model turned the drop away, not because writing failed.
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }),
              AppModel::notConnectedText);
}

// A stopped dropped file is deleted from the drive only while the user's original holds the same
// bytes; an edit made in the drive that keeps the size must not be lost.
TEST_F(UploadsTest, AStoppedDropIsDeletedOnlyWhileItsOriginalHoldsTheSameBytes) {
    signedInAndMounted();
    struct Case {
        const char* name;
        std::string driveBytes;  // what the drive copy holds by the time of the stop
        bool deleted;
    };
    // "ORIGINAL BYTES" is as long as "original bytes" (14 bytes), so comparing sizes alone would
    // wrongly delete that edit. The third case differs in size as well.
    const Case cases[] = {
        {"unchanged.txt", "original bytes", true},
        {"same size edit.txt", "ORIGINAL BYTES", false},
        {"longer edit.txt", "original bytes, and more", false},
    };
    std::vector<fs::path> dropped;
    for (const auto& c : cases) {
        writeAll(sources / c.name, "original bytes");
        dropped.push_back(sources / c.name);
    }
    await([&](AppModel::Done done) { model->drop(dropped, std::nullopt, done); });
    // Written after the drop has finished, so the drive copies change while the originals in the
    // sources folder keep their first content.
    for (const auto& c : cases) writeAll(root / c.name, c.driveBytes);
    for (const auto& c : cases) {
        executor.sync([&] { model->stopUploads({c.name}); });
    }
    // The last stop's undo time runs out; the earlier ones were finished by the next stop.
    ASSERT_TRUE(executor.waitFor([&] { return !model->stopNotice.get(); }));
    for (const auto& c : cases) {
        // A deleted file takes its stop record with it. A file that was kept must still have its
        // record, with its edited content left in place.
        ASSERT_TRUE(executor.waitFor([&] {
            return fs::exists(root / c.name) != c.deleted &&
                   StoppedUploads::load().paths.count(c.name) == (c.deleted ? 0u : 1u);
        })) << c.name;
        if (!c.deleted) {
            EXPECT_EQ(readAll(root / c.name), c.driveBytes) << c.name;
        }
    }
}

TEST_F(UploadsTest, AStopUndoneInTimeChangesNothing) {
    signedInAndMounted();
    writeAll(sources / "a.txt", "a");
    await([&](AppModel::Done done) { model->drop({sources / "a.txt"}, std::nullopt, done); });
    executor.sync([&] { model->stopUploads({"a.txt"}); });
    EXPECT_EQ(read<std::string>([&] { return model->stopNotice.get()->text; }), "Upload stopped");
    // The stop is recorded at once and not when the undo time ends, so undoing it has to take the
    // record out again.
    EXPECT_EQ(StoppedUploads::load().paths.count("a.txt"), 1u);
    executor.sync([&] { model->undoStop(); });
    EXPECT_TRUE(StoppedUploads::load().paths.empty());
    // 600 ms is twice the undo time set in makeModel(), so a timer that survived the undo would
    // have fired by now.
    std::this_thread::sleep_for(600ms);  // past the undo time: nothing may fire now
    executor.sync([] {});
    EXPECT_TRUE(fs::exists(root / "a.txt"));
    EXPECT_TRUE(StoppedUploads::load().paths.empty());
    // The notice depends on how many paths are stopped: one reads "Upload stopped", three read "3
    // uploads stopped". These names were never dropped and still count.
    executor.sync([&] { model->stopUploads({"x", "y", "z"}); });
    EXPECT_EQ(read<std::string>([&] { return model->stopNotice.get()->text; }), "3 uploads stopped");
}

// A hung volume must never freeze the app: the checks and copies of drops and stops run off the
// main thread.
TEST_F(UploadsTest, NoFileCheckOfADropOrAStopRunsOnTheMainThread) {
    signedInAndMounted();
    writeAll(sources / "a.txt", "a");
    // Gives the drag one folder to find, so the wait below proves that the listing really ran and
    // came back.
    fs::create_directories(root / "Photos");
    executor.sync([&] { model->beginDrop(); });
    ASSERT_TRUE(executor.waitFor([&] { return model->dropFolders.get().size() == 1; }));
    await([&](AppModel::Done done) { model->drop({sources / "a.txt"}, std::nullopt, done); });
    executor.sync([&] { model->stopUploads({"a.txt"}); });
    // Ends the stop directly instead of waiting for its undo time, and waits until the file work
    // is done.
    await([&](AppModel::Done done) { model->finishStop({"a.txt"}, done); });
    std::optional<fs::path> original;
    std::atomic<bool> answered{false};
    executor.sync([&] {
        model->droppedOriginal("a.txt", [&](std::optional<fs::path> found) {
            // The result is stored before the flag is set, so whoever sees the flag also sees the
            // result.
            original = found;
            answered = true;
        });
    });
    ASSERT_TRUE(executor.waitFor([&] { return answered.load(); }));
    // The drive copy still matched its original, so finishing the stop deleted it. That makes sure
    // the comparison and deletion took place before the threads are checked.
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    std::lock_guard g(files->lock);
    // Without this, the check below would also pass if no file call had gone through the recorder
    // at all.
    EXPECT_GE(files->threads.size(), 1u);
    EXPECT_FALSE(files->threads.contains(mainThread));
}

// The recent folders of a drag are listed on the volume with a time limit. A listing stuck past it
// keeps its own thread: the model goes on meanwhile, can go away, and the listing that ends later
// touches nothing of it.
TEST_F(UploadsTest, AListingStuckPastItsTimeLimitHoldsNothingOfTheModel) {
    signedInAndMounted();
    fs::create_directories(root / "Photos");
    {
        // The hold has to be in place before the drag begins, or the listing could slip through.
        std::lock_guard g(files->lock);
        files->holdListings = true;
    }
    executor.sync([&] { model->beginDrop(); });
    {
        std::unique_lock g(files->lock);
        // Waits until a listing has really reached the hold. Only then does what follows test a
        // stuck volume and not a slow start.
        ASSERT_TRUE(files->woken.wait_for(g, 20s, [&] { return files->held; }));
    }
    // Photos exists, but its listing hasn't come back. After the time limit the drag goes on with
    // no folders to offer.
    ASSERT_TRUE(
        executor.waitFor([&] { return model->isDropping.get() && model->dropFolders.get().empty(); }));
    // The main thread goes on: a drop copies while the listing is still stuck.
    writeAll(sources / "a.txt", "a");
    await([&](AppModel::Done done) { model->drop({sources / "a.txt"}, std::nullopt, done); });
    EXPECT_TRUE(fs::exists(root / "a.txt"));
    // The model goes while the listing is still held. Only after that is the listing released, so
    // its end comes when there is no model left to answer to.
    executor.sync([&] { model.reset(); });
    files->release();
    std::unique_lock g(files->lock);
    ASSERT_TRUE(files->woken.wait_for(g, 20s, [&] { return files->listingsDone == 1; }));
    // Let go before the pause, so nothing that still needs the recorder's lock is kept waiting by
    // the test.
    g.unlock();
    std::this_thread::sleep_for(100ms);  // the listing's thread posts and ends
    executor.sync([] {});
    makeModel();  // for the fixture's end
}

TEST_F(UploadsTest, WhatTheDriveTookOutIsCarriedToDownloadsWithOneMessage) {
    signedInAndMounted();
    // The test plays the drive here by putting files where stopped uploads are handed over, then
    // recording their outcomes.
    const fs::path handOver = SharedContainer::url() / "Stopped uploads";
    writeAll(handOver / "Docs" / "report.pdf", "stopped pdf");
    writeAll(handOver / "b.txt", "b");
    writeAll(handOver / "c.txt", "c");
    // An older file of the same name is already in Downloads, so the new one must become "report
    // 2.pdf" and not replace it.
    writeAll(downloads / "Tandry stopped uploads" / "Docs" / "report.pdf", "older");
    StoppedUploads records;
    for (const char* p : {"Docs/report.pdf", "b.txt", "c.txt", "gone.txt"})
        records.paths[p] = std::chrono::system_clock::now() - 20s;
    records.save();
    // Three files were taken out, and "gone.txt" has nothing to hand over. Its record must be
    // cleared like the others, though there is no file to carry.
    StoppedUploads::recordDone(
        {{"Docs/report.pdf", "moved"}, {"b.txt", "moved"}, {"c.txt", "moved"}, {"gone.txt", "gone"}},
        {"Docs/report.pdf", "b.txt", "c.txt", "gone.txt"});
    await([&](AppModel::Done done) { model->collectStopped(done); });
    EXPECT_EQ(readAll(downloads / "Tandry stopped uploads" / "Docs" / "report 2.pdf"), "stopped pdf");
    EXPECT_EQ(readAll(downloads / "Tandry stopped uploads" / "Docs" / "report.pdf"), "older");
    EXPECT_FALSE(fs::exists(handOver / "Docs")) << "emptied folders go";
    EXPECT_TRUE(fs::exists(handOver));
    EXPECT_TRUE(StoppedUploads::load().paths.empty());
    // Counts the three files carried. The fourth path, recorded as gone, isn't included.
    EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }),
              "3 files moved to Downloads \u203a Tandry stopped uploads");
}

// Downloads on another volume: the file goes across by a copy, and only while 1 GiB stays free
// there after it.
TEST_F(UploadsTest, AcrossVolumesAStoppedFileIsCopiedOnlyWithAGigabyteToSpare) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small Downloads volume needs root";
    signedInAndMounted();
    const fs::path handOver = SharedContainer::url() / "Stopped uploads";
    // 4 MiB, small enough to fit on both test volumes. What decides the cases is the space left
    // over, not whether the file fits.
    const std::string big(4 << 20, 'x');
    struct Case {
        const char* size;
        bool carried;
    };
    // On 64 MiB the copy would leave far less than 1 GiB free, so the file stays where it is. On 2
    // GiB about 2044 MiB would remain, so it is carried across.
    for (const auto& c : {Case{"64m", false}, Case{"2g", true}}) {
        SCOPED_TRACE(c.size);
        // Mounting over Downloads puts it on another file system, where a rename from the
        // hand-over folder can't work. Each round also starts with an empty Downloads.
        if (::mount("tmpfs", downloads.c_str(), "tmpfs", 0, (std::string("size=") + c.size).c_str()) != 0)
            GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
        writeAll(handOver / "big.bin", big);
        StoppedUploads records;
        records.paths["big.bin"] = std::chrono::system_clock::now() - 20s;
        records.save();
        StoppedUploads::recordDone({{"big.bin", "moved"}}, {"big.bin"});
        await([&](AppModel::Done done) { model->collectStopped(done); });
        const auto left = downloads / "Tandry stopped uploads" / "big.bin";
        EXPECT_EQ(fs::exists(left), c.carried);
        // The file is in exactly one of the two places: a carried file leaves the hand-over
        // folder, and a refused one stays there.
        EXPECT_EQ(fs::exists(handOver / "big.bin"), !c.carried);
        if (c.carried) {
            EXPECT_EQ(readAll(left), big);
            EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }),
                      "Moved to Downloads \u203a Tandry stopped uploads");
        } else {
            EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }),
                      AppModel::stuckText);
            std::lock_guard g(lock);
            ASSERT_FALSE(reports.empty());
            // Searching backwards from position 0 can only match at the start, so this checks the
            // beginning of the report whatever follows it.
            EXPECT_EQ(reports.back().rfind("stop upload to downloads: ", 0), 0u) << reports.back();
        }
        // Detaching takes the mount away from the path even if something still uses it, so the
        // next round and the fixture's cleanup find the plain folder again.
        ASSERT_EQ(::umount2(downloads.c_str(), MNT_DETACH), 0);
    }
}

TEST_F(UploadsTest, PuttingBackWithNothingWaitingClearsAStaleCount) {
    signedInAndMounted();
    // The count claims 5 MB although no leftovers folder was made, so it can only be corrected by
    // looking at the disk.
    executor.sync([&] { model->leftoverBytes.set(5'000'000); });
    std::vector<bool> progress;
    executor.sync(
        [&] { model->puttingBack.observe([&](const auto& p) { progress.push_back(p.has_value()); }); });
    await([&](AppModel::Done done) { model->putBackLeftovers(done); });
    EXPECT_EQ(read<std::int64_t>([&] { return model->leftoverBytes.get(); }), 0);
    // The observer was in place before the call, so an empty list means that not even a brief
    // progress step was shown.
    EXPECT_TRUE(read<std::vector<bool>>([&] { return progress; }).empty());
    EXPECT_FALSE(read<std::optional<std::string>>([&] { return model->addMessage.get(); }));
}

TEST_F(UploadsTest, PutBackFilesGoIntoTheDriveAndLeaveDownloadsOnceUploaded) {
    signedInAndMounted();
    const fs::path left = downloads / "Tandry stopped uploads";
    writeAll(left / "Docs" / "a.txt", "aaa");
    writeAll(left / "b.txt", "bb");
    // A hidden file among the leftovers. The steps checked below have a total of 2, so it isn't
    // counted as a file to put back.
    writeAll(left / ".DS_Store", "hidden");
    // The drive has its own b.txt. The returning file must not overwrite it, and gets a conflict
    // name with the device name "desk" from the options.
    writeAll(root / "b.txt", "someone else's b");
    std::vector<AppModel::PutBack> steps;
    executor.sync([&] {
        model->puttingBack.observe([&](const auto& p) {
            if (p) steps.push_back(*p);
        });
    });
    // The drive keeps writing its status: nothing pending.
    std::atomic<bool> writing{true};
    std::thread statusWriter([&] {
        while (writing) {
            writeStatus(statusWith(0));
            // The model is read on the main thread, so the writer thread only posts the request.
            executor.post([&] { model->readStatus(); });
            std::this_thread::sleep_for(100ms);
        }
    });
    await([&](AppModel::Done done) { model->putBackLeftovers(done); });
    // The flag ends the loop, and the join makes sure the thread is done before the locals it
    // captured by reference go.
    writing = false;
    statusWriter.join();
    EXPECT_EQ(readAll(root / "Docs" / "a.txt"), "aaa");
    EXPECT_EQ(readAll(root / "b.txt"), "someone else's b");
    EXPECT_EQ(readAll(root / "b (Conflict from desk).txt"), "bb");
    EXPECT_FALSE(fs::exists(left / "b.txt"));
    EXPECT_FALSE(fs::exists(left / "Docs"));
    const auto seen = read<std::vector<AppModel::PutBack>>([&] { return steps; });
    // Progress starts at 0 of 2 and moves on by one for each of the two files put back.
    EXPECT_EQ(seen, (std::vector<AppModel::PutBack>{{0, 2}, {1, 2}, {2, 2}}));
    EXPECT_FALSE(read<std::optional<AppModel::PutBack>>([&] { return model->puttingBack.get(); }));
    EXPECT_EQ(read<std::optional<std::string>>([&] { return model->addMessage.get(); }), AppModel::backText);
    EXPECT_EQ(read<std::int64_t>([&] { return model->leftoverBytes.get(); }), 0);
}

// Follows the list of failed copies through two restarts. Showing a failure and telling the user
// about it are separate: a known failure stays in the list but brings no second notice, until it
// is dismissed.
TEST_F(UploadsTest, EachBatchOfFailedCopiesIsToldOnceAcrossRestarts) {
    signedInAndMounted();
    const auto t0 = std::chrono::system_clock::now() - 100s;
    auto status = statusWith(0);
    status.failedCopies = std::vector<drivestatus::FailedCopy>{{"Photos/a.jpg", t0}};
    publish(status);
    executor.sync([&] { model->readStatus(); });
    ASSERT_TRUE(executor.waitFor([&] {
        std::lock_guard g(lock);
        return notices.size() == 1;
    }));
    EXPECT_EQ(notices[0].first, "A file didn\u2019t get added");
    EXPECT_EQ(notices[0].second,
              "\u201ca.jpg\u201d and anything after it. Keep your originals and copy again.");
    // Reads the same status again. The failure stays listed, and the total of 2 notices further
    // down shows that this read added none.
    executor.sync([&] { model->readStatus(); });
    EXPECT_EQ(read<std::size_t>([&] { return model->failedCopies.get().size(); }), 1u);

    // After a restart the same failure is neither told again nor hidden.
    executor.sync([&] { model.reset(); });
    makeModel();
    signedInAndMounted();
    // signedInAndMounted() has written a status without failures, so the one with the failure has
    // to be published again.
    publish(status);
    executor.sync([&] { model->readStatus(); });
    EXPECT_EQ(read<std::size_t>([&] { return model->failedCopies.get().size(); }), 1u);
    // Both are later than the failure already told. The list now holds three entries, but the
    // notice speaks of 2 files, the new ones only.
    status.failedCopies->push_back({"b.txt", t0 + 10s});
    status.failedCopies->push_back({"c.txt", t0 + 20s});
    publish(status);
    executor.sync([&] { model->readStatus(); });
    ASSERT_TRUE(executor.waitFor([&] {
        std::lock_guard g(lock);
        return notices.size() == 2;
    }));
    EXPECT_EQ(notices[1].first, "2 files didn\u2019t get added");
    // With more than one new failure no file is named, unlike the single one above.
    EXPECT_EQ(notices[1].second, "Keep your originals and copy again.");

    // Dismissed failures stay away, also after a restart.
    executor.sync([&] { model->dismissFailedCopies(); });
    executor.sync([&] { model.reset(); });
    makeModel();
    signedInAndMounted();
    // The status still carries all three failures, so it is the stored dismissal that keeps them
    // out of the list.
    publish(status);
    executor.sync([&] { model->readStatus(); });
    EXPECT_TRUE(read<bool>([&] { return model->failedCopies.get().empty(); }));
    std::lock_guard g(lock);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(UploadsTest, ARemovedWebUploadLeavesAtOnceAndIsRemovedOnTheService) {
    signedInAndMounted();
    auto upload = [](const char* id, WebUpload::State state) {
        return WebUpload{id, "iPad", 1, 0, 0, 10, std::nullopt, state};
    };
    executor.sync([&] {
        // One upload in each of three states. Only "w3" is neither finished nor paused, which
        // makes it the active one.
        model->webUploads.set({upload("w1", WebUpload::State::done), upload("w/2", WebUpload::State::paused),
                               upload("w3", WebUpload::State::adding)});
    });
    EXPECT_EQ(read<std::string>([&] { return model->activeWebUpload()->id; }), "w3");
    // As a card passes it: the model's own record, which the removal replaces.
    executor.sync([&] { model->removeWebUpload(model->webUploads.get()[1]); });
    // The list is down from three to two before the service is known to have been asked, so the
    // card doesn't wait for the network.
    EXPECT_EQ(read<std::size_t>([&] { return model->webUploads.get().size(); }), 2u);
    ASSERT_TRUE(executor.waitFor([&] {
        std::lock_guard g(service.lock);
        // The ID holds a slash and must reach the service whole, not cut at the slash.
        return service.removedWebUploads == std::vector<std::string>{"w/2"};
    }));
    // A pause whose end has passed counts as no pause, even though the value is still set.
    executor.sync([&] { model->uploadsPausedUntil.set(std::chrono::system_clock::now() - 1s); });
    EXPECT_FALSE(read<bool>([&] { return model->uploadsArePaused(); }));
    executor.sync([&] { model->uploadsPausedUntil.set(std::chrono::system_clock::now() + 60s); });
    EXPECT_TRUE(read<bool>([&] { return model->uploadsArePaused(); }));
}

}  // namespace
}  // namespace zarvo::testing
