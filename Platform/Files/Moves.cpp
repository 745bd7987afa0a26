// Moves that never replace a file, and the user's Downloads folder.

#include "Platform/Files/Files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace zarvo::files {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument, so errno is read at the call, before building the
// exception could change it. moveNoReplace compares this number with EXDEV.
[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Closes its descriptor on each way out of a scope, throws included; -1 means there is nothing to
// close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace {

void renameOrThrow(const fs::path& from, const fs::path& to) {
    if (const std::error_code ec = renameNoReplace(from, to)) fail(ec.value(), "Couldn't move the file");
}

}  // namespace

void moveNoReplace(const fs::path& from, const fs::path& to) {
    try {
        renameOrThrow(from, to);
        return;
    } catch (const std::system_error& e) {
        // EXDEV alone means the two paths lie on different volumes and leads on to the copy. Other
        // errors, EEXIST among them, go straight to the caller.
        if (e.code().value() != EXDEV) throw;
    }
    Descriptor source;
    source.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0) fail(errno, "Couldn't read the file to move");
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) fail(errno, "Couldn't read the file to move");
    if (!S_ISREG(st.st_mode)) fail(EISDIR, "Only files can be moved across volumes");
    // The copy is built in the target's own folder, so that the last step is a rename within one
    // volume. For a target named x.txt it is .x.txt.tandry-partial. One left by an earlier try is
    // removed first, since O_EXCL would refuse it.
    const fs::path partial = to.parent_path() / ("." + to.filename().string() + ".tandry-partial");
    ::unlink(partial.c_str());
    Descriptor target;
    target.fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    if (target.fd < 0) fail(errno, "Couldn't create the moved file");
    try {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno, "Couldn't read the file to move");
            }
            if (n == 0) break;
            // A write may take fewer bytes than asked: if 1048576 were read and 1000000 written,
            // the next round writes the remaining 48576.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::write(target.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    fail(errno, "Couldn't write the moved file");
                }
                done += w;
            }
        }
        if (::fsync(target.fd) != 0) fail(errno, "Couldn't write the moved file");
        const int fd = target.fd;
        // Ownership is dropped before the close, so the destructor can't close the same number
        // again after another thread has been given it. The close is done by hand because it can
        // report a late write error.
        target.fd = -1;
        if (::close(fd) != 0) fail(errno, "Couldn't write the moved file");
        // If something has appeared at the target during the copy, this throws EEXIST and the
        // handler below removes the partial file.
        renameOrThrow(partial, to);
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
    try {
        syncDirectory(to.parent_path());
    } catch (const std::system_error&) {
        // The copy is in place; a folder that can't be synced doesn't undo it.
    }
    // The source goes last, once the copy is in place. One that has already vanished counts as
    // removed.
    if (::unlink(from.c_str()) != 0 && errno != ENOENT)
        fail(errno, "Couldn't remove the moved file's source");
}

fs::path downloadsFolder() {
    const fs::path home = homeFolder();
    // A settings file that is missing, unreadable or over 65536 bytes reads as none, which leads
    // to the default at the end.
    if (auto settings = tryReadFile(userConfigFolder() / "user-dirs.dirs", 65536)) {
        std::size_t at = 0;
        while (at < settings->size()) {
            std::size_t end = settings->find('\n', at);
            // A last line without a newline ends at the end of the text; `at` then becomes size +
            // 1 and the loop stops.
            if (end == std::string::npos) end = settings->size();
            std::string line = settings->substr(at, end - at);
            at = end + 1;
            const std::string key = "XDG_DOWNLOAD_DIR=";
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
            std::string value = line.substr(start + key.size());
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            // The length test keeps a lone quote, which is both first and last character, from
            // passing as a quoted value.
            if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
            value = value.substr(1, value.size() - 2);
            // "$HOME/Stuff" gives Stuff below the home folder. A value with nothing after the
            // slash, or with ".." anywhere in it, is skipped and later lines are still tried.
            if (value.rfind("$HOME/", 0) == 0) {
                const std::string rest = value.substr(6);
                if (rest.empty() || rest.find("..") != std::string::npos) continue;
                return home / rest;
            }
            if (!value.empty() && value.front() == '/' && value.find("..") == std::string::npos) return value;
        }
    }
    return home / "Downloads";
}

}  // namespace zarvo::files
