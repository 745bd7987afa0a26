// Keys, devices, sealed drops and the privacy rules of writes.

#include "ServiceCalls.hpp"
#include "tests/Support/PatientClient.hpp"

using namespace devservice_test;

namespace {

// Adds to the signed-in service a ready key record. The service takes its fields as opaque text,
// so short made-up strings do for wraps and keys.
class PrivateFilesTest : public SignedInTest {
  protected:
    // Only the proof varies between calls; when two records are treated differently, the proof is
    // the reason.
    Json keys(const std::string& proof) {
        return {{"recoveryWrap", "rw"},
                {"keyCheck", "kc"},
                {"dropPublic", "dp"},
                {"dropPrivateWrap", "dpw"},
                {"ownerProof", proof}};
    }
};

// Two distinct values of 64 characters. They are not computed from the names sent with them; the
// tests need them just to be equal or different.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

}  // namespace

TEST_F(PrivateFilesTest, KeyRecordIsGuardedByTheOwnerProof) {
    EXPECT_TRUE(call("GET", "/account/keys").json()["keys"].is_null());
    // With no keys set there is nothing to hold, hence 404; the same call succeeds at the end of
    // the test.
    EXPECT_EQ(call("POST", "/account/keys/holding").status, 404);
    auto set = call("PUT", "/account/keys", keys("proof-1"));
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json()["keys"]["version"], 1);
    EXPECT_EQ(set.json()["keys"]["dropPrivateWrap"], "dpw");
    // The proof is what permits a later replacement, so it is not handed back to whoever reads the
    // record.
    EXPECT_FALSE(set.json()["keys"].contains("ownerProof"));

    auto other = call("PUT", "/account/keys", keys("proof-2"));
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json()["error"], "keys_exist");
    // The first proof may replace the record. Version 2 and not 3 shows that the refused attempt
    // in between did not count.
    EXPECT_EQ(call("PUT", "/account/keys", keys("proof-1")).json()["keys"]["version"], 2);

    // This route changes the recovery wrap alone. A wrong proof gives 403 here, where replacing
    // the whole record gave 409.
    auto wrongProof =
        call("PUT", "/account/keys/recovery", Json{{"ownerProof", "proof-2"}, {"recoveryWrap", "new"}});
    EXPECT_EQ(wrongProof.status, 403);
    EXPECT_EQ(call("PUT", "/account/keys/recovery", Json{{"ownerProof", "proof-1"}, {"recoveryWrap", "new"}})
                  .status,
              200);
    EXPECT_EQ(call("GET", "/account/keys").json()["keys"]["recoveryWrap"], "new");
    EXPECT_EQ(call("POST", "/account/keys/holding").status, 200);
}

TEST_F(PrivateFilesTest, PlainWritesAreRefusedWhilePrivateFilesAreOn) {
    auto early = call("PUT", "/account/private-files", Json{{"state", "on"}});
    EXPECT_EQ(early.status, 409);  // no keys yet
    ASSERT_EQ(call("PUT", "/account/keys", keys("p")).status, 200);
    // Has to be made before the switch is turned on, since plain writes are refused from then on.
    auto plainFile = createFile(service, token, "root", "plain.txt", "plain");
    auto on = call("PUT", "/account/private-files", Json{{"state", "on"}});
    ASSERT_EQ(on.status, 200);
    EXPECT_EQ(on.json()["user"]["privateFiles"], "on");

    auto plainFolder =
        call("POST", "/items", Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "Plain"}});
    EXPECT_EQ(plainFolder.status, 409);
    EXPECT_EQ(plainFolder.json()["error"], "private_files_update");
    // The nameHash makes this a locked item, and so the write is accepted where the plain folder
    // was refused.
    auto locked =
        call("POST", "/items",
             Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "c2VhbGVk"}, {"nameHash", kHash}});
    ASSERT_EQ(locked.status, 201) << locked.body;
    EXPECT_EQ(locked.json()["item"]["nameHash"], kHash);
    // The names differ but the hashes are equal, and that is a conflict: for locked items the hash
    // decides whether a name is taken.
    auto sameHash =
        call("POST", "/items",
             Json{{"parentId", "root"}, {"kind", "folder"}, {"name", "b3RoZXI"}, {"nameHash", kHash}});
    EXPECT_EQ(sameHash.status, 409);
    EXPECT_EQ(sameHash.json()["error"], "name_conflict");

    std::string id = plainFile["id"];
    // Uploading the blob still works; the refusal comes when it is committed to the item without
    // locked fields.
    auto plainSave = call("PATCH", "/items/" + id, Json{{"blobKey", uploadBlob(service, token, "x")}});
    EXPECT_EQ(plainSave.json()["error"], "private_files_update");
    // The sweep turns the plain file into a locked one with a privacy swap.
    auto swap = call("PATCH", "/items/" + id,
                     Json{{"blobKey", uploadBlob(service, token, "sealed bytes")},
                          {"baseContentVersion", 1},
                          {"baseMetadataVersion", 1},
                          {"privacySwap", true},
                          {"name", "bG9ja2Vk"},
                          {"nameHash", kOtherHash},
                          {"fileKey", "fk"},
                          {"fileNonce", "AAAAAAAAAAA"},
                          {"plainSize", 5}});
    ASSERT_EQ(swap.status, 200) << swap.body;
    auto item = swap.json()["item"];
    // One swap replaces contents and name together, so both versions go from 1 to 2. Both bases
    // are sent, so that a change made meanwhile would be noticed.
    EXPECT_EQ(item["contentVersion"], 2);
    EXPECT_EQ(item["metadataVersion"], 2);
    // The size is the plainSize that was sent, not the 12 bytes of "sealed bytes" that were
    // uploaded.
    EXPECT_EQ(item["size"], 5);
    EXPECT_EQ(item["fileKey"], "fk");
    // The item keeps its own hash under a new sealed name; it must not clash with itself. The
    // metadata version alone is expected to move, from 2 to 3.
    auto relock = call("PATCH", "/items/" + id,
                       Json{{"baseMetadataVersion", 2}, {"name", "cmVsb2NrZWQ"}, {"nameHash", kOtherHash}});
    ASSERT_EQ(relock.status, 200) << relock.body;
    EXPECT_EQ(relock.json()["item"]["metadataVersion"], 3);

    // GET only tells whether starting fresh is possible and why not; POST does it and refuses for
    // the same reason.
    auto fresh = call("GET", "/account/keys/start-fresh");
    EXPECT_EQ(fresh.json()["allowed"], false);
    EXPECT_EQ(fresh.json()["reason"], "locked_files");
    auto refused = call("POST", "/account/keys/start-fresh");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], "locked_files");
    // Going ahead anyway drops the keys, turns private files off and removes the locked file, as
    // the checks below show. A further attempt gets 404, there being no keys left to drop.
    auto anyway = call("POST", "/account/keys/start-fresh", Json{{"anyway", true}});
    ASSERT_EQ(anyway.status, 200) << anyway.body;
    EXPECT_EQ(anyway.json()["user"]["privateFiles"], "off");
    EXPECT_TRUE(call("GET", "/account/keys").json()["keys"].is_null());
    EXPECT_EQ(call("GET", "/items/" + id).status, 404);
    EXPECT_EQ(call("POST", "/account/keys/start-fresh").status, 404);
}

TEST_F(PrivateFilesTest, DevicesWaitToBeAllowedOrDenied) {
    auto ask = call("POST", "/devices", Json{{"publicKey", "pk"}, {"label", "New Mac"}});
    ASSERT_EQ(ask.status, 200) << ask.body;
    std::string id = ask.json()["device"]["id"];
    EXPECT_GT(ask.json()["device"]["expiresAt"].get<std::int64_t>(), 0);
    auto waiting = call("GET", "/devices/waiting").json()["devices"];
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["label"], "New Mac");
    EXPECT_EQ(call("GET", "/devices/" + id).json()["device"]["status"], "waiting");

    // The allowing side leaves its wrap and public value on the record, and the new device picks
    // them up by asking for its own id.
    ASSERT_EQ(call("POST", "/devices/" + id + "/allow", Json{{"wrap", "w"}, {"macPublic", "mp"}}).status,
              200);
    auto answer = call("GET", "/devices/" + id).json()["device"];
    EXPECT_EQ(answer["status"], "allowed");
    EXPECT_EQ(answer["wrap"], "w");
    EXPECT_EQ(answer["macPublic"], "mp");
    // A decision is final: an allowed device can no longer be denied through this route.
    auto again = call("POST", "/devices/" + id + "/deny", Json::object());
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["error"], "not_waiting");

    std::string second =
        call("POST", "/devices", Json{{"publicKey", "pk2"}, {"label", "Other"}}).json()["device"]["id"];
    // Sixteen minutes in milliseconds, enough for the second request to lapse. From then on it
    // reads as expired, cannot be decided and is gone from the waiting list.
    service.advanceClock(16 * 60 * 1000);
    EXPECT_EQ(call("GET", "/devices/" + second).json()["device"]["status"], "expired");
    EXPECT_EQ(call("POST", "/devices/" + second + "/deny", Json::object()).status, 409);
    EXPECT_TRUE(call("GET", "/devices/waiting").json()["devices"].empty());

    // Five requests in a row pass and the next gets 429. The two earlier ones were made before the
    // clock moved, so changing that step or adding requests above may shift where the limit
    // strikes.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(call("POST", "/devices", Json{{"publicKey", "k"}, {"label", "Mac"}}).status, 200);
    }
    EXPECT_EQ(call("POST", "/devices", Json{{"publicKey", "k"}, {"label", "Mac"}}).status, 429);
}

TEST_F(PrivateFilesTest, SealedDropsAreListedAndUnsealedUnderAFreeCandidate) {
    auto folder = createFolder(service, token, "root", "Inbox");
    // Occupies the first candidate name, so the unsealing below has to fall back to the second.
    createFolder(service, token, folder["id"], "Taken");
    auto request = call("POST", "/items/" + folder["id"].get<std::string>() + "/request", Json::object());
    ASSERT_EQ(request.status, 200) << request.body;
    std::string requestToken = request.json()["request"]["token"];
    // The request body was empty, and the title is then the folder's name.
    EXPECT_EQ(request.json()["request"]["title"], "Inbox");

    // This client carries no session; the request token in the path is what admits the drop.
    auto anonymous = zarvo::testing::patientClient("127.0.0.1", service.port());
    Json drop = {{"name", "c2VhbGVkIG5hbWU"},
                 {"content", zarvo::devservice::base64("sealed")},
                 {"sealed", true},
                 {"fileKey", "sealed-key"},
                 {"sealPublic", "sender"},
                 {"plainSize", 3}};
    auto dropped = anonymous.Post("/r/" + requestToken + "/files", drop.dump(), "application/json");
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->status, 201) << dropped->body;

    auto sealed = call("GET", "/items/sealed").json()["items"];
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0]["sealed"], true);
    EXPECT_EQ(sealed[0]["sealPublic"], "sender");
    std::string id = sealed[0]["id"];
    auto listed = call("GET", "/requests").json()["requests"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["files"], 1);
    // Six bytes, the length of "sealed" as stored, not the plainSize of 3 that the sender stated.
    EXPECT_EQ(listed[0]["bytes"], 6);

    // Candidates are tried in order: "Taken" exists in the folder, so "Taken 2" is used. Sending
    // several at once spares the client a round trip for a clash. The account's file key replaces
    // the sender's sealed one in the same step.
    auto unsealed = call(
        "PATCH", "/items/" + id,
        Json{{"unseal",
              {{"fileKey", "account-key"},
               {"candidates",
                {Json{{"name", "Taken"}, {"nameHash", ""}}, Json{{"name", "Taken 2"}, {"nameHash", ""}}}}}}});
    ASSERT_EQ(unsealed.status, 200) << unsealed.body;
    auto item = unsealed.json()["item"];
    EXPECT_EQ(item["name"], "Taken 2");
    // Losing both fields is what turns the drop into an ordinary item and takes it off the sealed
    // list.
    EXPECT_FALSE(item.contains("sealed"));
    EXPECT_FALSE(item.contains("sealPublic"));
    EXPECT_EQ(item["fileKey"], "account-key");
    EXPECT_TRUE(call("GET", "/items/sealed").json()["items"].empty());
    // The item is not sealed any more, so a repeat is refused; the name "x" is free and cannot be
    // the cause.
    EXPECT_EQ(
        call("PATCH", "/items/" + id,
             Json{{"unseal", {{"fileKey", "k"}, {"candidates", {Json{{"name", "x"}, {"nameHash", ""}}}}}}})
            .status,
        409);

    ASSERT_EQ(call("DELETE", "/requests/" + requestToken).status, 200);
    EXPECT_TRUE(call("GET", "/requests").json()["requests"].empty());
    // The very drop that was accepted before now gets 404, because deleting the request closes its
    // link.
    auto late = anonymous.Post("/r/" + requestToken + "/files", drop.dump(), "application/json");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 404);
}
