// Figures for the file manager's extension as its agent serves it, each against its bar:
// - the menu of one file on a drive of 1,000,000 items (the list kept loaded), also right after
//   the drive appended to the list's journal, the first append since the load included (bar: 50 ms);
// - how long after drive-status.json says an upload finished its badge changes, with the module's
//   one-second tick (bar: 2 s);
// - what an idle tick reads when nothing changed (bar: one file).
// Usage: bench_finder [items]

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoFinder/FinderSync/FinderSync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

class NoService final : public FinderService {
  public:
    std::string accountID(std::stop_token) override { return "u"; }
    Url shareLink(const std::string&, const std::string&, std::stop_token) override {
        return *Url::parse("https://x/");
    }
    void stopSharing(const std::string&, std::stop_token) override {}
    Url requestFiles(const std::string&, std::stop_token) override { return *Url::parse("https://x/"); }
};

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The process's read calls and bytes read so far.
std::pair<long long, long long> readsSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0, rchar = 0, syscr = 0;
    while (io >> key >> value) {
        if (key == "rchar:") rchar = value;
        if (key == "syscr:") syscr = value;
    }
    return {syscr, rchar};
}

bool report(const char* what, double value, double bar, const char* unit) {
    const bool ok = value <= bar;
    std::printf("%-58s %10.3f %s (bar %.0f %s) %s\n", what, value, unit, bar, unit, ok ? "ok" : "OVER");
    return ok;
}

void writeStatus(const std::filesystem::path& file, const std::vector<std::string>& finished,
                 const std::vector<std::string>& pending) {
    ZarvoDrive::Status s;
    for (const auto& p : finished) s.finished.push_back({{p, p, 1, false}, {}});
    s.pendingPaths = pending;
    const auto aside = file.string() + ".tmp";
    std::ofstream(aside, std::ios::trunc) << s.encode();
    std::filesystem::rename(aside, file);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t items = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-finder-{}", ::getpid());
    std::filesystem::create_directories(dir / "Drive");
    const auto treeFile = dir / "Drive" / "tree.json";
    bool allOk = true;

    // A drive of `items` items, 50 to a folder, built as a first sync would.
    auto start = Steady::now();
    auto writer = std::make_unique<DriveTree>(treeFile);
    {
        std::vector<RemoteItem> page;
        std::size_t folders = 0;
        for (std::size_t made = 0; made < items; ++made) {
            RemoteItem r;
            const bool folder = made % 50 == 0;
            if (folder) ++folders;
            r.id = fmt::format("{}{}", folder ? "d" : "f", made);
            r.parentId = folder ? "root" : fmt::format("d{}", (folders - 1) * 50);
            r.name = folder ? fmt::format("Folder {}", made / 50) : fmt::format("Document {} été.pdf", made);
            r.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
            r.size = folder ? 0 : 1000;
            r.contentVersion = 1;
            r.createdAt = 1'600'000'000'000;
            r.modifiedAt = 1'600'000'000'000;
            page.push_back(std::move(r));
            if (page.size() == 5000 || made + 1 == items) {
                writer->apply(page, static_cast<std::int64_t>(made), made + 1 == items);
                page.clear();
            }
        }
        writer->save(true);
    }
    std::printf("drive of %zu items made in %.1f s\n", items, msSince(start) / 1000);

    FinderSync::Options o;
    o.mountPoint = "/Volumes/Tandry";
    o.statusFile = dir / "drive-status.json";
    o.treeFile = treeFile;
    o.keepListFile = dir / "keep-on-this-mac.json";
    o.isMounted = [] { return true; };
    FinderSync finder(o, std::make_shared<NoService>());
    const std::vector<FinderItem> one = {{"/Volumes/Tandry/Folder 7001/Document 350061 été.pdf", false}};

    start = Steady::now();
    auto first = finder.menu(finder::MenuKind::items, one);
    std::printf("%-58s %10.1f ms (once per agent)\n", "the agent loads the file list", msSince(start));
    if (first.size() != 3) {
        std::printf("the measured file was not found\n");
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < 300; ++i) {
        start = Steady::now();
        finder.menu(finder::MenuKind::items, one);
        times.push_back(msSince(start));
    }
    allOk &= report("menu of one file, 1,000,000-item drive (p99)", percentile(times, 0.99), 50, "ms");
    std::printf("%-58s %10.3f ms\n", "  median", percentile(times, 0.5));

    // The drive appends a line to the journal between two menus.
    times.clear();
    for (int i = 0; i < 30; ++i) {
        RemoteItem r;
        r.id = fmt::format("new{}", i);
        r.parentId = "d350050";
        r.name = fmt::format("New {}.txt", i);
        r.kind = RemoteItem::Kind::file;
        r.contentVersion = 1;
        writer->apply({r}, static_cast<std::int64_t>(items + 10 + i), true);
        writer->save(false);
        start = Steady::now();
        finder.menu(finder::MenuKind::items, one);
        times.push_back(msSince(start));
    }
    // The first line since the load is the one that grows the loaded list's tables.
    allOk &= report("menu after the first append since the load", times.front(), 50, "ms");
    allOk &=
        report("menu right after the drive appended to the journal (max)", percentile(times, 1.0), 50, "ms");

    // Badges: the module asks every second; the finished upload shows at the next tick.
    std::vector<std::string> pending;
    for (int i = 0; i < 1000; ++i)
        pending.push_back(fmt::format("Folder {}/Document {} été.pdf", i, i * 50 + 1));
    writeStatus(o.statusFile, {}, pending);
    finder.tick();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            finder.tick();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::mt19937 rng(3);
    times.clear();
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
        const std::string done = pending[static_cast<std::size_t>(round)];
        std::vector<std::string> still(pending.begin() + round + 1, pending.end());
        start = Steady::now();
        writeStatus(o.statusFile, {done}, still);
        for (;;) {
            auto state = finder.badgeState();
            auto found = state.badges.find(done);
            if (found != state.badges.end() && found->second == finder::uploadedBadge) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        times.push_back(msSince(start));
    }
    stop = true;
    ticker.join();
    allOk &=
        report("badge changes after the status says finished (max)", percentile(times, 1.0) / 1000, 2, "s");

    // Idle: nothing changed.
    finder.tick();
    const auto statusBytes = static_cast<long long>(std::filesystem::file_size(o.statusFile));
    const auto before = readsSoFar();
    const int ticks = 200;
    for (int i = 0; i < ticks; ++i) finder.tick();
    const auto after = readsSoFar();
    const double bytesPerTick = static_cast<double>(after.second - before.second) / ticks;
    // Whole files read: the bytes read over the status file's size, to a thousandth.
    const double filesPerTick = std::round(bytesPerTick / static_cast<double>(statusBytes) * 1000) / 1000;
    std::printf("%-58s %10.1f (the status file is %lld bytes)\n", "idle tick: bytes read", bytesPerTick,
                statusBytes);
    std::printf("%-58s %10.1f\n", "idle tick: read calls",
                static_cast<double>(after.first - before.first) / ticks);
    allOk &= report("idle tick: files read", filesPerTick, 1, "file");

    writer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return allOk ? 0 : 1;
}
