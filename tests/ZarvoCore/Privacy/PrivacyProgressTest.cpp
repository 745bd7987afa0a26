// The sweep's progress as it crosses to the application, and its rules once the drive is gone.

#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Records/Wire.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// Checks that PrivacyProgress survives the trip through JSON and that PrivacySweepRules answer
// sensibly with and without a drive. The record tests start from the smallest complete record and
// change one key at a time, so a failure points at that key. The rules test reads a fake drive
// through callbacks, then releases it and asks the same questions again.
nlohmann::json plainJson() {
    return nlohmann::json::parse(R"({"target":"off","doneBytes":0,"totalBytes":0,"doneItems":0,"totalItems":0,
        "waitingForSpace":0,"waitingForStorage":0,"later":0,"changed":0,"needsKeys":false,"finished":false,
        "ended":false})");
}

TEST(PrivacyProgressTest, RecordsRoundTripAndLeaveOutAMissingProblem) {
    EXPECT_EQ(PrivacyProgress::fromJson(plainJson()), PrivacyProgress(PrivateFiles::off));

    PrivacyProgress p(PrivateFiles::on);
    // Both byte counts are above 4,294,967,295, so a 32-bit field anywhere on the way would change
    // them.
    p.doneBytes = 5'000'000'000;
    p.totalBytes = 6'000'000'000;
    p.doneItems = 3;
    p.totalItems = 9;
    p.waitingForStorage = 1;
    p.later = 2;
    p.changed = 3;
    p.problem = PrivacyProgress::storageFullText;
    const auto j = p.toJson();
    EXPECT_EQ(j["target"], "on");
    EXPECT_EQ(j["problem"], "Your Tandry storage is full");
    // Going through text rather than the JSON object itself also covers how numbers and strings
    // are written and parsed.
    EXPECT_EQ(PrivacyProgress::fromJson(nlohmann::json::parse(j.dump())), p);

    p.problem.reset();
    EXPECT_FALSE(p.toJson().contains("problem"));
    EXPECT_EQ(PrivacyProgress::fromJson(nlohmann::json::parse(p.toJson().dump())), p);
    EXPECT_EQ(PrivacyProgress(PrivateFiles::off).toJson()["target"], "off");

    // Items waiting in the trash travel only when there are some.
    EXPECT_FALSE(p.toJson().contains("inTrash"));
    p.inTrash = 4;
    p.problem = PrivacyProgress::inTrashText;
    EXPECT_EQ(p.toJson()["inTrash"], 4);
    EXPECT_EQ(PrivacyProgress::fromJson(nlohmann::json::parse(p.toJson().dump())), p);
    auto mistyped = plainJson();
    // The key may be left out, but once present it must be a number: the string 4 is refused, not
    // converted.
    mistyped["inTrash"] = "4";
    EXPECT_THROW(PrivacyProgress::fromJson(mistyped), DecodingError);
}

TEST(PrivacyProgressTest, AMissingOrMistypedKeyFailsTheWholeRecord) {
    for (const char* key : {"target", "doneBytes", "totalBytes", "doneItems", "totalItems", "waitingForSpace",
                            "waitingForStorage", "later", "changed", "needsKeys", "finished", "ended"}) {
        SCOPED_TRACE(key);
        auto missing = plainJson();
        missing.erase(key);
        EXPECT_THROW(PrivacyProgress::fromJson(missing), DecodingError);
        auto mistyped = plainJson();
        // A string is the wrong type for the counts and flags; for target it is the right type but
        // names no known state.
        mistyped[key] = "1";
        EXPECT_THROW(PrivacyProgress::fromJson(mistyped), DecodingError);
    }
    auto odd = plainJson();
    odd["target"] = "sideways";
    EXPECT_THROW(PrivacyProgress::fromJson(odd), DecodingError);
    auto withProblem = plainJson();
    // An absent problem is fine, a problem that is not text fails the record.
    withProblem["problem"] = 3;
    EXPECT_THROW(PrivacyProgress::fromJson(withProblem), DecodingError);
}

struct FakeDrive {
    bool paused = false;
    bool lowData = false;
    std::string dirtyID;
};

TEST(PrivacySweepRulesTest, RulesReadTheDriveAndStopConvertingOnceItIsGone) {
    // The test keeps the one owning pointer, so the reset below destroys the drive while the rules
    // still exist.
    auto drive = std::make_shared<FakeDrive>();
    auto rules = PrivacySweepRules::over<FakeDrive>(
        drive, 8'388'608, [](FakeDrive& d) { return d.paused; }, [](FakeDrive& d) { return d.lowData; },
        [](FakeDrive& d, const std::string& id) { return d.dirtyID == id; });
    drive->dirtyID = "f1";
    EXPECT_FALSE(rules.uploadsPaused());
    EXPECT_FALSE(rules.holdsBigFiles());
    EXPECT_TRUE(rules.hasLocalEdit("f1"));
    EXPECT_FALSE(rules.hasLocalEdit("f2"));
    EXPECT_EQ(rules.bigFileSize, 8'388'608);
    drive->paused = true;
    drive->lowData = true;
    EXPECT_TRUE(rules.uploadsPaused());
    EXPECT_TRUE(rules.holdsBigFiles());

    // Both flags are cleared first, so the true answers after the reset can come only from the
    // drive being gone. The edit on f1 was still set, yet it is no longer reported.
    drive->paused = false;
    drive->lowData = false;
    drive.reset();
    EXPECT_TRUE(rules.uploadsPaused());
    EXPECT_TRUE(rules.holdsBigFiles());
    EXPECT_FALSE(rules.hasLocalEdit("f1"));
}

}  // namespace
}  // namespace zarvo
