// Multipart uploads, signed URLs, expiry and limits, and what survives a kill, on both stores: the
// data folder (links to the service's own storage routes) and S3 (presigned links to the store).

#include "ServiceCalls.hpp"
#include "tests/Support/S3TestStore.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace devservice_test;

namespace {

// One test's service over one store. Pieces are as small as each store takes them.
class StoreFixture {
  protected:
    // The store choice lives in s3Store alone: it stays null for the data folder, and urlLifetime
    // then has no effect.
    explicit StoreFixture(bool s3, std::optional<std::int64_t> urlLifetime = std::nullopt)
        : s3Store(s3 ? std::make_unique<zarvo::testing::S3TestStore>(urlLifetime) : nullptr) {}

    bool s3() const { return s3Store != nullptr; }
    // Skips when S3 is asked for and no store runs; else starts the service.
    bool start(std::int64_t quota = 1 << 20) {
        // The order of the test matters: s3Store may only be followed once s3() has shown that it
        // is not null.
        if (s3() && !s3Store->available()) return false;
        // S3 takes no piece under 5 MiB except the last, hence 5 << 20 = 5,242,880 bytes. This is
        // set first because the size limit, the quota and the tests' contents are worked out from
        // it.
        piece = s3() ? 5 << 20 : 65536;
        // 14 pieces make 73,400,320 bytes on S3. The folder's 900000 is the limit that
        // QuotaAndFileSizeLimitsAreEnforced steps over by one byte.
        std::vector<std::string> args = {"--max-file-size", s3() ? std::to_string(14 * piece) : "900000"};
        if (s3()) {
            for (auto& a : s3Store->serviceArgs()) args.push_back(a);
        } else {
            args.insert(args.end(), {"--part-size", std::to_string(piece)});
        }
        // The quota argument counts for the folder only, 1,048,576 bytes by default; on S3 it is
        // ignored and 16 pieces, 83,886,080 bytes, are allowed.
        service = std::make_unique<DevServiceProcess>(zarvo::testing::DevServiceOptions{
            .testFaults = true, .quotaBytes = s3() ? 16 * piece : quota, .extraArgs = args});
        token = service->signIn();
        return true;
    }

    // Sends a request with the token that start() got, so it must not be used before start().
    // Requests that need no session go straight to service->request.
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = {}) {
        return service->request(method, path, token, body);
    }

    // The answer maps each part number, written as a string, to its link, so piece 2 is urls["2"].
    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value.
    Json partUrls(const std::string& key, const Json& numbers) {
        auto answer = call("POST", "/uploads/parts", Json{{"blobKey", key}, {"partNumbers", numbers}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json()["urls"];
    }

    // Declared before the service so that it is destroyed after it: members go in reverse order,
    // and the service works on this store until it ends.
    std::unique_ptr<zarvo::testing::S3TestStore> s3Store;
    std::unique_ptr<DevServiceProcess> service;
    std::string token;
    // Zero until start() has run; contents sized from it before then would come out empty.
    std::int64_t piece = 0;
};

class StorageTest : public ::testing::TestWithParam<std::string>, protected StoreFixture {
  protected:
    StorageTest() : StoreFixture(GetParam() == "s3") {}
    void SetUp() override {
        // start() fails only when S3 was asked for and is not available, so s3Store is not null
        // here. A skip in SetUp also keeps the test's body from running with no service.
        if (!start()) GTEST_SKIP() << s3Store->why();
    }
};

// Folder-store rules that do not depend on where contents live, or that reach its storage routes.
class FolderStorageTest : public ::testing::Test, protected StoreFixture {
  protected:
    // The result can be dropped, as start() returns false only for S3.
    FolderStorageTest() : StoreFixture(false) { start(); }
};

// Reads the digits after the last colon of the origin, so the link has to name its port; std::stoi
// throws when no number follows.
int portOf(const std::string& url) {
    auto origin = splitUrl(url).first;
    return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// Sends the head of a PUT and part of its body, then leaves the connection hanging.
int startPartialPut(int port, const std::string& target, const std::string& body, std::size_t sendBytes) {
    // A raw socket can stop in the middle of a body and stay open, which a request through an HTTP
    // client would not do. The caller owns the returned descriptor and closes it; -1 means the
    // connection or the send failed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only the port comes from the link: the connection goes to the loopback address, so whatever
    // serves the link must listen there.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    // The length and the digest are those of the whole body, not of the part sent. With 30000 of
    // 65536 bytes sent, the receiver is left waiting for 35536 more.
    std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-MD5: " + md5Base64(body) + "\r\n\r\n";
    std::string data = head + body.substr(0, sendBytes);
    // MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE would end the whole
    // test program. A send that takes only some of the bytes counts as a failure too.
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) return -1;
    return fd;
}

// A 4xx other than 404: the client asks for a fresh link and sends the piece again.
bool refusedForANewTry(const httplib::Result& r) {
    // A request with no answer at all gives an empty result and counts as not refused. So 400 and
    // 403 pass, while 404, 500 and a broken connection do not.
    return r && r->status >= 400 && r->status < 500 && r->status != 404;
}

}  // namespace

// The name function makes the tests end in /folder and /s3; without it gtest would number them /0
// and /1.
INSTANTIATE_TEST_SUITE_P(Stores, StorageTest, ::testing::Values("folder", "s3"),
                         [](const auto& info) { return info.param; });

// Sends the pieces in the order 1, 3, 2, with a refused try before pieces 2 and 3, and asks for
// completion at each stage: with a piece missing, with a wrong tag, with the right list, and once
// more.
TEST_P(StorageTest, MultipartUploadRefusesABadDigestAndCompletesOnceWhole) {
    // Two full pieces and a third of one, so the last piece is a short one: 2 * 65536 + 21845 =
    // 152917 bytes on the folder.
    std::string content = patterned(std::size_t(2 * piece + piece / 3));
    auto reserved = call("POST", "/uploads", Json{{"size", content.size()}, {"parts", true}});
    ASSERT_EQ(reserved.status, 200) << reserved.body;
    auto r = reserved.json();
    EXPECT_FALSE(r.contains("url"));
    // An ASSERT, since the contents are cut by piece below and would not fit the links if the
    // service used another size.
    ASSERT_EQ(r["partSize"], piece);
    ASSERT_EQ(r["partCount"], 3);
    std::string key = r["blobKey"];
    auto urls = partUrls(key, {1, 2, 3});

    std::vector<std::string> pieces = {content.substr(0, piece), content.substr(piece, piece),
                                       content.substr(2 * piece)};
    Json done = Json::array();
    auto first = storagePut(urls["1"], pieces[0]);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    done.push_back({{"partNumber", 1}, {"etag", first->get_header_value("ETag")}});

    // The bytes are right and only the digest sent with them is wrong. S3 names this error
    // BadDigest, so the shared part of the word is looked for in both stores' answers.
    auto damaged = storagePut(urls["2"], pieces[1], md5Base64("something else"));
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->status, 400);
    EXPECT_NE(damaged->body.find("Digest"), std::string::npos) << damaged->body;
    // One byte less than the piece should have, 21844 instead of 21845 on the folder. Any 4xx but
    // 404 will do, because 404 would tell the client that the upload is gone.
    auto shortPiece = clientPut(urls["3"], pieces[2].substr(1));
    EXPECT_TRUE(shortPiece.status >= 400 && shortPiece.status < 500 && shortPiece.status != 404)
        << shortPiece.status;

    // The same link is used again: a refused try must not use it up.
    auto third = storagePut(urls["3"], pieces[2]);
    ASSERT_TRUE(third && third->status == 200);
    done.push_back({{"partNumber", 3}, {"etag", third->get_header_value("ETag")}});
    // Only pieces 1 and 3 are listed and piece 2 has not arrived. The refusal must leave the
    // upload open, as piece 2 is sent right after it.
    auto early = call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", done}});
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json()["error"], "invalid_parts");

    auto second = storagePut(urls["2"], pieces[1]);
    ASSERT_TRUE(second && second->status == 200);
    EXPECT_EQ(second->get_header_value("ETag").front(), '"');
    // A copy, so that the wrong tag for piece 2 never gets into the list used for the real
    // completion.
    Json forged = done;
    forged.push_back({{"partNumber", 2}, {"etag", "\"0123456789abcdef0123456789abcdef\""}});
    auto wrong = call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", forged}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["error"], "invalid_parts");
    // The list now runs 1, 3, 2. S3 itself wants parts in ascending order, so the service has to
    // accept them unsorted from the client.
    done.push_back({{"partNumber", 2}, {"etag", second->get_header_value("ETag")}});
    ASSERT_EQ(call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", done}}).status, 200);
    // Completing again must succeed too, so that a client that lost the first answer can simply
    // repeat the request.
    EXPECT_EQ(call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", done}}).status, 200);
    // A piece sent after the completion finds no upload: the client starts afresh.
    EXPECT_EQ(clientPut(urls["2"], pieces[1]).status, 404);

    auto item = call("POST", "/items",
                     Json{{"parentId", "root"}, {"kind", "file"}, {"name", "big.bin"}, {"blobKey", key}});
    ASSERT_EQ(item.status, 201) << item.body;
    EXPECT_EQ(item.json()["item"]["size"], content.size());
    // Comparing all the bytes also shows that the pieces were joined by number and not in the
    // order they arrived.
    EXPECT_EQ(download(*service, token, item.json()["item"]["id"]), content);
}

// Takes one reservation through its whole life: a commit too early, two refused puts, the right
// put, the commit, a late put through the same link and a second commit.
TEST_P(StorageTest, SinglePutsAreCheckedAndCommittedContentsStayPut) {
    std::string content = patterned(5000, 3);
    auto reserved = call("POST", "/uploads", Json{{"size", content.size()}}).json();
    ASSERT_TRUE(reserved.contains("url"));
    std::string key = reserved["blobKey"];
    // The key is the same on each call and only the name changes, so a refusal cannot come from a
    // name already taken.
    auto commit = [&](const std::string& name) {
        return call("POST", "/items",
                    Json{{"parentId", "root"}, {"kind", "file"}, {"name", name}, {"blobKey", key}});
    };
    // Nothing arrived yet: the commit says so and the upload stays open.
    auto early = commit("early");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json()["error"], "upload_incomplete");

    auto damaged = storagePut(reserved["url"], content, md5Base64("other"));
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->status, 400);
    EXPECT_NE(damaged->body.find("Digest"), std::string::npos) << damaged->body;
    // 5001 bytes against the 5000 reserved: the put has to be refused, yet leave the link usable
    // for the next one.
    EXPECT_TRUE(refusedForANewTry(storagePut(reserved["url"], content + "x")));
    auto put = storagePut(reserved["url"], content);
    ASSERT_TRUE(put && put->status == 200);
    auto item = commit("single.bin");
    ASSERT_EQ(item.status, 201) << item.body;
    std::string id = item.json()["item"]["id"];

    // The link cannot be taken back, but what it writes never reaches the committed contents.
    auto late = storagePut(reserved["url"], patterned(5000, 4));
    ASSERT_TRUE(late);
    EXPECT_EQ(download(*service, token, id), content);
    // Both ends of a byte range are included, so 10-19 is ten bytes, the same as substr(10, 10).
    auto ranged = storageGet(call("GET", "/items/" + id + "/download").json()["url"], "bytes=10-19");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, content.substr(10, 10));
    // A range without a start counts from the end: the last 7 of 5000 bytes, from offset 4993 on.
    auto suffix = storageGet(call("GET", "/items/" + id + "/download").json()["url"], "bytes=-7");
    ASSERT_TRUE(suffix);
    EXPECT_EQ(suffix->body, content.substr(content.size() - 7));
    // The name is new, so the conflict comes from the key: an upload can become only one item.
    EXPECT_EQ(commit("again").status, 409);
}

TEST_P(StorageTest, EmptyContentsGoUpInOnePieceOrOnePut) {
    auto reserved = call("POST", "/uploads", Json{{"size", 0}, {"parts", true}}).json();
    // Dividing 0 bytes into pieces would give none; there must still be one, or the client would
    // have no piece to send and no tag to complete with.
    ASSERT_EQ(reserved["partCount"], 1);
    std::string key = reserved["blobKey"];
    auto put = storagePut(partUrls(key, {1})["1"], "");
    ASSERT_TRUE(put && put->status == 200);
    // The outer braces make an array holding one object: nlohmann reads a braced list as an object
    // only when every element is a pair that starts with a string.
    Json parts = {{{"partNumber", 1}, {"etag", put->get_header_value("ETag")}}};
    ASSERT_EQ(call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", parts}}).status, 200);
    auto item = call("POST", "/items",
                     Json{{"parentId", "root"}, {"kind", "file"}, {"name", "empty"}, {"blobKey", key}});
    ASSERT_EQ(item.status, 201) << item.body;
    EXPECT_EQ(item.json()["item"]["size"], 0);
    EXPECT_EQ(download(*service, token, item.json()["item"]["id"]), "");

    auto single = createFile(*service, token, "root", "empty too", "");
    EXPECT_EQ(download(*service, token, single["id"]), "");
}

TEST_P(StorageTest, SignedUrlsRefuseTampering) {
    auto file = createFile(*service, token, "root", "f.txt", "contents");
    auto link =
        call("GET", "/items/" + file["id"].get<std::string>() + "/download").json()["url"].get<std::string>();
    EXPECT_EQ(storageGet(link)->body, "contents");
    // Picks an ending that is sure to differ: a link ending in A now ends in BB, any other in AA.
    std::string tampered = link.substr(0, link.size() - 2) + (link.back() == 'A' ? "BB" : "AA");
    auto refused = storageGet(tampered);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    std::string otherPath = link;
    // Changes the last three characters of the path and keeps the query, so the signature no
    // longer belongs to the path it came with.
    otherPath.replace(otherPath.find('?') - 3, 3, "zzz");
    EXPECT_EQ(storageGet(otherPath)->status, 403);
    // The bare path with no query, and so with no signature at all.
    EXPECT_EQ(storageGet(link.substr(0, link.find('?')))->status, 403);
    auto preview = call("POST", "/items/" + file["id"].get<std::string>() + "/thumb");
    ASSERT_EQ(preview.status, 200);
    auto thumb = storagePut(preview.json()["url"], "preview bytes");
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->status, 200);
}

TEST_P(StorageTest, ReplacedContentsNeverReachNewLinksThroughOldOnes) {
    auto file = createFile(*service, token, "root", "f.txt", "old");
    std::string id = file["id"];
    auto oldLink = call("GET", "/items/" + id + "/download").json()["url"].get<std::string>();
    // The new contents go up as an upload of their own and the item is then pointed at it; the old
    // link was made before that.
    ASSERT_EQ(call("PATCH", "/items/" + id, Json{{"blobKey", uploadBlob(*service, token, "new")}}).status,
              200);
    auto old = storageGet(oldLink);
    ASSERT_TRUE(old);
    if (s3()) {
        // Presigned links cannot be taken back: the old one serves the old bytes until it expires
        // (never 404, which the client would take for a failure).
        EXPECT_EQ(old->status, 200);
        EXPECT_EQ(old->body, "old");
        // The replaced object is noted under "retired", exactly once for the one replacement.
        EXPECT_EQ(s3Store->list("retired").size(), 1u);
    } else {
        // The holder of an old link is told to fetch a new one.
        EXPECT_EQ(old->status, 403);
    }
    EXPECT_EQ(download(*service, token, id), "new");
}

TEST_P(StorageTest, UnfinishedUploadsExpire) {
    auto single = call("POST", "/uploads", Json{{"size", 3}}).json();
    auto pieces = call("POST", "/uploads", Json{{"size", 2 * piece}, {"parts", true}}).json();
    // The link is fetched while the upload is still open, so that the piece sent at the end tests
    // the link and not the asking for it.
    auto pieceUrl = partUrls(pieces["blobKey"], {1})["1"].get<std::string>();
    ASSERT_EQ(storagePut(single["url"], "abc")->status, 200);
    // 25 hours, 90,000,000 milliseconds. The sweep below is asked for explicitly, so the test does
    // not wait for one.
    service->advanceClock(std::int64_t(25) * 3600 * 1000);
    ASSERT_EQ(service->request("POST", "/__test/sweep").status, 200);

    // This upload's bytes did arrive in time; without a commit it expires all the same.
    auto commit =
        call("POST", "/items",
             Json{{"parentId", "root"}, {"kind", "file"}, {"name", "late"}, {"blobKey", single["blobKey"]}});
    EXPECT_EQ(commit.status, 409);
    EXPECT_EQ(commit.json()["error"], "upload_expired");
    auto urls = call("POST", "/uploads/parts", Json{{"blobKey", pieces["blobKey"]}, {"partNumbers", {1}}});
    EXPECT_EQ(urls.status, 409);
    EXPECT_EQ(urls.json()["error"], "upload_expired");
    // The abandoned upload is gone from the store.
    auto lostPiece = clientPut(pieceUrl, patterned(std::size_t(piece)));
    if (s3()) {
        // 404 and not 403: the store still accepts the link, but the multipart upload behind it
        // has been removed.
        EXPECT_EQ(lostPiece.status, 404);
        EXPECT_TRUE(s3Store->list("uploads").empty());
    } else {
        // Its link ended with the upload: the client asks for a new one and hears upload_expired.
        EXPECT_EQ(lostPiece.status, 403);
        EXPECT_EQ(storagePut(single["url"], "abc")->status, 403);
    }
}

TEST_P(StorageTest, KillDuringAnUploadLosesNothingCommitted) {
    auto folder = createFolder(*service, token, "root", "Keep");
    std::string big = patterned(std::size_t(piece * 3), 7);
    auto bigFile = createFile(*service, token, folder["id"], "big.bin", big, true);
    auto small = createFile(*service, token, "root", "small.txt", "small contents");
    // allChanges moves this number on to where the list of changes ends; it is compared with a
    // second full reading after the restart.
    std::int64_t since = 0;
    auto before = allChanges(*service, token, since);

    std::string pending = patterned(std::size_t(2 * piece + piece / 3), 9);
    auto reserved = call("POST", "/uploads", Json{{"size", pending.size()}, {"parts", true}}).json();
    std::string key = reserved["blobKey"];
    auto urls = partUrls(key, {1, 2});
    auto first = storagePut(urls["1"], pending.substr(0, piece));
    ASSERT_TRUE(first && first->status == 200);
    // The tag is all the client keeps of piece 1, which is not sent again after the kill.
    std::string firstTag = first->get_header_value("ETag");

    auto [origin, target] = splitUrl(urls["2"]);
    // On S3 the link's port is the store's, so there the half-sent piece hangs at the store and
    // not at the service that is killed.
    int hanging = startPartialPut(portOf(urls["2"]), target, pending.substr(piece, piece), 30000);
    ASSERT_GE(hanging, 0);
    // The kill comes before the socket is closed, so the service cannot notice the broken
    // connection and tidy up first. SIGKILL also leaves it no chance to run any code of its own.
    service->kill(SIGKILL);
    ::close(hanging);
    service->restart();
    if (!s3()) {
        // The half-written piece must be gone once the service is up again, while the folder
        // itself must still exist, since is_empty throws on a missing path.
        EXPECT_TRUE(std::filesystem::is_empty(service->dataDir() / "storage" / "tmp"));
    }

    EXPECT_EQ(download(*service, token, bigFile["id"]), big);
    EXPECT_EQ(download(*service, token, small["id"]), "small contents");
    std::int64_t from = 0;
    EXPECT_EQ(allChanges(*service, token, from).size(), before.size());
    EXPECT_EQ(from, since);
    // 14 is the length of "small contents". The piece already stored for the open upload is not
    // counted.
    EXPECT_EQ(call("GET", "/me").json()["user"]["usedBytes"], big.size() + 14);

    // The unfinished upload goes on from the piece that was answered.
    urls = partUrls(key, {2, 3});
    auto second = storagePut(urls["2"], pending.substr(piece, piece));
    auto third = storagePut(urls["3"], pending.substr(2 * piece));
    ASSERT_TRUE(second && third && second->status == 200 && third->status == 200);
    Json parts = {{{"partNumber", 1}, {"etag", firstTag}},
                  {{"partNumber", 2}, {"etag", second->get_header_value("ETag")}},
                  {{"partNumber", 3}, {"etag", third->get_header_value("ETag")}}};
    ASSERT_EQ(call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", parts}}).status, 200);
    auto committed =
        call("POST", "/items",
             Json{{"parentId", "root"}, {"kind", "file"}, {"name", "resumed"}, {"blobKey", key}});
    ASSERT_EQ(committed.status, 201) << committed.body;
    EXPECT_EQ(download(*service, token, committed.json()["item"]["id"]), pending);
}

TEST_F(FolderStorageTest, EmptyPieceGoesUpWithoutContentLength) {
    auto reserved = call("POST", "/uploads", Json{{"size", 0}, {"parts", true}}).json();
    ASSERT_EQ(reserved["partCount"], 1);
    std::string key = reserved["blobKey"];
    auto [origin, target] = splitUrl(partUrls(key, {1})["1"]);
    // With an empty body nothing is left to send, so this request is complete, unlike in the kill
    // test.
    int fd = startPartialPut(service->port(), target, "", 0);
    ASSERT_GE(fd, 0);
    // startPartialPut announced "Content-Length: 0"; once that is answered, send a second request without
    // any length on the same socket (waiting first keeps the test from depending on pipelining).
    std::string answers;
    char buffer[4096];
    // The text is checked before each recv: once the answer with its {} body is in, another recv
    // would block, as the connection stays open.
    for (ssize_t n;
         answers.find("\r\n\r\n{}") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answers.append(buffer, std::size_t(n));
    }
    // A request with neither Content-Length nor Transfer-Encoding has no body. "Connection: close"
    // makes the server hang up after answering, which is what ends the reading loop below.
    std::string bare = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL), ssize_t(bare.size()));
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answers.append(buffer, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(answers.find("HTTP/1.1 200"), 0u) << answers;
    // The search starts at 5, past the beginning of the first answer, so that only the second
    // status line can match.
    EXPECT_NE(answers.find("HTTP/1.1 200", 5), std::string::npos) << answers;
    auto pos = answers.find("ETag: ");
    ASSERT_NE(pos, std::string::npos);
    // 6 is the length of "ETag: ". With the header at 100 and its line ending at 140, this takes
    // the 34 characters from 106 on.
    std::string etag = answers.substr(pos + 6, answers.find("\r\n", pos) - pos - 6);
    Json parts = {{{"partNumber", 1}, {"etag", etag}}};
    ASSERT_EQ(call("POST", "/uploads/complete", Json{{"blobKey", key}, {"parts", parts}}).status, 200);
    auto item = call("POST", "/items",
                     Json{{"parentId", "root"}, {"kind", "file"}, {"name", "empty"}, {"blobKey", key}});
    ASSERT_EQ(item.status, 201) << item.body;
    EXPECT_EQ(item.json()["item"]["size"], 0);
    EXPECT_EQ(download(*service, token, item.json()["item"]["id"]), "");
}

TEST_F(FolderStorageTest, SignedUrlsRefuseTamperingAndExpire) {
    auto file = createFile(*service, token, "root", "f.txt", "contents");
    auto link =
        call("GET", "/items/" + file["id"].get<std::string>() + "/download").json()["url"].get<std::string>();
    std::string tampered = link.substr(0, link.size() - 2) + (link.back() == 'A' ? "BB" : "AA");
    auto refused = storageGet(tampered);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    std::string otherPath = link;
    // 17 is the length of "/storage/content/", so the first three characters after it change; the
    // test shared by both stores changes the end of the path instead.
    otherPath.replace(otherPath.find("/storage/content/") + 17, 3, "zzz");
    EXPECT_EQ(storageGet(otherPath)->status, 403);
    EXPECT_EQ(storageGet(link.substr(0, link.find('?')))->status, 403);

    // Without a count the fault hits one request: the first get is refused and the second, with
    // the same link, succeeds.
    service->injectFault({{"path", "/storage/content/*"}, {"action", "expire"}});
    EXPECT_EQ(storageGet(link)->status, 403);
    EXPECT_EQ(storageGet(link)->status, 200);

    // Two hours, 7,200,000 milliseconds, outlast the link. Its signature is still right, so the
    // answer must name expiry as the reason.
    service->advanceClock(2 * 3600 * 1000);
    auto expired = storageGet(link);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 403);
    EXPECT_EQ(nlohmann::json::parse(expired->body)["error"], "expired");
}

TEST_F(FolderStorageTest, QuotaAndFileSizeLimitsAreEnforced) {
    auto tooBig = call("POST", "/uploads", Json{{"size", 900001}});
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.json()["error"], "file_too_large");
    createFile(*service, token, "root", "a.bin", patterned(600000), true);
    // Under the 900000 limit for one file, but 600000 + 500000 = 1,100,000 is over the quota of
    // 1,048,576.
    auto over = call("POST", "/uploads", Json{{"size", 500000}});
    EXPECT_EQ(over.status, 403);
    EXPECT_EQ(over.json()["error"], "quota_exceeded");
    // Either size alone would fit, 600000 + 300000 = 900000; together they reach 1,200,000, so a
    // batch has to be judged by its sum.
    auto batch = call("POST", "/uploads/batch", Json{{"sizes", {300000, 300000}}});
    EXPECT_EQ(batch.status, 403);
    EXPECT_EQ(call("POST", "/uploads/batch", Json{{"sizes", {300000}}}).status, 200);
    // The batch just granted is only reserved, so the used bytes stay at those of the stored file.
    EXPECT_EQ(call("GET", "/me").json()["user"]["usedBytes"], 600000);
}

TEST_F(FolderStorageTest, InjectedFaultsHitTheNextMatchingRequests) {
    // A count of 2 spoils exactly two requests, and the third gets through to the real answer.
    service->injectFault({{"path", "/me"}, {"status", 503}, {"error", "busy"}, {"count", 2}});
    EXPECT_EQ(call("GET", "/me").status, 503);
    EXPECT_EQ(call("GET", "/me").json()["error"], "busy");
    EXPECT_EQ(call("GET", "/me").status, 200);

    auto reserved = call("POST", "/uploads", Json{{"size", 5000}}).json();
    service->injectFault(
        {{"method", "PUT"}, {"path", "/storage/blobs/*"}, {"action", "drop"}, {"afterBytes", 1000}});
    auto dropped = storagePut(reserved["url"], patterned(5000));
    // A connection cut after 1000 of 5000 bytes may reach the client as no result or as a server
    // error; both count as dropped.
    EXPECT_TRUE(!dropped || dropped->status >= 500);
    auto again = storagePut(reserved["url"], patterned(5000));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    service->injectFault({{"path", "/changes"}, {"action", "drop"}});
    // Status 0 stands for a request that got no answer.
    EXPECT_EQ(call("GET", "/changes").status, 0);
    EXPECT_EQ(call("GET", "/changes").status, 200);
    // This fault has no action or status, and its path has no leading slash; it must be refused
    // when it is set.
    EXPECT_EQ(service->request("POST", "/__test/faults", "", Json{{"path", "nope"}}).status, 400);
}
