#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"

#include <utility>

namespace zarvo {

// ---- Configuration ----

ZarvoDrive::Configuration::Configuration(std::filesystem::path directory_, std::string deviceName_,
                                         ChunkStore::Limits cacheLimits_)
    : directory(std::move(directory_)), deviceName(std::move(deviceName_)), cacheLimits(cacheLimits_) {}

// ---- Task ----

ZarvoDrive::Task::Task(std::string name, bool background, std::function<void(std::stop_token)> body)
    : done_(std::make_shared<std::atomic<bool>>(false)) {
    // A lane of its own, so the thread carries the task's name; joining finishes it rather than
    // cancelling it. The process's stop (its lanes' tokens) reaches the body through the task's.
    lane_ = Executor::process().lane({.name = std::move(name),
                                      .threads = 1,
                                      .background = background,
                                      .idleKeep = std::chrono::milliseconds(0)});
    const bool posted =
        lane_->post([body = std::move(body), source = stop_, done = done_](std::stop_token process) mutable {
            std::stop_callback link(process, [source]() mutable { source.request_stop(); });
            try {
                body(source.get_token());
            } catch (...) {
                // A task's body records its own failures; nothing may escape a thread.
            }
            done->store(true);
        });
    if (!posted) done_->store(true);  // the process is stopping: the task never runs
}

ZarvoDrive::Task::~Task() {
    cancel();
    join();
}

bool ZarvoDrive::Task::finished() const {
    return done_->load();
}

void ZarvoDrive::Task::join() {
    // On the task's own thread this returns at once; the executor joins that thread later.
    lane_->stop();
}

// ---- Signal ----

void ZarvoDrive::Signal::notify() {
    bool anyone = false;
    {
        std::lock_guard hold(lock_);
        ++generation_;
        anyone = waiting_ > 0;
    }
    if (anyone) changed_.notify_all();
}

std::uint64_t ZarvoDrive::Signal::generation() {
    std::lock_guard hold(lock_);
    return generation_;
}

void ZarvoDrive::Signal::wait(std::uint64_t seen, Duration timeout, std::stop_token stop) {
    if (timeout <= Duration::zero()) return;
    std::unique_lock hold(lock_);
    ++waiting_;
    changed_.wait_for(hold, stop, timeout, [&] { return generation_ != seen; });
    --waiting_;
}

void ZarvoDrive::Signal::pause(Duration duration, std::stop_token stop) {
    if (duration <= Duration::zero()) return;
    std::unique_lock hold(lock_);
    paused_.wait_for(hold, stop, duration, [] { return false; });
}

// ---- construction ----

std::shared_ptr<ZarvoDrive> ZarvoDrive::create(std::shared_ptr<DriveRemote> remote,
                                               Configuration configuration, Clock& clock) {
    std::shared_ptr<ZarvoDrive> drive(new ZarvoDrive(std::move(remote), std::move(configuration), clock));
    drive->wireReader();
    return drive;
}

ZarvoDrive::ZarvoDrive(std::shared_ptr<DriveRemote> remote, Configuration configuration, Clock& clock)
    : remote_(std::move(remote)),
      config_(std::move(configuration)),
      log_(log::logger("Drive")),
      clock_(clock),
      onNewerVersion_(std::make_shared<std::function<void()>>()) {
    const auto& dir = config_.directory;
    tree_ = std::make_unique<DriveTree>(dir / "tree.json", clock_);
    StartupTrace::note("drive: file list loaded");
    store_ = std::make_unique<ChunkStore>(dir / "Cache", config_.chunkSize, config_.cacheLimits,
                                          config_.freeSpace);
    StartupTrace::note("drive: cache opened (saved pieces counted in the background)");
    staging_ = std::make_unique<Staging>(dir / "Staging", clock_);
    xattrs_ = std::make_unique<XattrStore>(dir / "Xattrs");
    // The reader is built before the engine is whole; the box lets its callback reach the
    // engine later, and only while the engine exists.
    std::weak_ptr<std::function<void()>> box = onNewerVersion_;
    reader_ = std::make_unique<ContentReader>(
        *remote_, *store_,
        [box](const RemoteItem&) {
            if (auto action = box.lock(); action && *action) (*action)();
        },
        clock_);
    state_.uploads = UploadScheduler(
        {config_.smallUploadSlots, config_.bigUploadSlots, config_.smallFileLimit, config_.idleUploadDelay});
}

void ZarvoDrive::wireReader() {
    std::weak_ptr<ZarvoDrive> weak = weak_from_this();
    *onNewerVersion_ = [weak] {
        if (auto self = weak.lock()) self->requestSync();
    };
    // A service name that cannot be a path component keeps its item out of the drive; the list
    // logs it, and the report says what kind of name it was, never the name.
    tree_->setRefusedNameHandler([weak](const DriveTree::RefusedName& refused) {
        if (auto self = weak.lock())
            self->report("sync: refused name from the service (" + refused.reason + ")");
    });
}

ZarvoDrive::~ZarvoDrive() {
    std::vector<TaskHandle> tasks;
    withState([&](State& s) {
        tasks = std::move(s.loops);
        for (auto& [id, task] : s.uploadTasks) tasks.push_back(task);
        for (auto& task : s.retired) tasks.push_back(task);
        s.loops.clear();
        s.uploadTasks.clear();
        s.retired.clear();
    });
    for (auto& task : tasks) task->cancel();
    for (auto& task : tasks) task->join();
    // The reader's threads reach the store and the remote: end it first.
    reader_.reset();
}

void ZarvoDrive::requestSync() {
    // Shortens only the sync loop's next wait; a sleeping loop is served by the pass that ends it.
    withState([](State& s) { s.syncRequested = true; });
}

ZarvoDrive::WorkWatch::WorkWatch(ZarvoDrive& d)
    : drive(d),
      keepDirty(d.state_.keepDirty),
      linksDirty(d.state_.linksDirty),
      metadataWork(d.state_.metadataWork),
      paused(d.state_.uploads.paused()),
      constrained(d.state_.uploads.constrained()),
      writes(d.state_.writes.size()),
      uploading(!d.state_.transfers.empty()) {}

ZarvoDrive::WorkWatch::~WorkWatch() {
    const State& s = drive.state_;
    if (s.keepDirty && !keepDirty) drive.wakeKeep();
    if (s.linksDirty && !linksDirty) drive.wakeLinks();
    if (s.metadataWork && !metadataWork) drive.wakeMetadata();
    if (s.writes.size() > writes || (paused && !s.uploads.paused()) ||
        (constrained && !s.uploads.constrained()))
        drive.wakeUploads();
    if (!uploading && !s.transfers.empty() && drive.onUploadsBegin_) drive.onUploadsBegin_();
}

void ZarvoDrive::wakeMetadata() {
    signals_->metadata.notify();
}
void ZarvoDrive::wakeKeep() {
    signals_->keep.notify();
}
void ZarvoDrive::wakeLinks() {
    signals_->links.notify();
}
void ZarvoDrive::wakeUploads() {
    signals_->uploads.notify();
}
void ZarvoDrive::wakeLoops() {
    wakeMetadata();
    wakeKeep();
    wakeLinks();
    wakeUploads();
}

void ZarvoDrive::stop() {
    std::vector<TaskHandle> tasks;
    withState([&](State& s) {
        tasks = std::move(s.loops);
        for (auto& [id, task] : s.uploadTasks) tasks.push_back(task);
        for (auto& task : s.retired) tasks.push_back(task);
        s.loops.clear();
        s.uploadTasks.clear();
        s.retired.clear();
    });
    for (auto& task : tasks) task->cancel();
    // The tasks may still change the list until they end: the whole save comes after them.
    for (auto& task : tasks) task->join();
    tree_->save(true);
}

// ---- for tests ----

bool ZarvoDrive::syncRequestedForTesting() {
    return withState([](State& s) { return s.syncRequested; });
}
bool ZarvoDrive::metadataWorkForTesting() {
    return withState([](State& s) { return s.metadataWork; });
}
bool ZarvoDrive::linksDirtyForTesting() {
    return withState([](State& s) { return s.linksDirty; });
}
bool ZarvoDrive::keepDirtyForTesting() {
    return withState([](State& s) { return s.keepDirty; });
}
std::size_t ZarvoDrive::loopCountForTesting() {
    return withState([](State& s) { return s.loops.size(); });
}

}  // namespace zarvo
