#pragma once
// Whole-file reads and atomic whole-file writes, and joining outside names to folders safely.
// Errors are std::system_error carrying the errno; their texts never hold the path (paths may be
// private), so callers add what they need.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarvo::files {

// Mode for files that hold secrets or plain content.
inline constexpr mode_t privateFileMode = 0600;
// Mode for ordinary container files (settings, status): they name the user's files and account,
// so they are the user's alone too.
inline constexpr mode_t defaultFileMode = 0600;
// Mode for folders that hold the drive's data.
inline constexpr mode_t privateFolderMode = 0700;

// The kind bits of a mode, as file attributes carry them.
inline constexpr mode_t regularFileKind = S_IFREG;
inline constexpr mode_t folderKind = S_IFDIR;
inline constexpr mode_t symbolicLinkKind = S_IFLNK;

// How far a whole-file write goes before it returns.
enum class Durability {
    synced,    // the file and the rename reach the disk
    unsynced,  // atomic only: for files rebuilt from elsewhere when lost (cache pieces)
};

// Writes `bytes` as the whole new contents of `file`: into a temporary file beside it, fsync,
// rename over the old file, fsync the folder (the syncs only when `synced`). A reader sees the
// old or the new file, never a part of one; on failure the old file is left as it was and no
// temporary file remains. The folder must exist. The new file gets exactly `mode`. Throws
// std::system_error.
void writeAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = defaultFileMode,
                     Durability durability = Durability::synced);
void writeAtomically(const std::filesystem::path& file, std::span<const std::byte> bytes,
                     mode_t mode = defaultFileMode, Durability durability = Durability::synced);

// As writeAtomically, but reports failure as false instead of throwing.
[[nodiscard]] bool tryWriteAtomically(const std::filesystem::path& file, std::string_view bytes,
                                      mode_t mode = defaultFileMode,
                                      Durability durability = Durability::synced) noexcept;

// Whether a folder entry is a temporary file of writeAtomically (one a crash cut short).
bool isTemporaryName(std::string_view name) noexcept;

// Reads a whole regular file. Throws std::system_error (ENOENT when missing, EISDIR for a
// folder, EINVAL for anything else that is not a regular file (a FIFO is refused at once, never
// waited on), EFBIG when larger than `maxBytes`).
std::string readFile(const std::filesystem::path& file,
                     std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// None when the file does not exist (ENOENT, ENOTDIR); other failures throw.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& file,
                                             std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// None on any failure (missing, unreadable, a folder, too large): for state files that read as
// absent when they cannot be read.
[[nodiscard]] std::optional<std::string> tryReadFile(
    const std::filesystem::path& file,
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) noexcept;

// A regular file open for reading at any offset, closed with the value. Like every open here,
// it never waits on a FIFO or device and refuses what is not a regular file.
class ReadableFile {
  public:
    // None when the file is missing, unreadable or not a regular file.
    static std::optional<ReadableFile> open(const std::filesystem::path& file);
    // The same for a file whose size is already known (it is not measured again).
    static std::optional<ReadableFile> open(const std::filesystem::path& file, std::int64_t knownSize);

    ~ReadableFile();
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    std::int64_t size() const { return size_; }
    // Fills `out` from `offset`; false unless every byte was read.
    bool readAt(std::int64_t offset, std::span<char> out) const;

  private:
    ReadableFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::int64_t size_;
};

// What a file is: size, kind and the time of its last content change. Symbolic links are followed.
struct FileStatus {
    std::int64_t size = 0;
    bool regular = false;
    std::int64_t modifiedSeconds = 0;      // since 1970
    std::int64_t modifiedNanoseconds = 0;  // within that second
};

// Throws std::system_error (ENOENT when missing).
FileStatus fileStatus(const std::filesystem::path& file);
// None on any failure.
[[nodiscard]] std::optional<FileStatus> tryFileStatus(const std::filesystem::path& file) noexcept;

// A file open for positioned reads and writes, closed with the value. Errors are
// std::system_error carrying the errno.
class OpenFile {
  public:
    enum class Access { read, write, readWrite, append };
    struct Creation {
        mode_t mode = privateFileMode;
        bool exclusive = false;  // EEXIST when the file is already there
        bool noFollow = false;   // ELOOP when the name is a symbolic link
    };

    // Opens an existing file (ENOENT when missing, EISDIR for a folder, EINVAL for a FIFO, a
    // device or a socket).
    static OpenFile open(const std::filesystem::path& file, Access access);
    // Opens a file, creating it with `creation.mode` when missing. `access` may not be read.
    static OpenFile create(const std::filesystem::path& file, Access access, Creation creation);
    static OpenFile create(const std::filesystem::path& file, Access access) {
        return create(file, access, Creation{});
    }

    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Fills `out` from `offset`; returns the bytes read, fewer only at the end of the file.
    // Concurrent positioned reads of one file need no lock.
    std::size_t readAt(std::int64_t offset, std::span<char> out) const;
    // Writes all of `bytes` at `offset`.
    void writeAt(std::int64_t offset, std::string_view bytes);
    // Writes all of `bytes` at the current position (the end for append access).
    void write(std::string_view bytes);
    void truncate(std::int64_t size);
    // Gives the file exactly `mode` (creation modes are cut by the umask).
    void setMode(mode_t mode);
    void sync();
    // Syncs the contents and the size, not the other file dates.
    void syncData();
    FileStatus status() const;
    // Closes now, reporting late write errors (a full disk on some file systems); the value is
    // closed afterwards even when this throws.
    void close();

  private:
    friend class MappedFile;
    explicit OpenFile(int fd) : fd_(fd) {}
    int fd_;
};

// The first `size` bytes of an open file mapped read-only, followed by zero bytes up to at least
// `size + padding` (for parsers that read past the end in blocks). Unmapped with the value; it
// stays valid after the file is closed.
class MappedFile {
  public:
    // None when the system cannot map it (the caller reads the file instead).
    static std::optional<MappedFile> map(const OpenFile& file, std::size_t size,
                                         std::size_t padding) noexcept;

    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return static_cast<const char*>(region_); }
    // Readable bytes, the zero padding included.
    std::size_t length() const { return length_; }

  private:
    MappedFile(void* region, std::size_t length) : region_(region), length_(length) {}
    void* region_;
    std::size_t length_;
};

// Creates and at once removes the file `name` in the folder at `relative` ("a/b", empty for
// `root` itself) below `root`, walking down one component at a time without following symbolic
// links, so the touch lands inside `root` only. It tells watchers of that folder that it changed.
// False when a component is unsafe or missing, or the touch failed.
bool touchBeneath(const std::filesystem::path& root, std::string_view relative,
                  std::string_view name) noexcept;

// Creates an empty file when none is there (an existing one is left as it is); false on failure.
[[nodiscard]] bool tryCreateEmptyFile(const std::filesystem::path& file, mode_t mode = privateFileMode,
                                      bool noFollow = false) noexcept;

// The entries of a folder; as many as could be read, none when it cannot be opened.
std::vector<std::filesystem::directory_entry> listFolder(const std::filesystem::path& folder) noexcept;

// Creates a folder with its missing parents; new folders get `mode`. Throws std::system_error
// (ENOTDIR when something else is in the way).
void createDirectories(const std::filesystem::path& folder, mode_t mode = privateFolderMode);
[[nodiscard]] bool tryCreateDirectories(const std::filesystem::path& folder,
                                        mode_t mode = privateFolderMode) noexcept;

// Takes the group and other bits off `folder` and everything below it that lies on the same file
// system (a volume mounted inside is left alone), never following a symbolic link. False when
// `folder` is missing or something could not be changed; what could be is changed anyway.
bool keepToOwner(const std::filesystem::path& folder) noexcept;

// Moves `from` to `to` unless something is already at `to` (then EEXIST and nothing moves).
std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Removes a file or an empty folder; true when it is gone afterwards (also when it never was).
bool removeIfPresent(const std::filesystem::path& path) noexcept;

// fsyncs a folder so a rename or creation in it is durable. Throws std::system_error.
void syncDirectory(const std::filesystem::path& folder);

// The user's home folder: $HOME when it is absolute, else the user database's entry, else "/".
std::filesystem::path homeFolder();
// The user's folders for data and for settings: $XDG_DATA_HOME and $XDG_CONFIG_HOME when
// absolute, else ~/.local/share and ~/.config.
std::filesystem::path userDataFolder();
std::filesystem::path userConfigFolder();

// Whether a name from outside may be used as one path component: not empty, not "." or "..",
// no "/" and no NUL, at most 255 bytes.
bool isSafeName(std::string_view name) noexcept;

// `folder / name` when `name` is safe, else none.
std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& folder, std::string_view name);

// `folder` joined with a relative path of several components separated by "/" ("a/b/c"), each of
// which must be safe; none when any is not (empty components, ".", "..", a leading "/").
std::optional<std::filesystem::path> safeJoinRelative(const std::filesystem::path& folder,
                                                      std::string_view relative);

// Whether `path` lies inside `folder` (or is it), compared lexically after normalising both
// ("a/b/../../c" is outside "a"). Symbolic links are not followed.
bool isInside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Moves a file to `to` without ever replacing what is there (EEXIST): a rename on one volume;
// across volumes a copy into a temporary beside the target, synced, renamed into place, and only
// then the source removed. On failure the source stays and nothing is left at `to`. Throws
// std::system_error.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the user's folder settings
// (user-dirs.dirs), else "Downloads" in the home folder. Not created.
std::filesystem::path downloadsFolder();

}  // namespace zarvo::files
