// The automatic upload rate: cuts when queueing delay grows, rises when the path is clear,
// lifted near 100 Mbit/s; and the speed meter's sessions and reports.

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Transfers/UploadGovernor.hpp"
#include "ZarvoCore/Transfers/UploadSpeedMeter.hpp"

#include <gtest/gtest.h>

using namespace zarvo;

namespace {

// A governor whose samples and rate are set up for one rule.
UploadGovernor governor(std::vector<double> rtts, std::optional<double> rate,
                        std::optional<double> lastCut = {}) {
    // Samples land at 0, 1, 2 and so on in the order given, so the last element is the newest
    // reading before the call under test.
    UploadGovernor g;
    double at = 0;
    for (double r : rtts) g.record(r, at++);
    if (rate) {
        // Reach the rate through a cut from a throughput of rate / 0.7, then restore the samples.
        UploadGovernor cut;
        // A cut takes two slow readings in a row: 0.05 sets the base, the first 0.5 changes
        // nothing and the second cuts. With no rate held yet, the cut starts from the throughput,
        // so for 500'000 it gets about 714'286 and 0.7 of that is the rate wanted. A rate under
        // the floor of 32'000 can't be reached this way and fails the check below.
        cut.record(0.05, -20);
        cut.adjust(0.5, *rate / UploadGovernor::cutFactor, -19);
        cut.adjust(0.5, *rate / UploadGovernor::cutFactor, -18);
        EXPECT_NEAR(*cut.rate(), *rate, 1e-6);
        // The setup's readings and its cut at -18 must not leak into the case, or rows that expect
        // no cut time would find -18.
        cut.samples = g.samples;
        cut.lastCut = lastCut;
        return cut;
    }
    g.lastCut = lastCut;
    return g;
}

}  // namespace

// The first reading becomes the base itself, so even 3 s shows no growth in delay to act on.
TEST(UploadGovernorTest, FirstSampleNeverChangesTheRate) {
    UploadGovernor g;
    EXPECT_EQ(g.adjust(3.0, 1'000'000, 0), std::nullopt);
    EXPECT_EQ(g.baseRTT(), 3.0);
    EXPECT_EQ(g.lastCut, std::nullopt);
}

TEST(UploadGovernorTest, CutAndRiseRules) {
    struct Case {
        const char* name;
        std::vector<double> before;  // samples already held (at 0, 1, ...)
        std::optional<double> rate;
        std::optional<double> lastCut;
        double rtt, throughput, at;
        // Empty means unlimited, both here and in the starting rate.
        std::optional<double> expected;
        // The cut time after the call: the new time when the row cuts, otherwise the one it
        // started with.
        std::optional<double> expectedCut;
    };
    // A rise is 15 %: 100'000 becomes 115'000. A cut takes 0.7 of the smaller of rate and
    // throughput, so 40'000 would give 28'000 and is raised to 32'000. The cap on a rise is twice
    // the throughput but at least 64'000; it holds 100'000 where it is without lowering it. For
    // the lift, 11'000'000 rises to 12'650'000 bytes/s, past the 12'500'000 that make 100 Mbit/s.
    const std::vector<Case> cases = {
        {"one slow reading does not cut; a rate rises",
         {0.05, 0.06},
         100'000,
         {},
         0.9,
         90'000,
         10,
         115'000,
         {}},
        {"one slow reading, unlimited stays unlimited", {0.05, 0.06}, {}, {}, 0.9, 90'000, 10, {}, {}},
        {"two slow readings cut from the throughput", {0.05, 0.4}, {}, {}, 0.5, 1'000'000, 10, 700'000, 10},
        {"a cut starts from the smaller of rate and throughput",
         {0.05, 0.4},
         500'000,
         {},
         0.5,
         1'000'000,
         10,
         350'000,
         10},
        {"a cut never goes below the floor", {0.05, 0.4}, {}, {}, 0.5, 40'000, 10, 32'000, 10},
        {"no cut at the floor's throughput", {0.05, 0.4}, {}, {}, 0.5, 32'000, 10, {}, {}},
        {"no cut within 6 s of the last", {0.05, 0.4}, 500'000, 100.0, 0.5, 1'000'000, 105.9, 500'000, 100.0},
        {"a cut 6 s after the last", {0.05, 0.4}, 500'000, 100.0, 0.5, 1'000'000, 106.0, 350'000, 106.0},
        {"a rise is capped by twice the throughput",
         {0.05, 0.05},
         100'000,
         {},
         0.05,
         10'000,
         10,
         100'000,
         {}},
        {"the cap never falls below 64000", {0.05, 0.05}, 40'000, {}, 0.05, 1'000, 10, 46'000, {}},
        {"reaching 100 Mbit/s lifts the limit", {0.05, 0.05}, 11'000'000, {}, 0.05, 7'000'000, 10, {}, {}},
        {"a middling delay holds the rate", {0.05, 0.2}, 100'000, {}, 0.2, 1'000'000, 10, 100'000, {}},
    };
    for (const auto& c : cases) {
        auto g = governor(c.before, c.rate, c.lastCut);
        const auto got = g.adjust(c.rtt, c.throughput, c.at);
        // Checked first because the comparison below dereferences both values.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-6) << c.name;
        }
        EXPECT_EQ(g.rate().has_value(), c.expected.has_value()) << c.name;
        EXPECT_EQ(g.lastCut, c.expectedCut) << c.name;
    }
}

TEST(UploadGovernorTest, SamplesAgeOutAfterFiveMinutes) {
    UploadGovernor g;
    g.record(0.01, 0);
    g.record(0.2, 300);
    EXPECT_EQ(g.baseRTT(), 0.01);  // exactly 300 s older stays
    // Now the sample at 0 is 300.001 s old and drops out, so the base moves up to the smallest one
    // left.
    g.record(0.3, 300.001);
    EXPECT_EQ(g.baseRTT(), 0.2);
    EXPECT_EQ(g.samples.size(), 2u);
}

TEST(UploadSpeedMeterTest, ActiveTimeSkipsLongGapsAndPeakNeedsEightSeconds) {
    UploadSpeedMeter m;
    // The gaps of 2, 2 and 2 s count, while the 6 s from 4 to 10 is left out whole rather than
    // shortened.
    for (double at : {0.0, 2.0, 4.0, 10.0, 12.0}) m.uploading(at, 0, false);
    EXPECT_DOUBLE_EQ(m.seconds, 6);

    UploadSpeedMeter steady;
    for (int i = 0; i <= 4; ++i) {
        // The byte argument is a running total, not the amount since the last sample.
        steady.uploading(2.0 * i, 2'000'000LL * i, i % 2 == 0);
        // The peak stays 0 until the samples span 8 s; then 8'000'000 bytes over 8 s give
        // 1'000'000.
        EXPECT_DOUBLE_EQ(steady.peak, i < 4 ? 0 : 1'000'000) << i;
    }
    EXPECT_DOUBLE_EQ(steady.gentleSeconds, 4);  // the gaps ending at the gentle samples 4 and 8
}

TEST(UploadSpeedMeterTest, SessionsEndAfterTenQuietSecondsAndReportWhenLargeEnough) {
    constexpr std::int64_t MiB = 1'048'576;
    struct Case {
        const char* name;
        std::int64_t bytes;
        double seconds;
        bool reported;
    };
    // The two refused rows each fall short on one measure, so passing on size or on time alone is
    // not enough.
    for (const auto& c : {Case{"large enough", 50 * MiB, 40, true}, Case{"too short", 30 * MiB, 9.5, false},
                          Case{"too small", 19 * MiB, 3600, false}}) {
        UploadSpeedMeter m;
        // Samples 0.5 s apart up to the active seconds, bytes spread evenly; gentle for the first quarter.
        const int steps = static_cast<int>(c.seconds * 2);
        // For 40 s there are 80 steps. The samples at 0 to 10 s are gentle, which makes 20 gentle
        // gaps of 0.5 s, or 10 s of 40: the share of 0.25 expected below.
        for (int i = 0; i <= steps; ++i) m.uploading(i * 0.5, c.bytes * i / steps, i * 0.5 <= c.seconds / 4);
        const double end = steps * 0.5;
        // At 9.9 s of quiet the session is still open and keeps its samples; the next call, at
        // exactly 10 s, ends it.
        EXPECT_EQ(m.idle(end + 9.9, "wifi", false), std::nullopt) << c.name;
        EXPECT_TRUE(m.first.has_value()) << c.name;
        auto session = m.idle(end + 10.0, "wifi", true);
        EXPECT_FALSE(m.first.has_value()) << c.name;  // emptied either way
        ASSERT_EQ(session.has_value(), c.reported) << c.name;
        if (!session) continue;
        EXPECT_EQ(session->bytes, c.bytes);
        EXPECT_NEAR(session->seconds, c.seconds, 1e-9);
        EXPECT_NEAR(session->gentleShare, 0.25, 1e-9);
        // No count is passed in by this test, so the 10 comes from the meter.
        EXPECT_EQ(session->transfers, 10);
        EXPECT_EQ(session->network, "wifi");
        EXPECT_TRUE(session->limited);
    }
}

TEST(UploadSpeedMeterTest, ReportCarriesTheSessionAsDetails) {
    // The half in the third value shows that fractions survive the trip through JSON.
    UploadSpeedMeter::Session s{52'428'800, 40, 2'500'000.5, 0.25, "wired", false, 10};
    const auto report = s.report();
    EXPECT_EQ(report.message, "upload speed");
    EXPECT_EQ(report.kind, DiagnosticReport::Kind::speed);
    EXPECT_EQ(report.source, DiagnosticReport::Source::drive);
    ASSERT_TRUE(report.details.has_value());
    EXPECT_EQ(UploadSpeedMeter::Session::fromJson(json::parse(*report.details)), s);
    // A missing key must throw rather than decode to a default.
    auto missing = s.toJson();
    missing.erase("transfers");
    EXPECT_THROW(UploadSpeedMeter::Session::fromJson(missing), json::JsonError);
}
