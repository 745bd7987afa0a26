// Kills a process that is changing and saving the file list at random moments and checks that
// what loads afterwards is the last state a save finished, or the one a save was writing.

#include "ZarvoCore/FileList/DriveTree.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

std::string digest(const DriveTree& tree) {
    std::string out;
    for (auto [id, n] : tree.snapshot()) {
        if (id == DriveNode::rootID) n.modifiedAt = 0;  // made afresh by whoever loads first
        out += n.toJson();
        out += '\n';
    }
    out += std::to_string(tree.seq()) + (tree.hasSynced() ? " synced\n" : "\n");
    for (const auto& pd : tree.pendingDeletes()) out += pd.toJson();
    // A short fingerprint is enough to tell states apart.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : out) h = (h ^ c) * 1099511628211ULL;
    return std::to_string(h);
}

void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) _exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// One random change of the list. `ids` holds the local ids the workload knows of.
void change(DriveTree& tree, std::vector<NodeID>& ids, std::mt19937& rng, int round, int step) {
    const std::string tag = std::to_string(round) + "-" + std::to_string(step);
    auto pick = [&]() -> std::optional<DriveNode> {
        for (int tries = 0; tries < 4 && !ids.empty(); ++tries) {
            const std::size_t i = rng() % ids.size();
            if (auto n = tree.node(ids[i])) return n;
            ids[i] = ids.back();
            ids.pop_back();
        }
        return std::nullopt;
    };
    auto folderFor = [&]() -> std::string {
        auto n = pick();
        return n && n->isFolder && n->remoteID ? *n->remoteID : "root";
    };
    switch (rng() % 6) {
        case 0: {  // a page from the service
            std::vector<RemoteItem> page;
            const int count = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < count; ++i) {
                const std::string id = "r" + tag + "-" + std::to_string(i);
                page.push_back(rng() % 3 == 0 ? remoteFolder(id, folderFor(), "F " + id)
                                              : remoteFile(id, folderFor(), "file " + id + ".txt"));
            }
            if (auto n = pick(); n && n->remoteID && rng() % 2) page.push_back(deleted(*n->remoteID));
            tree.apply(page, step, rng() % 2 == 0);
            for (const auto& r : page) {
                if (auto n = tree.nodeWithRemoteID(r.id)) ids.push_back(n->id);
            }
            break;
        }
        case 1:
        case 2:
            if (auto n = pick()) {
                tree.update(n->id, [&](DriveNode& d) {
                    d.name = "renamed " + tag;
                    d.dirty = !d.dirty;
                    d.size += 7;
                });
            }
            break;
        case 3:
            if (tree.fileCount() > 30) {
                if (auto n = pick()) tree.remove(n->id);
            }
            break;
        case 4:
            ids.push_back(tree.add("local " + tag, DriveNode::rootID, rng() % 2 == 0).id);
            break;
        default:
            tree.addPendingDelete({"p" + std::to_string(rng() % 5), 1000 + rng() % 50, false, step,
                                   std::nullopt, rng() % 2 == 0});
    }
}

[[noreturn]] void runWorkload(const std::filesystem::path& file, int round, int out) {
    std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 1);
    DriveTree tree(file);
    // What this child found on disk is what the previous child left: the parent checks it.
    writeAll(out, "L " + digest(tree) + "\n");
    std::vector<NodeID> ids;
    for (const auto& [id, n] : tree.snapshot()) {
        if (id != DriveNode::rootID) ids.push_back(id);
    }
    writeAll(out, "R\n");
    for (int step = 0; step < 1000; ++step) {
        change(tree, ids, rng, round, step);
        if (rng() % 3 == 0) continue;  // several changes can go into one save
        writeAll(out, "B " + digest(tree) + "\n");
        tree.save(rng() % 8 == 0);
        writeAll(out, "E\n");
    }
    _exit(0);
}

struct Chain {
    TempDir dir;
    std::filesystem::path file = dir / "tree.json";
    // What the last round may have left on disk: the state of its last finished save, or of
    // the save it was in when it died.
    std::string finished;
    std::string inFlight;
    pid_t child = -1;
    int output = -1;
    std::string text;
};

bool readSome(Chain& c) {
    char buffer[4096];
    const ssize_t n = ::read(c.output, buffer, sizeof buffer);
    if (n <= 0) return false;
    c.text.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool acceptable(const Chain& c, const std::string& loaded) {
    return loaded == c.finished || (!c.inFlight.empty() && loaded == c.inFlight);
}

}  // namespace

// Several chains run side by side so that the cost of starting processes overlaps. The parent
// never loads a list itself until the end: each child reports what it loaded, which keeps the
// parent small and its forks cheap.
TEST(TreeCrashTest, KilledWriterLeavesTheLastSavedState) {
    constexpr int chains = 4;
    constexpr int rounds = 200;
    std::vector<Chain> all(chains);
    std::mt19937 rng(12345);
    int tornRounds = 0;

    for (int first = 0; first < rounds && !::testing::Test::HasFailure(); first += chains) {
        for (int k = 0; k < chains; ++k) {
            Chain& c = all[static_cast<std::size_t>(k)];
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            c.child = ::fork();
            ASSERT_GE(c.child, 0);
            if (c.child == 0) {
                ::close(fds[0]);
                runWorkload(c.file, first + k, fds[1]);
            }
            ::close(fds[1]);
            c.output = fds[0];
            c.text.clear();
        }
        // Each child works for a random moment after it has loaded, then dies mid-stride.
        for (auto& c : all) {
            while (c.text.find("R\n") == std::string::npos && readSome(c)) {
            }
        }
        std::vector<std::pair<unsigned, Chain*>> order;
        for (auto& c : all) order.emplace_back(static_cast<unsigned>(rng() % 12000), &c);
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        unsigned slept = 0;
        for (auto& [at, c] : order) {
            ::usleep(at - slept);
            slept = at;
            ::kill(c->child, SIGKILL);
        }
        for (int k = 0; k < chains; ++k) {
            Chain& c = all[static_cast<std::size_t>(k)];
            const int round = first + k;
            int status = 0;
            ::waitpid(c.child, &status, 0);
            while (readSome(c)) {
            }
            ::close(c.output);

            std::size_t pos = 0;
            std::string started;
            std::string inFlight;
            while (pos < c.text.size()) {
                const std::size_t end = c.text.find('\n', pos);
                if (end == std::string::npos) break;  // a report cut by the kill says nothing
                const std::string line = c.text.substr(pos, end - pos);
                if (line.rfind("L ", 0) == 0) {
                    started = line.substr(2);
                    if (round >= chains) {
                        EXPECT_TRUE(acceptable(c, started))
                            << "round " << round << ": loaded a state no save produced";
                    }
                    c.finished = started;
                    c.inFlight.clear();
                }
                if (line.rfind("B ", 0) == 0) inFlight = line.substr(2);
                if (line == "E") {
                    c.finished = inFlight;
                    inFlight.clear();
                }
                pos = end + 1;
            }
            ASSERT_FALSE(started.empty()) << "round " << round << ": the child did not load";
            c.inFlight = inFlight;
            if (!inFlight.empty()) ++tornRounds;
        }
    }
    for (auto& c : all) {
        DriveTree loaded(c.file);
        EXPECT_TRUE(acceptable(c, digest(loaded))) << "after the last round";
    }
    // The kills must have landed inside saves often enough to mean something.
    EXPECT_GT(tornRounds, 20);
}

// The app's search and the file-manager extension load the list while the drive saves. The
// drive's first save after a crash cuts the torn end off the journal; a reader in the middle of
// loading that journal must not die for it (a mapped page past a cut end raises SIGBUS).
TEST(TreeCrashTest, ReadersSurviveTheWriterCuttingATornJournalTail) {
    TempDir dir;
    const auto file = dir / "tree.json";
    const auto journal = DriveTree::journalURL(file);
    const auto stop = dir / "stop";
    {
        DriveTree tree(file);
        tree.add("base", DriveNode::rootID, false);
        tree.save(true);
    }
    // Half a line, as a crash in the middle of a large append leaves it: the journal passes 1 MiB.
    const std::string torn = R"({"g":1,"upsert":[{"id":1500,"name":")" + std::string(3 << 19, 'x');

    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        while (!std::filesystem::exists(stop)) {
            DriveTree tree(file);
            if (!tree.lookup("base", DriveNode::rootID)) _exit(2);
        }
        _exit(0);
    }
    for (int round = 0; round < 30; ++round) {
        {
            std::ofstream out(journal, std::ios::binary | std::ios::app);
            out << torn;
        }
        DriveTree writer(file);
        writer.add("item " + std::to_string(round), DriveNode::rootID, false);
        writer.save(false);
        ASSERT_EQ(writer.journalLines(), round + 1);
    }
    writeText(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
