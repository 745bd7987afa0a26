/*
 * Turns the file list's nodes, pending deletes, journal lines and snapshots into JSON and back.
 * Writing appends to strings; a snapshot is encoded in parallel batches that reach a sink in slot
 * order. Reading goes forward through the JSON once, takes the keys in whatever order they come,
 * and throws RecordError when a required key is missing or a value has the wrong type. A snapshot
 * laid out as the writer does it is cut between nodes and decoded on the work pool, with a decode
 * in one piece to fall back on. Text read from a document is only a view until it is copied into a
 * record or an arena.
 */
#include "ZarvoCore/FileList/TreeCodec.hpp"

#include "ZarvoCore/Foundation/WorkPool.hpp"

#include "Platform/Text/Text.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace zarvo::filelist {

namespace od = simdjson::ondemand;

namespace {

// ---- writing helpers ----

void appendInt(std::string& out, std::int64_t v) {
    // Room for any 64-bit value: the longest, -9223372036854775808, takes 20 characters, so
    // to_chars cannot run out of space.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendUInt(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendBool(std::string& out, bool v) {
    out.append(v ? "true" : "false");
}

// The key is copied as it stands, so it must be text that needs no escaping. `first` leaves out
// the comma that parts it from the field before.
void appendKey(std::string& out, std::string_view key, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        // Compared as unsigned: where plain char is signed, the bytes of non-ASCII text are
        // negative and would pass for control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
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

// Turns a simdjson error into a RecordError that names the key being read. Success has the code
// zero and passes through.
void check(simdjson::error_code e, std::string_view key) {
    if (e) fail(key, simdjson::error_message(e));
}

// A value that is not null stays unread, so the caller can still read it by its type. An error
// counts as not null, and the typed read that follows then reports it under its key.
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
                // The cast would wrap a negative number round to a huge one: -1 would become the
                // largest T.
                if (i < 0) fail(key, "integer out of range");
            }
            return static_cast<T>(i);
        }
        // simdjson uses this type only for integers too large for int64. With T = int64_t every
        // such value is refused, from 9223372036854775808 on; with a 64-bit unsigned T they all
        // fit.
        case od::number_type::unsigned_integer: {
            const std::uint64_t u = n.get_uint64();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                fail(key, "integer out of range");
            return static_cast<T>(u);
        }
        case od::number_type::floating_point_number: {
            // A whole number written with a fraction part (12.0) reads as that integer.
            const double d = n.get_double();
            // 12.5 truncates to 12, differs from itself and is refused; 12.0 and 1e3 go on to the
            // range test.
            if (!std::isfinite(d) || std::trunc(d) != d) fail(key, "expected an integer");
            const double low = static_cast<double>(std::numeric_limits<T>::min());
            // `digits` leaves out the sign bit, so for int64_t this is 2^63, which a double holds
            // exactly. The maximum, 2^63 - 1, would round up to 2^63, and a test against it with
            // <= would let 2^63 through to a cast with undefined behaviour. Hence the limit is one
            // past the maximum and compared with >=.
            const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
            if (d < low || d >= high) fail(key, "integer out of range");
            return static_cast<T>(d);
        }
    }
    fail(key, "expected an integer");
}

// Generations count up by one per journal line: the highest one could not be followed.
std::int64_t readGeneration(od::value& v, std::string_view key, std::int64_t lowest) {
    const auto g = readInteger<std::int64_t>(v, key);
    // Journal lines pass 1 as the lowest and snapshots pass 0, so generation 0 is accepted only in
    // a snapshot.
    if (g < lowest || g == std::numeric_limits<std::int64_t>::max()) fail(key, "generation out of range");
    return g;
}

bool readBool(od::value& v, std::string_view key) {
    bool b = false;
    if (v.get_bool().get(b)) fail(key, "expected a Boolean");
    return b;
}

// The view points into the parser's string buffer, where escapes are already resolved. It lasts
// only until that parser is destroyed or starts another document, so text that is kept must be
// copied.
std::string_view readString(od::value& v, std::string_view key) {
    std::string_view s;
    if (v.get_string().get(s)) fail(key, "expected a string");
    return s;
}

std::optional<std::string_view> readOptionalString(od::value& v, std::string_view key) {
    if (isNull(v)) return std::nullopt;
    return readString(v, key);
}

// Hands each key and its value to `f`, in document order. The parser only moves forward, so `f`
// must read the value before it returns; a value it leaves alone is skipped, which is how unknown
// keys are ignored. A key that occurs twice reaches `f` twice.
template <typename F>
void forEachField(od::value& v, std::string_view what, F&& f) {
    od::object obj;
    if (v.get_object().get(obj)) fail(what, "expected an object");
    for (auto result : obj) {
        // Checked before the field is taken, because value_unsafe does not look at the error
        // itself.
        check(result.error(), what);
        od::field field = result.value_unsafe();
        // Keys are read in place unless they hold an escape, which needs copying out.
        const char* raw = field.key().raw();
        std::size_t length = 0;
        while (raw[length] != '"' && raw[length] != '\\') ++length;
        std::string_view key(raw, length);
        if (raw[length] == '\\') check(field.unescaped_key().get(key), what);
        od::value& value = field.value();
        f(key, value);
    }
}

// Hands the elements to `f` in order, and an empty array never calls it. null is not an empty
// array and fails, so a caller that accepts null must test for it first.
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

// Reads one node, noting each required key as a bit in `seen`. remoteID, metadataPending and
// isLink may be absent, and then keep the values NodeFields starts with. The name, remoteID and
// clientID in the result are views into the parser's buffer, so toNode or fillCompact must take
// them over while the document is still open.
NodeFields readNodeFields(od::value& v) {
    enum : unsigned {
        kId = 1,
        kParent = 2,
        kName = 4,
        kFolder = 8,
        kSize = 16,
        kVersion = 32,
        kCreated = 64,
        kModified = 128,
        kDirty = 256,
        kClient = 512,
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
            // null counts as absent for this key and isLink, whereas a null in a required Boolean
            // such as `dirty` fails.
            if (!isNull(value)) n.metadataPending = readBool(value, key);
        } else if (key == "isLink") {
            if (!isNull(value)) n.isLink = readBool(value, key);
        }
    });
    static constexpr std::pair<unsigned, const char*> required[] = {
        {kId, "id"},       {kParent, "parentID"},        {kName, "name"},         {kFolder, "isFolder"},
        {kSize, "size"},   {kVersion, "contentVersion"}, {kCreated, "createdAt"}, {kModified, "modifiedAt"},
        {kDirty, "dirty"}, {kClient, "clientID"},
    };
    // Presence can be judged only after the whole object is read, since the keys may come in any
    // order. If several are missing, the first in the table is the one named.
    for (const auto& [bit, key] : required) {
        if (!(seen & bit)) fail(key, "missing");
    }
    return n;
}

// Copies the parser's views into strings of the node's own, so that the node outlives the document
// it was read from.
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

// localID, isFolder, contentVersion and waitingForUpload must be present; the other keys may be
// absent or null. The strings are copied, so the result does not depend on the parser.
PendingDelete readPendingDelete(od::value& v) {
    enum : unsigned { kLocal = 1, kFolder = 2, kVersion = 4, kWaiting = 8 };
    unsigned seen = 0;
    PendingDelete pd;
    forEachField(v, "pendingDelete", [&](std::string_view key, od::value& value) {
        if (key == "remoteID") {
            if (auto s = readOptionalString(value, key))
                pd.remoteID = std::string(*s);
            else
                pd.remoteID.reset();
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
            if (auto s = readOptionalString(value, key))
                pd.parentRemoteID = std::string(*s);
            else
                pd.parentRemoteID.reset();
        } else if (key == "waitingForUpload") {
            pd.waitingForUpload = readBool(value, key);
            seen |= kWaiting;
        } else if (key == "withContents") {
            pd.withContents = !isNull(value) && readBool(value, key);
        } else if (key == "clientID") {
            if (auto s = readOptionalString(value, key)) pd.clientID = std::string(*s);
        } else if (key == "unmatchedPasses") {
            pd.unmatchedPasses = isNull(value) ? 0 : readInteger<int>(value, key);
        } else if (key == "unmatchedSince") {
            pd.unmatchedSince = isNull(value) ? 0 : readInteger<std::int64_t>(value, key);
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
    // `size` is the JSON alone and `capacity` the whole readable buffer. simdjson reads a little
    // past the end of the text and refuses a buffer with less than SIMDJSON_PADDING bytes to
    // spare.
    check(parser.iterate(data, size, capacity).get(doc), "document");
    od::value root;
    // A document that is a bare number, string or other scalar fails here, as simdjson hands out
    // only an object or array root as a value.
    check(doc.get_value().get(root), "document");
    f(root);
    const char* location = nullptr;
    // At the end of the document simdjson has no location to give and returns an error, so success
    // here means that something is left, as in `{}{}`. `f` must therefore read the root to its
    // end, or its remainder would count as trailing content.
    if (doc.current_location().get(location) == simdjson::SUCCESS) fail("document", "trailing content");
}

// Kept per thread so that its buffers are reused from one small record to the next. A parser
// serves one document at a time, so a callback of withSmallDocument must not decode another small
// record on the same thread.
thread_local od::parser smallParser;

template <typename F>
void withSmallDocument(std::string_view json, F&& f) {
    // The copy adds the padding that a plain view cannot promise. It goes away with this call, so
    // `f` has to copy whatever it keeps.
    PaddedText padded(json);
    withDocument(smallParser, padded.data(), padded.size(), padded.capacity(), std::forward<F>(f));
}

}  // namespace

// ---- writing ----

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    // Looked through first, so that text without escapes is appended in one piece instead of byte
    // by byte.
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

namespace {

// Writing into a buffer sized beforehand: a snapshot holds a million nodes, and checking the
// capacity for every character costs more than the rest of the encoding.
struct Cursor {
    // The next byte to write. The cursor does not know where the buffer ends: appendNode makes
    // room for the worst case beforehand, and a field added there must be counted into that room.
    char* p;

    void raw(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    // The end passed to to_chars is simply 24 bytes on, enough for any 64-bit number; it is no
    // check against the real end of the buffer.
    void uint(std::uint64_t v) { p = std::to_chars(p, p + 24, v).ptr; }
    void sint(std::int64_t v) { p = std::to_chars(p, p + 24, v).ptr; }
    void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
    // `text` must be valid UTF-8.
    void string(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        *p++ = '"';
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c != '"' && c != '\\') {
                *p++ = ch;
                continue;
            }
            *p++ = '\\';
            switch (c) {
                case '"':
                    *p++ = '"';
                    break;
                case '\\':
                    *p++ = '\\';
                    break;
                case '\n':
                    *p++ = 'n';
                    break;
                case '\r':
                    *p++ = 'r';
                    break;
                case '\t':
                    *p++ = 't';
                    break;
                case '\b':
                    *p++ = 'b';
                    break;
                case '\f':
                    *p++ = 'f';
                    break;
                default:
                    // The backslash is already written above, so only the rest of the escape is
                    // added here.
                    raw("u00");
                    *p++ = hex[c >> 4];
                    *p++ = hex[c & 15];
            }
        }
        *p++ = '"';
    }
};

// Text that is not UTF-8 cannot be read back from JSON. What reaches here was checked where it
// entered, so replacing bad bytes only keeps the file readable.
std::string_view usable(std::string_view text, std::string& holder) {
    // The result views either `text` itself or the repaired copy in `holder`, so both must outlive
    // its use.
    if (isAscii(text) || text::isValidUtf8(text)) return text;
    holder = text::nfc(text);
    return holder;
}

}  // namespace

// Encodes one node directly into `out`: the string grows by the most a node could need, the cursor
// fills it, and the unused end is cut off. The object must go on starting with `{"id":` and no
// spaces, because decodeSnapshotParallel searches for that text to cut between nodes and to count
// them.
void appendNode(std::string& out, const NodeFields& n) {
    // One holder per text, since all three may need repair and their views are in use together; a
    // shared holder would overwrite the earlier view.
    std::string nameHolder;
    std::string remoteHolder;
    std::string clientHolder;
    const std::string_view name = usable(n.name, nameHolder);
    const std::optional<std::string_view> remote =
        n.remoteID ? std::optional<std::string_view>(usable(*n.remoteID, remoteHolder)) : std::nullopt;
    const std::string_view client = usable(n.clientID, clientHolder);
    // Keys, punctuation, six numbers of up to 20 characters, four Booleans and the quotes round
    // the texts come to 300 bytes at most, so 400 covers them. Each byte of text may take six. A
    // 10-byte name with a 36-byte clientID and no remoteID reserves 400 + 6 * 46 = 676 bytes.
    const std::size_t most = 400 + 6 * (name.size() + client.size() + (remote ? remote->size() : 0));
    const std::size_t start = out.size();
    out.resize(start + most);
    Cursor c{out.data() + start};
    c.raw(R"({"id":)");
    c.uint(n.id);
    // A missing remoteID is left out, not written as null; readNodeFields takes both as none.
    if (remote) {
        c.raw(R"(,"remoteID":)");
        c.string(*remote);
    }
    c.raw(R"(,"parentID":)");
    c.uint(n.parentID);
    c.raw(R"(,"name":)");
    c.string(name);
    c.raw(R"(,"isFolder":)");
    c.boolean(n.isFolder);
    c.raw(R"(,"size":)");
    c.sint(n.size);
    c.raw(R"(,"contentVersion":)");
    c.sint(n.contentVersion);
    c.raw(R"(,"createdAt":)");
    c.sint(n.createdAt);
    c.raw(R"(,"modifiedAt":)");
    c.sint(n.modifiedAt);
    c.raw(R"(,"dirty":)");
    c.boolean(n.dirty);
    c.raw(R"(,"clientID":)");
    c.string(client);
    c.raw(R"(,"metadataPending":)");
    c.boolean(n.metadataPending);
    c.raw(R"(,"isLink":)");
    c.boolean(n.isLink);
    *c.p++ = '}';
    // The cursor points into `out` itself, so `out` must not be resized between the growth above
    // and this cut.
    out.resize(static_cast<std::size_t>(c.p - out.data()));
}

// Gathers the compact record's fields, with the texts looked up in the image, and encodes them
// through the other overload, so both kinds of node get the same layout.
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
    // `f` holds only a view of the clientID, so the string must live here until the node is
    // written.
    std::string client = image.clientID(c);
    f.clientID = client;
    f.metadataPending = c.is(CompactNode::metadataPending);
    f.isLink = c.is(CompactNode::link);
    appendNode(out, f);
}

// Writes the four fields that readPendingDelete requires every time, and the others only when they
// are set.
void appendPendingDelete(std::string& out, const PendingDelete& pd) {
    out.push_back('{');
    // remoteID may be left out, and then localID is the first key and must go without a comma.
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
    if (pd.withContents) {
        appendKey(out, "withContents");
        appendBool(out, true);
    }
    if (pd.clientID) {
        appendKey(out, "clientID");
        appendJsonString(out, *pd.clientID);
    }
    // The two go together: while unmatchedPasses is 0, unmatchedSince is not written either.
    if (pd.unmatchedPasses != 0) {
        appendKey(out, "unmatchedPasses");
        appendInt(out, pd.unmatchedPasses);
        appendKey(out, "unmatchedSince");
        appendInt(out, pd.unmatchedSince);
    }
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

// Encodes one journal line as a single JSON object, without a line end. Line feeds inside names
// are escaped, so the result holds no line break. The keys up to `synced` are written even when
// their lists are empty, because decodeJournalLine requires them.
std::string encodeJournalLine(const JournalLine& line) {
    std::string out;
    // An estimate that saves regrowing the string, not a limit.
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
    // A list that is given but empty is still written, as [], so that the reader can tell it from
    // one that was not given.
    if (line.pendingDeletes) {
        appendKey(out, "pendingDeletes");
        appendPendingDeletes(out, *line.pendingDeletes);
    }
    // The caller must give these in strictly ascending order, and neither these nor deletesAdded
    // together with pendingDeletes; decodeJournalLine refuses such lines.
    if (!line.deletesDropped.empty()) {
        appendKey(out, "deletesDropped");
        out.push_back('[');
        for (std::size_t i = 0; i < line.deletesDropped.size(); ++i) {
            if (i) out.push_back(',');
            appendUInt(out, line.deletesDropped[i]);
        }
        out.push_back(']');
    }
    if (!line.deletesAdded.empty()) {
        appendKey(out, "deletesAdded");
        appendPendingDeletes(out, line.deletesAdded);
    }
    out.push_back('}');
    return out;
}

// Passes the snapshot to `sink` piece by piece, in order and from the calling thread. Each piece
// is valid only during the call, since its buffer is reused. The node array must come first and
// nextID right after it: decodeSnapshotParallel depends on that layout and decodes others in one
// piece, which is slower.
void writeSnapshot(const NodeImage& image, const SnapshotHeader& header,
                   const std::function<void(std::string_view)>& sink) {
    sink(R"({"nodes":[)");
    // Batches of nodes encode side by side; each batch is written before the next begins, so
    // memory stays bounded however large the list.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    constexpr std::size_t perPart = 32768;
    std::vector<std::string> parts(threads);
    bool first = true;
    const std::size_t total = image.nodes.size();
    for (std::size_t batch = 0; batch < total; batch += perPart * threads) {
        auto encode = [&](unsigned t) {
            // Each task fills only its own string, so the tasks need no lock between them.
            std::string& out = parts[t];
            out.clear();
            const std::size_t from = batch + t * perPart;
            const std::size_t to = std::min(total, from + perPart);
            for (std::size_t i = from; i < to; ++i) {
                const CompactNode& n = image.nodes[i];
                if (!n.isLive()) continue;
                // Every live node gets a comma in front, even the first of its part, because a
                // part cannot tell whether the parts before it held live nodes.
                out.push_back(',');
                appendNode(out, image, n);
            }
        };
        // Rounded up, so that a last short part is counted. With 8 threads and 300000 slots the
        // first batch takes 262144; the second has 37856 left, which makes 2 parts, of 32768 and
        // 5088 slots.
        const std::size_t partsHere = std::min<std::size_t>(threads, (total - batch + perPart - 1) / perPart);
        // The parts are read straight after this, so it must not return before all of them are
        // encoded.
        WorkPool::codec().run(partsHere, [&](std::size_t t, unsigned) { encode(static_cast<unsigned>(t)); });
        for (std::size_t t = 0; t < partsHere; ++t) {
            std::string_view text = parts[t];
            // A part whose slots are all dead produces nothing. Skipping it leaves `first` set, so
            // the comma is taken from the first live node, whichever part that is in.
            if (text.empty()) continue;
            if (first) {
                text.remove_prefix(1);  // no comma before the first node
                first = false;
            }
            sink(text);
        }
    }
    // Closes the node array. Together with the next key this gives `],"nextID":`, the text by
    // which decodeSnapshotParallel finds the end of the array.
    std::string rest = "]";
    appendKey(rest, "nextID");
    appendUInt(rest, header.nextID);
    appendKey(rest, "seq");
    appendInt(rest, header.seq);
    appendKey(rest, "synced");
    appendBool(rest, header.synced);
    appendKey(rest, "pendingDeletes");
    appendPendingDeletes(rest, header.pendingDeletes);
    appendKey(rest, "journalGen");
    appendInt(rest, header.journalGen);
    rest.push_back('}');
    sink(rest);
}

// Collects the pieces of writeSnapshot in one string, so here the whole text is in memory at once.
std::string encodeSnapshot(const NodeImage& image, const SnapshotHeader& header) {
    std::string out;
    writeSnapshot(image, header, [&](std::string_view text) { out.append(text); });
    return out;
}

// ---- reading ----

PaddedText::PaddedText(std::string_view text) {
    reserve(text.size());
    if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
    size_ = text.size();
    // reserve leaves fresh memory uninitialized. The parser may look into the bytes after the
    // text, so all the spare room is zeroed.
    std::memset(buffer_.get() + size_, 0, capacity_ - size_);
}

PaddedText::~PaddedText() {
    release();
}

PaddedText::PaddedText(PaddedText&& other) noexcept {
    *this = std::move(other);
}

// Leaves the other object empty. A memberwise move would leave its pointer, size and capacity in
// place, and it would go on describing memory that now belongs to this one.
PaddedText& PaddedText::operator=(PaddedText&& other) noexcept {
    if (this == &other) return *this;
    release();
    buffer_ = std::move(other.buffer_);
    mapping_ = std::move(other.mapping_);
    other.mapping_.reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
}

void PaddedText::release() {
    mapping_.reset();
    buffer_.reset();
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void PaddedText::reserve(std::size_t bytes) {
    // `bytes` counts text only, while `capacity_` includes the parser's padding.
    const std::size_t wanted = bytes + simdjson::SIMDJSON_PADDING;
    // A mapping never counts as room, however long it is, because text is written through
    // `buffer_`, which a mapped text does not have.
    if (wanted <= capacity_ && !mapping_) return;
    std::unique_ptr<char[]> bigger(new char[wanted]);
    // Copied before the old storage goes, since `data_` points into the mapping or the buffer
    // released below.
    if (size_ > 0) std::memcpy(bigger.get(), data_, size_);
    mapping_.reset();
    buffer_ = std::move(bigger);
    data_ = buffer_.get();
    capacity_ = wanted;
}

// Replaces the contents with those of the file, mapped or read. Returns false, with an empty text,
// if the file cannot be opened, is not a regular file or fails while being read.
bool PaddedText::readFile(const std::string& path, Mapping mapping) {
    release();
    std::optional<files::OpenFile> file;
    files::FileStatus status;
    try {
        file.emplace(files::OpenFile::open(path, files::OpenFile::Access::read));
        status = file->status();
    } catch (const std::system_error&) {
        return false;
    }
    if (!status.regular) return false;
    const auto fileSize = static_cast<std::size_t>(status.size);
    // Only files of 1 MiB or more are mapped. If no mapping comes back, the file is read like a
    // small one.
    if (mapping == Mapping::allowed && fileSize >= (std::size_t{1} << 20)) {
        // A mapping's zero pages after the file's own give the parser its padding.
        if (auto mapped = files::MappedFile::map(*file, fileSize, simdjson::SIMDJSON_PADDING)) {
            mapping_ = std::move(mapped);
            data_ = mapping_->data();
            size_ = fileSize;
            capacity_ = mapping_->length();
            return true;
        }
    }
    // The file may grow while it is read (the journal); read until end of file.
    reserve(fileSize + 4096);
    bool ok = true;
    for (;;) {
        // The padding is kept out of the room. A 1000-byte file starts with room for 5096 bytes;
        // once it is read, 4096 remain, and the next read returns 0 at the end of the file. If the
        // room runs out first, it doubles to 10192 and reading goes on.
        const std::size_t room = capacity_ - simdjson::SIMDJSON_PADDING - size_;
        if (room == 0) {
            reserve((capacity_ - simdjson::SIMDJSON_PADDING) * 2);
            continue;
        }
        std::size_t n = 0;
        try {
            n = file->readAt(static_cast<std::int64_t>(size_), std::span<char>(buffer_.get() + size_, room));
        } catch (const std::system_error&) {
            ok = false;
            break;
        }
        if (n == 0) break;
        size_ += n;
    }
    // What was read before a failure is dropped, so that part of a file is not taken for the
    // whole.
    if (!ok) size_ = 0;
    std::memset(buffer_.get() + size_, 0, capacity_ - size_);
    return ok;
}

// Decodes the document in one pass and gives each node to `node` as it is met. An error further on
// is thrown after earlier nodes were already handed over, so the caller must then discard them.
// The texts in NodeFields belong to the parser in here and must be copied before this returns.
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
                // pendingDeletes and journalGen may be null or absent, and the header then keeps
                // its starting value for them.
                if (!isNull(value)) header.pendingDeletes = readPendingDeletes(value, key);
            } else if (key == "journalGen") {
                if (!isNull(value)) header.journalGen = readGeneration(value, key, 0);
            }
        });
    });
    if (!(seen & kNodes)) fail("nodes", "missing");
    if (!(seen & kNext)) fail("nextID", "missing");
    if (!(seen & kSeq)) fail("seq", "missing");
    if (!(seen & kSynced)) fail("synced", "missing");
    return header;
}

namespace {

// Decodes "[" + piece + "]" into the records from `first` on, at most `room` of them; returns
// how many it wrote. Too many nodes for the room is a failure like any other.
std::size_t decodePiece(od::parser& parser, std::string& scratch, std::string_view piece, NodeVector& nodes,
                        std::size_t first, std::size_t room, TextArena& texts) {
    // A piece is a bare run of nodes in the middle of a larger text. The copy gives it the
    // brackets that make it a document, and padding of its own.
    scratch.clear();
    scratch.reserve(piece.size() + 2 + simdjson::SIMDJSON_PADDING);
    scratch.push_back('[');
    scratch.append(piece);
    scratch.push_back(']');
    // Taken before the padding is added: this is the length of the JSON, while scratch.size()
    // below serves as the capacity.
    const std::size_t size = scratch.size();
    scratch.append(simdjson::SIMDJSON_PADDING, '\0');
    std::size_t written = 0;
    withDocument(parser, scratch.data(), size, scratch.size(), [&](od::value& root) {
        forEachElement(root, "nodes", [&](od::value& e) {
            const NodeFields f = readNodeFields(e);
            // Tested before the record is stored, because the slot past this piece's room belongs
            // to the next piece, which another seat may be filling at the same moment.
            if (written == room) fail("nodes", "more nodes than expected in a piece");
            CompactNode n{};
            fillCompact(n, texts, f);
            nodes[first + written++] = n;
        });
    });
    return written;
}

// Counts matches that do not overlap. `needle` must not be empty, or the position would never move
// on.
std::size_t countOccurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
        const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), needle.data(), needle.size());
        if (hit == nullptr) break;
        ++count;
        p = static_cast<const char*>(hit) + needle.size();
    }
    return count;
}

}  // namespace

// Checks the keys after the node array, cuts the array into pieces and decodes them side by side,
// each into its own range of `decoded.nodes`. Piece i fills `ranges[i]`, and its texts lie in
// `texts[arenaOf[i]]`. An unexpected layout or a piece that fails leads to `whole`, which starts
// afresh and reports errors in the input by throwing.
SnapshotHeader decodeSnapshotParallel(const PaddedText& text, DecodedNodes& decoded) {
    decoded = DecodedNodes();
    const std::string_view doc = text.text();
    static constexpr std::string_view head = R"({"nodes":[)";
    static constexpr std::string_view tail = R"(],"nextID":)";
    static constexpr std::string_view boundary = R"(},{"id":)";
    static constexpr std::string_view nodeStart = R"({"id":)";
    // Searched from the back, so that the end of the array is found without passing over the
    // nodes.
    const std::size_t end = doc.rfind(tail);
    auto whole = [&] {
        // Whatever a parallel attempt left behind is dropped first. The result then has the same
        // form, as a single range with a single arena.
        decoded = DecodedNodes();
        decoded.texts.emplace_back();
        SnapshotHeader header = decodeSnapshot(text, [&](const NodeFields& f) {
            CompactNode n{};
            fillCompact(n, decoded.texts.back(), f);
            decoded.nodes.push_back(n);
        });
        decoded.ranges.emplace_back(0, decoded.nodes.size());
        decoded.arenaOf.push_back(0);
        return header;
    };
    if (doc.substr(0, head.size()) != head || end == std::string_view::npos || end < head.size())
        return whole();

    // The keys after the node array, checked as strictly as the whole document would be.
    SnapshotHeader header;
    try {
        // Joins the opening to what follows the nodes, giving a snapshot without any, such as
        // `{"nodes":[],"nextID":7,"seq":3,"synced":true}`. decodeSnapshot then finds missing keys
        // and trailing content before work is spent on the nodes.
        const std::string rest = std::string(head) + std::string(doc.substr(end));
        header = decodeSnapshot(PaddedText(rest), [](const NodeFields&) {});
    } catch (const std::exception&) {
        return whole();
    }

    // Cut the array where one node object ends and the next begins. In valid JSON this byte
    // sequence cannot sit inside a string (its quotes are not escaped and a string cannot end
    // before "id"); should a cut still land inside a node, that piece fails to decode and the
    // whole document is decoded in one piece instead.
    const std::string_view array = doc.substr(head.size(), end - head.size());
    // Small pieces keep each thread's buffers small and reused: fresh memory costs more here
    // than parsing does.
    constexpr std::size_t target = std::size_t{2} << 20;
    std::vector<std::string_view> cuts;
    std::size_t from = 0;
    while (from < array.size()) {
        std::size_t cut = array.size();
        if (array.size() - from > target) {
            // The search starts 2 MiB into the piece, so a piece that is cut ends at the first
            // boundary after that; without one, the rest stays a single piece. In
            // `{"id":5},{"id":6}` the cut falls after the first brace, and the next piece starts
            // at `{"id":6`, past the comma.
            const std::size_t at = array.find(boundary, from + target);
            if (at != std::string_view::npos) cut = at + 1;  // the piece keeps its closing brace
        }
        cuts.push_back(array.substr(from, cut - from));
        from = cut == array.size() ? cut : cut + 1;  // skip the comma
    }

    // Every node this program writes starts with {"id": so counting those sizes each piece's
    // room; a node written otherwise overflows its room and sends the document down the slow path.
    WorkPool& pool = WorkPool::codec();
    // One arena per seat of the pool that decodes.
    const unsigned count = std::max(1u, std::min<unsigned>(pool.seats(), static_cast<unsigned>(cuts.size())));
    // Each task writes only the element of its own piece, so the counts need no lock.
    std::vector<std::size_t> room(cuts.size());
    pool.run(cuts.size(), [&](std::size_t i, unsigned) { room[i] = countOccurrences(cuts[i], nodeStart); });
    std::size_t total = 0;
    // Running totals give each piece a range of its own and keep the nodes in document order.
    // Rooms of 3, 0 and 5 become the ranges 0 to 3, 3 to 3 and 3 to 8, each end excluded.
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        decoded.ranges.emplace_back(total, total + room[i]);
        total += room[i];
    }
    // Not cleared here: each piece writes or zeroes its whole range, and if one fails, `whole`
    // throws all the records away.
    decoded.nodes.growUninitialized(total);
    // Seats index these arenas as well as the parsers and scratch strings below, so the seat
    // numbers that run hands out must stay below `count`.
    decoded.texts.resize(count);
    decoded.arenaOf.assign(cuts.size(), 0);

    // A parser and its scratch per seat, reused from piece to piece.
    std::vector<od::parser> parsers(count);
    std::vector<std::string> scratch(count);
    std::atomic<bool> failed{false};
    pool.run(cuts.size(), [&](std::size_t i, unsigned seat) {
        // After one failure the document is decoded again as a whole, so further pieces would be
        // wasted work.
        if (failed.load()) return;
        const std::size_t first = decoded.ranges[i].first;
        // Which seat takes a piece is known only now. A seat that decodes several pieces puts all
        // their texts into the same arena.
        decoded.arenaOf[i] = seat;
        try {
            const std::size_t written = decodePiece(parsers[seat], scratch[seat], cuts[i], decoded.nodes,
                                                    first, room[i], decoded.texts[seat]);
            // Unused room reads as no record at all.
            decoded.nodes.zero(first + written, room[i] - written);
        } catch (const std::exception&) {
            // The error itself is not kept. The decode in one piece after the run either succeeds
            // or throws its own.
            failed = true;
        }
    });
    if (failed) return whole();
    return header;
}

// Reads back what encodeJournalLine writes. Six keys are required, the three about pending deletes
// are optional, and unknown keys are ignored. A bad line throws, so the caller never gets part of
// one.
JournalLine decodeJournalLine(std::string_view json) {
    JournalLine line;
    enum : unsigned { kG = 1, kUpsert = 2, kRemove = 4, kNext = 8, kSeq = 16, kSynced = 32 };
    unsigned seen = 0;
    withSmallDocument(json, [&](od::value& root) {
        forEachField(root, "journal line", [&](std::string_view key, od::value& value) {
            if (key == "g") {
                line.g = readGeneration(value, key, 1);
                seen |= kG;
            } else if (key == "upsert") {
                // Cleared so that a repeated key replaces the list instead of adding to it.
                line.upsert.clear();
                forEachElement(value, key,
                               [&](od::value& e) { line.upsert.push_back(toNode(readNodeFields(e))); });
                seen |= kUpsert;
            } else if (key == "remove") {
                line.remove.clear();
                forEachElement(value, key,
                               [&](od::value& e) { line.remove.push_back(readInteger<NodeID>(e, key)); });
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
                // null is refused here, unlike in a snapshot: a line that does not give the list
                // leaves the key out.
                line.pendingDeletes = readPendingDeletes(value, key);
            } else if (key == "deletesDropped") {
                line.deletesDropped.clear();
                forEachElement(value, key, [&](od::value& e) {
                    const auto at = readInteger<std::uint64_t>(e, key);
                    // Strictly ascending also rules out repeats: 2, 5 passes, while 5, 2 and 5, 5
                    // fail.
                    if (!line.deletesDropped.empty() && at <= line.deletesDropped.back())
                        fail(key, "not ascending");
                    line.deletesDropped.push_back(at);
                });
            } else if (key == "deletesAdded") {
                line.deletesAdded = readPendingDeletes(value, key);
            }
        });
    });
    // Tested after the whole line is read, as the keys may come in any order. Empty change lists
    // beside the whole list are accepted.
    if (line.pendingDeletes && (!line.deletesDropped.empty() || !line.deletesAdded.empty()))
        fail("pendingDeletes", "given whole and as changes");
    static constexpr std::pair<unsigned, const char*> required[] = {
        {kG, "g"},         {kUpsert, "upsert"}, {kRemove, "remove"},
        {kNext, "nextID"}, {kSeq, "seq"},       {kSynced, "synced"},
    };
    for (const auto& [bit, key] : required) {
        if (!(seen & bit)) fail(key, "missing");
    }
    return line;
}

// toNode copies the texts while the document is still open, so the returned node owns its strings.
DriveNode decodeNode(std::string_view json) {
    DriveNode node;
    withSmallDocument(json, [&](od::value& root) { node = toNode(readNodeFields(root)); });
    return node;
}

// Takes a single object, as appendPendingDelete writes it; content after the object makes it
// throw.
PendingDelete decodePendingDelete(std::string_view json) {
    PendingDelete pd;
    withSmallDocument(json, [&](od::value& root) { pd = readPendingDelete(root); });
    return pd;
}

}  // namespace zarvo::filelist
