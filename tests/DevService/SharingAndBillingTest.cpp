// Share links with their locked upkeep, billing, feedback, reports and web uploads.

#include "ServiceCalls.hpp"

using namespace devservice_test;

namespace {

// Adds nothing to its base and only gives these tests their suite name; the service, token and
// call they use are inherited.
class SharingAndBillingTest : public SignedInTest {};

}  // namespace

// Follows one link through its whole life: absent, made, asked for again, given a key wrap, turned
// back to plain by a swap, and stopped.
TEST_F(SharingAndBillingTest, PlainLinkIsMadeOnceAndStopped) {
    auto file = createFile(service, token, "root", "photo.jpg", "pixels");
    std::string id = file["id"];
    // An item that exists but isn't shared answers with a null share. The 404 at the end of this
    // test is for an item that doesn't exist.
    EXPECT_TRUE(call("GET", "/items/" + id + "/share").json()["share"].is_null());
    auto made = call("POST", "/items/" + id + "/share");
    ASSERT_EQ(made.status, 200) << made.body;
    auto link = made.json()["share"];
    EXPECT_EQ(link["itemId"], id);
    EXPECT_EQ(link["name"], "photo.jpg");
    EXPECT_EQ(link["downloads"], 0);
    EXPECT_EQ(link["locked"], false);
    // rfind with position 0 can match only at the start, so this is a "starts with" check and
    // leaves the random end of the address open.
    EXPECT_EQ(link["url"].get<std::string>().rfind(service.webUrl() + "/s/", 0), 0u);
    // Asking again gives the same link instead of a second one, which is why the list below still
    // has one entry.
    EXPECT_EQ(call("POST", "/items/" + id + "/share").json()["share"]["url"], link["url"]);
    EXPECT_EQ(call("GET", "/shares").json()["shares"].size(), 1u);
    EXPECT_EQ(call("GET", "/shares/ids").json()["ids"], Json::array({id}));

    // A privacy swap of a shared file keeps its link; swapped to plain contents, the link is plain.
    auto locked =
        call("POST", "/items/" + id + "/share", Json{{"keyWrap", "kw"}, {"wrap", "w"}, {"wrapFor", "n"}});
    ASSERT_EQ(locked.status, 200) << locked.body;
    // The same request with wraps turns the existing plain link into a locked one.
    EXPECT_EQ(locked.json()["share"]["keyWrap"], "kw");
    // The new contents come without fileKey or fileNonce, so they are plain. The link then has no
    // use for its key wrap and must drop it, but people who already have the address must still
    // get in.
    auto swap = call(
        "PATCH", "/items/" + id,
        Json{{"blobKey", uploadBlob(service, token, "x")}, {"privacySwap", true}, {"name", "photo.jpg"}});
    ASSERT_EQ(swap.status, 200) << swap.body;
    auto kept = call("GET", "/items/" + id + "/share").json()["share"];
    EXPECT_EQ(kept["url"], link["url"]);
    EXPECT_EQ(kept["locked"], false);
    // The field is left out altogether, not sent as null.
    EXPECT_FALSE(kept.contains("keyWrap"));

    ASSERT_EQ(call("DELETE", "/items/" + id + "/share").status, 200);
    EXPECT_TRUE(call("GET", "/items/" + id + "/share").json()["share"].is_null());
    EXPECT_TRUE(call("GET", "/shares/ids").json()["ids"].empty());
    EXPECT_EQ(call("POST", "/items/missing/share").status, 404);
}

// Two kinds of upkeep are covered. A folder link needs a wrap for each item inside, listed under
// /shares/missing; a file link has one wrap tied to the file's nonce, listed under /shares/stale
// once that nonce has changed.
TEST_F(SharingAndBillingTest, LockedLinksAskForTheirMissingAndStaleWraps) {
    auto folder = createFolder(service, token, "root", "Shared");
    std::string folderId = folder["id"];
    auto inner = createFile(service, token, folderId, "a.txt", "a");
    // The wrap names the version of the folder's metadata it was made for. A new folder is at
    // version 1, as the accepted request below shows, so 7 is a conflict.
    auto stale = call("POST", "/items/" + folderId + "/share",
                      Json{{"keyWrap", "kw"}, {"wrap", "w"}, {"metadataVersion", 7}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.json()["error"], "metadata_conflict");
    auto made = call("POST", "/items/" + folderId + "/share",
                     Json{{"keyWrap", "kw"}, {"wrap", "w"}, {"metadataVersion", 1}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["share"]["keyWrap"], "kw");

    // The folder's own wrap came with the request that made the link, but a.txt was already inside
    // and has none, so it is the one item asked for.
    auto missing = call("GET", "/shares/missing").json();
    ASSERT_EQ(missing["links"].size(), 1u);
    EXPECT_EQ(missing["more"], false);
    auto link = missing["links"][0];
    ASSERT_EQ(link["items"].size(), 1u);
    EXPECT_EQ(link["items"][0]["id"], inner["id"]);
    std::string linkToken = link["token"];
    // a.txt was uploaded plain and has no nonce, which the null says. The extra braces around the
    // object make "wraps" a list with one entry.
    auto saved = call(
        "PUT", "/shares/" + linkToken + "/wraps",
        Json{
            {"wraps",
             {Json{
                 {"itemId", inner["id"]}, {"wrap", "iw"}, {"fileNonce", nullptr}, {"metadataVersion", 1}}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_TRUE(call("GET", "/shares/missing").json()["links"].empty());
    // The link is looked up even when there are no wraps to save, so an unknown token gives 404
    // and not an empty success.
    EXPECT_EQ(call("PUT", "/shares/unknown/wraps", Json{{"wraps", Json::array()}}).status, 404);

    // A locked file link goes stale when the contents get a new nonce.
    auto file = createFile(service, token, "root", "b.bin", "b");
    std::string fileId = file["id"];
    // Saving with a fileKey and a fileNonce makes the file's contents sealed. The nonce identifies
    // these contents, and the link's wrapFor is compared with it from here on.
    auto sealedSave = call("PATCH", "/items/" + fileId,
                           Json{{"blobKey", uploadBlob(service, token, "bb")},
                                {"fileKey", "fk"},
                                {"fileNonce", "nonce-1"},
                                {"plainSize", 1}});
    ASSERT_EQ(sealedSave.status, 200) << sealedSave.body;
    ASSERT_EQ(call("POST", "/items/" + fileId + "/share",
                   Json{{"keyWrap", "fkw"}, {"wrap", "fw"}, {"wrapFor", "nonce-1"}})
                  .status,
              200);
    // wrapFor and the file's nonce are both "nonce-1", so nothing is stale yet.
    EXPECT_TRUE(call("GET", "/shares/stale").json()["items"].empty());
    // Saving again moves the file to "nonce-2" without touching the link, whose wrap is still for
    // "nonce-1".
    ASSERT_EQ(call("PATCH", "/items/" + fileId,
                   Json{{"blobKey", uploadBlob(service, token, "bbb")},
                        {"fileKey", "fk2"},
                        {"fileNonce", "nonce-2"},
                        {"plainSize", 1}})
                  .status,
              200);
    auto staleList = call("GET", "/shares/stale").json()["items"];
    ASSERT_EQ(staleList.size(), 1u);
    EXPECT_EQ(staleList[0]["itemId"], fileId);
    // Each entry carries both sides of the mismatch: the nonce the file has now and the one the
    // wrap was made for.
    EXPECT_EQ(staleList[0]["fileNonce"], "nonce-2");
    EXPECT_EQ(staleList[0]["wrapFor"], "nonce-1");
    // Only the wrap is replaced here; the link itself stays. With wrapFor equal to the current
    // nonce, the entry leaves the stale list.
    ASSERT_EQ(
        call("PUT", "/items/" + fileId + "/share/wrap", Json{{"wrap", "fw2"}, {"wrapFor", "nonce-2"}}).status,
        200);
    EXPECT_TRUE(call("GET", "/shares/stale").json()["items"].empty());
}

TEST_F(SharingAndBillingTest, BillingAnswersFromThePlanTable) {
    auto billing = call("GET", "/billing");
    ASSERT_EQ(billing.status, 200);
    auto plans = billing.json()["plans"];
    ASSERT_GE(plans.size(), 2u);
    // Counts the plans marked as current: exactly one must be, never none and never two.
    int current = 0;
    for (auto& p : plans) current += p["isCurrent"].get<bool>() ? 1 : 0;
    EXPECT_EQ(current, 1);
    // On the free plan there is no subscription field at all, so a reader has to check for it
    // first.
    EXPECT_FALSE(billing.json().contains("subscription"));

    // The account is already on the free plan, so nothing changes and no checkout address is
    // returned. An unknown plan is a bad request.
    EXPECT_EQ(call("POST", "/billing/checkout", Json{{"planId", "free"}}).json(), Json({{"changed", false}}));
    EXPECT_EQ(call("POST", "/billing/checkout", Json{{"planId", "gold"}}).status, 400);
    auto checkout = call("POST", "/billing/checkout", Json{{"planId", "plus"}});
    ASSERT_EQ(checkout.status, 200);
    std::string url = checkout.json()["url"];
    // Opens the checkout address as a browser would. The subscription is read only after this
    // step.
    auto page = storageGet(url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    billing = call("GET", "/billing");
    EXPECT_EQ(billing.json()["subscription"]["planId"], "plus");
    EXPECT_EQ(billing.json()["subscription"]["status"], "active");
    EXPECT_TRUE(billing.json()["subscription"]["nextBillingDate"].is_string());
    // 200 << 30 is 214748364800 bytes, or 200 GiB. The cast is needed because that doesn't fit the
    // 32-bit int that a plain 200 would be.
    EXPECT_EQ(call("GET", "/me").json()["user"]["quotaBytes"], std::int64_t(200) << 30);
    // The same request as before now answers true, because this time the account leaves a paid
    // plan.
    EXPECT_EQ(call("POST", "/billing/checkout", Json{{"planId", "free"}}).json(), Json({{"changed", true}}));
    EXPECT_TRUE(call("POST", "/billing/portal").json()["url"].is_string());
}

TEST_F(SharingAndBillingTest, FeedbackReportsAndWebUploadsAreKept) {
    // Values in details have to be text: "Linux" is taken here, while the number 1 below is
    // refused, as is an empty message.
    EXPECT_EQ(call("POST", "/feedback", Json{{"message", "Lovely"}, {"details", {{"os", "Linux"}}}}).status,
              200);
    EXPECT_EQ(call("POST", "/feedback", Json{{"message", ""}}).status, 400);
    EXPECT_EQ(call("POST", "/feedback", Json{{"message", "x"}, {"details", {{"n", 1}}}}).status, 400);
    Json report = {{"kind", "error"},       {"source", "app"},      {"message", "m"},
                   {"appVersion", "1 (1)"}, {"osVersion", "Linux"}, {"occurredAt", 1}};
    // The same report twice in one request is accepted, and so is an empty list. An entry that
    // isn't an object makes the request fail.
    EXPECT_EQ(call("POST", "/reports", Json{{"reports", {report, report}}}).status, 200);
    EXPECT_EQ(call("POST", "/reports", Json{{"reports", Json::array()}}).status, 200);
    EXPECT_EQ(call("POST", "/reports", Json{{"reports", {1}}}).status, 400);

    EXPECT_TRUE(call("GET", "/web-uploads").json()["uploads"].empty());
    // A test route puts the upload in place of a real browser. No token is sent, so the email says
    // whose list it belongs to.
    auto listed = service.request("POST", "/__test/web-uploads", "",
                                  Json{{"email", service.email()},
                                       {"device", "iPad"},
                                       {"files", 2},
                                       {"doneFiles", 0},
                                       {"loaded", 10},
                                       {"total", 100},
                                       {"state", "adding"}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto uploads = call("GET", "/web-uploads").json()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["device"], "iPad");
    // No estimate was given above, so the field is missing from the answer instead of being zero.
    EXPECT_FALSE(uploads[0].contains("secondsLeft"));
    ASSERT_EQ(call("DELETE", "/web-uploads/" + uploads[0]["id"].get<std::string>()).status, 200);
    EXPECT_TRUE(call("GET", "/web-uploads").json()["uploads"].empty());
    // The list was copied before the delete, so the id is still at hand; deleting it a second time
    // finds nothing.
    EXPECT_EQ(call("DELETE", "/web-uploads/" + uploads[0]["id"].get<std::string>()).status, 404);
}

// The first key wrap given to a link wins.
TEST_F(SharingAndBillingTest, LockedLinkKeepsItsKeyWrapWhenAskedAgain) {
    auto file = createFile(service, token, "root", "c.bin", "c");
    std::string id = file["id"];
    ASSERT_EQ(call("POST", "/items/" + id + "/share").status, 200);
    // A plain link made earlier takes the first key wrap; later asks get that one back.
    auto first =
        call("POST", "/items/" + id + "/share", Json{{"keyWrap", "kw1"}, {"wrap", "w1"}, {"wrapFor", "n1"}});
    ASSERT_EQ(first.status, 200) << first.body;
    auto again =
        call("POST", "/items/" + id + "/share", Json{{"keyWrap", "kw2"}, {"wrap", "w2"}, {"wrapFor", "n2"}});
    ASSERT_EQ(again.status, 200) << again.body;
    // The second request succeeds although its kw2, w2 and n2 are not taken. A caller therefore
    // has to go on with the key wrap in the answer, not with the one it sent.
    EXPECT_EQ(again.json()["share"]["keyWrap"], "kw1");
    EXPECT_EQ(again.json()["share"]["wrapFor"], "n1");
    EXPECT_EQ(again.json()["share"]["url"], first.json()["share"]["url"]);
}

// The owner acts through call, with a token; the visitor acts through storageGet, with nothing but
// the link's address.
TEST_F(SharingAndBillingTest, VisitorSeesOnlyWhatTheLinkOpens) {
    auto folder = createFolder(service, token, "root", "Trip");
    std::string folderId = folder["id"];
    auto inner = createFile(service, token, folderId, "a.txt", "a");
    std::string innerId = inner["id"];
    // Lies beside the shared folder, not in it, to show below that the link doesn't reach further
    // than its folder.
    auto outside = createFile(service, token, "root", "secret.txt", "s");
    // Seals the file inside the folder. The fileKey is a distinctive text so that it can be
    // searched for in what the visitor receives.
    auto sealedSave = call("PATCH", "/items/" + innerId,
                           Json{{"blobKey", uploadBlob(service, token, "sealed-a")},
                                {"fileKey", "fk-account-sealed"},
                                {"fileNonce", "nonce-1"},
                                {"plainSize", 1}});
    ASSERT_EQ(sealedSave.status, 200) << sealedSave.body;
    auto made = call("POST", "/items/" + folderId + "/share",
                     Json{{"keyWrap", "kw"}, {"wrap", "folder-wrap"}, {"metadataVersion", 1}});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string url = made.json()["share"]["url"];
    // Cuts the link's token out of its address: with a token "abc" the path is "/s/abc", and
    // dropping the three characters of "/s/" leaves "abc".
    const std::string path = url.substr(service.webUrl().size());
    const std::string linkToken = path.substr(3);

    // No token, no client header needed: the visitor has only the link.
    auto page = storageGet(url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    auto info = storageGet(url + "/info");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200) << info->body;
    auto answer = Json::parse(info->body);
    EXPECT_EQ(answer["share"]["wrap"], "folder-wrap");
    EXPECT_EQ(answer["share"]["name"], "Trip");
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["id"], innerId);
    EXPECT_FALSE(answer["items"][0].contains("wrap")) << "no wrap saved yet";
    // Searches the raw answer instead of single fields, so the account's sealed key would be found
    // wherever it appeared. The quotes around kw in the next check match that exact JSON string,
    // not a longer text containing it.
    EXPECT_EQ(info->body.find("fk-account-sealed"), std::string::npos);
    EXPECT_EQ(info->body.find("\"kw\""), std::string::npos);

    // The wrap is for "nonce-1", the file's current nonce, so it is passed on to the visitor from
    // now on.
    ASSERT_EQ(call("PUT", "/shares/" + linkToken + "/wraps",
                   Json{{"wraps",
                         {Json{{"itemId", innerId},
                               {"wrap", "iw"},
                               {"fileNonce", "nonce-1"},
                               {"metadataVersion", 1}}}}})
                  .status,
              200);
    answer = Json::parse(storageGet(url + "/info")->body);
    EXPECT_EQ(answer["items"][0]["wrap"], "iw");
    EXPECT_EQ(answer["items"][0]["fileNonce"], "nonce-1");

    // A download takes two steps: the link's route answers with an address, and the contents come
    // from there, still sealed.
    auto download = storageGet(url + "/items/" + innerId + "/download");
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;
    auto contents = storageGet(Json::parse(download->body)["url"].get<std::string>());
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->body, "sealed-a");
    // Only the download counts. The page and the two info requests before it have left the number
    // alone.
    EXPECT_EQ(call("GET", "/shares").json()["shares"][0]["downloads"], 1);

    // Items outside the folder, the folder itself and unknown links are not there for a visitor.
    EXPECT_EQ(storageGet(url + "/items/" + outside["id"].get<std::string>() + "/download")->status, 404);
    EXPECT_EQ(storageGet(url + "/download")->status, 404);
    EXPECT_EQ(storageGet(service.webUrl() + "/s/unknown/info")->status, 404);
    EXPECT_EQ(storageGet(service.webUrl() + "/s/unknown")->status, 404);

    // New contents make the saved wrap useless: the visitor no longer gets it, and the owner is asked again.
    ASSERT_EQ(call("PATCH", "/items/" + innerId,
                   Json{{"blobKey", uploadBlob(service, token, "sealed-b")},
                        {"fileKey", "fk2"},
                        {"fileNonce", "nonce-2"},
                        {"plainSize", 1}})
                  .status,
              200);
    answer = Json::parse(storageGet(url + "/info")->body);
    EXPECT_FALSE(answer["items"][0].contains("wrap"));
    auto missing = call("GET", "/shares/missing").json();
    // The wrap saved for "nonce-1" no longer fits "nonce-2", so the item counts as missing again,
    // just as if it had never had one.
    ASSERT_EQ(missing["links"].size(), 1u);
    EXPECT_EQ(missing["links"][0]["items"][0]["id"], innerId);

    // A stopped link is gone for the visitor.
    ASSERT_EQ(call("DELETE", "/items/" + folderId + "/share").status, 200);
    EXPECT_EQ(storageGet(url + "/info")->status, 404);
}
