// Uploads from the web pages and phones: the record's texts, and listing and dismissing them
// against the local service.

#include "ServiceFixture.hpp"
#include "ZarvoCore/API/WebUpload.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "tests/Support/RawPeer.hpp"

#include <gtest/gtest.h>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

// Checks how a web upload's record becomes a fraction, counter, title and caption, how strictly it
// is decoded, and how uploads are listed and dismissed. The text tests build records directly
// through this helper, whose id is fixed because those texts don't depend on it. The service test
// plants records through a test route and reads them back through the API client. The last test
// points the client at a raw peer instead, so that the request line can be compared as it was
// sent.
WebUpload upload(WebUpload::State state, std::string device, int files, int doneFiles, std::int64_t loaded,
                 std::int64_t total, std::optional<int> secondsLeft = std::nullopt) {
    return WebUpload{"w1", std::move(device), files, doneFiles, loaded, total, secondsLeft, state};
}

}  // namespace

// A finished upload counts as 1 even with 10 of 100 loaded, a total of 0 gives 0 instead of a
// division, and 150 of 100 is held at 1. One file shows a percentage. Several show the file being
// worked on, doneFiles + 1, held at the number of files, so 6 done of 5 still reads "5 of 5".
TEST(WebUploadTest, FractionAndCounter) {
    using S = WebUpload::State;
    struct Case {
        WebUpload u;
        double fraction;
        const char* counter;
    };
    const Case cases[] = {
        {upload(S::done, "iPad", 1, 0, 10, 100), 1, "100%"},
        {upload(S::adding, "iPad", 1, 0, 0, 0), 0, "0%"},
        {upload(S::adding, "iPad", 1, 0, 150, 100), 1, "100%"},
        {upload(S::adding, "iPad", 1, 0, 333, 1000), 0.333, "33%"},
        {upload(S::adding, "iPad", 2, 0, 0, 100), 0, "1 of 2"},
        {upload(S::adding, "iPad", 2, 1, 50, 100), 0.5, "2 of 2"},
        {upload(S::done, "iPad", 2, 2, 100, 100), 1, "2 of 2"},
        {upload(S::done, "iPad", 5, 6, 100, 100), 1, "5 of 5"},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.u.fraction(), c.fraction) << c.counter;
        EXPECT_EQ(c.u.counter(), c.counter);
    }
}

// The title shortens both Android devices to one word, while the caption of a paused upload still
// tells tablet from phone. Sizes use decimal units, so 1'500'000 is 1.5 MB. A finished upload
// shows its total, not what was loaded: the last row has 0 loaded and reads 2.35 GB.
TEST(WebUploadTest, TitlesAndCaptions) {
    using S = WebUpload::State;
    struct Case {
        WebUpload u;
        const char* title;
        const char* caption;
    };
    const Case cases[] = {
        {upload(S::paused, "Android tablet", 1, 0, 0, 10), "Paused on Android", "Resume on your tablet"},
        {upload(S::paused, "Android phone", 1, 0, 0, 10), "Paused on Android", "Resume on your phone"},
        {upload(S::paused, "browser", 1, 0, 0, 10), "Paused in browser", "Resume in that browser"},
        {upload(S::paused, "iPad", 1, 0, 0, 10), "Paused on iPad", "Resume on your tablet"},
        {upload(S::adding, "browser", 1, 0, 1'500'000, 3'000'000, 59), "Uploading from browser",
         "1.5 MB of 3 MB \u00b7 60 s left"},
        {upload(S::adding, "iPhone", 1, 0, 0, 512), "Uploading from iPhone",
         "Zero KB of 512 bytes \u00b7 Starting\u2026"},
        {upload(S::done, "Android phone", 1, 1, 1, 1), "Added from Android", "1 file \u00b7 1 byte"},
        {upload(S::done, "iPad", 3, 3, 0, 2'345'678'901), "Added from iPad", "3 files \u00b7 2.35 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.u.title(), c.title);
        EXPECT_EQ(c.u.caption(), c.caption);
    }
}

// The unit is picked before rounding up, which is why 59 reads "60 s left" and 3599 "60 min left",
// while 3601 already reads "2 h left". Below 5 s, negative values included, no number is shown.
TEST(WebUploadTest, TimeLeftWords) {
    struct Case {
        std::optional<double> seconds;
        const char* words;
    };
    for (const auto& c :
         {Case{std::nullopt, "Starting\u2026"}, Case{4.9, "Almost done"}, Case{-3, "Almost done"},
          Case{5, "5 s left"}, Case{59, "60 s left"}, Case{60, "1 min left"}, Case{3599, "60 min left"},
          Case{3600, "1 h left"}, Case{3601, "2 h left"}}) {
        // The -1 only labels a failure of the row without a value.
        EXPECT_EQ(UploadWords::timeLeft(c.seconds), c.words) << c.seconds.value_or(-1);
    }
}

TEST(WebUploadTest, DecodingIsStrict) {
    auto j = nlohmann::json::parse(
        R"({"id":"a","device":"iPad","files":1,"doneFiles":0,"loaded":1,"total":2,"state":"adding"})");
    auto u = WebUpload::fromJson(j);
    // An unknown time left stays absent in both directions; it is not written as null or 0.
    EXPECT_EQ(u.secondsLeft, std::nullopt);
    EXPECT_EQ(WebUpload::fromJson(u.toJson()), u);
    EXPECT_FALSE(u.toJson().contains("secondsLeft"));
    j["state"] = "stalled";
    EXPECT_THROW(WebUpload::fromJson(j), DecodingError);
    // A valid state is put back so that the missing total is the one thing left to refuse.
    j["state"] = "done";
    j.erase("total");
    EXPECT_THROW(WebUpload::fromJson(j), DecodingError);
}

TEST(WebUploadsServiceTest, ListedAndDismissed) {
    ServiceFixture f;
    EXPECT_TRUE(f.api->webUploads({}).empty());
    for (const auto& [device, state] : {std::pair{"iPad", "adding"}, std::pair{"browser", "paused"}}) {
        auto answer = f.service.request("POST", "/__test/web-uploads", "",
                                        nlohmann::json{{"email", f.service.email()},
                                                       {"device", device},
                                                       {"files", 2},
                                                       {"doneFiles", 1},
                                                       {"loaded", 10},
                                                       {"total", 100},
                                                       {"secondsLeft", 30},
                                                       {"state", state}});
        // A record that was not planted would make the indexes below meaningless, so the test
        // stops here.
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    auto listed = f.api->webUploads({});
    ASSERT_EQ(listed.size(), 2u);
    // The list keeps the order in which the records were posted.
    EXPECT_EQ(listed[0].title(), "Uploading from iPad");
    EXPECT_EQ(listed[0].secondsLeft, 30);
    EXPECT_EQ(listed[1].title(), "Paused in browser");
    f.api->removeWebUpload(listed[0].id, {});
    auto left = f.api->webUploads({});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, listed[1].id);
    // Dismissing the same id again must fail with notFound. Catching the error by hand lets its
    // kind be checked, and FAIL covers the case where nothing is thrown.
    try {
        f.api->removeWebUpload(listed[0].id, {});
        FAIL() << "dismissed twice";
    } catch (const APIError& e) {
        EXPECT_EQ(e.kind(), APIError::Case::notFound);
    }
}

// A web upload's id comes from the service: it travels as exactly one path segment, whatever it
// holds, and an id that would name another path is refused before anything is sent.
TEST(WebUploadsTest, ARemovedUploadsIdTravelsAsOnePathSegment) {
    RawPeer peer;
    peer.answer(200, "{}", "Content-Type: application/json\r\n");
    ZarvoAPI api(*Url::parse(peer.url("/api/")), http::Session::make(),
                 [] { return std::optional<std::string>("t"); });
    struct Case {
        const char* id;
        const char* target;
    };
    // A slash would start a new segment, and ? or # would end the path. A percent sign is escaped
    // as well, so "..%2F.." goes out as "..%252F.." and one decoding gives back the id itself.
    for (const auto& c :
         {Case{"w1", "/api/web-uploads/w1"}, Case{"a/b", "/api/web-uploads/a%2Fb"},
          Case{"x?y#z", "/api/web-uploads/x%3Fy%23z"}, Case{"100% ok", "/api/web-uploads/100%25%20ok"},
          Case{"..%2F..", "/api/web-uploads/..%252F.."}}) {
        api.removeWebUpload(c.id, {});
        const auto head = peer.lastHead();
        // The request line is the head up to its first line break.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("DELETE ") + c.target + " HTTP/1.1") << c.id;
    }
    const int before = peer.connections();
    // Escaping can't help here: dots are plain characters in a URL and are resolved as path steps,
    // and an empty id would leave the path of the whole collection.
    for (const char* id : {"..", ".", ""}) EXPECT_ANY_THROW(api.removeWebUpload(id, {})) << id;
    EXPECT_EQ(peer.connections(), before);
}
