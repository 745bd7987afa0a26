#include "ZarvoCore/FileList/SearchIndex.hpp"

#include "Platform/Text/Text.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/SearchFold.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace zarvo {

using filelist::CompactNode;
using filelist::IdTable;

namespace {

// Extensions known by kind before the common types.
constexpr std::string_view videoExtensions[] = {"mkv", "avi", "wmv", "flv",  "webm", "mts", "m2ts", "ts",
                                                "vob", "3gp", "ogv", "mxf", "braw", "r3d", "ari",  "crm"};
constexpr std::string_view audioExtensions[] = {"flac", "ogg", "opus", "wma", "ape", "alac", "dsf"};
constexpr std::string_view photoExtensions[] = {"cr2", "cr3", "nef",  "arw",  "raf", "orf",
                                                "rw2", "dng", "heif", "avif", "jxl", "webp"};
// The common file types by extension that are images, movies or sound; every other extension
// is a document.
constexpr std::string_view commonImages[] = {"jpg", "jpeg", "jpe", "jfif", "png", "gif", "bmp", "tif", "tiff",
                                             "heic", "heics", "ico", "icns", "svg", "psd", "tga", "exr", "hdr",
                                             "jp2", "j2k", "pct", "pict", "pbm", "pgm", "ppm", "pnm", "xbm",
                                             "dds", "ktx", "astc", "avci", "srw", "pef", "raw", "3fr", "mrw",
                                             "erf", "kdc", "dcr", "x3f"};
constexpr std::string_view commonMovies[] = {"mp4", "m4v", "mov", "qt",   "mpg", "mpeg", "mpe", "m1v", "m2v",
                                             "m2p", "dv",  "dif", "3g2",  "3gpp", "f4v", "asf", "rm",  "rmvb",
                                             "m2t", "h264", "hevc", "mjpeg", "divx"};
constexpr std::string_view commonAudio[] = {"mp3", "m4a", "m4b", "m4p", "aac", "wav",  "wave", "aif", "aiff",
                                            "aifc", "caf", "mid", "midi", "amr", "au", "snd", "ac3", "eac3",
                                            "w64", "mka", "m4r", "spx", "oga", "mp2", "mpa"};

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
            const std::string folded = filelist::searchFold(name);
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

        std::string folded = filelist::searchFold(plain);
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
            const auto stem = static_cast<std::int64_t>(folded.size()) - static_cast<std::int64_t>(ext.size()) - 1;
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

std::vector<SearchResult> SearchIndex::search(std::string_view query, SearchKind kind, std::size_t limit) const {
    std::vector<SearchResult> out;
    if (limit == 0) return out;
    const std::string folded = filelist::searchFold(query);
    const std::vector<std::string> words = splitWords(folded);
    std::vector<Scored> found;

    auto finish = [&] {
        const std::size_t keep = std::min(limit, found.size());
        std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), better);
        out.reserve(keep);
        for (std::size_t i = 0; i < keep; ++i) out.push_back(result(entries_[found[i].index]));
        return out;
    };

    if (words.empty() && kind == SearchKind::all) {
        // The empty query: the newest files, never folders.
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].kind != SearchKind::folders) found.push_back({0, entries_[i].modifiedAt, i});
        }
        return finish();
    }

    const std::string_view whole = trimHorizontal(folded);

    // Which names and which folder paths hold each word, found with one pass over all names.
    std::vector<std::vector<bool>> inName(words.size());
    std::vector<std::vector<bool>> inPath(words.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::string& word = words[w];
        inName[w].assign(entries_.size(), false);
        std::size_t entry = 0;
        const char* base = names_.data();
        std::size_t from = 0;
        while (from < names_.size()) {
            const void* hit = ::memmem(base + from, names_.size() - from, word.data(), word.size());
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
            while (entry + 1 < entries_.size() && entries_[entry + 1].nameOffset <= at) ++entry;
            inName[w][entry] = true;
            from = entries_[entry].nameOffset + entries_[entry].nameLength + 1;
        }
        inPath[w].assign(folders_.size(), false);
        for (std::size_t f = 1; f < folders_.size(); ++f) {
            const std::string_view path = folderPath(static_cast<std::uint32_t>(f));
            inPath[w][f] = path.size() >= word.size() && path.find(word) != std::string_view::npos;
        }
    }

    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (kind != SearchKind::all && e.kind != kind) continue;
        const std::string_view n = name(e);
        int score = 0;
        bool dropped = false;
        for (std::size_t w = 0; w < words.size() && !dropped; ++w) {
            if (!inName[w][i]) {
                if (inPath[w][e.folder]) score += 5;
                else dropped = true;
                continue;
            }
            const std::string& word = words[w];
            const std::size_t L = word.size();
            if (n.size() >= L && std::memcmp(n.data(), word.data(), L) == 0) {
                score += (n.size() == L || !isWordByte(static_cast<unsigned char>(n[L]))) ? 70 : 60;
                continue;
            }
            int atStart = 0;
            for (std::uint32_t k = 0; k < e.wordStartCount; ++k) {
                const std::size_t s = starts_[e.wordStarts + k];
                if (s == 0 || s + L > n.size() || std::memcmp(n.data() + s, word.data(), L) != 0) continue;
                if (s + L == n.size() || !isWordByte(static_cast<unsigned char>(n[s + L]))) {
                    atStart = 50;
                    break;
                }
                atStart = 40;
            }
            score += atStart != 0 ? atStart : 20;
        }
        if (dropped) continue;
        if (!whole.empty() &&
            (whole == n || (whole.size() == e.stem && std::memcmp(n.data(), whole.data(), e.stem) == 0))) {
            score += 100;
        }
        found.push_back({score, e.modifiedAt, i});
    }
    return finish();
}

// ---- kinds ----

std::string_view rawValue(SearchKind kind) {
    switch (kind) {
        case SearchKind::all: return "all";
        case SearchKind::documents: return "documents";
        case SearchKind::photos: return "photos";
        case SearchKind::videos: return "videos";
        case SearchKind::audio: return "audio";
        case SearchKind::folders: return "folders";
    }
    return "all";
}

std::string_view label(SearchKind kind) {
    switch (kind) {
        case SearchKind::all: return "All";
        case SearchKind::documents: return "Documents";
        case SearchKind::photos: return "Photos";
        case SearchKind::videos: return "Videos";
        case SearchKind::audio: return "Audio";
        case SearchKind::folders: return "Folders";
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
