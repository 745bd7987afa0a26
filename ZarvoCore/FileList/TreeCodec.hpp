#pragma once
// Reading and writing the file list's JSON (internal to the file list): node and pending-delete
// objects, snapshot documents and journal lines. Reading uses simdjson on-demand, because a
// snapshot of a large drive holds a million node objects; writing appends to a string.

#include "Platform/Files/Files.hpp"
#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/FileList/NodeStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::filelist {

struct SnapshotHeader {
    NodeID nextID = DriveNode::firstID;
    std::int64_t seq = 0;
    bool synced = false;
    std::vector<PendingDelete> pendingDeletes;
    std::int64_t journalGen = 0;
};

struct JournalLine {
    std::int64_t g = 0;
    std::vector<DriveNode> upsert;
    std::vector<NodeID> remove;
    NodeID nextID = DriveNode::firstID;
    std::int64_t seq = 0;
    bool synced = false;
    // The queued deletes after the line: the whole list ("pendingDeletes"), or the list before
    // the line with the entries at `deletesDropped` (ascending positions in it) taken out and
    // `deletesAdded` appended. A long queue changes by one entry at a time, and writing it whole
    // into every line made each line as long as the queue.
    std::optional<std::vector<PendingDelete>> pendingDeletes;
    std::vector<std::uint64_t> deletesDropped;
    std::vector<PendingDelete> deletesAdded;
};

// ---- writing ----
void appendJsonString(std::string& out, std::string_view text);
void appendNode(std::string& out, const NodeFields& node);
void appendNode(std::string& out, const NodeImage& image, const CompactNode& node);
void appendPendingDelete(std::string& out, const PendingDelete& pd);
// One journal line without its line feed.
std::string encodeJournalLine(const JournalLine& line);
// The whole snapshot document from a still picture of the nodes, handed to `sink` in order.
void writeSnapshot(const NodeImage& image, const SnapshotHeader& header,
                   const std::function<void(std::string_view)>& sink);
std::string encodeSnapshot(const NodeImage& image, const SnapshotHeader& header);

// ---- reading ----
// Bytes with room for the parser's padding after them. Large files are mapped rather than
// read: copying a snapshot of a few hundred megabytes into fresh memory costs more than parsing it.
class PaddedText {
  public:
    PaddedText() = default;
    explicit PaddedText(std::string_view text);
    ~PaddedText();
    PaddedText(PaddedText&& other) noexcept;
    PaddedText& operator=(PaddedText&& other) noexcept;
    PaddedText(const PaddedText&) = delete;
    PaddedText& operator=(const PaddedText&) = delete;

    // Reads a whole file; false when it cannot be opened or read. Only a file that is replaced
    // whole and never shrunk in place may be mapped: touching a mapped page past a cut end kills
    // the reader with SIGBUS.
    enum class Mapping { allowed, never };
    bool readFile(const std::string& path, Mapping mapping);
    std::string_view text() const { return {data_, size_}; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

  private:
    void release();
    // Grows the owned buffer to at least `bytes` of text plus the padding, keeping what is there.
    void reserve(std::size_t bytes);

    std::unique_ptr<char[]> buffer_;  // not zeroed
    std::optional<files::MappedFile> mapping_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // usable bytes, padding included
};

// Nodes decoded into compact form, in document order; the records in ranges[i] point into
// texts[arenaOf[i]]. Records with no flags are unused room.
struct DecodedNodes {
    NodeVector nodes;
    std::vector<TextArena> texts;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<std::size_t> arenaOf;
};

// Decodes a snapshot, calling `node` for every node object in order (views valid during the
// call). Throws RecordError when the document or any record in it does not decode.
SnapshotHeader decodeSnapshot(const PaddedText& text, const std::function<void(const NodeFields&)>& node);

// The same, split over several threads when the document has the layout this program writes
// ({"nodes":[{"id":...},...],"nextID":...}): the node array is cut into pieces at object
// boundaries that cannot sit inside a string, and each piece decodes on its own. Pieces come
// back in document order. Throws RecordError like decodeSnapshot; a document of another layout
// decodes in one piece.
SnapshotHeader decodeSnapshotParallel(const PaddedText& text, DecodedNodes& decoded);

// Decodes one journal line (no line feed). Throws RecordError.
JournalLine decodeJournalLine(std::string_view line);

DriveNode decodeNode(std::string_view json);
PendingDelete decodePendingDelete(std::string_view json);

}  // namespace zarvo::filelist
