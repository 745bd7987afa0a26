#include "ZarvoCore/FileList/TreeCodec.hpp"

#include "Platform/Text/Text.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo::filelist {

namespace od = simdjson::ondemand;

namespace {

// ---- writing helpers ----

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendUInt(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void appendKey(std::string& out, std::string_view key, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
}

// ---- reading helpers ----

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw RecordError(fmt::format("file list record: {}: {}", key, problem));
}

void check(simdjson::error_code e, std::string_view key) {
    if (e) fail(key, simdjson::error_message(e));
}

bool isNull(od::value& v) {
    bool null = false;
    if (v.is_null().get(null)) return false;
    return null;
}

template <typename T>
T readInteger(od::value& v, std::string_view key) {
    od::number n;
    if (v.get_number().get(n)) fail(key, "expected an integer");
    switch (n.get_number_type()) {
        case od::number_type::signed_integer: {
            const std::int64_t i = n.get_int64();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) fail(key, "integer out of range");
            }
            return static_cast<T>(i);
        }
        case od::number_type::unsigned_integer: {
            const std::uint64_t u = n.get_uint64();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(key, "integer out of range");
            return static_cast<T>(u);
        }
        case od::number_type::floating_point_number: {
            // A whole number written with a fraction part (12.0) reads as that integer.
            const double d = n.get_double();
            if (!std::isfinite(d) || std::trunc(d) != d) fail(key, "expected an integer");
            const double low = static_cast<double>(std::numeric_limits<T>::min());
            const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
            if (d < low || d >= high) fail(key, "integer out of range");
            return static_cast<T>(d);
        }
    }
    fail(key, "expected an integer");
}

bool readBool(od::value& v, std::string_view key) {
    bool b = false;
    if (v.get_bool().get(b)) fail(key, "expected a Boolean");
    return b;
}

std::string_view readString(od::value& v, std::string_view key) {
    std::string_view s;
    if (v.get_string().get(s)) fail(key, "expected a string");
    return s;
}

std::optional<std::string_view> readOptionalString(od::value& v, std::string_view key) {
    if (isNull(v)) return std::nullopt;
    return readString(v, key);
}

template <typename F>
void forEachField(od::value& v, std::string_view what, F&& f) {
    od::object obj;
    if (v.get_object().get(obj)) fail(what, "expected an object");
    for (auto field : obj) {
        check(field.error(), what);
        std::string_view key;
        check(field.unescaped_key().get(key), what);
        od::value value;
        check(field.value().get(value), key);
        f(key, value);
    }
}

template <typename F>
void forEachElement(od::value& v, std::string_view key, F&& f) {
    od::array arr;
    if (v.get_array().get(arr)) fail(key, "expected an array");
    for (auto element : arr) {
        od::value value;
        check(element.get(value), key);
        f(value);
    }
}

NodeFields readNodeFields(od::value& v) {
    enum : unsigned {
        kId = 1, kParent = 2, kName = 4, kFolder = 8, kSize = 16, kVersion = 32,
        kCreated = 64, kModified = 128, kDirty = 256, kClient = 512,
    };
    unsigned seen = 0;
    NodeFields n;
    forEachField(v, "node", [&](std::string_view key, od::value& value) {
        if (key == "id") {
            n.id = readInteger<NodeID>(value, key);
            seen |= kId;
        } else if (key == "remoteID") {
            n.remoteID = readOptionalString(value, key);
        } else if (key == "parentID") {
            n.parentID = readInteger<NodeID>(value, key);
            seen |= kParent;
        } else if (key == "name") {
            n.name = readString(value, key);
            seen |= kName;
        } else if (key == "isFolder") {
            n.isFolder = readBool(value, key);
            seen |= kFolder;
        } else if (key == "size") {
            n.size = readInteger<std::int64_t>(value, key);
            seen |= kSize;
        } else if (key == "contentVersion") {
            n.contentVersion = readInteger<std::int64_t>(value, key);
            seen |= kVersion;
        } else if (key == "createdAt") {
            n.createdAt = readInteger<std::int64_t>(value, key);
            seen |= kCreated;
        } else if (key == "modifiedAt") {
            n.modifiedAt = readInteger<std::int64_t>(value, key);
            seen |= kModified;
        } else if (key == "dirty") {
            n.dirty = readBool(value, key);
            seen |= kDirty;
        } else if (key == "clientID") {
            n.clientID = readString(value, key);
            seen |= kClient;
        } else if (key == "metadataPending") {
            if (!isNull(value)) n.metadataPending = readBool(value, key);
        } else if (key == "isLink") {
            if (!isNull(value)) n.isLink = readBool(value, key);
        }
    });
    static constexpr std::pair<unsigned, const char*> required[] = {
        {kId, "id"}, {kParent, "parentID"}, {kName, "name"}, {kFolder, "isFolder"},
        {kSize, "size"}, {kVersion, "contentVersion"}, {kCreated, "createdAt"},
        {kModified, "modifiedAt"}, {kDirty, "dirty"}, {kClient, "clientID"},
    };
    for (const auto& [bit, key] : required) {
        if (!(seen & bit)) fail(key, "missing");
    }
    return n;
}

DriveNode toNode(const NodeFields& f) {
    DriveNode d;
    d.id = f.id;
    if (f.remoteID) d.remoteID = std::string(*f.remoteID);
    d.parentID = f.parentID;
    d.name = std::string(f.name);
    d.isFolder = f.isFolder;
    d.size = f.size;
    d.contentVersion = f.contentVersion;
    d.createdAt = f.createdAt;
    d.modifiedAt = f.modifiedAt;
    d.dirty = f.dirty;
    d.clientID = std::string(f.clientID);
    d.metadataPending = f.metadataPending;
    d.isLink = f.isLink;
    return d;
}

PendingDelete readPendingDelete(od::value& v) {
    enum : unsigned { kLocal = 1, kFolder = 2, kVersion = 4, kWaiting = 8 };
    unsigned seen = 0;
    PendingDelete pd;
    forEachField(v, "pendingDelete", [&](std::string_view key, od::value& value) {
        if (key == "remoteID") {
            if (auto s = readOptionalString(value, key)) pd.remoteID = std::string(*s);
            else pd.remoteID.reset();
        } else if (key == "localID") {
            pd.localID = readInteger<NodeID>(value, key);
            seen |= kLocal;
        } else if (key == "isFolder") {
            pd.isFolder = readBool(value, key);
            seen |= kFolder;
        } else if (key == "contentVersion") {
            pd.contentVersion = readInteger<std::int64_t>(value, key);
            seen |= kVersion;
        } else if (key == "parentRemoteID") {
            if (auto s = readOptionalString(value, key)) pd.parentRemoteID = std::string(*s);
            else pd.parentRemoteID.reset();
        } else if (key == "waitingForUpload") {
            pd.waitingForUpload = readBool(value, key);
            seen |= kWaiting;
        }
    });
    if (!(seen & kLocal)) fail("localID", "missing");
    if (!(seen & kFolder)) fail("isFolder", "missing");
    if (!(seen & kVersion)) fail("contentVersion", "missing");
    if (!(seen & kWaiting)) fail("waitingForUpload", "missing");
    return pd;
}

std::vector<PendingDelete> readPendingDeletes(od::value& v, std::string_view key) {
    std::vector<PendingDelete> out;
    forEachElement(v, key, [&](od::value& e) { out.push_back(readPendingDelete(e)); });
    return out;
}

// Runs `f` on the root value of a document and insists that nothing follows it.
template <typename F>
void withDocument(od::parser& parser, const char* data, std::size_t size, std::size_t capacity, F&& f) {
    od::document doc;
    check(parser.iterate(data, size, capacity).get(doc), "document");
    od::value root;
    check(doc.get_value().get(root), "document");
    f(root);
    const char* location = nullptr;
    if (doc.current_location().get(location) == simdjson::SUCCESS) fail("document", "trailing content");
}

thread_local od::parser smallParser;

template <typename F>
void withSmallDocument(std::string_view json, F&& f) {
    PaddedText padded(json);
    withDocument(smallParser, padded.data(), padded.size(), padded.capacity(), std::forward<F>(f));
}

}  // namespace

// ---- writing ----

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    bool plain = true;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    // Text that is not UTF-8 cannot be read back from JSON; what reaches here was checked where
    // it entered, so replacing bad bytes only keeps the file readable.
    if (!isAscii(text) && !text::isValidUtf8(text)) {
        appendEscaped(out, text::nfc(text));
    } else if (plain) {
        out.append(text);
    } else {
        appendEscaped(out, text);
    }
    out.push_back('"');
}

void appendNode(std::string& out, const NodeFields& n) {
    out.push_back('{');
    appendKey(out, "id", true);
    appendUInt(out, n.id);
    if (n.remoteID) {
        appendKey(out, "remoteID");
        appendJsonString(out, *n.remoteID);
    }
    appendKey(out, "parentID");
    appendUInt(out, n.parentID);
    appendKey(out, "name");
    appendJsonString(out, n.name);
    appendKey(out, "isFolder");
    appendBool(out, n.isFolder);
    appendKey(out, "size");
    appendInt(out, n.size);
    appendKey(out, "contentVersion");
    appendInt(out, n.contentVersion);
    appendKey(out, "createdAt");
    appendInt(out, n.createdAt);
    appendKey(out, "modifiedAt");
    appendInt(out, n.modifiedAt);
    appendKey(out, "dirty");
    appendBool(out, n.dirty);
    appendKey(out, "clientID");
    appendJsonString(out, n.clientID);
    appendKey(out, "metadataPending");
    appendBool(out, n.metadataPending);
    appendKey(out, "isLink");
    appendBool(out, n.isLink);
    out.push_back('}');
}

void appendNode(std::string& out, const NodeImage& image, const CompactNode& c) {
    NodeFields f;
    f.id = c.id;
    f.remoteID = image.remoteID(c);
    f.parentID = c.parentID;
    f.name = image.name(c);
    f.isFolder = c.isFolder();
    f.size = c.size;
    f.contentVersion = c.contentVersion;
    f.createdAt = c.createdAt;
    f.modifiedAt = c.modifiedAt;
    f.dirty = c.isDirty();
    std::string client = image.clientID(c);
    f.clientID = client;
    f.metadataPending = c.is(CompactNode::metadataPending);
    f.isLink = c.is(CompactNode::link);
    appendNode(out, f);
}

void appendPendingDelete(std::string& out, const PendingDelete& pd) {
    out.push_back('{');
    bool first = true;
    if (pd.remoteID) {
        appendKey(out, "remoteID", true);
        appendJsonString(out, *pd.remoteID);
        first = false;
    }
    appendKey(out, "localID", first);
    appendUInt(out, pd.localID);
    appendKey(out, "isFolder");
    appendBool(out, pd.isFolder);
    appendKey(out, "contentVersion");
    appendInt(out, pd.contentVersion);
    if (pd.parentRemoteID) {
        appendKey(out, "parentRemoteID");
        appendJsonString(out, *pd.parentRemoteID);
    }
    appendKey(out, "waitingForUpload");
    appendBool(out, pd.waitingForUpload);
    out.push_back('}');
}

namespace {
void appendPendingDeletes(std::string& out, const std::vector<PendingDelete>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        appendPendingDelete(out, list[i]);
    }
    out.push_back(']');
}
}  // namespace

std::string encodeJournalLine(const JournalLine& line) {
    std::string out;
    out.reserve(256 + line.upsert.size() * 256);
    out.push_back('{');
    appendKey(out, "g", true);
    appendInt(out, line.g);
    appendKey(out, "upsert");
    out.push_back('[');
    for (std::size_t i = 0; i < line.upsert.size(); ++i) {
        if (i) out.push_back(',');
        appendNode(out, NodeFields::of(line.upsert[i]));
    }
    out.push_back(']');
    appendKey(out, "remove");
    out.push_back('[');
    for (std::size_t i = 0; i < line.remove.size(); ++i) {
        if (i) out.push_back(',');
        appendUInt(out, line.remove[i]);
    }
    out.push_back(']');
    appendKey(out, "nextID");
    appendUInt(out, line.nextID);
    appendKey(out, "seq");
    appendInt(out, line.seq);
    appendKey(out, "synced");
    appendBool(out, line.synced);
    appendKey(out, "pendingDeletes");
    appendPendingDeletes(out, line.pendingDeletes);
    out.push_back('}');
    return out;
}

std::string encodeSnapshot(const NodeImage& image, const SnapshotHeader& header) {
    std::string out;
    out.reserve(image.nodes.size() * 200 + 256);
    out.append("{\"nodes\":[");
    bool first = true;
    for (const auto& n : image.nodes) {
        if (!n.isLive()) continue;
        if (!first) out.push_back(',');
        first = false;
        appendNode(out, image, n);
    }
    out.push_back(']');
    appendKey(out, "nextID");
    appendUInt(out, header.nextID);
    appendKey(out, "seq");
    appendInt(out, header.seq);
    appendKey(out, "synced");
    appendBool(out, header.synced);
    appendKey(out, "pendingDeletes");
    appendPendingDeletes(out, header.pendingDeletes);
    appendKey(out, "journalGen");
    appendInt(out, header.journalGen);
    out.push_back('}');
    return out;
}

// ---- reading ----

PaddedText::PaddedText(std::string_view text) {
    reserve(text.size());
    if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
    size_ = text.size();
    std::memset(buffer_.get() + size_, 0, capacity_ - size_);
}

void PaddedText::reserve(std::size_t bytes) {
    const std::size_t wanted = bytes + simdjson::SIMDJSON_PADDING;
    if (wanted <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[wanted]);
    if (size_ > 0) std::memcpy(bigger.get(), buffer_.get(), size_);
    buffer_ = std::move(bigger);
    capacity_ = wanted;
}

bool PaddedText::readFile(const std::string& path) {
    size_ = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    // The file may grow while it is read (the journal); read until end of file.
    reserve(static_cast<std::size_t>(st.st_size) + 4096);
    bool ok = true;
    for (;;) {
        const std::size_t room = capacity_ - simdjson::SIMDJSON_PADDING - size_;
        if (room == 0) {
            reserve((capacity_ - simdjson::SIMDJSON_PADDING) * 2);
            continue;
        }
        const ssize_t n = ::read(fd, buffer_.get() + size_, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        size_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) size_ = 0;
    std::memset(buffer_.get() + size_, 0, capacity_ - size_);
    return ok;
}

SnapshotHeader decodeSnapshot(const PaddedText& text, const std::function<void(const NodeFields&)>& node) {
    od::parser parser;
    SnapshotHeader header;
    enum : unsigned { kNodes = 1, kNext = 2, kSeq = 4, kSynced = 8 };
    unsigned seen = 0;
    withDocument(parser, text.data(), text.size(), text.capacity(), [&](od::value& root) {
        forEachField(root, "snapshot", [&](std::string_view key, od::value& value) {
            if (key == "nodes") {
                forEachElement(value, key, [&](od::value& e) { node(readNodeFields(e)); });
                seen |= kNodes;
            } else if (key == "nextID") {
                header.nextID = readInteger<NodeID>(value, key);
                seen |= kNext;
            } else if (key == "seq") {
                header.seq = readInteger<std::int64_t>(value, key);
                seen |= kSeq;
            } else if (key == "synced") {
                header.synced = readBool(value, key);
                seen |= kSynced;
            } else if (key == "pendingDeletes") {
                if (!isNull(value)) header.pendingDeletes = readPendingDeletes(value, key);
            } else if (key == "journalGen") {
                if (!isNull(value)) header.journalGen = readInteger<std::int64_t>(value, key);
            }
        });
    });
    if (!(seen & kNodes)) fail("nodes", "missing");
    if (!(seen & kNext)) fail("nextID", "missing");
    if (!(seen & kSeq)) fail("seq", "missing");
    if (!(seen & kSynced)) fail("synced", "missing");
    return header;
}

JournalLine decodeJournalLine(std::string_view json) {
    JournalLine line;
    enum : unsigned { kG = 1, kUpsert = 2, kRemove = 4, kNext = 8, kSeq = 16, kSynced = 32, kPending = 64 };
    unsigned seen = 0;
    withSmallDocument(json, [&](od::value& root) {
        forEachField(root, "journal line", [&](std::string_view key, od::value& value) {
            if (key == "g") {
                line.g = readInteger<std::int64_t>(value, key);
                seen |= kG;
            } else if (key == "upsert") {
                line.upsert.clear();
                forEachElement(value, key, [&](od::value& e) { line.upsert.push_back(toNode(readNodeFields(e))); });
                seen |= kUpsert;
            } else if (key == "remove") {
                line.remove.clear();
                forEachElement(value, key, [&](od::value& e) { line.remove.push_back(readInteger<NodeID>(e, key)); });
                seen |= kRemove;
            } else if (key == "nextID") {
                line.nextID = readInteger<NodeID>(value, key);
                seen |= kNext;
            } else if (key == "seq") {
                line.seq = readInteger<std::int64_t>(value, key);
                seen |= kSeq;
            } else if (key == "synced") {
                line.synced = readBool(value, key);
                seen |= kSynced;
            } else if (key == "pendingDeletes") {
                line.pendingDeletes = readPendingDeletes(value, key);
                seen |= kPending;
            }
        });
    });
    static constexpr std::pair<unsigned, const char*> required[] = {
        {kG, "g"}, {kUpsert, "upsert"}, {kRemove, "remove"}, {kNext, "nextID"},
        {kSeq, "seq"}, {kSynced, "synced"}, {kPending, "pendingDeletes"},
    };
    for (const auto& [bit, key] : required) {
        if (!(seen & bit)) fail(key, "missing");
    }
    return line;
}

DriveNode decodeNode(std::string_view json) {
    DriveNode node;
    withSmallDocument(json, [&](od::value& root) { node = toNode(readNodeFields(root)); });
    return node;
}

PendingDelete decodePendingDelete(std::string_view json) {
    PendingDelete pd;
    withSmallDocument(json, [&](od::value& root) { pd = readPendingDelete(root); });
    return pd;
}

}  // namespace zarvo::filelist
