#pragma once
// Putting dropped files into the drive: the application copies them into a folder of the
// mounted volume and the drive uploads what is written there. Each dropped item gets a free
// name in the target folder ("Photo 2.jpg"), copies go on past a failure, and the drive folders
// changed most recently are offered as drop targets. No operation throws.

#include "Platform/Clock/Date.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct AddToZarvo {
    using Path = std::filesystem::path;

    struct Result {
        std::vector<Path> added;          // the copies made, in plan order
        std::vector<Path> originals;      // the source of each copy, same order
        std::vector<std::string> failed;  // file names of the sources whose copy failed

        bool operator==(const Result&) const = default;
    };

    struct Step {
        Path from;
        Path to;

        bool operator==(const Step&) const = default;
    };
    using Plan = std::vector<Step>;

    // The file system as these operations see it; tests give their own.
    class FileManager {
      public:
        struct Child {
            std::string name;
            bool isFolder = false;
            std::optional<Date> modified;
        };

        virtual ~FileManager() = default;
        // Whether anything (a dangling link too) has this path.
        virtual bool exists(const Path& path) = 0;
        // Copies a file, link or whole folder to a path that must not exist yet. Throws
        // std::system_error; on failure nothing of the copy is left.
        virtual void copyItem(const Path& from, const Path& to) = 0;
        // The folder's children that are not hidden, in listing order, leaving out those whose
        // properties cannot be read; none when the folder cannot be listed.
        virtual std::optional<std::vector<Child>> children(const Path& folder) = 0;
    };

    // The real file system. Folders are copied whole, links as links (never followed), file
    // modes and modification times kept; sockets, pipes and devices inside a folder are left
    // out. A folder is never copied into itself or a folder below it (EINVAL).
    static FileManager& defaultFileManager();

    // The steps for dropping `sources` into `target`: items already in the target are left
    // out, the others get free names. Touches nothing; only asks whether names exist.
    static Plan plan(const std::vector<Path>& sources, const Path& target,
                     FileManager& fileManager = defaultFileManager());
    // Copies each step in order; a failed copy is named in `failed` and the rest go on.
    static Result copy(const Plan& plan, FileManager& fileManager = defaultFileManager());
    static Result copy(const std::vector<Path>& sources, const Path& target,
                       FileManager& fileManager = defaultFileManager());

    // The name itself when free, else "<base> 2.<ext>", "<base> 3.<ext>", ... (no "." when the
    // name has no extension).
    static std::string freeName(std::string_view name, const std::function<bool(std::string_view)>& isTaken);

    // The folder's visible subfolders that are not housekeeping names, most recently modified
    // first (equal dates in listing order; no date counts as long ago), at most `limit`.
    static std::vector<Path> recentFolders(const Path& folder, int limit,
                                           FileManager& fileManager = defaultFileManager());
};

}  // namespace zarvo
