// The sync loop's timing and failure reports on a test clock, the status snapshot's upload
// counters, and the stopped-upload bookkeeping.

#include "EngineFixture.hpp"
#include "EngineTestPeer.hpp"
#include "ScriptedRemote.hpp"

#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;
using testing::ScratchFolder;
using testing::ScriptedRemote;
using Peer = EngineTestPeer;

// Puts a scripted remote between the drive and the real local service, to count its change
// requests and make them fail on demand, and gives the drive a clock that moves only when told.
// Tests of the loops start the drive and step the clock from pass to pass. The others leave it
// unstarted and place transfers, finished uploads and tasks through the peer, so that nothing runs
// between their steps.
class EngineClockTest : public EngineTest {
  protected:
    // Sets `remote` as well, so it has to come before any use of the pass helpers or failWith.
    std::shared_ptr<ZarvoDrive> makeClockedDrive(ZarvoDrive::Configuration c) {
        remote = std::make_shared<ScriptedRemote>(client());
        return ZarvoDrive::create(remote, std::move(c), clock);
    }

    // Lets the sync and save loops fall asleep on the test clock, then moves it.
    void advanceWhenAsleep(Clock::Duration by) {
        // Moving the clock before both loops sleep could let one of them start its wait from the
        // later time, and the step would be lost on it.
        ASSERT_TRUE(clock.waitForSleepers(2));
        clock.advance(by);
    }

    // Moves the clock until the sync loop has asked for changes once more.
    void nextPass(Clock::Duration by) {
        // Read before the clock moves; a count taken afterwards might already include the awaited
        // pass.
        const int before = remote->changeRequests();
        advanceWhenAsleep(by);
        ASSERT_TRUE(eventually([&] { return remote->changeRequests() > before; }));
    }

    // No pass follows moving the clock by `by`.
    void noPass(Clock::Duration by) {
        const int before = remote->changeRequests();
        advanceWhenAsleep(by);
        // Real time, not test time: a pass that came too early needs a moment to reach the remote
        // before the count is compared.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(remote->changeRequests(), before);
    }

    ManualClock clock;
    std::shared_ptr<ScriptedRemote> remote;
};

TEST_F(EngineClockTest, SyncLoopWaitsThePollIntervalLongerOfflineAndBrieflyWhenAskedAfterAFailure) {
    auto drive = makeClockedDrive(configuration());
    drive->start();
    ASSERT_TRUE(eventually([&] { return remote->changeRequests() >= 2; }));  // first sync, then the loop
    ASSERT_TRUE(clock.waitForSleepers(2));  // the first loop pass and its account call are done

    // Online: the poll interval.
    noPass(19s);
    // 19 s brought nothing and one more brings the pass, which pins the interval at 20 s.
    nextPass(1s);

    // Offline: three poll intervals, at most a minute.
    remote->failWith(std::make_exception_ptr(APIError(APIError::Case::offline)));
    // The loop had gone to sleep while online, so the first failing pass still comes after 20 s.
    // Only the wait after it is the longer one.
    nextPass(20s);
    // The request is counted before its failure is recorded, so the status has to be polled.
    ASSERT_TRUE(eventually([&] { return drive->status().offline; }));
    // Being offline is a state of its own and leaves no error text.
    EXPECT_FALSE(drive->status().lastError);
    noPass(59s);
    // 59 s and 1 s make 60, which is three times 20 s.
    nextPass(1s);

    // A request still set after a failed pass brings the next one in half a second.
    drive->requestSync();
    // This pass runs with the request set and fails, so the request stays, and that shortens the
    // next wait.
    nextPass(60s);
    nextPass(500ms);

    // Back online, a completed pass clears the failure and the request.
    remote->failWith(nullptr);
    // The request is still set from before, so the first good pass also comes after half a second.
    nextPass(500ms);
    ASSERT_TRUE(eventually([&] { return !drive->status().offline && !drive->syncRequestedForTesting(); }));
    // With the request cleared the wait is back to the full 20 s, where a leftover request would
    // bring a pass within this step.
    noPass(19s);
    nextPass(1s);
    drive->stop();
}

TEST_F(EngineClockTest, ALastingServerFailureIsReportedOnceAfterThreeMinutes) {
    ScratchFolder reports;
    ErrorReporter reporter(ReportQueue(reports.path()), 0);
    auto c = configuration();
    // The drive gets a plain pointer, so the reporter must outlive it. Being declared earlier, it
    // is destroyed after the drive.
    c.reporter = &reporter;
    auto drive = makeClockedDrive(c);
    drive->start();
    ASSERT_TRUE(eventually([&] { return remote->changeRequests() >= 2; }));
    ASSERT_TRUE(clock.waitForSleepers(2));

    remote->failWith(std::make_exception_ptr(APIError::server(500, "boom", std::nullopt)));
    // The first of the nine passes starts the count and eight gaps of 20 s follow, which gives 160
    // s. Unlike being offline, a server error leaves the interval unchanged.
    for (int pass = 1; pass <= 9; ++pass) nextPass(20s);  // failing for 160 s
    ASSERT_TRUE(eventually([&] { return drive->status().lastError.has_value(); }));
    EXPECT_FALSE(drive->status().offline);
    EXPECT_EQ(reporter.queue().count(), 0u);
    // The tenth failing pass is nine gaps after the first, exactly three minutes.
    nextPass(20s);  // 180 s
    ASSERT_TRUE(eventually([&] { return reporter.queue().count() == 1; }));
    nextPass(20s);
    nextPass(20s);
    // Leaves real time for a second report to turn up after the passes at 200 s and 220 s.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reporter.queue().count(), 1u);
    drive->stop();
}

// ---- status snapshot ----

TEST_F(EngineClockTest, SentBytesCountOnlyProgressSeenAfterTheFirstLook) {
    auto drive = makeClockedDrive(configuration());
    auto progress = Peer::addTransfer(*drive, 7, {"movie.mov", "movie.mov", 1000, true});
    progress->setCompletedUnitCount(100);
    // The first look only notes where the transfer stands: its 100 bytes are shown as sent but not
    // added to the total.
    auto s = drive->status();
    EXPECT_EQ(s.currentSent, 100);
    EXPECT_EQ(Peer::sentTotal(*drive), 0);
    EXPECT_EQ(s.bytesPerSecond, 0);

    progress->setCompletedUnitCount(300);
    drive->status();
    // 300 now less the 100 first seen.
    EXPECT_EQ(Peer::sentTotal(*drive), 200);
    // A restarted piece moves the progress back: nothing is counted twice.
    progress->setCompletedUnitCount(250);
    drive->status();
    EXPECT_EQ(Peer::sentTotal(*drive), 200);
    progress->setCompletedUnitCount(350);
    drive->status();
    // Counting goes on from the highest point seen, 300, not from 250: the step to 350 adds 50 and
    // the total goes from 200 to 250.
    EXPECT_EQ(Peer::sentTotal(*drive), 250);
}

TEST_F(EngineClockTest, SpeedNeedsHalfASecondOfSamplesAndStartsAfreshWhenNothingIsSent) {
    auto drive = makeClockedDrive(configuration());
    auto progress = Peer::addTransfer(*drive, 7, {"movie.mov", "movie.mov", 100'000, true});
    // Takes the first sample, zero bytes at zero seconds, which the later speeds are measured
    // from.
    drive->status();
    clock.advance(400ms);
    progress->setCompletedUnitCount(1000);
    // The samples span only 0.4 s, too short to give a speed.
    EXPECT_EQ(drive->status().bytesPerSecond, 0);
    clock.advance(600ms);
    progress->setCompletedUnitCount(3000);
    // 3000 bytes in the full second since the first sample.
    EXPECT_DOUBLE_EQ(drive->status().bytesPerSecond, 3000.0);
    // Samples older than five seconds leave the window: 1000 bytes over the last 5 s.
    clock.advance(5s);
    progress->setCompletedUnitCount(4000);
    // The clock stands at 6 s, so the samples from 0 s and 0.4 s are gone and the one from 1 s,
    // exactly five seconds old, still counts: (4000 - 3000) / 5 = 200.
    EXPECT_DOUBLE_EQ(drive->status().bytesPerSecond, 200.0);

    Peer::removeTransfer(*drive, 7);
    const auto idle = drive->status();
    EXPECT_EQ(idle.bytesPerSecond, 0);
    EXPECT_FALSE(idle.current);
    EXPECT_FALSE(idle.uploading);
    // Old samples are dropped too, so the next upload's speed isn't measured across the pause.
    EXPECT_EQ(Peer::speedSamples(*drive), 0u);
}

TEST_F(EngineClockTest, CurrentIsTheBiggestTransferAndWaitingLeavesOutWhatIsBeingSent) {
    auto drive = makeClockedDrive(configuration());
    Peer::addTransfer(*drive, 1, {"small.txt", "small.txt", 10, true});
    Peer::addTransfer(*drive, 2, {"big.txt", "big.txt", 20, false});
    // The biggest of the three at 99 bytes, so it would be the current one if stopped transfers
    // weren't passed over.
    Peer::addTransfer(*drive, 3, {"stopped.txt", "stopped.txt", 99, true});
    for (const auto* name : {"small.txt", "big.txt", "waiting.txt"}) {
        auto node = drive->tree().add(name, DriveNode::rootID, false);
        drive->tree().update(node.id, [](DriveNode& n) {
            n.dirty = true;
            n.size = 20;
        });
    }
    drive->setStopped({"stopped.txt"});
    const auto s = drive->status();
    ASSERT_TRUE(s.current);
    EXPECT_EQ(s.current->name, "big.txt");
    EXPECT_EQ(s.uploading, "big.txt");
    ASSERT_EQ(s.waiting.size(), 1u);
    EXPECT_EQ(s.waiting[0].path, "waiting.txt");
    // The three changed files in the tree all count, the two being sent among them. The stopped
    // transfer has no file in the tree and adds nothing.
    EXPECT_EQ(s.pendingUploads, 3);
}

TEST_F(EngineClockTest, FinishedUploadsShowForFiveMinutes) {
    auto drive = makeClockedDrive(configuration());
    const auto now = clock.now();
    // One second to either side of the 300 s limit.
    Peer::addFinished(*drive, {{"old.txt", "old.txt", 1, true}, now - 301s});
    Peer::addFinished(*drive, {{"recent.txt", "recent.txt", 1, true}, now - 299s});
    auto finished = drive->status().finished;
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].file.name, "recent.txt");
    // The second upload is now 301 s old and drops out as well.
    clock.advance(2s);
    EXPECT_TRUE(drive->status().finished.empty());
}

// ---- stopped uploads ----

TEST_F(EngineClockTest, StoppingAPathCancelsItsUploadAndResumingMakesItDueNow) {
    auto drive = makeClockedDrive(configuration());
    auto node = drive->tree().add("clip.mov", DriveNode::rootID, false);
    Peer::addTransfer(*drive, node.id, {"clip.mov", "clip.mov", 50, true});
    // Hung on the same node as the transfer, so stopping the path has a task to cancel.
    auto task = Peer::addUploadTask(*drive, node.id);

    drive->setStopped({"clip.mov"});
    // Cancelling only asks the task to end, so its finish is polled for.
    EXPECT_TRUE(eventually([&] { return task->finished(); }));

    // The same set again changes nothing.
    Peer::removeTransfer(*drive, node.id);
    // Leaves failures and no upload time on the node, the state that resuming has to clear and the
    // repeated call must not touch.
    Peer::addWrites(*drive, node.id, std::nullopt, 3);
    drive->setStopped({"clip.mov"});
    EXPECT_FALSE(Peer::uploadAfter(*drive, node.id));

    // Moves on so that the time set by resuming can't be mistaken for the moment of the stop.
    clock.advance(10s);
    drive->setStopped({});
    EXPECT_EQ(Peer::uploadAfter(*drive, node.id), clock.continuousNow());
    EXPECT_FALSE(Peer::hasFailures(*drive, node.id));
}

TEST_F(EngineClockTest, LinksAreMadeReadyForTheNewestCleanServerFiles) {
    auto drive = makeClockedDrive(configuration());
    auto item = [](std::string id, std::string name, bool folder, std::int64_t version,
                   std::int64_t modified) {
        RemoteItem r;
        r.id = std::move(id);
        r.parentId = RemoteItem::rootID;
        r.name = std::move(name);
        r.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
        r.size = 10;
        r.contentVersion = version;
        r.modifiedAt = modified;
        return r;
    };
    // The folder, the file with content version 0 and the one about to be changed have the latest
    // dates, 9000, 8000 and 7000. If one weren't filtered out, it would stand ahead of "new" at
    // 3000.
    drive->tree().apply(
        {item("f", "Folder", true, 1, 9000), item("old", "old.txt", false, 1, 1000),
         item("mid", "mid.txt", false, 2, 2000), item("new", "new.txt", false, 1, 3000),
         item("empty", "never.txt", false, 0, 8000), item("dirty", "dirty.txt", false, 1, 7000)},
        1, true);
    auto dirty = drive->tree().nodeWithRemoteID("dirty");
    drive->tree().update(dirty->id, [](DriveNode& n) { n.dirty = true; });
    // Made only on this side, so it has no remote id and can't be referred to.
    drive->tree().add("local.txt", DriveNode::rootID, false);

    auto ids = [](const std::vector<ContentReader::FileRef>& refs) {
        std::vector<std::string> out;
        for (const auto& r : refs) out.push_back(r.remoteID);
        return out;
    };
    EXPECT_EQ(ids(Peer::recentFileRefs(*drive, 10)), (std::vector<std::string>{"new", "mid", "old"}));
    // The limit cuts the oldest, so sorting has to come before cutting.
    EXPECT_EQ(ids(Peer::recentFileRefs(*drive, 2)), (std::vector<std::string>{"new", "mid"}));
    // The reference carries the remote id, content version and size: "mid" is the one at version
    // 2, with the 10 bytes each item has.
    EXPECT_EQ(Peer::recentFileRefs(*drive, 10)[1], (ContentReader::FileRef{"mid", 2, 10}));
}

TEST_F(EngineClockTest, ANewerVersionSeenByTheReaderAsksForASync) {
    auto drive = makeClockedDrive(configuration());
    EXPECT_FALSE(drive->syncRequestedForTesting());
    // The drive isn't started, so no loop can answer the request and clear it before the check.
    Peer::runNewerVersionCallback(*drive);
    EXPECT_TRUE(drive->syncRequestedForTesting());
}

}  // namespace
}  // namespace zarvo
