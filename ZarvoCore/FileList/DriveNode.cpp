/*
 * Computes what the file system is told about a list item, converts records to and from JSON, and
 * decides when two records, texts or names are acceptable or equal. Both record comparisons end in
 * the text helpers, so names and ids that differ only in Unicode composition count as the same.
 * The JSON calls hand over to the file list's codec, which owns the format. The functions keep no
 * state and take no lock.
 */
#include "ZarvoCore/FileList/DriveNode.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/NodeStore.hpp"
#include "ZarvoCore/FileList/TreeCodec.hpp"

#include <algorithm>

namespace zarvo {

DriveNode::FileInfo DriveNode::fileInfo() const {
    FileInfo info;
    // A negative size would wrap when made unsigned: -1 would be reported as 18446744073709551615
    // bytes.
    info.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    if (isFolder) {
        info.mode = files::folderKind | 0755;
        info.linkCount = 2;
        info.allocatedSize = 0;
        return info;
    }
    info.linkCount = 1;
    // Capped by onDiskBytes: a 10-byte file reports 10 bytes allocated, a 1 MB file 4096.
    info.allocatedSize = std::min<std::uint64_t>(info.size, onDiskBytes);
    info.mode = (isLink ? files::symbolicLinkKind : files::regularFileKind) | (isLink ? 0755 : 0644);
    return info;
}

// DriveTree::ensureRoot inserts this record when a list has no root; only the modification time
// varies.
DriveNode DriveNode::root(std::int64_t modifiedAt) {
    DriveNode n;
    n.id = rootID;
    n.remoteID = rootRemoteID;
    n.parentID = rootParentID;
    n.name = rootName;
    n.isFolder = true;
    n.size = 0;
    n.contentVersion = 1;
    n.createdAt = rootCreatedAt;
    n.modifiedAt = modifiedAt;
    n.dirty = false;
    n.clientID = rootClientID;
    return n;
}

bool operator==(const DriveNode& a, const DriveNode& b) {
    return a.id == b.id && a.parentID == b.parentID && a.isFolder == b.isFolder && a.size == b.size &&
           a.contentVersion == b.contentVersion && a.createdAt == b.createdAt &&
           a.modifiedAt == b.modifiedAt && a.dirty == b.dirty && a.metadataPending == b.metadataPending &&
           a.isLink == b.isLink && sameOptionalText(a.remoteID, b.remoteID) && sameText(a.name, b.name) &&
           sameText(a.clientID, b.clientID);
}

// DriveTree finds changed deletes for its journal line with this comparison, so a field left out
// here could change without reaching the disk.
bool operator==(const PendingDelete& a, const PendingDelete& b) {
    return a.localID == b.localID && a.isFolder == b.isFolder && a.contentVersion == b.contentVersion &&
           a.waitingForUpload == b.waitingForUpload && a.withContents == b.withContents &&
           a.unmatchedPasses == b.unmatchedPasses && a.unmatchedSince == b.unmatchedSince &&
           sameOptionalText(a.clientID, b.clientID) && sameOptionalText(a.remoteID, b.remoteID) &&
           sameOptionalText(a.parentRemoteID, b.parentRemoteID);
}

std::string DriveNode::toJson() const {
    std::string out;
    filelist::appendNode(out, filelist::NodeFields::of(*this));
    return out;
}

DriveNode DriveNode::fromJson(std::string_view json) {
    return filelist::decodeNode(json);
}

std::string PendingDelete::toJson() const {
    std::string out;
    filelist::appendPendingDelete(out, *this);
    return out;
}

PendingDelete PendingDelete::fromJson(std::string_view json) {
    return filelist::decodePendingDelete(json);
}

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII text is already composed: differing bytes mean differing text, unless the other
    // side is non-ASCII and composes to the same ASCII (a Kelvin sign composes to "K").
    if (filelist::isAscii(a) && filelist::isAscii(b)) return false;
    // An "é" stored as one code point (2 bytes) and as "e" plus a combining accent (3 bytes) meet
    // here as equal.
    return filelist::composed(a) == filelist::composed(b);
}

// An absent text equals only another absent one, not an empty string.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

bool isUsableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Counts bytes, not letters: 128 two-byte letters make 256 and are refused.
    if (name.size() > 255) return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return filelist::isAscii(name) || text::isValidUtf8(name);
}

}  // namespace zarvo
