// What only the S3 store does: its settings, links that expire on the store's own clock, the upkeep of
// contents no record refers to, and a clear refusal to start on a store it cannot write.

#include "DevService/S3Settings.hpp"
#include "ServiceCalls.hpp"
#include "tests/Support/S3TestStore.hpp"

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace devservice_test;
using zarvo::testing::S3TestStore;

namespace {

std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() / ("zarvo-s3-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(S3SettingsTest, ReadsWhatItNeedsAndSaysWhatIsWrong) {
    auto dir = scratch();
    std::ofstream(dir / "secret") << "s3cr3t\n";
    ::setenv("ZARVO_S3_TEST_SECRET", "from-env", 1);
    Json good = {{"endpoint", "http://127.0.0.1:7480/"},
                 {"bucket", "tandry"},
                 {"accessKey", "AK"},
                 {"secretKeyFile", (dir / "secret").string()}};
    auto s = zarvo::devservice::parseS3Settings(good);
    EXPECT_EQ(s.endpoint, "http://127.0.0.1:7480");
    EXPECT_EQ(s.host(), "127.0.0.1:7480");
    EXPECT_EQ(s.secretKey, "s3cr3t");
    EXPECT_EQ(s.region, "us-east-1");
    Json fromEnv = good;
    fromEnv.erase("secretKeyFile");
    fromEnv["secretKeyEnv"] = "ZARVO_S3_TEST_SECRET";
    fromEnv["endpoint"] = "https://s3.example.com:443";
    auto e = zarvo::devservice::parseS3Settings(fromEnv);
    EXPECT_EQ(e.secretKey, "from-env");
    EXPECT_EQ(e.host(), "s3.example.com");

    struct Case {
        const char* member;
        Json value;  // null: the member is taken out
        const char* says;
    };
    for (const auto& c : std::vector<Case>{
             {"endpoint", nullptr, "\"endpoint\""},
             {"endpoint", "ftp://127.0.0.1", "must start with https://"},
             {"endpoint", "http://s3.example.com", "https:// unless"},
             {"endpoint", "https://s3.example.com/bucket", "no path"},
             {"bucket", "No_Such", "\"bucket\""},
             {"accessKey", nullptr, "\"accessKey\""},
             {"secretKeyFile", nullptr, "\"secretKeyFile\" and \"secretKeyEnv\""},
             {"secretKeyFile", (dir / "missing").string(), "cannot read"},
             {"secretKey", "inline", "does not go into the settings"},
             {"prefix", "/abs/", "\"prefix\""},
             {"urlLifetimeSeconds", 604801, "\"urlLifetimeSeconds\""},
         }) {
        Json bad = good;
        if (c.value.is_null()) {
            bad.erase(c.member);
        } else {
            bad[c.member] = c.value;
        }
        try {
            zarvo::devservice::parseS3Settings(bad);
            ADD_FAILURE() << c.member << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    Json noSecretEnv = fromEnv;
    noSecretEnv["secretKeyEnv"] = "ZARVO_S3_TEST_UNSET";
    EXPECT_THROW(zarvo::devservice::parseS3Settings(noSecretEnv), std::invalid_argument);
    EXPECT_THROW(zarvo::devservice::parseStorageSettings(Json{{"kind", "tape"}}), std::invalid_argument);
    EXPECT_THROW(zarvo::devservice::parseStorageSettings(Json{{"kind", "s3"}}), std::invalid_argument);
    EXPECT_EQ(zarvo::devservice::parseStorageSettings(Json::object()).kind, "folder");
    std::filesystem::remove_all(dir);
}

TEST(S3StoreTest, RefusesToStartOnAStoreItCannotWrite) {
    S3TestStore store;
    if (!store.available()) GTEST_SKIP() << store.why();
    auto dir = scratch();
    std::ofstream(dir / "wrong") << "not-the-secret\n";
    Json settings = {{"kind", "s3"},
                     {"s3",
                      {{"endpoint", store.endpoint},
                       {"region", store.region},
                       {"bucket", store.bucket},
                       {"accessKey", store.accessKey},
                       {"secretKeyFile", (dir / "wrong").string()}}}};
    std::ofstream(dir / "storage.json") << settings.dump();
    auto refused = runService("--port 0 --data " + (dir / "data").string() + " --storage-settings " +
                              (dir / "storage.json").string());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("refused to write into the bucket"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("not-the-secret"), std::string::npos);
    auto small = runService("--data " + (dir / "data2").string() + " --part-size 65536 --storage-settings " +
                            (dir / "storage.json").string());
    EXPECT_EQ(small.exitCode, 2);
    EXPECT_NE(small.output.find("5242880"), std::string::npos) << small.output;
    std::filesystem::remove_all(dir);
}

TEST(S3StoreTest, LinksExpireOnTheStoresClock) {
    S3TestStore store(2);
    if (!store.available()) GTEST_SKIP() << store.why();
    DevServiceProcess service(
        zarvo::testing::DevServiceOptions{.quotaBytes = std::nullopt, .extraArgs = store.serviceArgs()});
    auto token = service.signIn();
    auto file = createFile(service, token, "root", "f.txt", "contents");
    auto link = service.request("GET", "/items/" + file["id"].get<std::string>() + "/download", token)
                    .json()["url"]
                    .get<std::string>();
    EXPECT_EQ(storageGet(link)->status, 200);
    // Asked for an hour, the link lives as long as the settings allow, and then the store refuses it
    // with 403, which sends the client for a new one.
    int status = 200;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         status == 200 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = storageGet(link)->status;
    }
    EXPECT_EQ(status, 403);
}

TEST(S3StoreTest, ContentsNoRecordRefersToAreRemovedAtStart) {
    S3TestStore store;
    if (!store.available()) GTEST_SKIP() << store.why();
    if (const char* backend = std::getenv("ZARVO_TEST_BACKEND");
        backend && std::string(backend) == "postgres")
        GTEST_SKIP()
            << "on records several instances share, only contents an hour old are left-overs at start";
    DevServiceProcess service(
        zarvo::testing::DevServiceOptions{.quotaBytes = std::nullopt, .extraArgs = store.serviceArgs()});
    auto token = service.signIn();
    auto kept = createFile(service, token, "root", "kept.txt", "kept");
    auto open = service.request("POST", "/uploads", token, Json{{"size", 6 << 20}, {"parts", true}}).json();

    // Left behind by a service that stopped between the bytes and their record.
    ASSERT_EQ(store.request("PUT", store.prefix + "blobs/orphanblob", "", "lost").status, 200);
    ASSERT_EQ(store.request("PUT", store.prefix + "uploads/orphanput", "", "lost").status, 200);
    ASSERT_EQ(store.request("POST", store.prefix + "blobs/orphanparts", "uploads").status, 200);
    service.kill(SIGTERM);
    service.restart();

    auto blobs = store.list("blobs");
    EXPECT_EQ(std::count(blobs.begin(), blobs.end(), "orphanblob"), 0);
    EXPECT_TRUE(store.list("uploads").empty());
    auto pending = store.request("GET", "", "uploads&prefix=" + store.prefix);
    EXPECT_EQ(pending.body.find("orphanparts"), std::string::npos);
    // What records still refer to stays: the file, and the open upload's pieces.
    EXPECT_EQ(download(service, token, kept["id"]), "kept");
    auto urls = service.request("POST", "/uploads/parts", token,
                                Json{{"blobKey", open["blobKey"]}, {"partNumbers", {1, 2}}});
    ASSERT_EQ(urls.status, 200) << urls.body;
    auto piece = clientPut(urls.json()["urls"]["2"], patterned(1 << 20));
    EXPECT_EQ(piece.status, 200);
}

// While the service runs, contents no record refers to may be a record's about to be written: the
// upkeep's hourly pass takes them only once an hour old by the service's clock, the one that ages
// every other upkeep (so a service killed between the records and the store leaves nothing for good).
TEST(S3StoreTest, TheHourlyPassRemovesContentsNoRecordRefersToOnceAnHourOld) {
    S3TestStore store;
    if (!store.available()) GTEST_SKIP() << store.why();
    zarvo::testing::DevServiceOptions options;
    options.testFaults = true;
    options.extraArgs = store.serviceArgs();
    DevServiceProcess service(options);
    auto token = service.signIn();
    auto kept = createFile(service, token, "root", "kept.txt", "kept");

    ASSERT_EQ(store.request("PUT", store.prefix + "blobs/orphanblob", "", "lost").status, 200);
    ASSERT_EQ(store.request("PUT", store.prefix + "uploads/orphanput", "", "lost").status, 200);
    ASSERT_EQ(store.request("POST", store.prefix + "blobs/orphanparts", "uploads").status, 200);
    auto leftovers = [&] {
        auto blobs = store.list("blobs");
        return std::count(blobs.begin(), blobs.end(), "orphanblob") +
               static_cast<long>(store.list("uploads").size()) +
               static_cast<long>(store.multipartUploads().size());
    };
    ASSERT_EQ(service.request("POST", "/__test/sweep").status, 200);
    EXPECT_EQ(leftovers(), 3) << "young contents are kept";

    service.advanceClock(std::int64_t(2) * 3600 * 1000);
    ASSERT_EQ(service.request("POST", "/__test/sweep").status, 200);
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(download(service, token, kept["id"]), "kept");
}
