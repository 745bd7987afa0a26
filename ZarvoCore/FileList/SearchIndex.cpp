/*
 * Builds a search index over a drive's node image and answers name queries from it. Building
 * follows parent links up to the root, numbers each folder that gets there after its parent, then
 * fills one block of parallel arrays per run of slots. A query is folded the same way as the
 * names, split into words and looked up in the folder chains before the blocks are scanned. Each
 * scanning thread keeps its best entries in heaps of its own; these are merged at the end, and
 * just the winners are turned back into full nodes.
 */
#include "ZarvoCore/FileList/SearchIndex.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/SearchFold.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include "ZarvoCore/Foundation/WorkPool.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo {

using filelist::CompactNode;
using filelist::IdTable;

namespace {

// Extensions known by kind before the common types.
constexpr std::string_view videoExtensions[] = {"mkv", "avi", "wmv", "flv", "webm", "mts", "m2ts", "ts",
                                                "vob", "3gp", "ogv", "mxf", "braw", "r3d", "ari",  "crm"};
constexpr std::string_view audioExtensions[] = {"flac", "ogg", "opus", "wma", "ape", "alac", "dsf"};
constexpr std::string_view photoExtensions[] = {"cr2", "cr3", "nef",  "arw",  "raf", "orf",
                                                "rw2", "dng", "heif", "avif", "jxl", "webp"};
// The common file types by extension that are images, movies or sound; every other extension
// is a document.
constexpr std::string_view commonImages[] = {
    "jpg", "jpeg", "jpe",  "jfif", "png", "gif", "bmp", "tif",  "tiff", "heic", "heics", "ico", "icns", "svg",
    "psd", "tga",  "exr",  "hdr",  "jp2", "j2k", "pct", "pict", "pbm",  "pgm",  "ppm",   "pnm", "xbm",  "dds",
    "ktx", "astc", "avci", "srw",  "pef", "raw", "3fr", "mrw",  "erf",  "kdc",  "dcr",   "x3f"};
constexpr std::string_view commonMovies[] = {"mp4", "m4v",  "mov", "qt",   "mpg",  "mpeg",  "mpe", "m1v",
                                             "m2v", "m2p",  "dv",  "dif",  "3g2",  "3gpp",  "f4v", "asf",
                                             "rm",  "rmvb", "m2t", "h264", "hevc", "mjpeg", "divx"};
constexpr std::string_view commonAudio[] = {"mp3",  "m4a", "m4b", "m4p",  "aac", "wav", "wave", "aif", "aiff",
                                            "aifc", "caf", "mid", "midi", "amr", "au",  "snd",  "ac3", "eac3",
                                            "w64",  "mka", "m4r", "spx",  "oga", "mp2", "mpa"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view ext) {
    return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

// The comparisons are exact and the tables are in lower case, so `ext` must be lowered first. An
// extension found in none of the tables, or an empty one, counts as a document.
SearchKind kindOfExtension(std::string_view ext) {
    if (listed(videoExtensions, ext)) return SearchKind::videos;
    if (listed(audioExtensions, ext)) return SearchKind::audio;
    if (listed(photoExtensions, ext)) return SearchKind::photos;
    if (ext.empty()) return SearchKind::documents;
    if (listed(commonImages, ext)) return SearchKind::photos;
    if (listed(commonMovies, ext)) return SearchKind::videos;
    if (listed(commonAudio, ext)) return SearchKind::audio;
    return SearchKind::documents;
}

std::string lowerExtension(std::string_view ext) {
    if (filelist::isAscii(ext)) {
        std::string out(ext);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return text::lowerCase(ext);
}

// ASCII letters and digits, and every byte of a non-ASCII character, belong to words.
bool isWordByte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes one UTF-8 character at `i`, advancing it; a bad byte reads as itself.
char32_t nextChar(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of bytes that follow. A sequence that would run past the end
    // is read as a single byte, so the loop below stays inside `s`.
    const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return c;
    }
    // Example: E3 80 80 has two bytes to follow, so the lead keeps its low four bits, 3; two
    // shifts by six bits make that 0x3000, the wide space.
    char32_t v = c & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += extra + 1;
    return v;
}

// Words keep their bytes just as they stand in the folded text; decoding serves only to recognise
// whitespace. Runs of whitespace, and whitespace at either end, give no empty words.
std::vector<std::string> splitWords(std::string_view folded) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < folded.size();) {
        const std::size_t start = i;
        const char32_t c = nextChar(folded, i);
        if (filelist::isWhitespace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string may hold anything, so it is cleared before the next word is
            // gathered.
            current.clear();
        } else {
            current.append(folded.substr(start, i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string_view trimHorizontal(std::string_view s) {
    // From the front, character by character; from the back, by finding the last non-space.
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!filelist::isHorizontalSpace(nextChar(s, next))) break;
        begin = next;
    }
    // `end` always stands just after the last character that is not a space. Example: " a b  "
    // begins at 1 and ends at 4, giving "a b"; text of spaces alone leaves `end` at `begin` and
    // gives an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const char32_t c = nextChar(s, i);
        if (!filelist::isHorizontalSpace(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

// One bit for each pair of adjacent bytes.
std::uint64_t pairMask(std::string_view text) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(text[i + 1]);
        // The top six bits of the 32-bit product pick one of 64 bits. Different pairs can share a
        // bit, so a missing bit proves that a pair is absent, while a set bit proves nothing and
        // the text must still be searched.
        mask |= std::uint64_t{1} << ((((a << 8) | b) * 0x9E3779B1u) >> 26);
    }
    return mask;
}

// `index` counts entries across all blocks, so candidates found by different threads can be
// compared directly and later handed to `result`.
struct Scored {
    int score;
    std::int64_t modifiedAt;
    std::uint32_t index;
};

// Best first; equal scores newest first; then index order, as a stable sort would leave them.
bool better(const Scored& a, const Scored& b) {
    // No two entries share an index, so this order has no ties, and the merged result is the same
    // however the blocks were dealt out to threads.
    if (a.score != b.score) return a.score > b.score;
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.index < b.index;
}

// The best `k` of what it is offered, kept in a heap whose top is the worst kept.
class TopK {
  public:
    // The caller chooses `k` freely, so the space set aside up front is capped and the heap grows
    // when more is really needed.
    explicit TopK(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 4096)); }
    void offer(const Scored& s) {
        if (heap_.size() < k_) {
            heap_.push_back(s);
            // The standard heap puts the largest element on top; with `better` in the place of
            // less-than, the largest is the worst one, which is the one to give up next.
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else if (k_ > 0 && better(s, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = s;
            std::push_heap(heap_.begin(), heap_.end(), better);
        }
    }
    // Whether an offer of `s` would be kept now.
    bool wouldKeep(const Scored& s) const {
        // The test on `k_` comes first because a heap with no room at all stays empty and has no
        // front to compare with.
        return heap_.size() < k_ || (k_ > 0 && better(s, heap_.front()));
    }
    const std::vector<Scored>& items() const { return heap_; }
    std::vector<Scored> sorted() const {
        auto out = heap_;
        std::sort(out.begin(), out.end(), better);
        return out;
    }

  private:
    std::size_t k_;
    std::vector<Scored> heap_;
};

// memcmp for the short runs the scoring compares, without a library call each time.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// One bit per byte a text holds: digits and ASCII letters each their own, other bytes hashed into
// the rest, so a query of one letter or digit is answered from the mask alone.
inline unsigned byteBit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return 10 + (c - 'a');
    // Other bytes share bits 36 to 63, after ten digits and twenty-six letters. Capitals land here
    // too, but folded ASCII text has none.
    return 36 + (c * 0x9E3779B1u >> 24) % 28;
}
inline bool exactByteBit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}
std::uint64_t byteMask(std::string_view text) {
    std::uint64_t mask = 0;
    for (const char c : text) mask |= std::uint64_t{1} << byteBit(static_cast<unsigned char>(c));
    return mask;
}

// Whether `hay` holds `needle` (not empty). Sixteen places at a time, by their first and last
// bytes; `hay` must be followed by `slack` readable bytes (the buffers of names end in them).
constexpr std::size_t slack = 32;
inline bool holds(std::string_view hay, std::string_view needle) {
    const std::size_t L = needle.size();
    if (L > hay.size()) return false;
    // The length check above must come first, or this unsigned difference would wrap around.
    const std::size_t last = hay.size() - L;  // the last place the needle can start
    const char* h = hay.data();
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i end = _mm_set1_epi8(needle.back());
    for (std::size_t i = 0; i <= last; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        // The last bytes are loaded from L - 1 further on, so bit n of the mask means that both
        // ends of the needle fit at place i + n. The furthest load ends 15 bytes past the end of
        // `hay`, which is within `slack`.
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + L - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(end, b))));
        // Places after `last` would match bytes beyond `hay`, such as the start of the next
        // folder's name, so their bits are cleared. Example: with `last` 20 and `i` 16, only bits
        // 0 to 4 stay.
        if (last - i < 15) mask &= (2u << (last - i)) - 1;
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            // Both end bytes are known to match, so only the L - 2 bytes between them are
            // compared, and a needle of one or two bytes is found already.
            if (L <= 2 || sameBytes(h + at + 1, needle.data() + 1, L - 2)) return true;
        }
    }
    return false;
#else
    const char first = needle[0];
    for (std::size_t i = 0; i <= last; ++i) {
        if (h[i] == first && sameBytes(h + i + 1, needle.data() + 1, L - 1)) return true;
    }
    return false;
#endif
}

// Folds `text` onto the end of `out`; ASCII without a copy through ICU.
void appendFolded(std::string& out, std::string_view text) {
    if (filelist::isAscii(text)) {
        // Only the part added here is lowered; the names already in `out` stay as they are. The
        // result must equal that of `searchFold`, since names are compared with queries byte by
        // byte.
        const std::size_t at = out.size();
        out.append(text);
        for (std::size_t i = at; i < out.size(); ++i) {
            const char c = out[i];
            if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
        }
        return;
    }
    out.append(filelist::searchFold(text));
}

// The enum's value serves as a shift within a one-byte mask, so a kind numbered 8 or more would
// lose its bit.
constexpr std::size_t kindIndex(SearchKind k) {
    return static_cast<std::size_t>(k);
}

// What one query asks, shared by the threads that scan for it.
struct Query {
    struct Word {
        std::string text;
        // The pairs that a name must have before it is worth searching; left at zero for a word of
        // one byte, which has no pairs.
        std::uint64_t pairs = 0;
        std::uint64_t byte = 0;  // the byte's bit, for a word of one byte
        bool exact = false;      // that bit stands for this byte alone
        bool inAnyFolder = false;
        // Indexed by folder number and filled once before the scan, after which the threads only
        // read it.
        std::vector<char> inFolder;  // per folder: in its chain of names
    };
    std::vector<Word> words;
    // A view into the folded query held by `search`, so that string must outlive this object.
    std::string_view whole;
    // The kinds that may be found; an entry passes when its own kind bit is among these.
    std::uint8_t kinds = 0;
};

}  // namespace

SearchIndex::SearchIndex(const DriveTree& tree) : SearchIndex(tree, Tuning{}) {}

SearchIndex::SearchIndex(DriveTree&& tree) : SearchIndex(std::move(tree), Tuning{}) {}

SearchIndex::SearchIndex(const DriveTree& tree, Tuning tuning) : SearchIndex(tree.image(), tuning) {}

SearchIndex::SearchIndex(DriveTree&& tree, Tuning tuning) : SearchIndex(tree.takeImage(), tuning) {}

// The other constructors all end here. The image is kept after building because results need the
// original names and nodes, while the index itself holds only folded names.
SearchIndex::SearchIndex(filelist::NodeImage image, Tuning tuning)
    : image_(std::move(image)), tuning_(tuning) {
    // The chunk size is a divisor below, so zero is raised to one.
    if (tuning_.chunk == 0) tuning_.chunk = 1;
    build();
}

// Calls `body(from, to, seat)` for each run of `chunk` items. Example: 10 items in chunks of 4
// give 0-4, 4-8 and 8-10. A single run is done on the calling thread as seat 0, without the pool.
// Bodies may run at the same time, so each should write only to places that belong to its own run.
template <typename Body>
void SearchIndex::forChunks(std::size_t count, Body&& body) const {
    const std::size_t chunk = tuning_.chunk;
    const std::size_t chunks = (count + chunk - 1) / chunk;
    if (chunks <= 1) {
        if (count > 0) body(std::size_t{0}, count, 0u);
        return;
    }
    WorkPool& pool = tuning_.pool != nullptr ? *tuning_.pool : WorkPool::shared();
    pool.run(chunks,
             [&](std::size_t c, unsigned seat) { body(c * chunk, std::min(count, (c + 1) * chunk), seat); });
}

void SearchIndex::build() {
    const auto& nodes = image_.nodes;
    const std::size_t N = nodes.size();
    // `unknown` marks a node whose way up has not been followed yet, `none` one that was followed
    // and does not reach the root. Both are negative, so one test for a folder number below zero
    // rejects either.
    constexpr std::int32_t unknown = -2;
    constexpr std::int32_t none = -1;
    constexpr std::uint32_t noSlot = IdTable::noSlot;

    const std::uint32_t rootSlot = image_.ids.find(DriveNode::rootID);
    // Without a root nothing can be reached: the index stays without blocks and every search comes
    // back empty.
    if (rootSlot == noSlot) return;

    // Each live node's parent, found side by side.
    std::vector<std::uint32_t> parentSlot(N);
    forChunks(N, [&](std::size_t from, std::size_t to, unsigned) {
        for (std::size_t s = from; s < to; ++s) {
            // A dead node gets no parent, so a chain that passes through one ends there and does
            // not count as reaching the root.
            parentSlot[s] = nodes[s].isLive() ? image_.ids.find(nodes[s].parentID) : noSlot;
        }
    });
    std::size_t liveCount = 0;
    for (const auto& n : nodes) liveCount += n.isLive() ? 1 : 0;

    // The folders that lead to the root, each once, parents first; the others lead nowhere.
    std::vector<std::int32_t> chainOf(N, unknown);
    std::vector<char> excludedFolder{0};
    // The root is folder 0. Its two equal offsets give it an empty name, so what the root is
    // called never matches a query. From here on the name of folder f lies between offsets f and f
    // + 1.
    chainOf[rootSlot] = 0;
    folderParent_.push_back(0);
    folderSlot_.push_back(rootSlot);
    folderNameOffsets_.push_back(0);
    folderNameOffsets_.push_back(0);
    std::vector<std::uint32_t> stack;
    // Climbs from `slot` to the first ancestor already settled, then numbers the climbed nodes
    // from the top down. Example: for root/a/b/c on the first call the stack is c, b, a; read
    // backwards it makes a folder 1, b folder 2 and c folder 3. Each node is settled once, so
    // later climbs stop early.
    auto resolve = [&](std::uint32_t slot) {
        stack.clear();
        stack.push_back(slot);
        std::int32_t base = none;
        for (;;) {
            const std::uint32_t up = parentSlot[stack.back()];
            if (up == noSlot) break;
            if (chainOf[up] != unknown) {
                base = chainOf[up];
                break;
            }
            if (stack.size() > liveCount) break;  // parent links that loop: no chain
            stack.push_back(up);
        }
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            // The climb ended without a settled ancestor or stopped at one that leads nowhere, so
            // everything on the stack is marked too and is not climbed again.
            if (base == none) {
                chainOf[*it] = none;
                continue;
            }
            const std::string_view plain = image_.name(nodes[*it]);
            folderParent_.push_back(static_cast<std::uint32_t>(base));
            folderSlot_.push_back(*it);
            appendFolded(folderNames_, plain);
            folderNameOffsets_.push_back(static_cast<std::uint32_t>(folderNames_.size()));
            // Exclusion is inherited: an excluded folder still gets a number, but all that lies
            // below it is left out when the entries are built.
            excludedFolder.push_back(excludedFolder[static_cast<std::size_t>(base)] != 0 ||
                                     SyncExclusions::isExcluded(plain));
            base = static_cast<std::int32_t>(folderSlot_.size() - 1);
            chainOf[*it] = base;
        }
    };
    // Only nodes that are the parent of something are resolved, so an empty folder gets an entry
    // but no folder number.
    for (std::uint32_t s = 0; s < N; ++s) {
        const std::uint32_t up = parentSlot[s];
        if (s != rootSlot && up != noSlot && chainOf[up] == unknown) resolve(up);
    }
    // `holds` reads past the end of the name it searches, and for the last folder that would
    // otherwise be past the buffer.
    folderNames_.append(slack, '\0');

    // The entries, built side by side in runs of slots, one block each.
    const std::size_t blockCount = (N + tuning_.chunk - 1) / tuning_.chunk;
    blocks_.resize(blockCount);
    forChunks(N, [&](std::size_t from, std::size_t to, unsigned) {
        // Runs start at multiples of the chunk size, so this division gives each run a block of
        // its own and no lock is needed. `blocks_` is sized beforehand because growing it here
        // would move blocks in use by other threads.
        Block& b = blocks_[from / tuning_.chunk];
        // Remembers the kind of each extension met in this run, so the tables are searched once
        // per different extension rather than once per file.
        std::unordered_map<std::string, std::uint8_t> kinds;
        const std::size_t expected = to - from;
        b.slot.reserve(expected);
        b.folder.reserve(expected);
        b.modifiedAt.reserve(expected);
        b.kindBits.reserve(expected);
        b.bytes.reserve(expected);
        b.pairs.reserve(expected);
        b.stem.reserve(expected);
        b.nameEnd.reserve(expected);
        b.startEnd.reserve(expected);
        b.starts.reserve(expected * 4);
        b.names.reserve(expected * 32);
        for (std::size_t s = from; s < to; ++s) {
            const CompactNode& n = nodes[s];
            // The root itself is never a result.
            if (!n.isLive() || s == rootSlot || n.id == DriveNode::rootID) continue;
            const std::uint32_t up = parentSlot[s];
            if (up == noSlot) continue;
            const std::int32_t folder = chainOf[up];
            if (folder < 0 || excludedFolder[static_cast<std::size_t>(folder)] != 0) continue;
            const std::string_view plain = image_.name(n);
            if (SyncExclusions::isExcluded(plain)) continue;

            const std::size_t at = b.names.size();
            appendFolded(b.names, plain);
            // Positions within a name are stored in 16 bits, so the folded name is cut to the
            // longest length they can express.
            if (b.names.size() - at > 0xFFFF) b.names.resize(at + 0xFFFF);
            const std::string_view folded(b.names.data() + at, b.names.size() - at);
            const std::string ext =
                lowerExtension(splitExtension(plain).extension.value_or(std::string_view()));

            std::uint8_t kind;
            if (n.isFolder()) {
                kind = std::uint8_t{1} << kindIndex(SearchKind::folders);
            } else if (auto it = kinds.find(ext); it != kinds.end()) {
                kind = it->second;
            } else {
                kind = kinds.emplace(ext, std::uint8_t{1} << kindIndex(kindOfExtension(ext))).first->second;
            }
            std::uint16_t stem;
            if (ext.empty()) {
                stem = static_cast<std::uint16_t>(folded.size());
            } else {
                const auto cut =
                    static_cast<std::int64_t>(folded.size()) - static_cast<std::int64_t>(ext.size()) - 1;
                // The stem is the length of the name without dot and extension: "report.pdf" gives
                // 10 - 3 - 1 = 6. Zero means no usable stem, and it never matches because an empty
                // query is not compared with stems.
                stem = cut < 1 ? 0 : static_cast<std::uint16_t>(cut);
            }
            // Records where words begin after a separator. Example: "budget_2024.xlsx" gives 7 and
            // 12. Position 0 is left out because scoring tests the front of the name separately.
            for (std::size_t i = 1; i < folded.size(); ++i) {
                if (isWordByte(static_cast<unsigned char>(folded[i])) &&
                    !isWordByte(static_cast<unsigned char>(folded[i - 1]))) {
                    b.starts.push_back(static_cast<std::uint16_t>(i));
                }
            }
            b.slot.push_back(static_cast<std::uint32_t>(s));
            b.folder.push_back(static_cast<std::uint32_t>(folder));
            b.modifiedAt.push_back(n.modifiedAt);
            b.kindBits.push_back(kind);
            b.bytes.push_back(byteMask(folded));
            b.pairs.push_back(pairMask(folded));
            b.stem.push_back(stem);
            // A line feed never sits inside a query word, so no match runs from one name into the next.
            b.names.push_back('\n');
            if (b.names.size() > 0xFFFFFFFFu - slack || b.starts.size() > 0xFFFFFFFFu)
                throw std::length_error("the file list's names are too long to index");
            // Only ends are stored; an entry's names and word starts begin where those of the
            // entry before it end.
            b.nameEnd.push_back(static_cast<std::uint32_t>(b.names.size()));
            b.startEnd.push_back(static_cast<std::uint32_t>(b.starts.size()));
        }
        b.names.append(slack, '\0');
    });
    for (auto& b : blocks_) {
        // Entries are numbered through all blocks in slot order, which can only be done once every
        // block knows its size.
        b.first = count_;
        count_ += b.size();
    }
}

SearchResult SearchIndex::result(std::size_t index) const {
    // Finds the last block that starts at or before `index`, which must be below the entry count.
    // Example: with blocks starting at 0, 5, 5 and 9, index 5 goes to the third, so the empty
    // second block is passed over.
    const auto b = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                                    [](std::size_t i, const Block& block) { return i < block.first; }) -
                   1;
    const std::size_t j = index - b->first;
    SearchResult r;
    r.node = image_.materialize(image_.nodes[b->slot[j]]);
    // Climbs from the entry's folder and stops at folder 0, so the root is not listed. The names
    // are gathered innermost first and then turned round.
    for (std::uint32_t f = b->folder[j]; f != 0; f = folderParent_[f]) {
        r.folders.emplace_back(image_.name(image_.nodes[folderSlot_[f]]));
    }
    std::reverse(r.folders.begin(), r.folders.end());
    return r;
}

std::vector<SearchResult> SearchIndex::search(std::string_view text, SearchKind kind,
                                              std::size_t limit) const {
    std::vector<SearchResult> out;
    if (limit == 0) return out;
    const std::string folded = filelist::searchFold(text);
    Query q;
    q.whole = trimHorizontal(folded);
    for (auto& w : splitWords(folded)) {
        Query::Word word;
        // The masks have to be taken before the text is moved out of `w` below.
        word.pairs = pairMask(w);
        if (w.size() == 1) {
            const auto c = static_cast<unsigned char>(w[0]);
            word.byte = std::uint64_t{1} << byteBit(c);
            word.exact = exactByteBit(c);
        }
        word.text = std::move(w);
        q.words.push_back(std::move(word));
    }

    const std::uint8_t folderBit = std::uint8_t{1} << kindIndex(SearchKind::folders);
    // A query of line feeds alone has no words, yet its whole is not empty, because only
    // horizontal space is trimmed. With a kind chosen it takes the other branch, where the whole
    // is still compared with the names.
    if (q.words.empty() && (kind == SearchKind::all || q.whole.empty())) {
        // The empty query: the newest files (never folders), or the newest items of the kind.
        q.whole = {};
        q.kinds = kind == SearchKind::all ? static_cast<std::uint8_t>(~folderBit)
                                          : static_cast<std::uint8_t>(1u << kindIndex(kind));
    } else {
        // Any kind takes folders too once something is typed.
        q.kinds =
            kind == SearchKind::all ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(1u << kindIndex(kind));
    }

    // Which folders hold each word somewhere in their chain of names: a word holds no space, so
    // it is in a chain when it is in the folder's own name or in its parent's chain.
    const std::size_t folders = folderSlot_.size();
    for (auto& word : q.words) {
        word.inFolder.assign(folders, 0);
        // Parents have lower numbers than their children, so a single pass in order finds each
        // parent's answer ready. Folder 0 has no name and stays unmarked.
        for (std::size_t f = 1; f < folders; ++f) {
            const bool in = word.inFolder[folderParent_[f]] != 0 || holds(folderName(f), word.text);
            word.inFolder[f] = in ? 1 : 0;
            word.inAnyFolder |= in;
        }
    }

    // Entries with a word in the name that hold every word in the name or the folders are
    // scored. Those that match through their folders only always rank below them (at most 5 per
    // word against at least 20 + 5 per other word, and no whole-name bonus) and fill any room
    // left, newest first. Without words every entry of the kind is scored.
    const std::size_t W = q.words.size();
    // The number of heaps must match the seats the scan can be given: one for a lone block scanned
    // on this thread, otherwise as many as the pool has.
    const unsigned seats =
        blocks_.size() > 1 ? (tuning_.pool != nullptr ? *tuning_.pool : WorkPool::shared()).seats() : 1;
    // Each seat has its own pair of heaps, so threads never share one. An entry among the best
    // overall is also among the best of its seat, so keeping `limit` per seat loses nothing.
    // Without words the second heap has no room and stays unused.
    std::vector<TopK> named(seats, TopK(limit)), pathOnly(seats, TopK(W == 0 ? 0 : limit));
    const int pathScore = 5 * static_cast<int>(W);

    auto scan = [&](const Block& b, unsigned seat) {
        TopK& top = named[seat];
        TopK& rest = pathOnly[seat];
        const std::size_t size = b.size();
        // Without words an entry scores 0, or 100 when the whole query is its name or stem, so the
        // order is mostly newest first.
        if (W == 0) {
            for (std::size_t j = 0; j < size; ++j) {
                if ((b.kindBits[j] & q.kinds) == 0) continue;
                int score = 0;
                if (!q.whole.empty()) {
                    const std::string_view nm = b.name(j);
                    if (q.whole == nm ||
                        (q.whole.size() == b.stem[j] && sameBytes(nm.data(), q.whole.data(), b.stem[j])))
                        score = 100;
                }
                const Scored s{score, b.modifiedAt[j], static_cast<std::uint32_t>(b.first + j)};
                if (top.wouldKeep(s)) top.offer(s);
            }
            return;
        }
        // Reused for each entry. When a word is missing the rest stays stale, but then the entry
        // is skipped before it is read.
        std::vector<char> inName(W);
        for (std::size_t j = 0; j < size; ++j) {
            if ((b.kindBits[j] & q.kinds) == 0) continue;
            bool any = false;
            bool every = true;
            for (std::size_t w = 0; w < W; ++w) {
                const Query::Word& word = q.words[w];
                bool in;
                // The masks turn down most names without touching their text. For a digit or
                // letter the bit is the answer; any other word that passes still has to be found
                // in the name.
                if (word.byte != 0) {
                    in = (b.bytes[j] & word.byte) != 0 && (word.exact || holds(b.name(j), word.text));
                } else {
                    in = (b.pairs[j] & word.pairs) == word.pairs && holds(b.name(j), word.text);
                }
                inName[w] = in ? 1 : 0;
                any |= in;
                // A word missing from the name may still be met by a folder above the entry; if it
                // is not, the entry is out and the other words need no look.
                if (!in && !(word.inAnyFolder && word.inFolder[b.folder[j]] != 0)) {
                    every = false;
                    break;
                }
            }
            if (!every) continue;
            const std::int64_t modified = b.modifiedAt[j];
            const auto index = static_cast<std::uint32_t>(b.first + j);
            if (!any) {
                rest.offer({pathScore, modified, index});
                continue;
            }
            // Cheap parts of the score first; a word inside the name needs the word starts, which
            // only matter when the best it could reach would still be kept.
            const std::string_view nm = b.name(j);
            // Example: for the query "budget 2024", the name "budget_2024.xlsx" gets 70 for a
            // whole word at the front and 50 for a whole word further in, 120 in all.
            // "budget2024x.xlsx" gets 60 and 20, because the first word runs on into a digit and
            // the second starts in the middle of a run.
            int score = 0;
            bool inside = false;
            for (std::size_t w = 0; w < W; ++w) {
                const std::string& word = q.words[w].text;
                const std::size_t L = word.size();
                if (inName[w] == 0) {
                    score += 5;
                } else if (sameBytes(nm.data(), word.data(), L)) {
                    score += (nm.size() == L || !isWordByte(static_cast<unsigned char>(nm[L]))) ? 70 : 60;
                    // Clearing the flag marks the word as done, so the second pass below looks
                    // only at words inside the name.
                    inName[w] = 0;
                } else {
                    // This is the most such a word can earn, and the second pass corrects it
                    // downwards. The sum until then is an upper limit, so turning an entry down on
                    // it never drops one that would have been kept.
                    score += 50;
                    inside = true;
                }
            }
            if (!q.whole.empty() && (q.whole == nm || (q.whole.size() == b.stem[j] &&
                                                       sameBytes(nm.data(), q.whole.data(), b.stem[j])))) {
                score += 100;
            }
            if (inside) {
                if (!top.wouldKeep({score, modified, index})) continue;
                const std::uint32_t startsFrom = j == 0 ? 0 : b.startEnd[j - 1];
                for (std::size_t w = 0; w < W; ++w) {
                    if (inName[w] == 0) continue;  // scored already
                    const std::string& word = q.words[w].text;
                    const std::size_t L = word.size();
                    int atStart = 0;
                    // A start followed by the rest of a longer word gives 40, but the search goes
                    // on, since a later start may hold the whole word and give 50.
                    for (std::uint32_t k = startsFrom; k < b.startEnd[j]; ++k) {
                        const std::size_t s = b.starts[k];
                        if (s + L > nm.size() || !sameBytes(nm.data() + s, word.data(), L)) continue;
                        if (s + L == nm.size() || !isWordByte(static_cast<unsigned char>(nm[s + L]))) {
                            atStart = 50;
                            break;
                        }
                        atStart = 40;
                    }
                    // Swaps the 50 taken in advance for the real value: the change is 0 for a
                    // whole word, -10 for the start of a word and -30 for a match elsewhere.
                    score += (atStart != 0 ? atStart : 20) - 50;
                }
            }
            top.offer({score, modified, index});
        }
    };
    // A lone block is scanned on this thread as seat 0, matching the single pair of heaps made
    // above.
    if (blocks_.size() == 1) {
        scan(blocks_.front(), 0);
    } else if (blocks_.size() > 1) {
        (tuning_.pool != nullptr ? *tuning_.pool : WorkPool::shared())
            .run(blocks_.size(), [&](std::size_t k, unsigned seat) { scan(blocks_[k], seat); });
    }

    TopK top(limit);
    for (const auto& part : named) {
        for (const auto& scored : part.items()) top.offer(scored);
    }
    std::vector<Scored> best = top.sorted();
    if (best.size() < limit && W > 0) {
        // Takes only as many as are still missing. They all have the same score, so among
        // themselves they come newest first, and they are added behind the named matches without
        // sorting again.
        TopK rest(limit - best.size());
        for (const auto& part : pathOnly) {
            for (const auto& scored : part.items()) rest.offer(scored);
        }
        for (const auto& scored : rest.sorted()) best.push_back(scored);
    }
    out.reserve(best.size());
    // Full nodes and folder names are built only now, for at most `limit` entries.
    for (const auto& scored : best) out.push_back(result(scored.index));
    return out;
}

// ---- kinds ----

std::string_view rawValue(SearchKind kind) {
    switch (kind) {
        case SearchKind::all:
            return "all";
        case SearchKind::documents:
            return "documents";
        case SearchKind::photos:
            return "photos";
        case SearchKind::videos:
            return "videos";
        case SearchKind::audio:
            return "audio";
        case SearchKind::folders:
            return "folders";
    }
    // Reached only by a value outside the enum, which is treated as `all`.
    return "all";
}

std::string_view label(SearchKind kind) {
    switch (kind) {
        case SearchKind::all:
            return "All";
        case SearchKind::documents:
            return "Documents";
        case SearchKind::photos:
            return "Photos";
        case SearchKind::videos:
            return "Videos";
        case SearchKind::audio:
            return "Audio";
        case SearchKind::folders:
            return "Folders";
    }
    return "All";
}

// The match is exact and respects case: "photos" is found, while "Photos", the label, gives
// nothing. It goes through `rawValue`, so the two directions cannot drift apart, provided that a
// new kind is also added to `allSearchKinds`.
std::optional<SearchKind> searchKindFromRaw(std::string_view raw) {
    for (SearchKind k : allSearchKinds) {
        if (rawValue(k) == raw) return k;
    }
    return std::nullopt;
}

}  // namespace zarvo
