/*
 * Reads an S3 store's address and keys from an env file, writes the settings a service needs to
 * use that store, and sends signed requests of its own to inspect and delete what a test left
 * there. The constructor fills in endpoint last, and that doubles as the mark of success: each
 * earlier return leaves it empty, so available() is false and why_ holds the reason. Object keys
 * start with a random prefix, which keeps tests that share the bucket apart. The listings go
 * through request() and pick values out of the XML by plain text search.
 */
#include "tests/Support/S3TestStore.hpp"

#include "DevService/Crypto.hpp"
#include "DevService/S3Signer.hpp"

#include "tests/Support/PatientClient.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

namespace zarvo::testing {

namespace fs = std::filesystem;
using namespace zarvo::devservice;

S3TestStore::S3TestStore(std::optional<std::int64_t> urlLifetimeSeconds) {
    const char* envFile = std::getenv("ZARVO_TEST_S3_ENV");
    if (envFile == nullptr || *envFile == '\0') {
        why_ = "no S3 store: scripts/test starts one when Ceph is installed (ZARVO_TEST_S3_ENV)";
        return;
    }
    std::ifstream in(envFile);
    if (!in) {
        why_ = std::string("cannot read ZARVO_TEST_S3_ENV=") + envFile;
        return;
    }
    // The endpoint waits in `found` until everything else has worked, because a filled endpoint
    // already means "available".
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may contain more of them: "S3_SECRET_KEY=ab==" gives
        // "ab==". Lines without one are skipped.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "S3_ENDPOINT") found = value;
        if (name == "S3_ACCESS_KEY") accessKey = value;
        if (name == "S3_SECRET_KEY") secretKey = value;
        if (name == "S3_REGION") region = value;
        if (name == "S3_BUCKET") bucket = value;
    }
    if (found.empty() || accessKey.empty() || secretKey.empty() || bucket.empty()) {
        why_ = std::string("incomplete S3 env file ") + envFile;
        return;
    }
    if (region.empty()) region = "us-east-1";
    prefix = "t-" + randomToken(9) + "/";
    std::string pattern = (fs::temp_directory_path() / "zarvo-s3-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself, so afterwards it holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_ = "cannot make a temporary folder";
        return;
    }
    dir_ = pattern;
    {
        // The inner scope closes the stream, so the secret is written out before the settings
        // refer to it.
        std::ofstream secret(dir_ / "secret");
        secret << secretKey << "\n";
    }
    fs::permissions(dir_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
    // The settings carry the path of the secret key's file, not the key.
    nlohmann::json s3 = {{"endpoint", found},      {"region", region},
                         {"bucket", bucket},       {"prefix", prefix},
                         {"accessKey", accessKey}, {"secretKeyFile", (dir_ / "secret").string()}};
    if (urlLifetimeSeconds) s3["urlLifetimeSeconds"] = *urlLifetimeSeconds;
    std::ofstream(dir_ / "storage.json") << nlohmann::json{{"kind", "s3"}, {"s3", s3}}.dump(2);
    endpoint = found;
}

S3TestStore::~S3TestStore() {
    // The store keeps its data in memory: what this test left goes.
    if (available()) {
        // list() returns names without prefix and kind, so the full key is put together again
        // here. Answers to the deletes are ignored; cleaning up does not fail a test.
        for (const char* kind : {"blobs", "uploads", "thumbs", "retired", "check"}) {
            for (const auto& name : list(kind)) request("DELETE", prefix + kind + "/" + name);
        }
        // Parts of an unfinished upload are not objects and do not show up in list(). DELETE with
        // an uploadId aborts the upload.
        for (const auto& upload : multipartUploads())
            request("DELETE", upload.key, "uploadId=" + upload.uploadId);
    }
    // dir_ is empty when the constructor gave up before making the folder. The error_code form
    // keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::vector<std::string> S3TestStore::serviceArgs() const {
    // 5 << 20 is 5242880 bytes, the least S3 accepts for a part other than the last.
    return {"--storage-settings", (dir_ / "storage.json").string(), "--part-size", std::to_string(5 << 20)};
}

S3TestStore::Answer S3TestStore::request(const std::string& method, const std::string& key,
                                         const std::string& query, const std::string& body) const {
    S3Credentials credentials{accessKey, secretKey, region};
    std::string host = endpoint.substr(endpoint.find("://") + 3);
    S3Pairs pairs;
    // Callers pass the query unencoded, and a value must not contain "&". "uploads&prefix=t-x/"
    // gives the pairs ("uploads", "") and ("prefix", "t-x/").
    for (std::size_t at = 0; at < query.size();) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(at, end - at);
        auto eq = pair.find('=');
        pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        at = end + 1;
    }
    std::string path = "/" + bucket + (key.empty() ? "" : "/" + key);
    S3Request r{method, host, path, pairs, {}};
    // The signature covers the hash of the body, so exactly this body has to be sent. r.headers is
    // read after this call, so what goes out is what r holds once signed.
    std::string authorization =
        s3Authorization(credentials, r, std::chrono::system_clock::now(), hex(sha256(body)));
    auto client = patientClient(endpoint);
    httplib::Request req;
    req.method = method;
    // Encoding happens here, for the request line; the signer was given the raw path and pairs.
    req.path = s3Encode(path, true);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        req.path +=
            (i == 0 ? "?" : "&") + s3Encode(pairs[i].first, false) + "=" + s3Encode(pairs[i].second, false);
    }
    for (const auto& [name, value] : r.headers) req.headers.emplace(name, value);
    req.headers.emplace("Host", host);
    req.headers.emplace("Authorization", authorization);
    req.body = body;
    if (method == "PUT" || method == "POST")
        req.headers.emplace("Content-Length", std::to_string(body.size()));
    auto result = client.send(req);
    // No HTTP answer at all gives status 0, which tells it apart from a refusal by the store.
    if (!result) return {};
    return {result->status, result->body};
}

std::vector<std::string> S3TestStore::list(const std::string& kind) const {
    std::vector<std::string> names;
    std::string wanted = prefix + kind + "/";
    // An empty key addresses the bucket itself, which is where S3 answers listings. Without an
    // answer the body is empty and so is the result.
    auto answer = request("GET", "", "list-type=2&prefix=" + wanted);
    for (std::size_t at = 0; (at = answer.body.find("<Key>", at)) != std::string::npos;) {
        auto end = answer.body.find("</Key>", at);
        // 5 is the length of "<Key>". With `wanted` "t-ab/blobs/", 11 characters,
        // "<Key>t-ab/blobs/x1</Key>" gives "x1".
        names.push_back(answer.body.substr(at + 5 + wanted.size(), end - at - 5 - wanted.size()));
        at = end;
    }
    return names;
}

std::vector<S3TestStore::Multipart> S3TestStore::multipartUploads() const {
    std::vector<Multipart> found;
    auto pending = request("GET", "", "uploads&prefix=" + prefix);
    for (std::size_t at = 0; (at = pending.body.find("<Key>", at)) != std::string::npos;) {
        auto keyEnd = pending.body.find("</Key>", at);
        // The search for the id starts at the end of the key, so the two belong to the same
        // upload. A find that starts from npos gives npos again, so one check below catches an
        // answer cut off at any of the three.
        auto idAt = pending.body.find("<UploadId>", keyEnd);
        auto idEnd = pending.body.find("</UploadId>", idAt);
        if (keyEnd == std::string::npos || idAt == std::string::npos || idEnd == std::string::npos) break;
        // 5 and 10 are the lengths of "<Key>" and "<UploadId>". The key keeps its prefix, unlike
        // the names from list(), so it can go straight back into request().
        found.push_back({pending.body.substr(at + 5, keyEnd - at - 5),
                         pending.body.substr(idAt + 10, idEnd - idAt - 10)});
        at = idEnd;
    }
    return found;
}

}  // namespace zarvo::testing
