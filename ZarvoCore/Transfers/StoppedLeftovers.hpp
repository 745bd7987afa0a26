#pragma once
// Files of stopped uploads that were taken out to "Tandry stopped uploads" in the Downloads
// folder: finding them, deleting the ones the drive already holds with the same content, and
// putting the others back into the drive one at a time (copy in, wait for the upload, delete).

#include "Platform/Clock/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

struct StoppedLeftovers {
    static constexpr const char* folderName = "Tandry stopped uploads";

    struct Leftover {
        std::filesystem::path url;
        std::string path;  // relative to the scanned folder, "/"-separated: where it belongs in the drive
        std::int64_t size = 0;
        bool operator==(const Leftover&) const = default;
    };

    struct Outcome {
        enum class Kind { uploaded, alreadyInTandry };
        Kind kind = Kind::alreadyInTandry;
        std::string path;  // uploaded: the drive path of the copy
        bool operator==(const Outcome&) const = default;
        static Outcome uploaded(std::string path) { return {Kind::uploaded, std::move(path)}; }
        static Outcome alreadyInTandry() { return {Kind::alreadyInTandry, {}}; }
    };

    using IsInCloud = std::function<bool(const std::string& drivePath)>;
    // May throw; the throw ends putBack.
    using IsUploaded = std::function<bool(const std::string& drivePath, std::stop_token stop)>;

    // "Tandry stopped uploads" in the user's Downloads folder.
    static std::filesystem::path defaultFolder();

    // Regular files below `folder` whose own names don't begin with ".", smallest first.
    static std::vector<Leftover> scan(const std::filesystem::path& folder);
    static std::int64_t totalBytes(const std::vector<Leftover>& leftovers);
    // Whether both files hold the same bytes (compared 1 MiB at a time); false when one can't be opened.
    static bool same(const std::filesystem::path& a, const std::filesystem::path& b);
    static bool removeIfAlreadyIn(const Leftover& leftover, const std::filesystem::path& driveRoot,
                                  const IsInCloud& isInCloud);
    // Throws: folder creation and copy errors, isUploaded's failure, ENOENT when the copy vanished
    // while waiting, CancellationError, the leftover's deletion error.
    static Outcome putBack(const Leftover& leftover, const std::filesystem::path& driveRoot,
                           const std::string& deviceName, const IsInCloud& isInCloud,
                           const IsUploaded& isUploaded, Clock::Duration pollEvery, std::stop_token stop = {},
                           Clock& clock = Clock::system());
    static void removeEmptyFolders(const std::filesystem::path& root);
};

}  // namespace zarvo
