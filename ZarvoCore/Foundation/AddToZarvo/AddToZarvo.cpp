/*
 * Turns dropped paths into a list of copy steps, runs them one by one and lists a folder's most
 * recently changed subfolders. Planning settles every target name before anything is written, by
 * asking the file manager which names exist; the copy then hands each step to the same file
 * manager and sorts the outcome into added and failed. The disk-backed file manager recurses
 * through folders and passes a `created` flag down for the top item, which tells its cleanup
 * whether the target is its own to delete. Errors travel as exceptions up to the copy loop, which
 * turns them into entries of the result.
 */
#include "ZarvoCore/Foundation/AddToZarvo/AddToZarvo.hpp"

#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <system_error>

namespace zarvo {
namespace fs = std::filesystem;

namespace {

// An absolute path with "." and ".." resolved and no trailing separator, without touching
// the disk (links are not resolved).
fs::path standardized(const fs::path& path) {
    // If the current directory cannot be read, the path is normalized as given. Normalizing
    // "/a/b/" keeps the trailing separator, which leaves an empty filename, so the parent "/a/b"
    // is taken; "/" is its own root and stays.
    std::error_code ec;
    fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) p = path;
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

[[noreturn]] void fail(std::errc code) {
    throw std::system_error(std::make_error_code(code));
}

// Failing to read or set the time is ignored, since the content is already in place by then.
void copyTimes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    auto time = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, time, ec);
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

[[noreturn]] void failErrno() {
    throw std::system_error(errno, std::generic_category());
}

// One file, exclusively created, in 1 MiB writes: a copy into the drive costs one volume request
// per MiB (the drive takes writes that large), where a pipe-sized copy would cost sixteen. Mode
// and modification time are the source's.
void copyFile(const fs::path& from, const fs::path& to, bool* created) {
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since copyTree looked at
    // its type. Mode and times then come from fstat on the open descriptor, so they belong to the
    // very file being read.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) failErrno();
    struct ::stat st {};
    if (::fstat(in, &st) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        closeQuietly(in);
        throw std::system_error(e, std::generic_category());
    }
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int e = errno;
        closeQuietly(in);
        throw std::system_error(e, std::generic_category());  // EEXIST: never replaces
    }
    // Set only after the exclusive create succeeded. On EEXIST it stays false, so copyItem leaves
    // the item that was already there alone.
    if (created) *created = true;
    constexpr std::size_t chunk = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[chunk]);
    int error = 0;
    for (;;) {
        const auto n = ::read(in, buffer.get(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        std::size_t done = 0;
        // A write may accept less than asked: if 600000 of 1048576 bytes go through, the next
        // round writes the remaining 448576 from that offset.
        while (done < static_cast<std::size_t>(n)) {
            const auto w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno and would repeat forever, so it is reported as
            // EIO.
            if (w <= 0) {
                error = w < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (error) break;
    }
    // Comes after the last write, because each write moves the modification time to now.
    if (!error) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);  // a time that cannot be kept does not fail the copy
    }
    closeQuietly(in);
    // Some file systems report a failed write only at close, so the result counts. An earlier
    // error is kept, being the first cause.
    if (::close(out) != 0 && !error) error = errno;
    if (error) {
        // A top-level file is removed by copyItem through the flag; a nested one has no flag and
        // is unlinked here.
        if (!created) ::unlink(to.c_str());  // inside a folder: the caller removes the folder
        throw std::system_error(error, std::generic_category());
    }
}

// Copies `from` to `to`. `created` (top level only) is set once `to` exists because of this
// call, so that a failure removes only what the copy made.
void copyTree(const fs::path& from, const fs::path& to, bool* created) {
    const auto status = fs::symlink_status(from);  // throws when the source is gone
    switch (status.type()) {
        case fs::file_type::symlink:
            fs::copy_symlink(from, to);
            if (created) *created = true;
            return;
        case fs::file_type::regular:
            copyFile(from, to, created);
            return;
        case fs::file_type::directory: {
            // create_directory returns false for a folder that already exists. Treating that as an
            // error keeps the copy from merging into a folder it did not make.
            if (!fs::create_directory(to)) fail(std::errc::file_exists);
            if (created) *created = true;
            for (const auto& entry : fs::directory_iterator(from)) {
                // The null flag marks nested entries: they leave the top item's flag alone, and
                // special files among them are skipped instead of failing the whole folder.
                copyTree(entry.path(), to / entry.path().filename(), nullptr);
            }
            // Permissions wait until the children are in, since a read-only source folder (0555)
            // would otherwise refuse them. The time comes last because adding children changes it.
            fs::permissions(to, status.permissions(), fs::perm_options::replace);
            copyTimes(from, to);
            return;
        }
        default:
            // Sockets, pipes and devices are no content to upload: left out of a folder, refused
            // on their own.
            if (created) fail(std::errc::operation_not_supported);
            return;
    }
}

class DiskFileManager final : public AddToZarvo::FileManager {
  public:
    bool exists(const fs::path& path) override {
        std::error_code ec;
        auto status = fs::symlink_status(path, ec);
        return !ec && status.type() != fs::file_type::not_found;
    }

    void copyItem(const fs::path& from, const fs::path& to) override {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(from, ec))) {
            // Never into itself: the copy would grow while being made.
            auto source = fs::weakly_canonical(from, ec);
            auto parent = fs::weakly_canonical(to.parent_path(), ec);
            if (!ec) {
                // Both paths have their links resolved, so a link cannot hide the nesting. For
                // source /a/b, a target parent of /a/b gives ".", /a/b/c gives "c", and both are
                // refused; /a gives ".." and passes.
                auto rel = parent.lexically_relative(source);
                if (!rel.empty() && *rel.begin() != "..") fail(std::errc::invalid_argument);
            }
        }
        // Gives an early answer for a taken path. An item that appears after this check is still
        // refused, as copyTree creates its target without replacing.
        if (exists(to)) fail(std::errc::file_exists);
        bool created = false;
        try {
            copyTree(from, to, &created);
        } catch (...) {
            // The error code overload keeps a failed removal from replacing the exception that is
            // rethrown below.
            if (created) fs::remove_all(to, ec);  // nothing half-copied stays in the drive
            throw;
        }
    }

    std::optional<std::vector<Child>> children(const fs::path& folder) override {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return std::nullopt;
        std::vector<Child> out;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::nullopt;
            const auto name = it->path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            // Kept apart from `ec`, so that one unreadable entry is skipped without ending the
            // listing.
            std::error_code propertyError;
            // Looks at the entry itself, so a link to a folder is not counted as a folder.
            auto status = it->symlink_status(propertyError);
            if (propertyError) continue;
            auto modified = fs::last_write_time(it->path(), propertyError);
            if (propertyError) continue;
            out.push_back(
                {name, status.type() == fs::file_type::directory, std::chrono::file_clock::to_sys(modified)});
        }
        return out;
    }
};

}  // namespace

AddToZarvo::FileManager& AddToZarvo::defaultFileManager() {
    // Created on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static DiskFileManager* manager = new DiskFileManager();
    return *manager;
}

std::string AddToZarvo::freeName(std::string_view name,
                                 const std::function<bool(std::string_view)>& isTaken) {
    if (!isTaken(name)) return std::string(name);
    const auto parts = splitExtension(name);
    // With "Photo.jpg" and "Photo 2.jpg" taken, the result is "Photo 3.jpg". There is no upper
    // bound, so `isTaken` has to answer false at some point.
    for (unsigned long n = 2;; ++n) {
        std::string candidate = std::string(parts.base) + " " + std::to_string(n);
        if (parts.extension) {
            candidate += '.';
            candidate += *parts.extension;
        }
        if (!isTaken(candidate)) return candidate;
    }
}

AddToZarvo::Plan AddToZarvo::plan(const std::vector<Path>& sources, const Path& target,
                                  FileManager& fileManager) {
    const Path folder = standardized(target);
    Plan steps;
    for (const auto& source : sources) {
        const Path from = standardized(source);
        // Compares normalized spellings only: a target reached through a link does not match the
        // real folder's path.
        if (from.parent_path() == folder) continue;  // already there
        const std::string name = from.filename().string();
        if (name.empty()) continue;  // the root has no name to copy under
        auto chosen = freeName(name, [&](std::string_view candidate) {
            // Earlier steps are not on disk yet, so exists cannot see them. Dropping /x/a.txt and
            // /y/a.txt into an empty /t plans /t/a.txt and /t/a 2.txt.
            for (const auto& step : steps) {
                if (step.to.filename() == candidate) return true;
            }
            return fileManager.exists(folder / candidate);
        });
        steps.push_back({from, folder / chosen});
    }
    return steps;
}

// `added` and `originals` grow together, so the same index in both refers to one step. Failed
// steps enter neither.
AddToZarvo::Result AddToZarvo::copy(const Plan& plan, FileManager& fileManager) {
    Result result;
    for (const auto& step : plan) {
        try {
            fileManager.copyItem(step.from, step.to);
            result.added.push_back(step.to);
            result.originals.push_back(step.from);
        } catch (const std::system_error& e) {
            // The error's own text may hold paths: only its code is logged.
            log::logger("AddToZarvo")
                .error("adding {} failed: {}", log::priv(step.from.filename().string()), e.code().message());
            result.failed.push_back(step.from.filename().string());
        } catch (...) {
            // Other exceptions, such as std::bad_alloc, also cost only this item.
            result.failed.push_back(step.from.filename().string());
        }
    }
    return result;
}

AddToZarvo::Result AddToZarvo::copy(const std::vector<Path>& sources, const Path& target,
                                    FileManager& fileManager) {
    // All names are chosen before the first copy starts. If a chosen name gets taken in the
    // meantime, that step fails and nothing is overwritten.
    return copy(plan(sources, target, fileManager), fileManager);
}

std::vector<AddToZarvo::Path> AddToZarvo::recentFolders(const Path& folder, int limit,
                                                        FileManager& fileManager) {
    std::vector<Path> out;
    // Must come before the cast in the loop below, where a negative limit would become a huge
    // unsigned number.
    if (limit <= 0) return out;
    auto listed = fileManager.children(folder);
    if (!listed) return out;
    std::vector<FileManager::Child> folders;
    for (auto& child : *listed) {
        if (child.isFolder && !SyncExclusions::isExcluded(child.name)) folders.push_back(std::move(child));
    }
    const Date distantPast = Date::min();
    // With dates 10, none and 30 and a limit of 2, the folders dated 30 and 10 are returned. The
    // strict comparison leaves equal dates to the stable sort.
    std::stable_sort(folders.begin(), folders.end(), [&](const auto& a, const auto& b) {
        return a.modified.value_or(distantPast) > b.modified.value_or(distantPast);
    });
    for (const auto& f : folders) {
        if (out.size() >= static_cast<std::size_t>(limit)) break;
        out.push_back(folder / f.name);
    }
    return out;
}

}  // namespace zarvo
