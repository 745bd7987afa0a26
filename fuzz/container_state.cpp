// The engine's small state files in the container, as the drive and the application read them
// back at start or on every pass: drive-status.json, upload-settings.json, stopped-uploads.json,
// stopped-done.json, keep-on-this-mac.json, cache-settings.json, a folder refresh request, the
// names of the extended attribute files and an error report waiting to be sent. The first byte picks the
// file; the rest is its bytes. Any bytes read as a record or as none, never a crash; what the writer saves of
// a record read back loads again; a refresh request never touches anything outside the volume.

#include "FuzzSupport.hpp"
#include "ZarvoCore/Content/XattrStore.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Status/FailedCopyNotice.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <sys/stat.h>

#include <vector>

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

const fs::path& container() {
    static const fs::path folder = [] {
        const fs::path made = fuzz::scratch() / "Container";
        fs::create_directories(made);
        ::setenv("ZARVO_CONTAINER", made.c_str(), 1);
        return made;
    }();
    return folder;
}

std::vector<std::string_view> lines(std::string_view in) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= in.size();) {
        const auto end = std::min(in.find('\n', start), in.size());
        out.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void status(std::string_view in) {
    ZarvoDrive::Status s;
    try {
        s = ZarvoDrive::Status::decode(in);
    } catch (const json::JsonError&) {
        return;
    }
    // What the drive writes of a record, the application reads.
    try {
        (void)ZarvoDrive::Status::decode(s.encode());
    } catch (const json::JsonError&) {
        fuzz::fail("a status the drive writes does not read back");
    }
    for (const auto& copy : s.failedCopies.value_or(std::vector<ZarvoDrive::FailedCopy>{})) (void)copy.name();
    std::optional<Date> than;
    if (s.lastSync) than = *s.lastSync;
    const auto newer = FailedCopyNotice::newer(s.failedCopies, than);
    if (!newer.empty()) {
        (void)FailedCopyNotice::title(newer);
        (void)FailedCopyNotice::advice(newer);
    }
}

void uploadSettings(std::string_view in) {
    const fs::path file = container() / SharedContainer::uploadSettingsFileName;
    fuzz::writeFile(file, in);
    const UploadSettings s = UploadSettings::load(file);
    (void)s.bytesPerSecond();
    (void)s.isPaused(Date{});
    s.save(file);
    if (UploadSettings::load(file) != s) fuzz::fail("saved upload settings load differently");
}

void stoppedUploads(std::string_view in) {
    fuzz::writeFile(SharedContainer::stoppedUploadsFile(), in);
    const StoppedUploads record = StoppedUploads::load();
    record.save();
    (void)StoppedUploads::load();
}

void stopsDone(std::string_view in) {
    fuzz::writeFile(SharedContainer::stopsDone(), in);
    const auto done = StoppedUploads::loadDone();
    std::set<std::string> still;
    bool every = false;
    for (const auto& [path, word] : done) {
        if (every) still.insert(path);
        every = !every;
    }
    StoppedUploads::recordDone({{"new/path", "moved"}}, still);
    const auto after = StoppedUploads::loadDone();
    if (after.count("new/path") == 0) fuzz::fail("a recorded outcome is not read back");
}

void keepList(std::string_view in) {
    const fs::path file = SharedContainer::keepListFile();
    fuzz::writeFile(file, in);
    KeepList list = KeepList::load(file);
    list.save(file);
    if (KeepList::load(file) != list) fuzz::fail("a saved keep list loads differently");
    const std::vector<std::string> some(list.ids.begin(), list.ids.end());
    list.toggle(some);
}

void cacheSettings(std::string_view in) {
    const fs::path file = SharedContainer::cacheSettingsFile();
    fuzz::writeFile(file, in);
    (void)CacheSettings::load(file, CacheSettings::unknownDiskCapacity);
}

std::int64_t modifiedNanos(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A volume with folders, and links that lead out of it to a folder whose time must not move.
void folderRefresh(std::string_view in) {
    const fs::path base = fuzz::scratch() / "refresh";
    fs::remove_all(base);
    const fs::path volume = base / "Volume";
    const fs::path outside = base / "Outside";
    const fs::path requests = base / "Refresh";
    fs::create_directories(volume / "Docs" / "Sub");
    fs::create_directories(outside);
    fs::create_directories(requests);
    fs::create_directory_symlink(outside, volume / "Out");
    fs::create_directory_symlink("../../Outside", volume / "Docs" / "Up");
    fuzz::writeFile(requests / "0a0b0c0d-request.json", in);
    const auto before = modifiedNanos(outside);
    const auto touched = FolderRefresh::perform(requests, volume.string());
    if (modifiedNanos(outside) != before) fuzz::fail("a refresh touched a folder outside the volume");
    for (const auto& path : touched) {
        if (!path.empty() && !files::safeJoinRelative(volume, path))
            fuzz::fail("a refresh names an unsafe path");
    }
    if (fs::exists(requests / "0a0b0c0d-request.json"))
        fuzz::fail("a refresh request stays to be read again");
}

// Attribute files of one item, named by the input's lines (name, then contents after a tab).
void xattrNames(std::string_view in) {
    const fs::path root = fuzz::scratch() / "Xattrs";
    fs::remove_all(root);
    XattrStore store(root);
    const std::uint64_t id = in.size() % 3 == 0 ? XattrStore::rootID : 7;
    const fs::path folder = root / std::to_string(id);
    fs::create_directories(folder);
    for (const auto line : lines(in)) {
        const auto tab = line.find('\t');
        const std::string_view name = line.substr(0, tab);
        const std::string_view value =
            tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
        if (!files::isSafeName(name)) continue;
        fuzz::writeFile(folder / std::string(name), value);
    }
    for (const auto& name : store.names(id)) {
        try {
            (void)store.get(name, id);
        } catch (const XattrStore::Failure&) {
            fuzz::fail("a listed attribute can't be read");
        }
    }
    store.prune([](std::uint64_t kept) { return kept == 7; });
}

// A report the drive queued in the container, as the next flush reads and sends it: every
// report handed out can be sent, and the file is gone afterwards either way.
void queuedReport(std::string_view in) {
    const fs::path folder = SharedContainer::reportsDirectory();
    fs::remove_all(folder);
    fs::create_directories(folder);
    fuzz::writeFile(folder / "1767225600000-a.json", in);
    const ReportQueue queue(folder);
    queue.flush([](const std::vector<DiagnosticReport>& reports) {
        for (const auto& r : reports) (void)json::write(r.toJson());
    });
    if (queue.count() != 0) fuzz::fail("a flushed report stays queued");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)container();
    if (size == 0) return 0;
    const std::string_view in = fuzz::text(data + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
            status(in);
            break;
        case 1:
            uploadSettings(in);
            break;
        case 2:
            stoppedUploads(in);
            break;
        case 3:
            stopsDone(in);
            break;
        case 4:
            keepList(in);
            break;
        case 5:
            cacheSettings(in);
            break;
        case 6:
            folderRefresh(in);
            break;
        case 7:
            xattrNames(in);
            break;
        case 8:
            queuedReport(in);
            break;
    }
    return 0;
}
