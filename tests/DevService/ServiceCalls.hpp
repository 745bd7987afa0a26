#pragma once
// Plain HTTP steps against the service, for its own tests: storage PUTs and
// ranged GETs on signed URLs, and whole uploads of small contents.

#include "DevService/Crypto.hpp"
#include "Platform/Http/Http.hpp"
#include "tests/Support/DevServiceProcess.hpp"
#include "tests/Support/PatientClient.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace devservice_test {

using zarvo::testing::DevServiceProcess;
using zarvo::testing::HttpAnswer;
using Json = nlohmann::json;

// A fresh service with one account signed in; `call` asks it as that account.
class SignedInTest : public ::testing::Test {
  protected:
    explicit SignedInTest(zarvo::testing::DevServiceOptions options = {.testFaults = true,
                                                                       .quotaBytes = {},
                                                                       .extraArgs = {}})
        : service(std::move(options)), token(service.signIn()) {}

    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = {}) {
        return service.request(method, path, token, body);
    }

    DevServiceProcess service;
    std::string token;
};

inline std::string md5Base64(const std::string& bytes) {
    zarvo::devservice::Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return zarvo::devservice::base64(md5.finish());
}

// Splits "http://host:port/path?query" into the origin and the rest.
inline std::pair<std::string, std::string> splitUrl(const std::string& url) {
    auto slash = url.find('/', url.find("://") + 3);
    return {url.substr(0, slash), url.substr(slash)};
}

inline httplib::Result storagePut(const std::string& url, const std::string& body,
                                  const std::string& digest = "use-md5") {
    auto [origin, target] = splitUrl(url);
    auto client = zarvo::testing::patientClient(origin);
    httplib::Headers headers;
    if (digest == "use-md5") {
        headers.emplace("Content-MD5", md5Base64(body));
    } else if (!digest.empty()) {
        headers.emplace("Content-MD5", digest);
    }
    return client.Put(target, headers, body, "application/octet-stream");
}

// A PUT as the client sends it (its own HTTP layer), which also hears a store that answers before it has
// read the whole body (S3 refusing a piece of an upload it no longer has).
inline zarvo::http::Response clientPut(const std::string& url, const std::string& body) {
    zarvo::http::Request r;
    r.method = "PUT";
    r.url = url;
    r.headers.push_back({"Content-MD5", md5Base64(body)});
    r.body = body;
    r.hasBody = true;
    return zarvo::http::Session::shared()->perform(r);
}

inline httplib::Result storageGet(const std::string& url, const std::string& range = "") {
    auto [origin, target] = splitUrl(url);
    auto client = zarvo::testing::patientClient(origin);
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get(target, headers);
}

// Reserves, sends and (for pieces) completes an upload; gives the blob key.
inline std::string uploadBlob(DevServiceProcess& service, const std::string& token,
                              const std::string& content, bool parts = false) {
    Json ask = {{"size", content.size()}};
    if (parts) ask["parts"] = true;
    auto reserved = service.request("POST", "/uploads", token, ask);
    EXPECT_EQ(reserved.status, 200) << reserved.body;
    auto r = reserved.json();
    std::string key = r["blobKey"];
    if (r.contains("url")) {
        auto put = storagePut(r["url"], content);
        EXPECT_TRUE(put && put->status == 200);
        return key;
    }
    std::int64_t partSize = r["partSize"], partCount = r["partCount"];
    Json numbers = Json::array();
    for (std::int64_t n = 1; n <= partCount; ++n) numbers.push_back(n);
    auto urls =
        service.request("POST", "/uploads/parts", token, Json{{"blobKey", key}, {"partNumbers", numbers}});
    EXPECT_EQ(urls.status, 200) << urls.body;
    Json done = Json::array();
    for (std::int64_t n = 1; n <= partCount; ++n) {
        std::string piece = content.substr(std::size_t((n - 1) * partSize), std::size_t(partSize));
        auto put = storagePut(urls.json()["urls"][std::to_string(n)], piece);
        EXPECT_TRUE(put && put->status == 200);
        if (put) done.push_back({{"partNumber", n}, {"etag", put->get_header_value("ETag")}});
    }
    auto complete =
        service.request("POST", "/uploads/complete", token, Json{{"blobKey", key}, {"parts", done}});
    EXPECT_EQ(complete.status, 200) << complete.body;
    return key;
}

inline Json createFolder(DevServiceProcess& service, const std::string& token, const std::string& parent,
                         const std::string& name) {
    auto answer = service.request("POST", "/items", token,
                                  Json{{"parentId", parent}, {"kind", "folder"}, {"name", name}});
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json()["item"];
}

inline Json createFile(DevServiceProcess& service, const std::string& token, const std::string& parent,
                       const std::string& name, const std::string& content, bool parts = false) {
    std::string key = uploadBlob(service, token, content, parts);
    auto answer = service.request("POST", "/items", token,
                                  Json{{"parentId", parent},
                                       {"kind", "file"},
                                       {"name", name},
                                       {"blobKey", key},
                                       {"modifiedAt", 1700000000000}});
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json()["item"];
}

inline std::string download(DevServiceProcess& service, const std::string& token, const std::string& id) {
    auto link = service.request("GET", "/items/" + id + "/download", token);
    EXPECT_EQ(link.status, 200) << link.body;
    auto got = storageGet(link.json()["url"]);
    EXPECT_TRUE(got && got->status == 200);
    return got ? got->body : std::string();
}

// Every change since the given number, page by page; checks the paging rules on the way.
inline std::vector<Json> allChanges(DevServiceProcess& service, const std::string& token, std::int64_t& since,
                                    int limit = 500) {
    std::vector<Json> items;
    for (int page = 0; page < 1000; ++page) {
        auto answer = service.request(
            "GET", "/changes?since=" + std::to_string(since) + "&limit=" + std::to_string(limit), token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto j = answer.json();
        EXPECT_LE(j["items"].size(), std::size_t(limit));
        EXPECT_GE(j["seq"].get<std::int64_t>(), since);
        for (auto& item : j["items"]) items.push_back(item);
        since = j["seq"];
        if (!j["hasMore"].get<bool>()) break;
    }
    return items;
}

struct Run {
    int exitCode = -1;
    std::string output;
};

// The service program run to its end with these arguments (split by the shell); what it wrote
// on either stream, and its exit code.
inline Run runService(const std::string& args) {
    std::string command = std::string(ZARVO_DEV_SERVICE_PATH) + " " + args + " 2>&1";
    Run result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string patterned(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

}  // namespace devservice_test
