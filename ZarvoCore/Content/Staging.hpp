#pragma once
// The staging area: the local content of items being written and not yet uploaded, one
// plain file per item named by its local id, plus the JSON notes of direct transfers and
// temporary copies for uploads. No state in memory; every call goes to the file system
// and may run on any thread. Failures of reads, writes and moves throw std::system_error
// (DriveError where the drive names the case).

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/ByteRange.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

class Staging {
  public:
    using ItemID = std::uint64_t;

    // The note kept beside the content of a file uploaded while it is still being copied in.
    struct StreamNote {
        std::int64_t size = 0;      // announced when the transfer began
        std::int64_t released = 0;  // uploaded bytes from the start whose blocks were freed
        std::int64_t keepHead = 0;  // bytes at the start that are never freed
        bool closed = false;        // the writer has closed the file
        std::optional<bool> inMemory;

        bool operator==(const StreamNote&) const = default;

        std::string encode() const;
        // None when the text is not a note (the first four keys are required).
        static std::optional<StreamNote> decode(std::string_view text);
    };

    static constexpr const char* markerName = ".tandry-staging";
    static constexpr const char* temporaryPrefix = ".tmp-";
    static constexpr const char* streamSuffix = ".stream";
    static constexpr const char* setAsideName = "Recovered";

    explicit Staging(std::filesystem::path root, Clock& clock = Clock::system());

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path url(ItemID id) const;
    bool exists(ItemID id) const;
    std::optional<std::int64_t> size(ItemID id) const;

    // Creates an empty file when none is there; DriveError noSpace on a full disk.
    void create(ItemID id);
    // Up to `length` bytes from `offset`; fewer at the end, none at or past it.
    std::string read(ItemID id, std::int64_t offset, std::int64_t length) const;
    // Writes all of `data` or throws; a write that fails partway leaves the file's length as it was.
    void write(ItemID id, std::int64_t offset, std::string_view data);
    // Writes what the disk takes: fewer bytes than given when it fills up partway (as a local
    // disk answers), an error when nothing fits. The file holds exactly the bytes counted.
    std::int64_t writeSome(ItemID id, std::int64_t offset, std::string_view data);
    void truncate(ItemID id, std::int64_t size);
    // Grows only.
    void extend(ItemID id, std::int64_t size);
    void remove(ItemID id);

    std::filesystem::path temporaryURL() const;
    // Moves a finished file in as the item's content, unless it has content already (then
    // the incoming file is deleted).
    void install(ItemID id, const std::filesystem::path& from);
    // A stable copy of the content for an upload (cloned where the file system can);
    // the caller deletes it. DriveError ioFailed once parts were released or held in memory.
    std::filesystem::path snapshot(ItemID id);

    std::optional<StreamNote> streamNote(ItemID id) const;
    void saveStreamNote(const StreamNote& note, ItemID id);
    void removeStreamNote(ItemID id);
    // Saves the note, then frees the disk blocks of `range`; DriveError ioFailed when the
    // blocks cannot be freed.
    void release(ItemID id, ByteRange range, const StreamNote& note);

    // Moves the content to "Recovered" beside the staging folder; false when it cannot.
    bool setAside(ItemID id);
    void dropOldSetAside(double olderThanSeconds);
    std::filesystem::path setAsideRoot() const;

    void cleanTemporaryFiles();
    bool repairIfRemoved();

  private:
    std::filesystem::path noteURL(ItemID id) const;

    static std::int64_t writeBytes(const std::filesystem::path& file, std::int64_t offset,
                                   std::string_view data, bool all);

    std::filesystem::path root_;
    Clock* clock_;
};

}  // namespace zarvo
