// Adding files: dragged files are copied into the mounted drive (which uploads them like any new
// file) and announced as arriving until the drive reports them; data dropped with no file behind
// it is saved there under a free name. Every look at the drive or the dropped files runs off the
// main thread.

#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace zarvo {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

log::Logger& dropLog() {
    return log::logger("Drop");
}

// This cap counts records across the whole plan, because the list compared with it already holds
// what earlier steps added.
constexpr std::size_t announcedLimit = 500;

// The files a plan brings into the drive, as the upload card counts them: a folder's regular
// files (hidden ones left out) up to 500 records in all; single files always.
std::vector<drivestatus::UploadFile> arrivingFiles(
    const AddToZarvo::Plan& plan, const std::function<std::string(const fs::path&)>& drivePath) {
    std::vector<drivestatus::UploadFile> out;
    for (const auto& step : plan) {
        std::error_code ec;
        // The link itself is examined, not its target, so a dropped symbolic link is announced as
        // one item of size 0 and never walked as a folder.
        const auto status = fs::symlink_status(step.from, ec);
        if (ec || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            const auto size = fs::is_regular_file(status) ? fs::file_size(step.from, ec) : 0;
            out.push_back({step.to.filename().string(), drivePath(step.to),
                           ec ? 0 : static_cast<std::int64_t>(size), true});
            continue;
        }
        fs::recursive_directory_iterator it(step.from, fs::directory_options::skip_permission_denied, ec);
        // A failed increment sets `ec` and ends the walk of this folder only. The records gathered
        // so far are kept, and the next step starts with a fresh error code.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // The break leaves this folder's walk, not the loop over the plan. A folder with 600
            // visible files followed by a single `a.txt` gives 501 records: 500 from the folder,
            // then the file.
            if (out.size() >= announcedLimit) break;
            const auto name = it->path().filename().string();
            if (!name.empty() && name[0] == '.') {
                // Skipping the hidden folder's own entry isn't enough: the walk would still
                // descend, and a file such as `.git/config` would be listed because its own name
                // has no leading dot.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            // Kept apart from `ec`, which the loop condition tests, so one file that can't be
            // examined is skipped or counted as 0 bytes without ending the walk.
            std::error_code fileError;
            if (!it->is_regular_file(fileError) || fileError) continue;
            const auto size = it->file_size(fileError);
            // The path below the dropped folder is carried over to the destination: with `from`
            // `/tmp/Pics` and `to` `<drive>/Pics`, the file `/tmp/Pics/a/b.jpg` is announced at
            // `<drive>/Pics/a/b.jpg`.
            const auto rel = it->path().lexically_relative(step.from);
            const auto target = step.to / rel;
            out.push_back({name, drivePath(target), fileError ? 0 : static_cast<std::int64_t>(size), true});
        }
    }
    return out;
}

// A dropped name made safe for one folder entry.
std::string entryName(std::string name) {
    // Separators are replaced before leading dots and spaces are stripped, so the result is one
    // visible entry and can't climb out of the folder. `../a/b` becomes `..-a-b` and then `-a-b`,
    // while `..` is stripped to nothing and gets the fallback name.
    for (auto& c : name)
        if (c == '/' || c == '\0') c = '-';
    while (!name.empty() && (name[0] == '.' || name[0] == ' ')) name.erase(0, 1);
    if (name.empty()) name = "Dropped item";
    return name;
}

// Writes `bytes` to a new file in `folder` under the first free name; never replaces an item.
bool saveNew(const fs::path& folder, const std::string& name, const std::string& bytes) {
    // Each round asks for a free name again, since another program may create the chosen one
    // between the look and the open. The bound keeps a folder that is constantly changing from
    // holding the worker forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto wanted = AddToZarvo::freeName(name, [&](std::string_view n) {
            std::error_code ec;
            return fs::exists(fs::symlink_status(folder / std::string(n), ec));
        });
        const auto target = folder / wanted;
        // O_EXCL makes the creation fail if anything has the name, a dangling link included, so
        // the earlier look only picks a candidate and this call settles who owns it.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // taken meanwhile
            return false;
        }
        bool ok = true;
        std::size_t done = 0;
        // A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
        // offset 4 with 6 left. Empty data skips the loop and leaves an empty file, which counts
        // as saved.
        while (ok && done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so an error here also counts as
        // not saved and removes the file.
        if (::close(fd) != 0) ok = false;
        if (!ok) ::unlink(target.c_str());  // no half-written file
        return ok;
    }
    return false;
}

}  // namespace

void AppModel::openMailbox() {
    // This has to run before `withTimeout`, whose thread posts through its copy of the pointer
    // without checking it. The mailbox is shared because that thread may outlive the model, yet it
    // holds a plain pointer to the model's executor, hence `closeMailbox`.
    mailbox_ = std::make_shared<Mailbox>();
    mailbox_->executor = &executor_;
}

void AppModel::closeMailbox() {
    if (mailbox_) mailbox_->close();
}

template <class T>
void AppModel::withTimeout(std::chrono::milliseconds limit, std::function<T()> work,
                           std::function<void(std::optional<T>)> then) {
    // The first finish wins; the later one finds nothing to call.
    struct Race {
        std::mutex lock;
        std::function<void(std::optional<T>)> then;
        // The callback is swapped out under the lock and called after the lock is released. A
        // second finish then finds an empty function, and the callback can run for long or start
        // other work without holding the mutex.
        void finish(std::optional<T> value) {
            std::function<void(std::optional<T>)> taken;
            {
                std::lock_guard g(lock);
                taken.swap(then);
            }
            if (taken) taken(std::move(value));
        }
    };
    auto race = std::make_shared<Race>();
    race->then = std::move(then);
    std::weak_ptr<AppModel> weak = weak_from_this();
    // A thread of its own: the work may stay stuck in a volume call for good. It holds only what
    // it owns and reaches the main thread through the mailbox, which closes with the model.
    std::thread([mailbox = mailbox_, weak, race, work = std::move(work)]() mutable {
        std::optional<T> value;
        try {
            // If the work throws, `value` stays empty, so `then` gets the same empty answer as
            // after a timeout and callers need to handle just one kind of failure.
            value.emplace(work());
        } catch (const std::exception& e) {
            dropLog().error("timed work failed: {}", e.what());
        }
        mailbox->post([weak, race, value = std::move(value)]() mutable {
            if (weak.lock()) race->finish(std::move(value));
        });
    }).detach();
    // The timer doesn't stop the thread; it only answers first. A result that arrives later is
    // dropped by `finish`, and neither side calls `then` once the model is gone, which lets
    // callers capture `this` in it.
    executor_.after(limit, [weak, race] {
        if (weak.lock()) race->finish(std::nullopt);
    });
}

fs::path AppModel::driveRoot() const {
    return options_.driveRoot.empty() ? MountHelper::mountPoint() : options_.driveRoot;
}

// Both paths are normalized and lose trailing slashes before they are compared. The slash added to
// the root keeps sibling names apart: with root `/Volumes/T`, `/Volumes/T/a/b` gives `a/b`, but
// `/Volumes/T2/a` is outside and comes back whole. The root itself also comes back as its full
// path.
std::string AppModel::drivePathIn(const fs::path& root, const fs::path& path) {
    std::string r = root.lexically_normal().string();
    std::string p = path.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string prefix = r + "/";
    if (p.rfind(prefix, 0) == 0) return p.substr(prefix.size());
    return p;
}

std::string AppModel::drivePath(const fs::path& path) const {
    return drivePathIn(driveRoot(), path);
}

std::string AppModel::couldNotAddText(const std::vector<std::string>& names) {
    std::string text = "Couldn\u2019t add ";
    // At most two names are spelled out and the rest are counted: five failures read as the first
    // two names followed by “and 3 more”.
    for (std::size_t i = 0; i < names.size() && i < 2; ++i) {
        if (i > 0) text += ", ";
        text += "\u201c" + names[i] + "\u201d";
    }
    if (names.size() > 2) text += " and " + std::to_string(names.size() - 2) + " more";
    return text;
}

void AppModel::showAddMessage(std::string text, std::chrono::milliseconds duration) {
    // Each message takes a new number, and its timer clears the text only if that number is still
    // current. Otherwise a 5 s message followed 3 s later by an 8 s one would have the second
    // wiped after just 2 s.
    const auto generation = ++addMessageGeneration_;
    addMessage.set(std::move(text));
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.after(duration, [weak, generation] {
        auto self = weak.lock();
        if (self && self->addMessageGeneration_ == generation) self->addMessage.set(std::nullopt);
    });
}

void AppModel::beginDrop() {
    if (phase.get() != Phase::signedIn) return;
    // Repeated calls during one drag stop here, so the folder lookup is started once per drag,
    // until `endDrag` or a drop resets the flag.
    if (isDropping.get()) return;
    isDropping.set(true);
    if (driveStatus.get().kind != DriveStatus::Kind::mounted) {
        dropFolders.set({});
        return;
    }
    auto files = options_.fileManager;
    const auto root = driveRoot();
    // Listing folders on a mounted volume can hang, so the lookup has a time limit. On a timeout
    // or an error the list becomes empty instead of keeping the folders of an earlier drag.
    withTimeout<std::vector<fs::path>>(
        options_.dropFoldersLimit, [files, root] { return AddToZarvo::recentFolders(root, 4, *files); },
        [this](std::optional<std::vector<fs::path>> folders) {
            dropFolders.set(folders.value_or(std::vector<fs::path>{}));
        });
}

void AppModel::endDrag() {
    isDropping.set(false);
}

void AppModel::openInFinder(std::function<void(const fs::path&)> open) {
    if (driveStatus.get().kind != DriveStatus::Kind::ejected) {
        open(driveRoot());
        return;
    }
    ejectedByUser_ = false;
    // Connecting can end in another state than mounted, so the state is looked at again before the
    // folder is opened. The eject flag is cleared first because the user has now asked for the
    // drive.
    connect([this, open = std::move(open)] {
        if (driveStatus.get().kind == DriveStatus::Kind::mounted) open(driveRoot());
    });
}

void AppModel::drop(std::vector<fs::path> paths, std::optional<fs::path> into, Done done) {
    isDropping.set(false);
    auto finish = [done] {
        if (done) done();
    };
    if (phase.get() != Phase::signedIn || paths.empty()) return finish();
    dropLog().info("drop: {} item(s)", paths.size());
    // The whole drop is wrapped up so that it can run at once or after a reconnect. It checks for
    // a mounted drive itself, since the reconnect may not have succeeded.
    auto go = [this, paths = std::move(paths), into, finish]() mutable {
        if (driveStatus.get().kind != DriveStatus::Kind::mounted) {
            showAddMessage(notConnectedText, 5s);
            return finish();
        }
        const fs::path target = into ? *into : driveRoot();
        // Taking a new number disarms the timer of any message still showing, just as a new
        // message would.
        ++addMessageGeneration_;
        addMessage.set(std::nullopt);
        auto files = options_.fileManager;
        const auto root = driveRoot();
        offMain(
            [files, paths, target, root] {
                // A folder named for the drop inside the drive is made when missing.
                std::error_code ec;
                if (target.lexically_normal().string().rfind(root.lexically_normal().string(), 0) == 0 &&
                    !files->exists(target))
                    fs::create_directories(target, ec);
                return std::make_shared<AddToZarvo::Plan>(AddToZarvo::plan(paths, target, *files));
            },
            [this, finish](std::optional<std::shared_ptr<AddToZarvo::Plan>> plan, std::exception_ptr) {
                if (!plan) return finish();
                // The root is captured by value and the static `drivePathIn` is used, so the
                // worker can turn paths into drive paths without touching the model.
                auto drivePathOf = [root = driveRoot()](const fs::path& p) { return drivePathIn(root, p); };
                offMain([plan = *plan, drivePathOf] { return arrivingFiles(*plan, drivePathOf); },
                        [this, plan = *plan, finish](
                            std::optional<std::vector<drivestatus::UploadFile>> files, std::exception_ptr) {
                            // The files are announced before `copyDrop` starts, so the upload card
                            // shows them while the copy is still running. Their paths are kept
                            // separately so that a failed copy can withdraw exactly these records;
                            // each path is copied before its record is moved into the list.
                            std::vector<std::string> announced;
                            auto list = arriving.get();
                            const auto now = clock_.now();
                            for (auto& f : files.value_or(std::vector<drivestatus::UploadFile>{})) {
                                announced.push_back(f.path);
                                list.push_back({std::move(f), now});
                            }
                            arriving.set(std::move(list));
                            refreshUploads();
                            copyDrop(plan, std::move(announced), finish);
                        });
            });
    };
    if (driveStatus.get().kind == DriveStatus::Kind::ejected) {
        ejectedByUser_ = false;
        connect(std::move(go));
        return;
    }
    go();
}

void AppModel::copyDrop(std::shared_ptr<AddToZarvo::Plan> plan, std::vector<std::string> announced,
                        Done done) {
    auto files = options_.fileManager;
    offMain([files, plan] { return AddToZarvo::copy(*plan, *files); },
            [this, announced = std::move(announced), done](std::optional<AddToZarvo::Result> result,
                                                           std::exception_ptr) {
                if (result) {
                    auto originals = droppedOriginals.get();
                    // `added` and `originals` are matched by index, so the loop stops at the
                    // shorter of the two.
                    for (std::size_t i = 0; i < result->added.size() && i < result->originals.size(); ++i)
                        originals[drivePath(result->added[i])] = result->originals[i];
                    droppedOriginals.set(std::move(originals));
                    if (!result->failed.empty()) {
                        std::vector<std::string> added;
                        for (const auto& a : result->added) added.push_back(drivePath(a));
                        const std::set<std::string> ours(announced.begin(), announced.end());
                        auto list = arriving.get();
                        // Withdraws this drop's records that didn't make it, leaving other drops
                        // alone. With `Pics` added and `Docs` failed, `Pics/a.jpg` stays because
                        // it lies below an added item, while `Docs/b.txt` goes. The slash in the
                        // test keeps `Pics2/c.jpg` from passing as part of `Pics`.
                        std::erase_if(list, [&](const Arriving& a) {
                            if (!ours.count(a.file.path)) return false;
                            for (const auto& p : added)
                                if (a.file.path == p || a.file.path.rfind(p + "/", 0) == 0) return false;
                            return true;
                        });
                        arriving.set(std::move(list));
                        refreshUploads();
                        showAddMessage(couldNotAddText(result->failed), 8s);
                    }
                    dropLog().info("drop: {} copied, {} failed", result->added.size(), result->failed.size());
                }
                readStatus();
                if (done) done();
            });
}

void AppModel::dropData(std::vector<DroppedData> items, std::optional<fs::path> into, Done done) {
    isDropping.set(false);
    auto finish = [done] {
        if (done) done();
    };
    if (phase.get() != Phase::signedIn || items.empty()) return finish();
    auto go = [this, items = std::move(items), into, finish]() mutable {
        if (driveStatus.get().kind != DriveStatus::Kind::mounted) {
            showAddMessage(notConnectedText, 5s);
            return finish();
        }
        const fs::path target = into ? *into : driveRoot();
        // Counted before `items` is moved into the worker's closure below, which leaves this
        // vector without its contents.
        const auto count = items.size();
        // The long duration is only an upper bound: the result message replaces this one as soon
        // as the saving ends.
        showAddMessage(count == 1 ? std::string("Adding 1 item\u2026")
                                  : "Adding " + std::to_string(count) + " items\u2026",
                       60s);
        const std::string place = into ? into->filename().string() : std::string("Tandry");
        offMain(
            [items = std::move(items), target] {
                std::pair<int, int> outcome{0, 0};
                for (const auto& item : items) {
                    if (saveNew(target, entryName(item.name), item.bytes)) {
                        ++outcome.first;
                    } else {
                        ++outcome.second;
                    }
                }
                return outcome;
            },
            [this, place, finish](std::optional<std::pair<int, int>> outcome, std::exception_ptr) {
                // With no outcome at all, the pair 0 and 1 stands for one failure with nothing
                // added, which leads to the “Couldn’t add that here” message.
                const auto [added, failed] = outcome.value_or(std::pair<int, int>{0, 1});
                if (failed > 0) report("drop from an app: " + std::to_string(failed) + " item(s) not saved");
                if (failed == 0) {
                    showAddMessage("Added to " + place, 5s);
                } else if (added > 0) {
                    showAddMessage("Added " + std::to_string(added) + "; " + std::to_string(failed) +
                                       " couldn\u2019t be added",
                                   8s);
                } else {
                    showAddMessage("Couldn\u2019t add that here", 8s);
                }
                readStatus();
                finish();
            });
    };
    if (driveStatus.get().kind == DriveStatus::Kind::ejected) {
        ejectedByUser_ = false;
        connect(std::move(go));
        return;
    }
    go();
}

// Combines the drive's own status with the arriving files, so it must run after either of them
// changes. It works on a copy and leaves `sync` as the drive reported it, which keeps repeated
// calls from adding the same files twice.
void AppModel::refreshUploads() {
    const auto& s = sync.get();
    std::set<std::string> known(s.pendingPaths.begin(), s.pendingPaths.end());
    for (const auto& f : s.finished) known.insert(f.file.path);
    const auto now = clock_.now();
    auto list = arriving.get();
    // A record goes once the drive lists its path as pending or finished, since it would otherwise
    // be counted twice. Records older than 120 s go too, so a file the drive never reports can't
    // stay on the card. At exactly 120 s it is still kept.
    std::erase_if(list, [&](const Arriving& a) { return known.count(a.file.path) || a.since < now - 120s; });
    arriving.set(list);
    drivestatus::Status shown = s;
    if (!list.empty()) {
        // With 3 uploads pending in the drive and 2 files still arriving, the card shows 5, the
        // bytes left grow by the sizes of those 2, and they come first in the waiting list.
        shown.pendingUploads += static_cast<std::int64_t>(list.size());
        std::vector<drivestatus::UploadFile> waiting;
        for (const auto& a : list) {
            waiting.push_back(a.file);
            shown.bytesLeft += a.file.size;
        }
        waiting.insert(waiting.end(), shown.waiting.begin(), shown.waiting.end());
        shown.waiting = std::move(waiting);
    }
    // The same status changes the batch only by ending its done moment.
    if (uploadStatus.set(std::move(shown)) || uploads.get().showsDone) foldUploads();
}

}  // namespace zarvo
