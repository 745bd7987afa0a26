/*
 * Drives the item API of a running service over HTTP, from creating files and folders to trash,
 * paging and batches. Files get their contents in two steps: a blob is uploaded first, then its
 * key is committed in an item request. Results are checked from several sides: the direct answer,
 * the change feed, the storage download and the used bytes of the account. Ids, version numbers
 * and the `since` position from one answer feed the next request, so the order of steps within a
 * test matters.
 */
#include "ServiceCalls.hpp"

using namespace devservice_test;

namespace {

class ItemsTest : public SignedInTest {
  protected:
    // The fault switch is needed by the lost-answer test, which injects a fault into the service.
    // The part size of 65536 bytes is far above the contents used here, the longest being 16
    // bytes.
    ItemsTest()
        : SignedInTest(zarvo::testing::DevServiceOptions{
              .testFaults = true, .quotaBytes = std::nullopt, .extraArgs = {"--part-size", "65536"}}) {}
};

}  // namespace

TEST_F(ItemsTest, FolderAndFileFlowThroughChangesAndRangedDownloads) {
    // allChanges moves this position forward as it reads, so a later call with the same variable
    // returns just what happened since.
    std::int64_t since = 0;
    auto folder = call("POST", "/items",
                       Json{{"parentId", "root"},
                            {"kind", "folder"},
                            {"name", "Docs"},
                            {"clientId", "c-1"},
                            {"onConflict", "returnExisting"}});
    ASSERT_EQ(folder.status, 201) << folder.body;
    std::string folderId = folder.json()["item"]["id"];
    // The same client id answers the same folder, also under another name.
    auto again = call("POST", "/items",
                      Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "Other"}, {"clientId", "c-1"}});
    // 200 instead of 201 says that nothing was made. The change list below backs this up: a second
    // folder would appear there as a third entry.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["item"]["id"], folderId);

    // Sixteen bytes in which a character's hex value is its own offset, so the expected body of a
    // range can be read off: bytes 10 to 15 are "abcdef".
    std::string content = "0123456789abcdef";
    auto file = createFile(service, token, folderId, "notes.txt", content);
    EXPECT_EQ(file["size"], content.size());
    EXPECT_EQ(file["contentVersion"], 1);
    EXPECT_EQ(file["parentId"], folderId);
    EXPECT_EQ(file["modifiedAt"], 1700000000000);
    // Fields that do not apply to a plain, unshared file are left out of the item altogether, not
    // sent as null or empty.
    EXPECT_FALSE(file.contains("nameHash"));
    EXPECT_FALSE(file.contains("link"));

    auto changes = allChanges(service, token, since, 1);
    // The folder comes before the file in it, so a computer replaying the feed knows the parent
    // before it meets the child.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["id"], folderId);
    // The creating computer knows its own item by its client id even when the answer was lost.
    EXPECT_EQ(changes[0].value("clientId", ""), "c-1");
    EXPECT_EQ(changes[1]["id"], file["id"]);
    EXPECT_EQ(changes[1]["deleted"], false);
    EXPECT_TRUE(allChanges(service, token, since).empty());
    // Just the file's 16 bytes count; the folder adds nothing.
    EXPECT_EQ(call("GET", "/me").json()["user"]["usedBytes"], content.size());

    // Downloading takes two steps: the service answers with a URL, and the bytes are then fetched
    // from that URL without passing the session token.
    auto link = call("GET", "/items/" + file["id"].get<std::string>() + "/download");
    ASSERT_EQ(link.status, 200);
    std::string url = link.json()["url"];
    // An empty contentRange means the header must be absent, since get_header_value returns an
    // empty string for a missing header.
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // The size is 16, so the last valid offset is 15. "bytes=-3" counts from the end and starts at
    // 16 - 3 = 13, an end of 1000 is cut to 15, and a start of 16 is already past the end, giving
    // 416. Two ranges in one header are answered with the whole contents and 200, not with a
    // multipart body.
    const Case cases[] = {
        {"", 200, content, ""},
        {"bytes=2-5", 206, "2345", "bytes 2-5/16"},
        {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
        {"bytes=-3", 206, "def", "bytes 13-15/16"},
        {"bytes=12-1000", 206, "cdef", "bytes 12-15/16"},
        {"bytes=16-20", 416, "", "bytes */16"},
        {"bytes=0-1,4-5", 200, content, ""},
        // Malformed or backwards ranges are ignored: the whole contents.
        {"bytes=5-2", 200, content, ""},
        {"bytes=abc", 200, content, ""},
        {"bytes=-", 200, content, ""},
        {"items=0-3", 200, content, ""},
        // Positions with more digits than 64 bits hold are past the size like any other.
        {"bytes=99999999999999999999-", 416, "", "bytes */16"},
        {"bytes=3-99999999999999999999", 206, "3456789abcdef", "bytes 3-15/16"},
        {"bytes=-99999999999999999999", 206, content, "bytes 0-15/16"},
    };
    for (const auto& c : cases) {
        auto got = storageGet(url, c.range);
        ASSERT_TRUE(got) << c.range;
        EXPECT_EQ(got->status, c.status) << c.range;
        // The body of a 416 answer is left open; the empty string in those rows is not an
        // expectation.
        if (c.status != 416) {
            EXPECT_EQ(got->body, c.body) << c.range;
        }
        EXPECT_EQ(got->get_header_value("Content-Range"), c.contentRange) << c.range;
    }

    // A folder and an unknown id are skipped silently, so one bad id does not cost the caller the
    // URLs of the others.
    auto batch = call("POST", "/items/content-urls", Json{{"ids", {file["id"], folderId, "missing"}}});
    ASSERT_EQ(batch.status, 200);
    ASSERT_EQ(batch.json()["urls"].size(), 1u);
    EXPECT_EQ(batch.json()["urls"][0]["item"]["id"], file["id"]);
}

TEST_F(ItemsTest, StaleVersionsAndTakenNamesConflict) {
    auto file = createFile(service, token, "root", "Report.pdf", "first");
    std::string id = file["id"];

    // A folder clashes with a file here, and "report.PDF" with "Report.pdf": names within a folder
    // are unique across kinds and without regard to letter case.
    auto clash =
        call("POST", "/items", Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "report.PDF"}});
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json()["error"], "name_conflict");
    auto existing = call("POST", "/items",
                         Json{{"parentId", "root"},
                              {"kind", "file"},
                              {"name", "report.pdf"},
                              {"blobKey", uploadBlob(service, token, "x")},
                              {"onConflict", "returnExisting"}});
    // The same clash becomes a success when the caller asks for the existing item. The blob "x"
    // does not replace its contents, which is why the save below may still name base version 1.
    EXPECT_EQ(existing.status, 200);
    EXPECT_EQ(existing.json()["item"]["id"], id);

    auto saved = call(
        "PATCH", "/items/" + id,
        Json{
            {"blobKey", uploadBlob(service, token, "second")}, {"baseContentVersion", 1}, {"modifiedAt", 5}});
    // Base 1 matches the current version, so the save is taken: the version goes to 2 and the size
    // to the 6 bytes of "second".
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["item"]["contentVersion"], 2);
    EXPECT_EQ(saved.json()["item"]["size"], 6);
    EXPECT_EQ(download(service, token, id), "second");

    // Base 1 is now one behind. The refusal must leave the stored contents alone, which the
    // download after it confirms.
    auto stale = call("PATCH", "/items/" + id,
                      Json{{"blobKey", uploadBlob(service, token, "third")}, {"baseContentVersion", 1}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.json()["error"], "version_conflict");
    EXPECT_EQ(download(service, token, id), "second");

    auto renamed = call("PATCH", "/items/" + id, Json{{"name", "REPORT.pdf"}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;  // a change of letter case alone is allowed
    std::int64_t metadata = renamed.json()["item"]["metadataVersion"];
    // One less than the current version is stale whatever number the rename produced, so the test
    // does not depend on how many metadata changes came before.
    auto relock = call("PATCH", "/items/" + id, Json{{"baseMetadataVersion", metadata - 1}, {"name", "x"}});
    EXPECT_EQ(relock.status, 409);
    EXPECT_EQ(relock.json()["error"], "metadata_conflict");
    // A patch with no fields is accepted, not treated as a bad request.
    EXPECT_EQ(call("PATCH", "/items/" + id, Json::object()).status, 200);

    // Deleting honours the base version as well: the caller names 1 while the contents are at 2,
    // so newer contents are not deleted unseen.
    auto wrongBase = call("DELETE", "/items/" + id + "?baseContentVersion=1");
    EXPECT_EQ(wrongBase.status, 409);
    EXPECT_EQ(wrongBase.json()["error"], "version_conflict");
}

TEST_F(ItemsTest, AContentsCommitSentAgainAfterItsAnswerWasLostIsAnsweredAsTheFirstWas) {
    std::string id = createFile(service, token, "root", "Notes.txt", "first")["id"];
    // The position before the commit, compared later to prove that the commit was made although
    // its answer was lost.
    const std::int64_t seqBefore = call("GET", "/changes?since=0").json()["seq"];

    // Made and durable, but the answer never leaves (an instance killed right after it).
    const Json commit = {{"blobKey", uploadBlob(service, token, "second")}, {"baseContentVersion", 1}};
    // The fault must be set after the blob upload and right before the PATCH it should hit. It
    // lets the change be made and drops the answer; the repeated PATCH further down is answered
    // normally.
    service.injectFault({{"method", "PATCH"}, {"path", "/items/*"}, {"action", "lose"}});
    // Status 0 is how the test client reports that no answer arrived.
    EXPECT_EQ(call("PATCH", "/items/" + id, commit).status, 0) << "the answer is lost";
    EXPECT_EQ(download(service, token, id), "second");
    const std::int64_t seqMade = call("GET", "/changes?since=0").json()["seq"];
    EXPECT_GT(seqMade, seqBefore);

    // Sent again: the same answer, and nothing changes a second time.
    auto again = call("PATCH", "/items/" + id, commit);
    ASSERT_EQ(again.status, 200) << again.body;
    // Still 2 and not 3: the repeat is recognised although its base version 1 is no longer
    // current. Without that, a client retrying after a lost answer would see a conflict with its
    // own save.
    EXPECT_EQ(again.json()["item"]["contentVersion"], 2);
    EXPECT_EQ(again.json()["item"]["size"], 6);
    // Reading from the position after the first commit finds nothing, so the repeat left no entry
    // for other computers to process.
    EXPECT_EQ(call("GET", "/changes?since=" + std::to_string(seqMade)).json()["items"].size(), 0u);

    // Other commits on the old base, and the same one once newer contents replaced it, conflict.
    auto other = call("PATCH", "/items/" + id,
                      Json{{"blobKey", uploadBlob(service, token, "other")}, {"baseContentVersion", 1}});
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json()["error"], "version_conflict");
    auto third = call("PATCH", "/items/" + id,
                      Json{{"blobKey", uploadBlob(service, token, "third")}, {"baseContentVersion", 2}});
    ASSERT_EQ(third.status, 200) << third.body;
    // The contents are at version 3 by now, so the old commit is no longer the latest one.
    // Answering it with success would tell the client that "second" is current when "third" is.
    auto late = call("PATCH", "/items/" + id, commit);
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.json()["error"], "version_conflict");
    EXPECT_EQ(download(service, token, id), "third");
}

TEST_F(ItemsTest, DeleteGoesToTrashAndRestoreBringsTheFolderBack) {
    auto folder = createFolder(service, token, "root", "Photos");
    std::string folderId = folder["id"];
    auto file = createFile(service, token, folderId, "cat.jpg", "meow");
    std::int64_t since = 0;
    // Moves the position past the two creations, so the next read holds the deletions alone.
    allChanges(service, token, since);

    // A folder with something in it is deleted only when the request says recursive=1.
    auto refused = call("DELETE", "/items/" + folderId);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], "directory_not_empty");
    ASSERT_EQ(call("DELETE", "/items/" + folderId + "?recursive=1").status, 200);
    auto changes = allChanges(service, token, since);
    // The file gets its own deleted entry beside the folder's, so a computer following the feed
    // need not work out which children went with it.
    ASSERT_EQ(changes.size(), 2u);
    for (auto& c : changes) EXPECT_TRUE(c["deleted"].get<bool>());
    EXPECT_EQ(call("GET", "/items/" + folderId).status, 404);
    // Used bytes drop as soon as the item is in the trash, although it can still be restored.
    EXPECT_EQ(call("GET", "/me").json()["user"]["usedBytes"], 0);

    auto trash = call("GET", "/trash").json()["items"];
    // The trash shows one entry for what was deleted in one go. The file inside is not listed by
    // itself, but its 4 bytes are the size of the folder's entry.
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["id"], folderId);
    EXPECT_EQ(trash[0]["kind"], "folder");
    EXPECT_EQ(trash[0]["size"], 4);
    EXPECT_GT(trash[0]["expiresAt"].get<std::int64_t>(), trash[0]["deletedAt"].get<std::int64_t>());

    // Something new took the name meanwhile: the restored folder gets a free one.
    createFolder(service, token, "root", "Photos");
    auto restored = call("POST", "/trash/" + folderId + "/restore");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.json()["item"]["name"], "Photos (restored)");
    changes = allChanges(service, token, since);
    int live = 0;
    for (auto& c : changes) live += c["deleted"].get<bool>() ? 0 : 1;
    // The position still stands right after the deletions, so three live items follow: the new
    // "Photos", the restored folder and the file in it.
    EXPECT_EQ(live, 3);
    // The file is found under its old id: restoring revives the same item and does not make a
    // copy.
    EXPECT_EQ(download(service, token, file["id"]), "meow");
    EXPECT_TRUE(call("GET", "/trash").json()["items"].empty());
    // Restoring takes the entry out of the trash, so a second attempt finds nothing.
    EXPECT_EQ(call("POST", "/trash/" + folderId + "/restore").status, 404);
}

TEST_F(ItemsTest, TrashIsPurgedAfterItsDays) {
    auto file = createFile(service, token, "root", "old.txt", "bytes");
    ASSERT_EQ(call("DELETE", "/items/" + file["id"].get<std::string>()).status, 200);
    // The cast comes first because 31 days are 2,678,400,000 milliseconds, more than a 32-bit int
    // holds. The clock has to move before the sweep, which purges by the service's time.
    service.advanceClock(std::int64_t(31) * 24 * 3600 * 1000);
    ASSERT_EQ(service.request("POST", "/__test/sweep").status, 200);
    EXPECT_TRUE(call("GET", "/trash").json()["items"].empty());
    EXPECT_EQ(call("POST", "/trash/" + file["id"].get<std::string>() + "/restore").status, 404);
}

TEST_F(ItemsTest, ChildrenComeInPagesWithCursors) {
    auto folder = createFolder(service, token, "root", "Many");
    // Mixed case and out of order on purpose: a plain byte sort would put "B" and "C" before "a",
    // while the expected order ignores case.
    std::vector<std::string> names = {"e", "B", "a", "d", "C"};
    for (auto& n : names) createFolder(service, token, folder["id"], n);
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    // Five children at two a page make pages of 2, 2 and 1. The bound of 10 ends the loop if the
    // service kept handing out cursors.
    do {
        std::string path = "/items/" + folder["id"].get<std::string>() + "/children?limit=2";
        if (cursor) path += "&cursor=" + *cursor;
        auto page = call("GET", path);
        ASSERT_EQ(page.status, 200) << page.body;
        auto j = page.json();
        EXPECT_LE(j["items"].size(), 2u);
        for (auto& i : j["items"]) seen.push_back(i["name"]);
        // A missing nextCursor marks the last page.
        cursor = j.contains("nextCursor") ? std::optional<std::string>(j["nextCursor"]) : std::nullopt;
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "B", "C", "d", "e"}));
    // The cursor decodes to "!!", which the service must refuse; starting again from the first
    // page would hide the error from the caller.
    EXPECT_EQ(call("GET", "/items/" + folder["id"].get<std::string>() + "/children?cursor=%21%21").status,
              400);
}

TEST_F(ItemsTest, MovesRefuseCyclesAndMissingFolders) {
    auto outer = createFolder(service, token, "root", "Outer");
    auto inner = createFolder(service, token, outer["id"], "Inner");
    // Outer would become a child of its own child, cutting both off from the root.
    auto cycle = call("PATCH", "/items/" + outer["id"].get<std::string>(), Json{{"parentId", inner["id"]}});
    EXPECT_EQ(cycle.status, 400);
    auto missing = call("PATCH", "/items/" + inner["id"].get<std::string>(), Json{{"parentId", "nothere"}});
    EXPECT_EQ(missing.status, 404);
    auto moved = call("PATCH", "/items/" + inner["id"].get<std::string>(), Json{{"parentId", "root"}});
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.json()["item"]["parentId"], "root");
    // A new item starts at metadata version 1, so 2 shows that the one successful move counted and
    // the refused one before it did not.
    EXPECT_EQ(moved.json()["item"]["metadataVersion"], 2);
}

TEST_F(ItemsTest, CommitBatchAnswersEachEntry) {
    // Kept in a variable because the same key is committed a second time below.
    std::string key = uploadBlob(service, token, "batch");
    auto answer =
        call("POST", "/items/batch",
             Json{{"items",
                   {Json{{"parentId", "root"},
                         {"kind", "file"},
                         {"name", "one"},
                         {"blobKey", key},
                         {"clientId", "b1"}},
                    Json{{"parentId", "root"},
                         {"kind", "file"},
                         {"name", "ONE"},
                         {"blobKey", uploadBlob(service, token, "two")}},
                    Json{{"parentId", "root"}, {"kind", "file"}, {"name", "three"}, {"blobKey", "gone"}}}}});
    // The batch as a whole answers 200 even though two entries fail. Results stand in the order of
    // the entries: "ONE" clashes with "one" made just before it in the same batch, and the unknown
    // key "gone" is reported as expired.
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto results = answer.json()["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["item"]["name"], "one");
    EXPECT_EQ(results[1]["status"], 409);
    EXPECT_EQ(results[1]["error"], "name_conflict");
    EXPECT_EQ(results[2]["status"], 409);
    EXPECT_EQ(results[2]["error"], "upload_expired");
    // A committed blob cannot be used twice.
    auto reuse = call("POST", "/items",
                      Json{{"parentId", "root"}, {"kind", "file"}, {"name", "again"}, {"blobKey", key}});
    EXPECT_EQ(reuse.status, 409);

    auto reserved = call("POST", "/uploads/batch", Json{{"sizes", {1, 2, 0}}});
    ASSERT_EQ(reserved.status, 200);
    ASSERT_EQ(reserved.json()["uploads"].size(), 3u);
    // An empty file also gets an upload URL, so clients need no special path for size 0.
    EXPECT_TRUE(reserved.json()["uploads"][2].contains("url"));
}
