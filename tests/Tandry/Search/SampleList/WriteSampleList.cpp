// Writes a small drive file list (tree.json) of everyday names, as the drive would save it, for
// the screenshots of the search panel; with --status, a drive-status.json with uploads waiting,
// a cache in use and encryption being turned off, for those of the Settings window.
// Usage: write-sample-list TREE_FILE | write-sample-list --status STATUS_FILE
#include "Platform/Files/Files.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <cstdio>
#include <string>
#include <vector>

using namespace zarvo;

// Returns 0 when the file was written or help was asked for, 1 when writing failed and 2 for wrong
// arguments.
int main(int argc, char** argv) {
    // Tested before the usage check, which turns away any call that doesn't have exactly one
    // argument.
    if (argc == 3 && std::string(argv[1]) == "--status") {
        drivestatus::Status status;
        status.pendingUploads = 1;
        status.cacheBytes = 1'840'000'000;
        // Progress stands partway on both scales, 7 of 17 items and 42 of 100 million bytes, so a
        // screenshot shows a bar in motion.
        PrivacyProgress privacy;
        privacy.target = PrivateFiles::off;
        privacy.totalItems = 17;
        privacy.doneItems = 7;
        privacy.totalBytes = 100'000'000;
        privacy.doneBytes = 42'000'000;
        status.privacy = privacy;
        return files::tryWriteAtomically(argv[2], status.encode()) ? 0 : 1;
    }
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: write-sample-list TREE_FILE | write-sample-list --status STATUS_FILE\n");
        // With one argument, only --help gets here, and that is no failure.
        return argc == 2 ? 0 : 2;
    }
    struct Item {
        const char* id;
        const char* parent;
        const char* name;
        bool folder;
        std::int64_t size;
    };
    // Parents refer to ids in this same list, with "root" for the top level. Item 1 is in f2,
    // which is in f1, so it shows as Work, Reports 2024, Quarterly report Q3.pdf. Ids must stay
    // unique.
    const std::vector<Item> items = {
        {"f1", "root", "Work", true, 0},
        {"f2", "f1", "Reports 2024", true, 0},
        {"f3", "root", "Photos", true, 0},
        {"f4", "f3", "Holiday Lisbon", true, 0},
        {"f5", "root", "Music", true, 0},
        {"1", "f2", "Quarterly report Q3.pdf", false, 2'340'000},
        {"2", "f2", "Quarterly report Q2.pdf", false, 1'980'000},
        {"3", "f1", "Budget 2025.xlsx", false, 86'000},
        {"4", "f1", "Meeting notes.txt", false, 4'200},
        {"5", "f4", "IMG_2041.jpg", false, 3'400'000},
        {"6", "f4", "IMG_2042.jpg", false, 3'100'000},
        {"7", "f4", "Tram ride.mp4", false, 84'000'000},
        {"8", "f5", "Morning run mix.mp3", false, 7'800'000},
        {"9", "root", "Annual report draft.docx", false, 412'000},
        {"10", "root", "Screenshot 2024-11-02.png", false, 640'000},
        {"11", "f3", "Family portrait.heic", false, 2'900'000},
        {"12", "f1", "Contract signed.pdf", false, 220'000},
    };
    DriveTree tree{std::filesystem::path(argv[1])};
    std::vector<RemoteItem> page;
    // Each item is dated 3'600'000 after the one before, which gives a definite order by date. The
    // 17th is 16 steps, or 57'600'000, later than the first, so items further down the list are
    // newer.
    std::int64_t modified = 1'730'000'000'000;
    for (const auto& i : items) {
        RemoteItem r;
        r.id = i.id;
        r.parentId = i.parent;
        r.name = i.name;
        r.kind = i.folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
        r.size = i.size;
        r.contentVersion = 1;
        r.createdAt = modified;
        r.modifiedAt = modified;
        modified += 3'600'000;
        page.push_back(r);
    }
    // All items go in as one page, and save(true) then writes the whole list and not a journal of
    // changes.
    tree.apply(page, 1, true);
    return tree.save(true) ? 0 : 1;
}
