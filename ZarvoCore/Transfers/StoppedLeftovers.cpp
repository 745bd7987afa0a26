/*
 * Collects set-aside files and returns them to the drive. `scan` gives each file its path relative
 * to the scanned folder, and `removeIfAlreadyIn` and `putBack` use that same path inside the
 * drive. `putBack` first tries to settle the matter by finding an equal copy there; otherwise it
 * copies the file in under a free name and polls until the upload is reported. The leftover is
 * deleted only after one of these two proofs, so an earlier error leaves it where it was.
 */
#include "ZarvoCore/Transfers/StoppedLeftovers.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Storage/Storage.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// The link itself is looked at, not what it points to, so a dangling link counts as present. So
// does a path whose status can't be read for a reason other than being absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Empty parts are dropped: "a//b/" gives "a" and "b", and an empty path gives an empty list.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The drive copy of a drive path; none when the path would leave the drive.
std::optional<fs::path> inDrive(const fs::path& driveRoot, const std::string& path) {
    return files::safeJoinRelative(driveRoot, path);
}

// Deletes the folders above a put-back leftover while they hold nothing but ".DS_Store", never
// the Downloads folder or anything above it.
void removeEmptiedAbove(fs::path folder) {
    for (;;) {
        // The length test ends the climb at "/" or an empty path, which have no parent to move on
        // to.
        if (folder.filename() == "Downloads" || folder.string().size() < 2) return;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return;
            if (it->path().filename() != ".DS_Store") return;
        }
        // Takes the ".DS_Store" along with the folder. If the folder can't be deleted it is still
        // an entry of its parent, so the next round stops there.
        fs::remove_all(folder, ec);
        folder = folder.parent_path();
    }
}

}  // namespace

fs::path StoppedLeftovers::defaultFolder() {
    return files::downloadsFolder() / folderName;
}

std::vector<StoppedLeftovers::Leftover> StoppedLeftovers::scan(const fs::path& folder) {
    std::vector<Leftover> out;
    std::error_code ec;
    // Links to folders are not followed, so the walk stays below `folder`. A missing folder gives
    // an empty list, not an error.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return out;
    const std::string root = folder.lexically_normal().string();
    // Without its trailing slash, the base plus one separator is exactly what has to be cut off.
    // For "/d/out/" the base is "/d/out" (6 characters), so "/d/out/a/b.txt" is cut at 7 and
    // leaves "a/b.txt".
    const std::string base =
        (!root.empty() && root.back() == '/' && root.size() > 1) ? root.substr(0, root.size() - 1) : root;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A walk that fails midway still returns what it found before.
        if (ec) break;
        std::error_code e;
        const auto status = it->symlink_status(e);
        // The status is that of the entry itself, so a symbolic link is skipped even when it
        // points to a regular file.
        if (e || status.type() != fs::file_type::regular) continue;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        const std::string full = it->path().lexically_normal().string();
        if (full.size() <= base.size() + 1) continue;
        const auto size = it->file_size(e);
        // A file whose size can't be read is still listed, with size 0, and so sorts to the front.
        out.push_back({it->path(), full.substr(base.size() + 1), e ? 0 : static_cast<std::int64_t>(size)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Leftover& a, const Leftover& b) { return a.size < b.size; });
    return out;
}

std::int64_t StoppedLeftovers::totalBytes(const std::vector<Leftover>& leftovers) {
    std::int64_t total = 0;
    for (const auto& l : leftovers) total += l.size;
    return total;
}

bool StoppedLeftovers::same(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary);
    if (!first) return false;
    std::ifstream second(b, std::ios::binary);
    if (!second) return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        const auto nx = first.gcount();
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        const auto ny = second.gcount();
        // The end shows as an empty read on both sides. Two equal files of 1.5 MiB give 1 MiB,
        // then 0.5 MiB, then nothing, and only then count as the same; two empty files do so in
        // the first round.
        if (nx == 0 && ny == 0) return true;
        if (nx != ny) return false;
        if (!std::equal(x.begin(), x.begin() + nx, y.begin())) return false;
    }
}

bool StoppedLeftovers::removeIfAlreadyIn(const Leftover& leftover, const fs::path& driveRoot,
                                         const IsInCloud& isInCloud) {
    // The tests run from cheap to costly: the cloud's answer, the size, then every byte. An equal
    // copy that isn't in the cloud yet is no reason to delete the leftover.
    if (!isInCloud(leftover.path)) return false;
    const auto copy = inDrive(driveRoot, leftover.path);
    if (!copy) return false;
    const auto status = files::tryFileStatus(*copy);
    if (!status || status->size != leftover.size) return false;
    if (!same(leftover.url, *copy)) return false;
    std::error_code ec;
    // True only when this call deleted the file; one that was already gone gives false.
    return fs::remove(leftover.url, ec) && !ec;
}

StoppedLeftovers::Outcome StoppedLeftovers::putBack(const Leftover& leftover, const fs::path& driveRoot,
                                                    const std::string& deviceName, const IsInCloud& isInCloud,
                                                    const IsUploaded& isUploaded, Clock::Duration pollEvery,
                                                    std::stop_token stop, Clock& clock) {
    if (removeIfAlreadyIn(leftover, driveRoot, isInCloud)) return Outcome::alreadyInTandry();
    auto parts = components(leftover.path);
    const std::string last = parts.empty() ? leftover.path : parts.back();
    if (!parts.empty()) parts.pop_back();
    // The leftover's own path is tried first. Later candidates keep its folder and are each built
    // from the original last name with a rising attempt number, so conflict names don't pile up on
    // one another.
    std::string candidate = leftover.path;
    int attempt = 1;
    fs::path target;
    for (;;) {
        const auto joined = inDrive(driveRoot, candidate);
        if (!joined) throw std::system_error(EINVAL, std::generic_category(), "The path leaves the drive");
        target = *joined;
        if (present(target)) {
            auto named = parts;
            named.push_back(ConflictNaming::name(last, deviceName, attempt++));
            candidate = join(named);
            continue;
        }
        fs::create_directories(target.parent_path());
        // A new file only: one that appeared since the check is never replaced.
        if (auto error = storage::copyFile(leftover.url, target, 0644)) {
            // The name was taken after the check above. The next round finds it present and moves
            // on to a conflict name.
            if (error.value() == EEXIST) continue;
            throw std::system_error(error, "Couldn't copy the file into the drive");
        }
        break;
    }
    for (;;) {
        // Asked before the copy is looked for, so one that was uploaded and then left the drive
        // still counts as uploaded. A throw from here on leaves the leftover in place until the
        // deletion below.
        if (isUploaded(candidate, stop)) {
            fs::remove(leftover.url);  // throws when it can't be deleted
            removeEmptiedAbove(leftover.url.parent_path());
            return Outcome::uploaded(candidate);
        }
        if (!present(target))
            throw std::system_error(ENOENT, std::generic_category(), "The copy left the drive");
        clock.sleepOrThrow(pollEvery, stop);
    }
}

// Works in two passes, listing the folders first and deleting afterwards, so the walk never runs
// through a tree that is changing under it.
void StoppedLeftovers::removeEmptyFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (!ec) {
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e;
            // A link to a folder isn't listed as a folder. It stays an ordinary entry and keeps
            // the folder that holds it.
            if (it->symlink_status(e).type() == fs::file_type::directory && !e) folders.push_back(it->path());
        }
    }
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // The deepest folders go first, so a parent is already empty when its turn comes: for root/a/b
    // the order is b, a, and last the root itself.
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    folders.push_back(root);
    for (const auto& folder : folders) {
        std::error_code e;
        fs::directory_iterator entries(folder, e);
        if (e) continue;
        bool onlyStore = true;
        for (; entries != fs::directory_iterator(); entries.increment(e)) {
            if (e) {
                onlyStore = false;
                break;
            }
            // One other entry is enough to keep the folder, and with it each folder above it up to
            // the root.
            if (entries->path().filename() != ".DS_Store") {
                onlyStore = false;
                break;
            }
        }
        if (onlyStore) fs::remove_all(folder, e);
    }
}

}  // namespace zarvo
