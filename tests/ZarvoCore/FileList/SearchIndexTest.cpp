/*
 * Tests for searching a drive's items by name: which items a query finds, in what order they come
 * and which items stay out. Most tests fill a DriveTree, by applying made-up records or by loading
 * a JSON file from a temporary folder, then build a SearchIndex from it and compare the rows of
 * search in order. Two tests run on thousands of generated nodes. One holds the index against a
 * plain scorer written out here, the other holds a scan shared between threads against a single
 * scan.
 */
#include "ZarvoCore/FileList/SearchIndex.hpp"

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/Foundation/WorkPool.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <tuple>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

// remoteFile gives its items one fixed modification date, so the date is set afterwards; rows with
// equal scores are ordered by it.
RemoteItem file(std::string id, std::string parent, std::string name, std::int64_t modified) {
    auto r = remoteFile(std::move(id), std::move(parent), std::move(name));
    r.modifiedAt = modified;
    return r;
}

RemoteItem folder(std::string id, std::string parent, std::string name, std::int64_t modified) {
    auto r = remoteFolder(std::move(id), std::move(parent), std::move(name));
    r.modifiedAt = modified;
    return r;
}

std::vector<std::string> names(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.node.name);
    return out;
}

}  // namespace

// By the scores of plainScore below, "rep" gives rep.txt 170 (70 as a whole word at the start, 100
// because the query equals the name without its extension), Reports and Report 2024.pdf 60 each,
// old_rep.txt 50, old-report.txt 40, prepare.txt 20 and the notes.txt inside Reports 5. The two at
// 60 are settled by date, 9 before 4. The notes.txt at the root matches nowhere.
TEST(SearchIndexTest, RanksByWhereTheWordsMatch) {
    DriveTree tree;
    // Older items score higher, so the order shows the scores rather than the dates.
    tree.apply({file("1", "root", "notes.txt", 9), folder("f", "root", "Reports", 9),
                file("2", "f", "notes.txt", 8), file("3", "root", "prepare.txt", 7),
                file("4", "root", "old-report.txt", 6), file("5", "root", "old_rep.txt", 5),
                file("6", "root", "Report 2024.pdf", 4), file("7", "root", "rep.txt", 3)},
               1, false);
    SearchIndex index(tree);
    EXPECT_EQ(index.count(), 8u);
    const auto results = index.search("rep", SearchKind::all, 50);
    EXPECT_EQ(names(results),
              (std::vector<std::string>{"rep.txt", "Reports", "Report 2024.pdf", "old_rep.txt",
                                        "old-report.txt", "prepare.txt", "notes.txt"}));
    EXPECT_EQ(results.back().folders, std::vector<std::string>{"Reports"});
    EXPECT_EQ(results.back().path(), (std::vector<std::string>{"Reports", "notes.txt"}));
    EXPECT_TRUE(results.front().folders.empty());
}

TEST(SearchIndexTest, EqualScoresComeNewestFirst) {
    DriveTree tree;
    tree.apply({file("a", "root", "alpha one", 1), file("b", "root", "alpha two", 3),
                file("c", "root", "alpha three", 2)},
               1, false);
    SearchIndex index(tree);
    EXPECT_EQ(names(index.search("alpha", SearchKind::all, 50)),
              (std::vector<std::string>{"alpha two", "alpha three", "alpha one"}));
    // The limit applies after the ordering, so the two newest rows stay and the oldest drops out.
    EXPECT_EQ(names(index.search("alpha", SearchKind::all, 2)),
              (std::vector<std::string>{"alpha two", "alpha three"}));
    EXPECT_TRUE(index.search("alpha", SearchKind::all, 0).empty());
}

TEST(SearchIndexTest, FoldsCaseAccentsAndWidth) {
    DriveTree tree;
    // The second name is split into separate literals because a hex escape takes in every hex
    // digit after it: the e of "e.txt" would otherwise become part of the escape before it.
    tree.apply({file("1", "root", "R\xC3\xA9sum\xC3\xA9 Final.PDF", 1), file("2", "root",
                                                                             "stra\xC3\x9F"
                                                                             "e.txt",
                                                                             2)},
               1, false);
    SearchIndex index(tree);
    // Plain letters, accented capitals, a combining accent, full-width letters and a word with
    // blanks around it must all lead to the same file.
    for (const char* q :
         {"resume", "RÉSUMÉ", "re\xCC\x81sume",
          "\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB3\xEF\xBC\xB5\xEF\xBC\xAD\xEF\xBC\xA5", "  final\t"}) {
        EXPECT_EQ(names(index.search(q, SearchKind::all, 50)),
                  std::vector<std::string>{"R\xC3\xA9sum\xC3\xA9 Final.PDF"})
            << q;
    }
    EXPECT_EQ(index.search("STRASSE", SearchKind::all, 50).size(), 1u);
}

TEST(SearchIndexTest, EveryWordMustMatchNameOrFolders) {
    DriveTree tree;
    // Only receipt.pdf has both words, receipt in its own name and taxes in its folder's; receipt
    // copy.pdf lies at the root and fails on the second.
    tree.apply({folder("t", "root", "Taxes", 1), file("1", "t", "receipt.pdf", 1),
                file("2", "root", "receipt copy.pdf", 2)},
               1, false);
    SearchIndex index(tree);
    EXPECT_EQ(names(index.search("receipt taxes", SearchKind::all, 50)),
              std::vector<std::string>{"receipt.pdf"});
    EXPECT_TRUE(index.search("receipt missing", SearchKind::all, 50).empty());
    EXPECT_EQ(names(index.search("receipt\ncopy", SearchKind::all, 50)),
              std::vector<std::string>{"receipt copy.pdf"});
}

TEST(SearchIndexTest, EmptyQueryListsNewestFilesOrTheChosenKind) {
    DriveTree tree;
    tree.apply({folder("f", "root", "Newest folder", 99), file("1", "root", "old.txt", 1),
                file("2", "root", "new.txt", 5), folder("g", "root", "Older folder", 3)},
               1, false);
    SearchIndex index(tree);
    // With no words to match, SearchKind::all lists files only: Newest folder has the latest date,
    // 99, yet appears only when folders are asked for. A query of blanks counts as empty.
    EXPECT_EQ(names(index.search("", SearchKind::all, 50)), (std::vector<std::string>{"new.txt", "old.txt"}));
    EXPECT_EQ(names(index.search(" \t ", SearchKind::all, 50)),
              (std::vector<std::string>{"new.txt", "old.txt"}));
    EXPECT_EQ(names(index.search("", SearchKind::folders, 50)),
              (std::vector<std::string>{"Newest folder", "Older folder"}));
}

TEST(SearchIndexTest, KindsComeFromExtensions) {
    DriveTree tree;
    tree.apply(
        {file("1", "root", "IMG_1.CR3", 1), file("2", "root", "a.webp", 1), file("3", "root", "clip.m2ts", 1),
         file("4", "root", "song.opus", 1), file("5", "root", "README", 1), file("6", "root", "photo.JPG", 1),
         file("7", "root", "movie.mp4", 1), file("8", "root", "tune.mp3", 1),
         file("9", "root", "paper.pdf", 1), folder("f", "root", "Album", 1)},
        1, false);
    SearchIndex index(tree);
    auto kindNames = [&](SearchKind k) {
        auto n = names(index.search("", k, 50));
        std::sort(n.begin(), n.end());
        return n;
    };
    // The case of an extension does not matter, and a name without one, like README, counts as a
    // document.
    EXPECT_EQ(kindNames(SearchKind::photos), (std::vector<std::string>{"IMG_1.CR3", "a.webp", "photo.JPG"}));
    EXPECT_EQ(kindNames(SearchKind::videos), (std::vector<std::string>{"clip.m2ts", "movie.mp4"}));
    EXPECT_EQ(kindNames(SearchKind::audio), (std::vector<std::string>{"song.opus", "tune.mp3"}));
    EXPECT_EQ(kindNames(SearchKind::documents), (std::vector<std::string>{"README", "paper.pdf"}));
    EXPECT_EQ(kindNames(SearchKind::folders), std::vector<std::string>{"Album"});
    EXPECT_EQ(names(index.search("a", SearchKind::photos, 50)), std::vector<std::string>{"a.webp"});
}

TEST(SearchIndexTest, SystemItemsAndDetachedItemsNeverAppear) {
    TempDir dir;
    // Loading from JSON lets the test choose ids and parents freely, such as parent 5555, which no
    // node has. Of the four names containing "match", one is detached, one lies inside .Trashes
    // and one starts with "._", which leaves a single row.
    auto detached = makeNode(1103, 5555, "match detached");
    auto trash = makeNode(1104, 2, ".Trashes", true);
    auto hidden = makeNode(1105, 1104, "match hidden");
    auto store = makeNode(1106, 2, "._match");
    auto visible = makeNode(1107, 2, "match visible");
    std::string nodes = DriveNode::root(1).toJson();
    for (const auto& n : {detached, trash, hidden, store, visible}) nodes += "," + n.toJson();
    writeText(dir / "tree.json", R"({"nodes":[)" + nodes + R"(],"nextID":2000,"seq":0,"synced":false})");
    DriveTree tree(dir / "tree.json");
    SearchIndex index(tree);
    EXPECT_EQ(names(index.search("match", SearchKind::all, 50)), std::vector<std::string>{"match visible"});
    EXPECT_TRUE(index.search("tandry", SearchKind::all, 50).empty());
}

TEST(SearchIndexTest, KindsHaveRawValuesAndLabels) {
    ASSERT_EQ(allSearchKinds.size(), 6u);
    EXPECT_EQ(allSearchKinds.front(), SearchKind::all);
    EXPECT_EQ(rawValue(SearchKind::documents), "documents");
    EXPECT_EQ(label(SearchKind::audio), "Audio");
    EXPECT_EQ(searchKindFromRaw("photos"), SearchKind::photos);
    EXPECT_FALSE(searchKindFromRaw("Photos"));
}

namespace {

// The ranking rules written out plainly, to check the index against on a drive large enough
// that queries are shared out between threads. ASCII names only, so folding is lower-casing.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An underscore separates words here just as a space, dot or hyphen does, so old_rep.txt holds the
// whole word rep.
bool wordByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Adds up one score for each word: 70 for a whole word at the start of the name, 60 if the name
// only begins with it, 50 and 40 for the same at a later word, 20 elsewhere in the name and 5 in
// the folders above. A word found nowhere rejects the item with -1, whatever the others scored.
// The start is tried first and settles the matter: rep in "report rep" gives 60, not 50. The
// arguments must already be lower-cased.
int plainScore(const std::string& name, const std::string& folders, const std::vector<std::string>& words,
               const std::string& whole) {
    int score = 0;
    for (const auto& w : words) {
        const std::size_t L = w.size();
        int s = -1;
        if (name.compare(0, L, w) == 0 && name.size() >= L) {
            s = (name.size() == L || !wordByte(name[L])) ? 70 : 60;
        } else {
            // A match counts here only where a word begins, so rep in prepare.txt is passed over
            // and gets its 20 from the find below.
            for (std::size_t at = 1; at + L <= name.size(); ++at) {
                if (!wordByte(name[at]) || wordByte(name[at - 1]) || name.compare(at, L, w) != 0) continue;
                if (at + L == name.size() || !wordByte(name[at + L])) {
                    s = 50;
                    break;
                }
                // The loop goes on after a 40, because a whole word further along can still raise
                // it to 50.
                s = 40;
            }
            if (s < 0 && name.find(w) != std::string::npos) s = 20;
            if (s < 0 && folders.find(w) != std::string::npos) s = 5;
        }
        if (s < 0) return -1;
        score += s;
    }
    // A dot at the very start begins no extension, so such a name is its own stem.
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (!whole.empty() && (whole == name || whole == stem)) score += 100;
    return score;
}

}  // namespace

TEST(SearchIndexTest, LargeDrivesRankAsThePlainRulesSay) {
    TempDir dir;
    const char* words[] = {"report", "notes", "photo", "quarterly", "review", "budget", "Plan", "draft"};
    std::string nodes = DriveNode::root(1).toJson();
    std::mt19937 rng(5);
    std::vector<NodeID> folders{DriveNode::rootID};
    const int count = 66000;
    for (int i = 0; i < count; ++i) {
        const NodeID id = 1000 + static_cast<NodeID>(i);
        // Every fiftieth item is a folder, but only the root and the first 399 folders take items.
        // A parent is drawn from the folders made so far, so its id is smaller than its items'
        // ids, which the walk over the snapshot below relies on.
        const bool folder = i % 50 == 0;
        std::string name = std::string(words[rng() % 8]) + (rng() % 2 ? " " : "_") + words[rng() % 8] + "-" +
                           std::to_string(i) +
                           (folder      ? ""
                            : rng() % 2 ? ".txt"
                                        : ".pdf");
        auto n = makeNode(id, folders[rng() % folders.size()], name, folder);
        // 7 and 66000 have no common factor, so i * 7 % count takes each value below count once: i
        // = 1 gives 1000021, i = 9429 gives 1000009. With equal dates the order of equally scored
        // rows would not be settled by score and date alone.
        n.modifiedAt = 1'000'000 + i * 7 % count * 3 + i / count;  // all different
        nodes += "," + n.toJson();
        if (folder && folders.size() < 400) folders.push_back(id);
    }
    writeText(dir / "tree.json", R"({"nodes":[)" + nodes + R"(],"nextID":90000,"seq":0,"synced":false})");
    DriveTree tree(dir / "tree.json");
    SearchIndex index(tree);
    ASSERT_EQ(index.count(), static_cast<std::size_t>(count));

    struct Plain {
        std::string name;  // lower-cased
        std::string folders;
        std::int64_t modifiedAt;
        std::string shown;
    };
    std::vector<Plain> all;
    const auto nodesById = tree.snapshot();
    std::map<NodeID, std::string> paths{{DriveNode::rootID, ""}};
    for (const auto& [id, n] : nodesById) {
        if (id == DriveNode::rootID) continue;
        // Folders come before their items here: every folder's id is smaller than its items'.
        if (n.isFolder) {
            const std::string& above = paths.at(n.parentID);
            paths[id] = above + (above.empty() ? "" : " ") + lower(n.name);
        }
        // An item is stored with its parent's path, so a folder's own name is scored as a name and
        // not among the folders above it.
        all.push_back({lower(n.name), paths.at(n.parentID), n.modifiedAt, n.name});
    }
    for (std::string query :
         {"report", "quarterly review", "re", "plan-1", "notes_draft-104.txt", "e", "photo 12"}) {
        std::vector<std::string> qwords;
        std::istringstream in(lower(query));
        for (std::string w; in >> w;) qwords.push_back(w);
        // Score and date are negated so that an ascending sort puts the highest score first and
        // the newest first among equals.
        std::vector<std::tuple<int, std::int64_t, std::string>> expected;
        const std::string whole = lower(query);
        for (const auto& p : all) {
            const int s = plainScore(p.name, p.folders, qwords, whole);
            if (s >= 0) expected.emplace_back(-s, -p.modifiedAt, p.shown);
        }
        std::sort(expected.begin(), expected.end());
        // Taking the smaller size keeps resize from padding a short list with empty rows.
        expected.resize(std::min<std::size_t>(expected.size(), 50));
        std::vector<std::string> want;
        for (const auto& e : expected) want.push_back(std::get<2>(e));
        EXPECT_EQ(names(index.search(query, SearchKind::all, 50)), want) << query;
    }
}

TEST(SearchIndexTest, SharingTheScanOutGivesTheSameRowsAsOneScan) {
    // Small chunks on a pool of its own, against one chunk on the calling thread: every kind,
    // words that match through folders only, a single letter, accents, many equal dates and a
    // query with no rows.
    TempDir dir;
    const char* words[] = {"Report", "café", "photo", "quarterly", "Zürich", "budget", "plan", "x"};
    const char* extensions[] = {".txt", ".jpg", ".mp4", ".mp3", ".PDF", ""};
    std::string nodes = DriveNode::root(1).toJson();
    std::mt19937 rng(11);
    std::vector<NodeID> folders{DriveNode::rootID};
    for (int i = 0; i < 5000; ++i) {
        const NodeID id = 1000 + static_cast<NodeID>(i);
        const bool folder = i % 40 == 0;
        // Only folders get the word Box, so files can match "box" through their folders alone.
        std::string name = std::string(folder ? "Box " : "") + words[rng() % 8] + " " + words[rng() % 8] +
                           "-" + std::to_string(i) + (folder ? "" : extensions[rng() % 6]);
        auto n = makeNode(id, folders[rng() % folders.size()], name, folder);
        n.modifiedAt = 1'000'000 + static_cast<std::int64_t>(rng() % 300);  // many equal dates
        nodes += "," + n.toJson();
        if (folder) folders.push_back(id);
    }
    writeText(dir / "tree.json", R"({"nodes":[)" + nodes + R"(],"nextID":90000,"seq":0,"synced":false})");

    DriveTree tree(dir / "tree.json");
    const SearchIndex single(tree, {.chunk = 1'000'000});
    // Declared before the index that is given its address, so it is destroyed after that index.
    WorkPool pool(3);
    DriveTree taken(dir / "tree.json");
    // At 97 items a chunk, 5000 items make 52 chunks, the last one partly filled.
    const SearchIndex shared(std::move(taken), {.chunk = 97, .pool = &pool});
    ASSERT_EQ(shared.count(), single.count());
    for (const char* query : {"", "  ", "report", "REPORT plan", "cafe zurich", "e", "x", "quarterly-1",
                              "photo 12", "budget-40", "box", "box plan", "no such thing"}) {
        for (SearchKind kind : allSearchKinds) {
            for (std::size_t limit : {1u, 50u, 5000u}) {
                EXPECT_EQ(shared.search(query, kind, limit), single.search(query, kind, limit))
                    << '"' << query << "\" " << rawValue(kind) << ' ' << limit;
            }
        }
    }
    // "box" is only in folders' names: the folders first, then the files inside them.
    const auto rows = single.search("box", SearchKind::all, 5000);
    ASSERT_GT(rows.size(), 200u);
    // A folder's name begins with the whole word and scores 70, a file below it scores 5, and
    // files at the root do not match.
    EXPECT_TRUE(rows.front().node.isFolder);
    EXPECT_FALSE(rows.back().node.isFolder);
}
