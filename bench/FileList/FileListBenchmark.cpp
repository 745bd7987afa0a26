// Figures for the file list at the size of a large drive: 1,000,000 items, about 50 per folder.
// Prints the time to load the snapshot and journal, of a whole save and of a journal append of
// 100 changes, the resident memory per item after loading, and the search index's build and
// query times. Usage: bench_filelist [items] (the measuring runs in a fresh process).

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/SearchIndex.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// Needs at least one value, since an empty vector would be indexed out of range. Sorting works on
// a copy, so the caller's order stays. Callers pass 3, 5 or 7 samples, so the middle one is exact:
// of 7 it is index 3, the fourth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The second field of statm counts resident pages, hence the multiplication by the page size. If
// the file can't be read, the result is 0.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// fileName and generate draw from this table with rng() % 32, so the modulus must follow when
// entries are added or removed. The queries in measure rely on some of these words being present.
const char* const words[] = {
    "report", "invoice", "photo",   "holiday", "meeting",   "notes",  "budget",     "draft",
    "final",  "summary", "project", "design",  "contract",  "scan",   "receipt",    "presentation",
    "backup", "archive", "family",  "party",   "quarterly", "review", "plan",       "letter",
    "résumé", "Zürich",  "café",    "日本",    "data",      "export", "screenshot", "recording"};
// Drawn with rng() % 12, so the count and the modulus must change together.
const char* const extensions[] = {"pdf", "docx", "jpg",  "png", "txt", "xlsx",
                                  "mp4", "mov",  "heic", "zip", "mp3", "pages"};

// Picks one of four name shapes with about equal chance. The item's number n goes into two of
// them; the other two can repeat a name, even within a folder.
std::string fileName(std::mt19937& rng, std::size_t n) {
    switch (rng() % 4) {
        case 0:
            // Days stop at 28 so that every month gives a valid date. Item 123 may become
            // IMG_20210305_000123.jpg, the shape the "img_2021" query looks for. The number wraps
            // at a million.
            return fmt::format("IMG_{:04}{:02}{:02}_{:06}.{}", 2015 + rng() % 10, 1 + rng() % 12,
                               1 + rng() % 28, n % 1000000, rng() % 2 ? "jpg" : "heic");
        case 1:
            return fmt::format("{} {} {}.{}", words[rng() % 32], words[rng() % 32], 2000 + rng() % 25,
                               extensions[rng() % 12]);
        case 2:
            return fmt::format("{}-{}.{}", words[rng() % 32], n, extensions[rng() % 12]);
        default:
            return fmt::format("{} {} {} v{}.{}", words[rng() % 32], words[rng() % 32], words[rng() % 32],
                               rng() % 9, extensions[rng() % 12]);
    }
}

// The ID is "it_" plus 19 characters, 22 in all. The modulus 62 covers the digits and both cases
// of letters and leaves out the string's closing null.
std::string remoteID(std::mt19937& rng) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string id = "it_";
    for (int i = 0; i < 19; ++i) id.push_back(alphabet[rng() % 62]);
    return id;
}

// Builds the drive through the service's change pages, as a first sync would, and saves it.
void generate(const std::filesystem::path& file, std::size_t items) {
    // The fixed seed repeats the same sequence of draws on each run, which keeps runs comparable.
    std::mt19937 rng(42);
    DriveTree tree(file);
    // Starting with "root" gives the very first item, itself a folder, a parent to go into.
    std::vector<std::string> folders{"root"};
    std::vector<RemoteItem> page;
    std::size_t made = 0;
    std::int64_t seq = 0;
    while (made < items) {
        RemoteItem r;
        r.id = remoteID(rng);
        // Folders grow the tree so that each holds about 50 items.
        const bool folder = made % 50 == 0;
        // Only folders already made can be drawn, and a new folder joins the list further down, so
        // a parent comes before its children and no folder can contain itself. Early folders are
        // in the draw longer and tend to fill up more.
        r.parentId = folders[rng() % folders.size()];
        r.name = folder ? fmt::format("{} {} {}", words[rng() % 32], words[rng() % 32], made / 50)
                        : fileName(rng, made);
        r.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
        r.size = folder ? 0 : static_cast<std::int64_t>(rng() % 50'000'000);
        r.contentVersion = 1 + rng() % 3;
        r.createdAt = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000ULL);
        // Adds to the creation time, so an item is never modified before it was created.
        r.modifiedAt = r.createdAt + static_cast<std::int64_t>(rng() % 1'000'000'000);
        if (folder) folders.push_back(r.id);
        page.push_back(std::move(r));
        ++made;
        // The second condition sends the last, shorter page. With 12,000 items the pages hold
        // 5000, 5000 and 2000 changes, numbered 1 to 3, and only the third passes true as the last
        // argument.
        if (page.size() == 5000 || made == items) {
            tree.apply(page, ++seq, made == items);
            page.clear();
        }
    }
    tree.save(true);
}

// Runs in the child process on the file that generate saved. The steps build on each other: the
// appends and whole saves change the loaded tree, and the index is then built from that changed
// tree. The items argument is only printed; the per-item figure uses the loaded count.
int measure(const std::filesystem::path& file, std::size_t items) {
    malloc_trim(0);
    const std::size_t before = residentBytes();

    // Load, three times: the median stands.
    std::vector<double> loads;
    std::unique_ptr<DriveTree> tree;
    std::size_t resident = 0;
    // The old tree is destroyed and its memory given back before the clock starts, so neither
    // counts as loading. Trimming again after the load drops freed memory, leaving mostly what the
    // tree keeps. The resident figure comes from the last round.
    for (int i = 0; i < 3; ++i) {
        tree.reset();
        malloc_trim(0);
        const auto start = Steady::now();
        tree = std::make_unique<DriveTree>(file);
        loads.push_back(secondsSince(start));
        malloc_trim(0);
        resident = residentBytes() - before;
    }
    const std::size_t count = tree->fileCount();

    // A journal append of 100 changes.
    std::vector<double> appends;
    std::mt19937 rng(7);
    // Taken after the resident memory was read, so this copy does not inflate the figure per item.
    const auto all = tree->snapshot();
    std::vector<NodeID> ids;
    ids.reserve(all.size());
    for (const auto& [id, n] : all) ids.push_back(id);
    for (int round = 0; round < 5; ++round) {
        // The updates happen before the clock starts; only the save is timed. A draw that hits the
        // root is skipped and an ID can be drawn twice, so a round may change slightly fewer than
        // 100 items.
        for (int i = 0; i < 100; ++i) {
            const NodeID id = ids[rng() % ids.size()];
            if (id == DriveNode::rootID) continue;
            tree->update(id, [&](DriveNode& n) { n.size = static_cast<std::int64_t>(rng() % 1000); });
        }
        const auto start = Steady::now();
        tree->save(false);
        appends.push_back(secondsSince(start));
    }

    std::vector<double> saves;
    for (int i = 0; i < 3; ++i) {
        // Changes one size first, so no round saves the same content as the one before.
        tree->update(ids[rng() % ids.size()], [&](DriveNode& n) { n.size += 1; });
        const auto start = Steady::now();
        tree->save(true);
        saves.push_back(secondsSince(start));
    }
    const auto snapshotBytes = std::filesystem::file_size(file);

    auto start = Steady::now();
    SearchIndex index(*tree);
    const double build = secondsSince(start);

    struct Query {
        const char* text;
        SearchKind kind;
    };
    // Mixes one word, two words, a kind filter and a single letter. "zurich" lacks the accent the
    // word table has, and "img_2021" is in lower case while the names start with IMG.
    const Query queries[] = {{"report", SearchKind::all},
                             {"quarterly review", SearchKind::all},
                             {"img_2021", SearchKind::photos},
                             {"zurich", SearchKind::all},
                             {"", SearchKind::all},
                             {"invoice-4", SearchKind::documents},
                             {"e", SearchKind::all}};

    fmt::print("file list at {} items ({} loaded, snapshot {:.1f} MB)\n", items, count, snapshotBytes / 1e6);
    fmt::print("  load snapshot + journal     {:8.3f} s   (goal at most 2 s)\n", median(loads));
    fmt::print("  resident memory per item    {:8.0f} B   (goal at most 350 B)\n",
               static_cast<double>(resident) / static_cast<double>(count));
    fmt::print("  whole save                  {:8.3f} s\n", median(saves));
    fmt::print("  journal append, 100 changes {:8.2f} ms\n", median(appends) * 1000);
    fmt::print("  search index build          {:8.3f} s   ({} entries)\n", build, index.count());
    for (const auto& q : queries) {
        std::vector<double> times;
        std::size_t results = 0;
        for (int i = 0; i < 7; ++i) {
            const auto t = Steady::now();
            results = index.search(q.text, q.kind, 50).size();
            times.push_back(secondsSince(t));
        }
        // The label is formatted on its own first so that the padding to 22 columns covers the
        // quotes and the kind together.
        fmt::print("  query {:<22} {:8.2f} ms   ({} results, goal under 20 ms)\n",
                   fmt::format("\"{}\"{}", q.text,
                               q.kind == SearchKind::all ? "" : fmt::format(" ({})", rawValue(q.kind))),
                   median(times) * 1000, results);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: bench_filelist [ITEMS]   (default 1000000)\nTimes the file list loading, saving, journal "
            "and search at that size.\n",
            stdout);
        return 0;
    }
    std::size_t items = 1'000'000;
    if (argc >= 2 && std::string(argv[1]) != "--measure") items = std::strtoull(argv[1], nullptr, 10);
    // The form the parent starts below: --measure, the tree file, the item count.
    if (argc >= 4 && std::string(argv[1]) == "--measure") {
        return measure(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bench-filelist-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto file = dir / "tree.json";
    const auto start = Steady::now();
    generate(file, items);
    fmt::print("generated {} items in {:.1f} s\n", items, secondsSince(start));
    // The child writes to the same output. Without the flush this line could appear after the
    // child's figures when the output is a pipe.
    std::fflush(stdout);
    // Measure in a fresh process so that the generator's memory does not count.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string count = std::to_string(items);
    const std::string path = file.string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(self.c_str(), self.c_str(), "--measure", path.c_str(), count.c_str(),
                static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit ends the copy without running the parent's exit
        // handlers or flushing its buffers.
        _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Any value of BENCH_KEEP, even an empty one, keeps the files. The child has ended by now and
    // no longer reads them.
    if (std::getenv("BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(dir);
    else
        fmt::print("kept {}\n", path);
    // Passes on the child's exit code, 127 if it could not be started, or 1 if a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
