// The search panel's figures at the size of a large drive: a file list of 1,000,000 items (about
// 50 per folder). Prints the time the index takes to load off the main thread (and the longest
// the main thread went without running while it loaded), whether an unchanged list is loaded
// again, and the median and 99th percentile of a keystroke's answer, typing words letter by
// letter and choosing kinds. Usage: bench_search [items]

#include "Tandry/Search/SearchModel.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/SearchIndex.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The bench's thread is the main thread; background work gets a thread of its own.
class BenchExecutor : public MainExecutor {
  public:
    ~BenchExecutor() override {
        for (auto& t : workers_) t.join();
    }
    void post(std::function<void()> work) override {
        std::lock_guard g(lock_);
        queue_.push_back(std::move(work));
        wake_.notify_all();
    }
    void after(std::chrono::nanoseconds, std::function<void()> work) override { post(std::move(work)); }
    void background(std::function<void()> work) override { workers_.emplace_back(std::move(work)); }
    // Runs posted work until `done` holds; the longest gap between two runs of the loop, in ms.
    double runUntil(const std::function<bool()>& done) {
        double longest = 0;
        auto last = Steady::now();
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock g(lock_);
                wake_.wait_for(g, std::chrono::milliseconds(1), [&] { return !queue_.empty(); });
                if (!queue_.empty()) {
                    work = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (work) work();
            longest = std::max(longest, msSince(last));
            last = Steady::now();
        }
        return longest;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
};

class NoDesktop : public SearchModel::Desktop {
  public:
    std::optional<SearchModel::Point> mouseLocation() override { return SearchModel::Point{}; }
    bool isMounted() override { return false; }
    void open(const std::filesystem::path&) override {}
    void reveal(const std::filesystem::path&) override {}
};

const char* const words[] = {
    "report", "invoice", "photo",   "holiday", "meeting",   "notes",  "budget",     "draft",
    "final",  "summary", "project", "design",  "contract",  "scan",   "receipt",    "presentation",
    "backup", "archive", "family",  "party",   "quarterly", "review", "plan",       "letter",
    "résumé", "Zürich",  "café",    "日本",    "data",      "export", "screenshot", "recording"};
const char* const extensions[] = {"pdf", "docx", "jpg",  "png", "txt", "xlsx",
                                  "mp4", "mov",  "heic", "zip", "mp3"};

void generate(const std::filesystem::path& file, std::size_t items) {
    std::mt19937 rng(42);
    DriveTree tree(file);
    std::vector<std::string> folders{"root"};
    std::vector<RemoteItem> page;
    std::int64_t seq = 0;
    for (std::size_t made = 0; made < items;) {
        RemoteItem r;
        r.id = fmt::format("it_{}", made);
        const bool folder = made % 50 == 0;
        r.parentId = folders[rng() % folders.size()];
        if (folder) {
            r.name = fmt::format("{} {} {}", words[rng() % 32], words[rng() % 32], made / 50);
        } else if (rng() % 3 == 0) {
            r.name = fmt::format("IMG_{:04}{:02}{:02}_{:06}.jpg", 2015 + rng() % 10, 1 + rng() % 12,
                                 1 + rng() % 28, made % 1000000);
        } else {
            r.name = fmt::format("{} {} {}.{}", words[rng() % 32], words[rng() % 32], made,
                                 extensions[rng() % 11]);
        }
        r.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
        r.size = folder ? 0 : static_cast<std::int64_t>(rng() % 50'000'000);
        r.contentVersion = 1;
        r.createdAt = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000ULL);
        r.modifiedAt = r.createdAt;
        if (folder) folders.push_back(r.id);
        page.push_back(std::move(r));
        ++made;
        if (page.size() == 5000 || made == items) {
            tree.apply(page, ++seq, made == items);
            page.clear();
        }
    }
    tree.save(true);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--help") {
        std::puts("usage: bench_search [items]   (default 1000000)");
        return 0;
    }
    const std::size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("bench-search-{}", ::getpid());
    std::filesystem::create_directories(folder / "Drive");
    const auto tree = folder / "Drive" / "tree.json";
    fmt::print("search over a file list of {} items\n", items);
    auto start = Steady::now();
    generate(tree, items);
    fmt::print("  (list written in {:.1f} s)\n", msSince(start) / 1000);

    BenchExecutor executor;
    NoDesktop desktop;
    auto model = SearchModel::make(executor, desktop, {tree, "/media/Tandry"});
    start = Steady::now();
    model->setQuery("");
    model->refresh();
    const double stall = executor.runUntil([&] { return !model->loading.get(); });
    const double load = msSince(start);
    fmt::print("  index load off the main thread   {:8.0f} ms   (bar 2000 ms; {} entries)\n", load,
               model->fileCount.get());
    fmt::print("  longest main-thread stall        {:8.1f} ms   during the load\n", stall);
    model->refresh();
    executor.runUntil([&] { return !model->loading.get(); });
    fmt::print("  loads after a second show        {:8}      (an unchanged list is not read again)\n",
               model->loads());

    // Typing: each word letter by letter, in every kind now and then.
    const char* typed[] = {"report",     "quarterly review", "img_2021", "zurich",
                           "cafe",       "invoice 4",        "plan",     "e",
                           "screenshot", "backup",           "日本",     "zz no match"};
    std::vector<double> keystrokes;
    for (int round = 0; round < 3; ++round) {
        for (auto kind : allSearchKinds) {
            model->setKind(kind);
            for (const char* word : typed) {
                std::string text;
                for (const char* c = word; *c; ++c) {
                    text.push_back(*c);
                    // A letter at a time: the bytes of one character arrive together.
                    if ((static_cast<unsigned char>(c[1]) & 0xC0) == 0x80) continue;
                    const auto k = Steady::now();
                    model->setQuery(text);
                    keystrokes.push_back(msSince(k));
                    if (std::getenv("BENCH_SEARCH_SLOW") && keystrokes.back() > 16)
                        fmt::print("    slow: \"{}\" ({}) {:.1f} ms\n", text, rawValue(kind),
                                   keystrokes.back());
                }
            }
        }
    }
    fmt::print("  keystroke answer, median         {:8.2f} ms   (bar 16 ms; {} keystrokes)\n",
               percentile(keystrokes, 0.5), keystrokes.size());
    fmt::print("  keystroke answer, 99th pct       {:8.2f} ms   (bar 16 ms)\n", percentile(keystrokes, 0.99));
    model.reset();
    {
        // The two halves of a load, on this thread. Measured last: the memory a load leaves
        // freed behind slows the next one down, and the app's first load is in a fresh process.
        auto t = Steady::now();
        DriveTree list(tree);
        const double read = msSince(t);
        t = Steady::now();
        SearchIndex index(std::move(list));
        fmt::print("  (reading the list {:.0f} ms, building the index {:.0f} ms)\n", read, msSince(t));
    }

    std::filesystem::remove_all(folder);
    return 0;
}
