/*
 * Treats the queue as what it is on disk, a folder with one JSON file per report, and checks what
 * enters it, what leaves it and what stays. A flush walks the files in name order, hands decoded
 * reports to a sender in batches and deletes a batch's files once the sender returns; a sender
 * that throws ends the flush. Senders here are local functions, so no network is involved. The
 * report's own JSON form, rounding, version text and removal of secrets are checked first, since
 * the files depend on them.
 */
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"

#include "Platform/Json/Dates.hpp"
#include "TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using zarvo::DiagnosticReport;
using zarvo::ReportQueue;

namespace {

using Kind = DiagnosticReport::Kind;
using Source = DiagnosticReport::Source;

// Sets the fields directly instead of using the constructor that takes a date, so occurredAt is
// exact and the version does not depend on setProgramVersion.
DiagnosticReport report(std::int64_t occurredAt, std::string message = "sync: failed") {
    DiagnosticReport r;
    r.kind = Kind::error;
    r.source = Source::drive;
    r.message = std::move(message);
    r.appVersion = "1.0 (7)";
    r.osVersion = "Debian";
    r.occurredAt = occurredAt;
    return r;
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// the queue looks at it.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A folder of `n` reports whose occurredAt are 1000000000000 + i, so name order is i order.
void fill(const ReportQueue& queue, int n) {
    // Every time has thirteen digits, which is what makes the text order of the names equal to the
    // order of the numbers.
    for (int i = 0; i < n; ++i) queue.add(report(1'000'000'000'000 + i, "m" + std::to_string(i)));
}

// Stands in for the network by keeping a copy of each batch. The sender captures this object by
// pointer, so the Recorder has to outlive it.
struct Recorder {
    std::vector<std::vector<DiagnosticReport>> batches;
    int failOnCall = -1;  // 1-based call that throws

    zarvo::ReportSender sender() {
        return [this](const std::vector<DiagnosticReport>& batch) {
            // Recorded before the possible throw, so a failed call is counted too. With the
            // default of -1 the size never matches and no call fails.
            batches.push_back(batch);
            if (static_cast<int>(batches.size()) == failOnCall) throw std::runtime_error("offline");
        };
    }
};

}  // namespace

TEST(DiagnosticReportTest, JsonRoundTripAndStrictReading) {
    auto r = report(5);
    auto j = r.toJson();
    EXPECT_FALSE(j.contains("details")) << "absent details are left out";
    EXPECT_EQ(j["kind"], "error");
    EXPECT_EQ(j["source"], "drive");
    EXPECT_EQ(j["occurredAt"], 5);
    EXPECT_EQ(DiagnosticReport::fromJson(j), r);

    r.details = "long text";
    EXPECT_EQ(DiagnosticReport::fromJson(r.toJson()), r);

    // Each case spoils one field of an otherwise valid report, so the error can only come from
    // that field. Reading does not convert: names are case-sensitive, null is no text, and
    // occurredAt must be a whole number.
    struct Case {
        const char* what;
        std::function<void(zarvo::json::Json&)> damage;
    } cases[] = {
        {"unknown kind", [](auto& j) { j["kind"] = "panic"; }},
        {"kind in capitals", [](auto& j) { j["kind"] = "Error"; }},
        {"unknown source", [](auto& j) { j["source"] = "finder"; }},
        {"missing message", [](auto& j) { j.erase("message"); }},
        {"null osVersion", [](auto& j) { j["osVersion"] = nullptr; }},
        {"occurredAt as text", [](auto& j) { j["occurredAt"] = "5"; }},
        {"occurredAt with a fraction", [](auto& j) { j["occurredAt"] = 5.5; }},
    };
    for (const auto& c : cases) {
        auto bad = report(5).toJson();
        c.damage(bad);
        EXPECT_THROW(DiagnosticReport::fromJson(bad), zarvo::json::JsonError) << c.what;
    }
}

TEST(DiagnosticReportTest, OccurredAtRoundsHalvesAwayFromZero) {
    using namespace std::chrono;
    // 1'000'500 µs is 1000.5 ms and becomes 1001. The negative case matters most: truncating, or
    // adding a half and rounding down, would both give -1000 instead of -1001.
    struct Case {
        zarvo::Date date;
        std::int64_t millis;
    } cases[] = {
        {zarvo::Date(microseconds(1'000'500)), 1001},
        {zarvo::Date(microseconds(-1'000'500)), -1001},
        {zarvo::Date(microseconds(1'000'499)), 1000},
        {zarvo::Date(milliseconds(0)), 0},
    };
    for (const auto& c : cases) {
        DiagnosticReport r(Kind::crash, Source::app, "x", std::nullopt, c.date);
        EXPECT_EQ(r.occurredAt, c.millis);
        EXPECT_FALSE(r.osVersion.empty());
        EXPECT_EQ(r.appVersion, DiagnosticReport::programVersion());
    }
}

TEST(DiagnosticReportTest, ProgramVersionMarksUnknownParts) {
    // The version is shared by the whole process, so the last values set here remain for tests
    // that run later in it.
    DiagnosticReport::setProgramVersion(std::nullopt, std::nullopt);
    EXPECT_EQ(DiagnosticReport::programVersion(), "? (?)");
    DiagnosticReport::setProgramVersion("2.1", std::nullopt);
    EXPECT_EQ(DiagnosticReport::programVersion(), "2.1 (?)");
    DiagnosticReport::setProgramVersion("2.1", "340");
    EXPECT_EQ(DiagnosticReport::programVersion(), "2.1 (340)");
}

TEST(DiagnosticReportTest, SecretsAreRemovedFromTexts) {
    // A query or fragment is replaced whole while its ? or # stays, and so is the user part before
    // the @. Host, port and path are kept because they help to place the failure. A bearer token
    // ends at the next space.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"read failed: https://store.example/b/1?X-Sig=abc&exp=2 gave 403",
         "read failed: https://store.example/b/1?<redacted> gave 403"},
        {"https://user:pw@host/path#frag", "https://<redacted>@host/path#<redacted>"},
        {"Authorization: Bearer eyJhbGciOi.x.y failed", "Authorization: Bearer <redacted> failed"},
        {"http://127.0.0.1:8787/changes", "http://127.0.0.1:8787/changes"},
        {"sync: APIError.server(500, boom)", "sync: APIError.server(500, boom)"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::withoutSecrets(c.in), c.out) << c.in;
}

TEST(ReportQueueTest, AddWritesOneNamedJsonFileAndStripsSecrets) {
    TempFolder tmp;
    ReportQueue queue(tmp.path() / "Reports");  // created on first add
    EXPECT_EQ(queue.count(), 0u);
    queue.add(report(-1001, "read: https://s.example/x?sig=1"));
    auto files = queue.files();
    ASSERT_EQ(files.size(), 1u);
    auto name = files[0].filename().string();
    // The name is the time with its sign and a dash (6 characters), then 36 characters, then
    // ".json" (5), 47 in all.
    ASSERT_EQ(name.size(), std::string("-1001-").size() + 36 + 5) << name;
    EXPECT_EQ(name.substr(0, 6), "-1001-");
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto stored = DiagnosticReport::fromJson(zarvo::json::parse(text));
    // The query is already gone in the file, so redaction happens when a report is added and not
    // only when it is sent.
    EXPECT_EQ(stored.message, "read: https://s.example/x?<redacted>");
}

TEST(ReportQueueTest, CapacityOfOneHundredHolds) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 99);
    EXPECT_EQ(queue.count(), 99u);
    queue.add(report(2'000'000'000'000));
    EXPECT_EQ(queue.count(), 100u) << "the 100th is written";
    auto before = queue.files();
    queue.add(report(3'000'000'000'000));
    // Comparing the whole lists, not just the counts, shows that the newcomer is refused rather
    // than taking the place of an older report.
    EXPECT_EQ(queue.files(), before) << "with 100 waiting nothing is written";
}

TEST(ReportQueueTest, OnlyFilesEndingInJsonBelongToTheQueue) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    // The match on the ending is case-sensitive. Crash records lie in the same folder as the
    // reports, so neither a flush nor a clear may touch them.
    writeFile(tmp.path() / "1-A.JSON", "{}");
    writeFile(tmp.path() / "crash-drive.record", "x");
    writeFile(tmp.path() / "notes.txt", "x");
    fill(queue, 2);
    EXPECT_EQ(queue.count(), 2u);
    Recorder rec;
    queue.flush(rec.sender());
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].size(), 2u);
    queue.clear();
    EXPECT_TRUE(fs::exists(tmp.path() / "1-A.JSON"));
    EXPECT_TRUE(fs::exists(tmp.path() / "crash-drive.record"));
    EXPECT_TRUE(fs::exists(tmp.path() / "notes.txt"));
}

TEST(ReportQueueTest, FlushSendsBatchesOfTwentyOldestFirst) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 45);
    Recorder rec;
    queue.flush(rec.sender());
    ASSERT_EQ(rec.batches.size(), 3u);
    EXPECT_EQ(rec.batches[0].size(), 20u);
    EXPECT_EQ(rec.batches[1].size(), 20u);
    EXPECT_EQ(rec.batches[2].size(), 5u);
    // Runs on across the batches, so a gap, a repeat or a swap at a batch boundary would show as
    // well.
    std::int64_t expected = 1'000'000'000'000;
    for (const auto& batch : rec.batches) {
        for (const auto& r : batch) EXPECT_EQ(r.occurredAt, expected++);
    }
    EXPECT_EQ(queue.count(), 0u);
}

TEST(ReportQueueTest, FlushStopsAtTheFirstFailureAndKeepsTheRest) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 45);
    Recorder rec;
    rec.failOnCall = 2;
    // The sender's exception does not come out of flush; the caller sees the failure only in the
    // files that remain.
    queue.flush(rec.sender());
    EXPECT_EQ(rec.batches.size(), 2u) << "no third call after the failure";
    auto left = queue.files();
    ASSERT_EQ(left.size(), 25u) << "the first batch is gone, the failed one and the last remain";
    // The first batch held numbers 0 to 19, so the oldest one left is number 20.
    EXPECT_EQ(left.front().filename().string().substr(0, 13), "1000000000020");

    Recorder again;
    queue.flush(again.sender());
    ASSERT_EQ(again.batches.size(), 2u);
    EXPECT_EQ(again.batches[0].front().occurredAt, 1'000'000'000'020)
        << "the next flush starts at the oldest";
    EXPECT_EQ(queue.count(), 0u);
}

TEST(ReportQueueTest, UndecodableFilesAreDeletedWithTheirBatch) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    // Two ways to be unreadable: this text is not JSON at all, while the next file is valid JSON
    // with an unknown kind. Left in place, such files would use up the queue's capacity for good.
    writeFile(tmp.path() / "1-bad.json", "{not json");
    auto wrongKind = report(2).toJson();
    wrongKind["kind"] = "panic";
    writeFile(tmp.path() / "2-kind.json", zarvo::json::write(wrongKind));
    Recorder rec;
    queue.flush(rec.sender());
    EXPECT_TRUE(rec.batches.empty()) << "a batch with nothing decoded is not sent";
    EXPECT_EQ(queue.count(), 0u);

    // Now a readable report shares the batch. Two files go in, one report is sent, and both files
    // are deleted.
    writeFile(tmp.path() / "1-bad.json", "{not json");
    queue.add(report(5));
    queue.flush(rec.sender());
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].size(), 1u);
    EXPECT_EQ(queue.count(), 0u);
}

TEST(ReportQueueTest, FlushOfAMissingFolderSendsNothing) {
    TempFolder tmp;
    ReportQueue queue(tmp.path() / "missing");
    Recorder rec;
    queue.flush(rec.sender());
    EXPECT_TRUE(rec.batches.empty());
    EXPECT_EQ(queue.count(), 0u);
    // Clearing a folder that does not exist must not throw either.
    queue.clear();
}

TEST(ReportQueueTest, ReportsAddedDuringAFlushWaitForTheNext) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 3);
    int calls = 0;
    queue.flush([&](const std::vector<DiagnosticReport>&) {
        ++calls;
        // Its name starts with "1-", which sorts before the thirteen-digit ones. It is still not
        // sent, so the flush works from a list taken at its start; listing again after each batch
        // would find a new report every time and never finish.
        queue.add(report(1));
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(queue.count(), 1u);
}

TEST(ReportQueueTest, StopBetweenBatchesKeepsTheRest) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 45);
    std::stop_source stop;
    int calls = 0;
    queue.flush(
        [&](const std::vector<DiagnosticReport>&) {
            ++calls;
            // The request arrives while the first batch is being sent. That batch still counts as
            // delivered and its 20 files go; the token is heeded before the next one, leaving 25.
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(queue.count(), 25u);
}

TEST(ReportQueueTest, ClearDeletesEveryReport) {
    TempFolder tmp;
    ReportQueue queue(tmp.path());
    fill(queue, 5);
    queue.clear();
    EXPECT_EQ(queue.count(), 0u);
}
