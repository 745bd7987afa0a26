// The drive status record's JSON form, failed-copy names and the notices made from them.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Status/FailedCopyNotice.hpp"

#include "Platform/Json/Json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zarvo {
namespace {

using Status = ZarvoDrive::Status;
using FailedCopy = ZarvoDrive::FailedCopy;
using namespace std::chrono_literals;

// 2001-01-01 00:00:00 UTC, the zero of the record's dates.
const Date referenceZero = Date(std::chrono::seconds(978307200));

// Gives every optional field a value and moves the others off their defaults, so that a field lost
// on the way through encode and decode shows up in the comparison. Other tests take its JSON and
// spoil one part, so they depend on the entries in its lists.
Status fullStatus() {
    Status s;
    s.pendingUploads = 3;
    s.pendingChanges = 2;
    s.uploading = "big.mov";
    s.offline = true;
    // The quarter second checks that fractions survive; 700,000,000.25 can be held exactly by a
    // double, so the comparison after decoding may be exact.
    s.lastSync = referenceZero + 700'000'000s + 250ms;
    s.lastError = "The server said no.";
    // More than 4,294,967,295, so a 32-bit count would not bring it back.
    s.usedBytes = 5'000'000'000;
    s.quotaBytes = 10'000'000'000;
    s.cacheBytes = 123;
    s.uploadsPaused = true;
    s.keptFiles = 4;
    s.keptBytes = 400;
    s.keptDownloadedBytes = 300;
    s.keepWaitingForSpace = true;
    // Being new matters here: the test that removes `isNew` from this file would show nothing if
    // the value were already false.
    s.current = ZarvoDrive::UploadFile{"big.mov", "Films/big.mov", 9'000'000'000, true};
    s.currentSent = 42;
    s.bytesPerSecond = 1234.5;
    // Two entries are needed, as one test spoils the first and another the second.
    s.waiting = {{"a.txt", "a.txt", 1, false}, {"b.txt", "Docs/b.txt", 2, true}};
    s.bytesLeft = 99;
    s.pendingPaths = {"a.txt", "Docs/b.txt"};
    // The outer braces are the list, the next the finished upload, and the innermost its file; the
    // date follows the file.
    s.finished = {{{"c.txt", "c.txt", 3, false}, referenceZero + 700'000'100s}};
    s.stoppablePaths = {"Docs/b.txt"};
    s.uploadsGentle = true;
    s.lowDataMode = true;
    s.bigFilesWaiting = true;
    s.expensiveNetwork = true;
    PrivacyProgress privacy;
    privacy.target = PrivateFiles::on;
    privacy.doneBytes = 10;
    privacy.totalBytes = 20;
    privacy.problem = "needs space";
    privacy.needsKeys = true;
    s.privacy = privacy;
    s.recoveryKeyFiles = std::vector<std::string>{"Tandry Recovery Key.txt"};
    s.driveVersion = "1.2 (34)";
    // The list type is spelled out because the field is optional: a list inside it is different
    // from no list at all.
    s.failedCopies = std::vector<FailedCopy>{{"Photos/IMG_1.HEIC", referenceZero + 700'000'200s}};
    return s;
}

std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    // The ordered kind of JSON keeps the keys as they were written. The plain kind sorts them by
    // name, and the order checks would then compare something else.
    auto value = nlohmann::ordered_json::parse(text);
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(DriveStatusRecordTest, EmptyRecordWritesOnlyTheRequiredKeysInOrder) {
    // These 22 keys are present even at their default values, including the empty lists. The eight
    // left out are the optional ones: uploading, lastSync, lastError, current, privacy,
    // recoveryKeyFiles, driveVersion and failedCopies.
    const std::vector<std::string> expected = {
        "pendingUploads",      "pendingChanges",  "offline",        "usedBytes",     "quotaBytes",
        "cacheBytes",          "uploadsPaused",   "keptFiles",      "keptBytes",     "keptDownloadedBytes",
        "keepWaitingForSpace", "currentSent",     "bytesPerSecond", "waiting",       "bytesLeft",
        "pendingPaths",        "finished",        "stoppablePaths", "uploadsGentle", "lowDataMode",
        "bigFilesWaiting",     "expensiveNetwork"};
    const auto text = Status().encode();
    EXPECT_EQ(keysOf(text), expected);
    // Decoding the short form must leave the missing optionals unset, or this comparison fails.
    EXPECT_EQ(Status::decode(text), Status());
}

TEST(DriveStatusRecordTest, FullRecordWritesEveryKeyInFieldOrderAndDecodesBack) {
    // The 22 required keys with the eight optional ones in their places between them, 30 in all. A
    // new field has to be added here at its position, and in fullStatus as well.
    const std::vector<std::string> expected = {"pendingUploads",
                                               "pendingChanges",
                                               "uploading",
                                               "offline",
                                               "lastSync",
                                               "lastError",
                                               "usedBytes",
                                               "quotaBytes",
                                               "cacheBytes",
                                               "uploadsPaused",
                                               "keptFiles",
                                               "keptBytes",
                                               "keptDownloadedBytes",
                                               "keepWaitingForSpace",
                                               "current",
                                               "currentSent",
                                               "bytesPerSecond",
                                               "waiting",
                                               "bytesLeft",
                                               "pendingPaths",
                                               "finished",
                                               "stoppablePaths",
                                               "uploadsGentle",
                                               "lowDataMode",
                                               "bigFilesWaiting",
                                               "expensiveNetwork",
                                               "privacy",
                                               "recoveryKeyFiles",
                                               "driveVersion",
                                               "failedCopies"};
    const auto status = fullStatus();
    const auto text = status.encode();
    EXPECT_EQ(keysOf(text), expected);
    EXPECT_EQ(Status::decode(text), status);
    // keysOf reads only the top level, so the nested file is written out again on its own. Parsing
    // it with the ordered kind first keeps its key order through that step.
    EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(text)["current"].dump()),
              (std::vector<std::string>{"name", "path", "size", "isNew"}));
}

TEST(DriveStatusRecordTest, DatesAreSecondsSinceTwoThousandOne) {
    Status s;
    // The half second gives 10.5, which tells a fractional number of seconds from a rounded one
    // and from milliseconds.
    s.lastSync = referenceZero + 10s + 500ms;
    auto value = nlohmann::json::parse(s.encode());
    EXPECT_DOUBLE_EQ(value["lastSync"].get<double>(), 10.5);

    // A whole number without a decimal point has to be accepted as a date too.
    value["lastSync"] = 0;
    EXPECT_EQ(Status::decode(value.dump()).lastSync, referenceZero);
}

TEST(DriveStatusRecordTest, AnEmptyFailedCopiesListStaysAListAndNullOptionalsAreAbsent) {
    Status s;
    s.failedCopies = std::vector<FailedCopy>{};
    auto value = nlohmann::json::parse(s.encode());
    // Checked first and fatally, because reading a missing key with brackets on a changeable JSON
    // value would add it as null.
    ASSERT_TRUE(value.contains("failedCopies"));
    EXPECT_TRUE(value["failedCopies"].is_array());
    // An unset optional does not equal an empty list, so this fails if the empty list is lost on
    // the way.
    EXPECT_EQ(Status::decode(value.dump()).failedCopies, std::vector<FailedCopy>{});

    for (const char* key :
         {"privacy", "uploading", "lastSync", "current", "failedCopies", "recoveryKeyFiles"}) {
        // Puts an explicit null where the key was absent or held a value; decoding must treat it
        // like a missing key.
        value[key] = nullptr;
    }
    // A key that decode doesn't know must be passed over rather than refused, so that a record
    // with additional fields can still be read.
    value["someFutureKey"] = "ignored";
    const auto decoded = Status::decode(value.dump());
    EXPECT_FALSE(decoded.privacy);
    EXPECT_FALSE(decoded.uploading);
    EXPECT_FALSE(decoded.lastSync);
    EXPECT_FALSE(decoded.current);
    EXPECT_FALSE(decoded.failedCopies);
    EXPECT_FALSE(decoded.recoveryKeyFiles);
}

TEST(DriveStatusRecordTest, UploadFileWithoutIsNewDecodesAsNotNew) {
    auto value = nlohmann::json::parse(fullStatus().encode());
    // One file loses the key and the other gets null, so both ways of lacking the value are
    // covered.
    value["current"].erase("isNew");
    value["waiting"][0]["isNew"] = nullptr;
    const auto decoded = Status::decode(value.dump());
    EXPECT_FALSE(decoded.current->isNew);
    EXPECT_FALSE(decoded.waiting[0].isNew);
}

TEST(DriveStatusRecordTest, BrokenRequiredFieldsFailTheWholeRecord) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> spoil;
    };
    // The cases cover a key that is gone, null in a required field, the wrong kind of value, and
    // the same faults inside nested objects. A count of 1.5 must be refused rather than cut to 1,
    // and an optional field may be missing but not hold a number in place of text.
    const Case cases[] = {
        {"missing stoppablePaths", [](nlohmann::json& j) { j.erase("stoppablePaths"); }},
        {"null offline", [](nlohmann::json& j) { j["offline"] = nullptr; }},
        {"text for a count", [](nlohmann::json& j) { j["pendingUploads"] = "3"; }},
        {"fraction for a count", [](nlohmann::json& j) { j["usedBytes"] = 1.5; }},
        {"upload file without size", [](nlohmann::json& j) { j["current"].erase("size"); }},
        {"waiting file without name", [](nlohmann::json& j) { j["waiting"][1].erase("name"); }},
        {"finished upload without date", [](nlohmann::json& j) { j["finished"][0].erase("at"); }},
        {"failed copy without path", [](nlohmann::json& j) { j["failedCopies"][0].erase("path"); }},
        {"privacy without target", [](nlohmann::json& j) { j["privacy"].erase("target"); }},
        {"privacy toward neither on nor off", [](nlohmann::json& j) { j["privacy"]["target"] = "half"; }},
        {"wrong kind of optional", [](nlohmann::json& j) { j["uploading"] = 7; }},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh record, so one spoiled field can't make a later case
        // pass.
        auto value = nlohmann::json::parse(fullStatus().encode());
        c.spoil(value);
        // Only this error type counts; another exception fails the check. The case's text is
        // printed to show which one it was.
        EXPECT_THROW(Status::decode(value.dump()), json::JsonError) << c.what;
    }
    // The closing brace is missing, so this fails as JSON before any field is looked at, and must
    // still come out as the same error type.
    EXPECT_THROW(Status::decode("{\"pendingUploads\": 1"), json::JsonError);
}

TEST(FailedCopyTest, NameIsTheLastNonEmptyComponent) {
    // Slashes at the end are skipped: "//x//" gives "x" and "Photos/" gives "Photos". A path with
    // no component at all comes back as it is, so "/" stays "/" and the empty path stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Photos/2024/a.jpg", "a.jpg"},
        {"Photos/", "Photos"},
        {"", ""},
        {"/", "/"},
        {"a.jpg", "a.jpg"},
        {"//x//", "x"},
    };
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    for (const auto& [path, name] : cases) EXPECT_EQ((FailedCopy{path, {}}).name(), name) << path;
}

TEST(FailedCopyNoticeTest, NewerSortsNewestFirstAndKeepsOnlyLaterCopies) {
    const Date ten = referenceZero + 36000s;
    const Date tenFive = ten + 300s;
    // The last two share a date, so the results also show that copies of equal date keep the order
    // they came in.
    const std::vector<FailedCopy> copies = {{"first", ten}, {"second", tenFive}, {"third", tenFive}};

    // No list and an empty list both give nothing, with or without a date to compare to.
    EXPECT_TRUE(FailedCopyNotice::newer(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(FailedCopyNotice::newer(std::vector<FailedCopy>{}, ten).empty());
    // Without a date nothing is left out, and only the sorting shows.
    EXPECT_EQ(FailedCopyNotice::newer(copies, std::nullopt),
              (std::vector<FailedCopy>{{"second", tenFive}, {"third", tenFive}, {"first", ten}}));
    // Equal to the date is not newer.
    EXPECT_EQ(FailedCopyNotice::newer(copies, ten),
              (std::vector<FailedCopy>{{"second", tenFive}, {"third", tenFive}}));
    // Both of the newest copies are exactly as old as the date, so neither is left.
    EXPECT_TRUE(FailedCopyNotice::newer(copies, tenFive).empty());
}

TEST(FailedCopyNoticeTest, TitleAndAdviceDependOnTheCount) {
    const FailedCopy one{"Photos/Trip/IMG_1.HEIC", {}};
    EXPECT_EQ(FailedCopyNotice::title({one}), "A file didn\u2019t get added");
    EXPECT_EQ(FailedCopyNotice::title({one, one}), "2 files didn\u2019t get added");
    // Zero takes the plural wording; only a count of exactly one has its own sentence.
    EXPECT_EQ(FailedCopyNotice::title({}), "0 files didn\u2019t get added");
    // A single copy is called by the last part of its path, without the folders. With two copies,
    // or none, the advice names no file.
    EXPECT_EQ(FailedCopyNotice::advice({one}),
              "\u201cIMG_1.HEIC\u201d and anything after it. Keep your originals and copy again.");
    EXPECT_EQ(FailedCopyNotice::advice({one, one}), "Keep your originals and copy again.");
    EXPECT_EQ(FailedCopyNotice::advice({}), "Keep your originals and copy again.");
}

}  // namespace
}  // namespace zarvo
