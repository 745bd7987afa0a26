// The commit of an uploaded stream as it goes on the wire: a plain name, no hash, no creation
// date, no secrets for a plain blob, and the modification time rounded half away from zero.

#include "ScriptedPeer.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;
using Json = nlohmann::json;

TEST(StreamCommitTest, CommitBodyOfAPlainStream) {
    ScriptedPeer peer;
    const Json item = {{"id", "i"},       {"parentId", "p"},     {"name", "movie.mov"},  {"kind", "file"},
                       {"size", 1},       {"contentVersion", 1}, {"metadataVersion", 1}, {"createdAt", 0},
                       {"modifiedAt", 0}, {"deleted", false}};
    peer.on("/items/batch", Answer(404, R"({"error":"not_found"})"));
    peer.on("/items", Answer(200, Json{{"item", item}}.dump()));
    ZarvoAPI api(*Url::parse(peer.base()), http::Session::make(),
                 [] { return std::optional<std::string>("t"); });
    struct Case {
        std::int64_t micros;
        std::int64_t sent;
    };
    for (const auto& c : {Case{2500, 3}, Case{-2500, -3}, Case{1'700'000'000'123'400, 1'700'000'000'123}}) {
        peer.clear();
        auto created = api.commitStream(StreamBlob{"blob-1", std::nullopt}, "movie.mov", "p", "client-7",
                                        Date(std::chrono::microseconds(c.micros)), {});
        EXPECT_EQ(created.id, "i");
        auto body = Json::parse(peer.last().body);
        EXPECT_EQ(peer.last().path, "/items");
        EXPECT_EQ(body["modifiedAt"], c.sent) << c.micros;
        EXPECT_EQ(body["blobKey"], "blob-1");
        EXPECT_EQ(body["name"], "movie.mov");
        EXPECT_EQ(body["parentId"], "p");
        EXPECT_EQ(body["clientId"], "client-7");
        EXPECT_EQ(body["kind"], "file");
        for (const char* absent : {"nameHash", "createdAt", "fileKey", "fileNonce", "plainSize"})
            EXPECT_FALSE(body.contains(absent)) << absent;
    }
}
