#pragma once
// The records of the drive's file list: one item (`DriveNode`), a deletion still to be sent
// to the service (`PendingDelete`), and what the file system reports for an item
// (`DriveNode::FileInfo`). Value records, written as JSON objects into the snapshot and the
// journal and read back by the drive and by the programs that only read the list.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

using NodeID = std::uint64_t;

struct DriveNode {
    struct FileInfo {
        std::uint64_t size = 0;
        std::uint64_t allocatedSize = 0;
        std::uint32_t mode = 0;
        std::uint32_t linkCount = 0;

        bool operator==(const FileInfo&) const = default;
    };

    static constexpr NodeID rootID = 2;
    // The root's parent; no node carries this id.
    static constexpr NodeID rootParentID = 1;
    // Parent of an item whose folder is not in the list yet.
    static constexpr NodeID orphanParentID = 0;
    // Local ids are handed out from here upward.
    static constexpr NodeID firstID = 1000;
    // The most a file or link reports as allocated on disk.
    static constexpr std::uint64_t onDiskBytes = 4096;
    // The root's creation time, 2026-01-01 00:00:00 UTC.
    static constexpr std::int64_t rootCreatedAt = 1767225600000;
    static constexpr const char* rootName = "Tandry";
    static constexpr const char* rootRemoteID = "root";
    static constexpr const char* rootClientID = "root";

    NodeID id = 0;
    std::optional<std::string> remoteID;
    NodeID parentID = 0;
    std::string name;
    bool isFolder = false;
    std::int64_t size = 0;
    std::int64_t contentVersion = 0;
    std::int64_t createdAt = 0;   // ms since 1970
    std::int64_t modifiedAt = 0;  // ms since 1970
    bool dirty = false;
    std::string clientID;
    bool metadataPending = false;
    bool isLink = false;

    FileInfo fileInfo() const;

    // The root record, modified at `modifiedAt` (ms since 1970).
    static DriveNode root(std::int64_t modifiedAt);

    // Field by field; texts compare as Unicode text (canonically equivalent forms are equal).
    friend bool operator==(const DriveNode& a, const DriveNode& b);

    // Compact JSON object, keys in field order, `remoteID` left out when none.
    std::string toJson() const;
    // Strict reading: required keys present with the right type, optional keys may be
    // missing or null, unknown keys ignored. Throws `RecordError`.
    static DriveNode fromJson(std::string_view json);
};

struct PendingDelete {
    std::optional<std::string> remoteID;
    NodeID localID = 0;
    bool isFolder = false;
    std::int64_t contentVersion = 0;
    std::optional<std::string> parentRemoteID;
    bool waitingForUpload = false;
    // A folder whose items were removed here before it: one delete takes the folder with what is
    // in it, instead of one delete per item first.
    bool withContents = false;
    // The removed item's client id while its creation may have reached the service unanswered
    // (its upload was stopped, or the drive ended): the change feed that names that id gives
    // the delete its service id. Given up after complete passes without it over some minutes.
    std::optional<std::string> clientID{};
    int unmatchedPasses = 0;
    std::int64_t unmatchedSince = 0;  // ms since 1970, at the first such pass

    // Only waits to hear of its item: no work for the service yet.
    bool awaitsItsItem() const { return !remoteID && clientID && !waitingForUpload; }

    friend bool operator==(const PendingDelete& a, const PendingDelete& b);

    std::string toJson() const;
    static PendingDelete fromJson(std::string_view json);
};

// A file-list record or file that does not decode. The text names the key, never its value.
class RecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Equality of texts as Unicode text: the same bytes, or the same after canonical composition.
bool sameText(std::string_view a, std::string_view b);
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A name that can be one component of a path on the volume: not empty, not "." or "..",
// no "/" and no NUL, at most 255 bytes, valid UTF-8.
bool isUsableName(std::string_view name);

}  // namespace zarvo
