#include "ZarvoCore/FileList/SearchIndex.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/SearchFold.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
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
    const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return c;
    }
    char32_t v = c & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += extra + 1;
    return v;
}

std::vector<std::string> splitWords(std::string_view folded) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < folded.size();) {
        const std::size_t start = i;
        const char32_t c = nextChar(folded, i);
        if (filelist::isWhitespace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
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
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const char32_t c = nextChar(s, i);
        if (!filelist::isHorizontalSpace(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

// Calls `hit(offset)` for matches of `needle` in `hay` in ascending order; `hit` returns where
// the search goes on (at least one past the match). Scans 16 bytes at a time by comparing the
// needle's first and last bytes, which rules out nearly every position without a full compare.
template <typename Hit>
void findAll(std::string_view hay, std::string_view needle, Hit&& hit) {
    const std::size_t L = needle.size();
    if (L == 0 || L > hay.size()) return;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (L > 1) {
        const __m128i first = _mm_set1_epi8(needle.front());
        const __m128i last = _mm_set1_epi8(needle.back());
        while (i + L - 1 + 16 <= hay.size()) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + L - 1));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(last, b))));
            std::size_t next = i + 16;
            while (mask != 0) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                if (std::memcmp(hay.data() + at + 1, needle.data() + 1, L - 2) == 0) {
                    next = hit(at);
                    break;
                }
            }
            i = next;
        }
    }
#endif
    while (i + L <= hay.size()) {
        const void* found = ::memmem(hay.data() + i, hay.size() - i, needle.data(), L);
        if (found == nullptr) return;
        i = hit(static_cast<std::size_t>(static_cast<const char*>(found) - hay.data()));
    }
}

// One bit for each pair of adjacent bytes.
std::uint64_t pairMask(std::string_view text) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(text[i + 1]);
        mask |= std::uint64_t{1} << ((((a << 8) | b) * 0x9E3779B1u) >> 26);
    }
    return mask;
}

struct Scored {
    int score;
    std::int64_t modifiedAt;
    std::uint32_t index;
};

// Best first; equal scores newest first; then index order, as a stable sort would leave them.
bool better(const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.index < b.index;
}

// The best `k` of what it is offered, kept in a heap whose top is the worst kept.
class TopK {
  public:
    explicit TopK(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 4096)); }
    void offer(const Scored& s) {
        if (heap_.size() < k_) {
            heap_.push_back(s);
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else if (k_ > 0 && better(s, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = s;
            std::push_heap(heap_.begin(), heap_.end(), better);
        }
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

}  // namespace

SearchIndex::SearchIndex(const DriveTree& tree) : image_(tree.image()) {
    const auto& nodes = image_.nodes;
    constexpr std::int32_t unknown = -2;
    constexpr std::int32_t none = -1;
    std::vector<std::int32_t> chainOf(nodes.size(), unknown);
    std::vector<bool> excludedFolder;

    const std::uint32_t rootSlot = image_.ids.find(DriveNode::rootID);
    if (rootSlot == IdTable::noSlot) return;
    folders_.push_back(Folder{0, rootSlot, 0, 0});
    excludedFolder.push_back(false);
    chainOf[rootSlot] = 0;

    std::size_t liveCount = 0;
    for (const auto& n : nodes) liveCount += n.isLive() ? 1 : 0;

    // Folding a name is the costly part of the build: all names are folded first, on several
    // threads, each into its own slot.
    std::vector<std::string> foldedNames(nodes.size());
    {
        auto foldRange = [&](std::size_t from, std::size_t to) {
            for (std::size_t slot = from; slot < to; ++slot) {
                if (nodes[slot].isLive()) foldedNames[slot] = filelist::searchFold(image_.name(nodes[slot]));
            }
        };
        const unsigned threads =
            nodes.size() < 65536 ? 1u : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        const std::size_t per = (nodes.size() + threads - 1) / threads;
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t)
            workers.emplace_back(foldRange, std::min(nodes.size(), t * per),
                                 std::min(nodes.size(), (t + 1) * per));
        foldRange(0, std::min(nodes.size(), per));
        for (auto& w : workers) w.join();
    }

    // The chain of folders down to and including the node at `slot`, as an index in folders_.
    std::vector<std::uint32_t> stack;
    auto resolve = [&](NodeID id) -> std::int32_t {
        const std::uint32_t slot = image_.ids.find(id);
        if (slot == IdTable::noSlot) return none;
        if (chainOf[slot] != unknown) return chainOf[slot];
        stack.clear();
        stack.push_back(slot);
        std::int32_t base = none;
        for (;;) {
            const std::uint32_t up = image_.ids.find(nodes[stack.back()].parentID);
            if (up == IdTable::noSlot) break;
            if (chainOf[up] != unknown) {
                base = chainOf[up];
                break;
            }
            if (stack.size() > liveCount) break;  // parent links that loop: no chain
            stack.push_back(up);
        }
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (base == none) {
                chainOf[*it] = none;
                continue;
            }
            const std::string_view name = image_.name(nodes[*it]);
            const std::string& folded = foldedNames[*it];
            Folder f;
            f.parent = static_cast<std::uint32_t>(base);
            f.slot = *it;
            const std::string_view above = folderPath(f.parent);
            f.pathOffset = static_cast<std::uint32_t>(paths_.size());
            if (!above.empty()) {
                paths_.append(above);
                paths_.push_back(' ');
            }
            paths_.append(folded);
            f.pathLength = static_cast<std::uint32_t>(paths_.size() - f.pathOffset);
            folders_.push_back(f);
            excludedFolder.push_back(excludedFolder[static_cast<std::size_t>(base)] ||
                                     SyncExclusions::isExcluded(name));
            base = static_cast<std::int32_t>(folders_.size() - 1);
            chainOf[*it] = base;
        }
        return chainOf[slot];
    };

    std::unordered_map<std::string, SearchKind> kinds;
    entries_.reserve(liveCount);
    names_.reserve(liveCount * 24);
    starts_.reserve(liveCount * 3);
    for (std::uint32_t slot = 0; slot < nodes.size(); ++slot) {
        const CompactNode& n = nodes[slot];
        if (!n.isLive() || n.id == DriveNode::rootID) continue;
        const std::int32_t folder = resolve(n.parentID);
        if (folder < 0 || excludedFolder[static_cast<std::size_t>(folder)]) continue;
        const std::string_view plain = image_.name(n);
        if (SyncExclusions::isExcluded(plain)) continue;

        // A folder's folded name may still be needed for the paths of the items inside it.
        std::string folded = n.isFolder() ? foldedNames[slot] : std::move(foldedNames[slot]);
        if (folded.size() > 0xFFFF) folded.resize(0xFFFF);
        const std::string ext = lowerExtension(splitExtension(plain).extension.value_or(std::string_view()));

        Entry e;
        e.modifiedAt = n.modifiedAt;
        e.slot = slot;
        e.folder = static_cast<std::uint32_t>(folder);
        e.nameOffset = static_cast<std::uint32_t>(names_.size());
        e.nameLength = static_cast<std::uint16_t>(folded.size());
        if (n.isFolder()) {
            e.kind = SearchKind::folders;
        } else if (auto it = kinds.find(ext); it != kinds.end()) {
            e.kind = it->second;
        } else {
            e.kind = kinds.emplace(ext, kindOfExtension(ext)).first->second;
        }
        if (ext.empty()) {
            e.stem = e.nameLength;
        } else {
            const auto stem =
                static_cast<std::int64_t>(folded.size()) - static_cast<std::int64_t>(ext.size()) - 1;
            e.stem = stem < 1 ? 0 : static_cast<std::uint16_t>(stem);
        }
        e.wordStarts = static_cast<std::uint32_t>(starts_.size());
        for (std::size_t i = 0; i < folded.size(); ++i) {
            if (isWordByte(static_cast<unsigned char>(folded[i])) &&
                (i == 0 || !isWordByte(static_cast<unsigned char>(folded[i - 1])))) {
                starts_.push_back(static_cast<std::uint16_t>(i));
            }
        }
        e.wordStartCount = static_cast<std::uint16_t>(starts_.size() - e.wordStarts);
        names_.append(folded);
        // A line feed never sits inside a query word, so no match runs from one name into the next.
        names_.push_back('\n');
        entries_.push_back(e);
    }
    entries_.shrink_to_fit();
    names_.shrink_to_fit();
    starts_.shrink_to_fit();

    const auto n = static_cast<std::uint32_t>(entries_.size());
    nameOffsets_.reserve(n + 1);
    folderOf_.reserve(n);
    pairs_.reserve(n);
    for (const Entry& e : entries_) {
        nameOffsets_.push_back(e.nameOffset);
        folderOf_.push_back(e.folder);
        pairs_.push_back(pairMask(name(e)));
    }
    nameOffsets_.push_back(static_cast<std::uint32_t>(names_.size()));

    byDate_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) byDate_[i] = i;
    std::stable_sort(byDate_.begin(), byDate_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return entries_[a].modifiedAt > entries_[b].modifiedAt;
    });
}

std::size_t SearchIndex::entryAt(std::size_t offset, std::size_t from) const {
    // Hits come in ascending order: gallop forward from the last entry found.
    const std::size_t n = entries_.size();
    if (from + 1 >= n || nameOffsets_[from + 1] > offset) return from;
    std::size_t step = 1;
    while (from + step < n && nameOffsets_[from + step] <= offset) step *= 2;
    const auto begin = nameOffsets_.begin() + static_cast<std::ptrdiff_t>(from + step / 2);
    const auto end = nameOffsets_.begin() + static_cast<std::ptrdiff_t>(std::min(from + step, n));
    return static_cast<std::size_t>(std::upper_bound(begin, end, offset) - nameOffsets_.begin()) - 1;
}

SearchResult SearchIndex::result(const Entry& e) const {
    SearchResult r;
    r.node = image_.materialize(image_.nodes[e.slot]);
    for (std::uint32_t f = e.folder; f != 0; f = folders_[f].parent) {
        r.folders.emplace_back(image_.name(image_.nodes[folders_[f].slot]));
    }
    std::reverse(r.folders.begin(), r.folders.end());
    return r;
}

std::vector<SearchResult> SearchIndex::search(std::string_view query, SearchKind kind,
                                              std::size_t limit) const {
    std::vector<SearchResult> out;
    if (limit == 0) return out;
    const std::string folded = filelist::searchFold(query);
    const std::vector<std::string> words = splitWords(folded);

    const std::string_view whole = trimHorizontal(folded);
    auto ofKind = [&](const Entry& e) {
        return kind == SearchKind::all ? e.kind != SearchKind::folders : e.kind == kind;
    };
    if (words.empty() && (kind == SearchKind::all || whole.empty())) {
        // The empty query: the newest files (never folders), or the newest items of the kind.
        for (std::uint32_t i : byDate_) {
            if (!ofKind(entries_[i])) continue;
            out.push_back(result(entries_[i]));
            if (out.size() == limit) break;
        }
        return out;
    }

    // Which entries hold every word in the name or the folders; each of those gets its score.
    // Which folders hold each word somewhere in their chain of names.
    std::vector<std::vector<char>> inPath(words.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        inPath[w].assign(folders_.size(), 0);
        for (std::size_t f = 1; f < folders_.size(); ++f) {
            const std::string_view path = folderPath(static_cast<std::uint32_t>(f));
            inPath[w][f] = path.size() >= words[w].size() && path.find(words[w]) != std::string_view::npos;
        }
    }

    // A bit per entry and word: the word is in the entry's name. Entries are shared out in runs
    // of whole 64-entry blocks, so threads never write the same word of a bitset.
    const std::size_t n = entries_.size();
    const std::size_t blocks = (n + 63) / 64;
    std::vector<std::vector<std::uint64_t>> inName(words.size(), std::vector<std::uint64_t>(blocks, 0));
    auto everyWord = [&](std::size_t i) {
        for (std::size_t w = 0; w < words.size(); ++w) {
            if ((inName[w][i / 64] & (std::uint64_t{1} << (i % 64))) == 0 && !inPath[w][folderOf_[i]])
                return false;
        }
        return true;
    };

    auto scan = [&](std::size_t fromBlock, std::size_t toBlock, TopK& top) {
        const std::size_t first = fromBlock * 64;
        const std::size_t last = std::min(n, toBlock * 64);
        if (first >= last) return;
        const std::size_t begin = nameOffsets_[first];
        const std::string_view hay(names_.data() + begin, nameOffsets_[last] - begin);
        for (std::size_t w = 0; w < words.size(); ++w) {
            const std::string& word = words[w];
            auto& bits = inName[w];
            if (word.size() == 1) {
                // No pairs to rule names out by: scan all the names.
                std::size_t entry = first;
                findAll(hay, word, [&](std::size_t at) -> std::size_t {
                    entry = entryAt(begin + at, entry);
                    bits[entry / 64] |= std::uint64_t{1} << (entry % 64);
                    return nameOffsets_[entry + 1] - begin;  // one hit per name is enough
                });
                continue;
            }
            const std::uint64_t need = pairMask(word);
            for (std::size_t i = first; i < last; ++i) {
                if ((pairs_[i] & need) != need) continue;
                const std::string_view nm(names_.data() + nameOffsets_[i],
                                          nameOffsets_[i + 1] - nameOffsets_[i] - 1);
                if (nm.size() >= word.size() && nm.find(word) != std::string_view::npos) {
                    bits[i / 64] |= std::uint64_t{1} << (i % 64);
                }
            }
        }
        // Score the entries with a word in the name that hold every word somewhere.
        for (std::size_t block = fromBlock; block < toBlock; ++block) {
            std::uint64_t any = words.empty() ? ~std::uint64_t{0} : 0;
            for (const auto& bits : inName) any |= bits[block];
            for (; any != 0; any &= any - 1) {
                const std::size_t i = block * 64 + static_cast<std::size_t>(__builtin_ctzll(any));
                if (i >= last) break;
                const Entry& e = entries_[i];
                if (kind != SearchKind::all && e.kind != kind) continue;
                if (!everyWord(i)) continue;
                const std::uint64_t bit = std::uint64_t{1} << (i % 64);
                const std::string_view nm = name(e);
                int score = 0;
                for (std::size_t w = 0; w < words.size(); ++w) {
                    const std::string& word = words[w];
                    const std::size_t L = word.size();
                    if ((inName[w][block] & bit) == 0) {
                        score += 5;  // in the folders only
                        continue;
                    }
                    if (sameBytes(nm.data(), word.data(), L)) {
                        score += (nm.size() == L || !isWordByte(static_cast<unsigned char>(nm[L]))) ? 70 : 60;
                        continue;
                    }
                    int atStart = 0;
                    for (std::uint32_t k = 0; k < e.wordStartCount; ++k) {
                        const std::size_t s = starts_[e.wordStarts + k];
                        if (s == 0 || s + L > nm.size() || !sameBytes(nm.data() + s, word.data(), L))
                            continue;
                        if (s + L == nm.size() || !isWordByte(static_cast<unsigned char>(nm[s + L]))) {
                            atStart = 50;
                            break;
                        }
                        atStart = 40;
                    }
                    score += atStart != 0 ? atStart : 20;
                }
                if (!whole.empty() &&
                    (whole == nm || (whole.size() == e.stem && sameBytes(nm.data(), whole.data(), e.stem)))) {
                    score += 100;
                }
                top.offer({score, e.modifiedAt, static_cast<std::uint32_t>(i)});
            }
        }
    };

    // Candidates with a word in the name always rank above those that match only through their
    // folders (at least 20 + 5 per other word against 5 per word, and no whole-name bonus), so
    // only they are scored; the others fill any room left, newest first.
    TopK top(limit);
    const unsigned threads = n < 65536 ? 1u : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    if (threads > 1) {
        std::vector<TopK> parts(threads, TopK(limit));
        std::vector<std::thread> workers;
        const std::size_t per = (blocks + threads - 1) / threads;
        for (unsigned t = 1; t < threads; ++t) {
            workers.emplace_back(
                [&, t] { scan(std::min(blocks, t * per), std::min(blocks, (t + 1) * per), parts[t]); });
        }
        scan(0, std::min(blocks, per), parts[0]);
        for (auto& w : workers) w.join();
        for (auto& part : parts) {
            for (const auto& scored : part.items()) top.offer(scored);
        }
    } else {
        scan(0, blocks, top);
    }

    std::vector<Scored> best = top.sorted();
    if (best.size() < limit && !words.empty()) {
        const int pathScore = 5 * static_cast<int>(words.size());
        for (std::uint32_t i : byDate_) {
            if (best.size() == limit) break;
            if (kind != SearchKind::all && entries_[i].kind != kind) continue;
            bool named = false;
            for (const auto& bits : inName) named |= (bits[i / 64] & (std::uint64_t{1} << (i % 64))) != 0;
            if (named || !everyWord(i)) continue;
            best.push_back({pathScore, entries_[i].modifiedAt, i});
        }
    }
    out.reserve(best.size());
    for (const auto& scored : best) out.push_back(result(entries_[scored.index]));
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

std::optional<SearchKind> searchKindFromRaw(std::string_view raw) {
    for (SearchKind k : allSearchKinds) {
        if (rawValue(k) == raw) return k;
    }
    return std::nullopt;
}

}  // namespace zarvo
