#pragma once
// Turns round-trip times and the measured upload throughput into an automatic upload rate:
// while uploads fill the network's queues (round trips grow above the best seen) it cuts the
// rate; once the path is clear it raises it step by step and lifts it near 100 Mbit/s.
// A plain value owned by one loop; times are seconds on one clock from any fixed origin.

#include <optional>
#include <vector>

namespace zarvo {

struct UploadGovernor {
    struct Sample {
        double at = 0;
        double rtt = 0;
        bool operator==(const Sample&) const = default;
    };

    static constexpr double minRate = 32000;
    static constexpr double sampleWindow = 300;
    static constexpr double cutDelay = 0.2;
    static constexpr double riseDelay = 0.1;
    static constexpr double cutSpacing = 6;
    static constexpr double cutFactor = 0.7;
    static constexpr double riseFactor = 1.15;
    static constexpr double riseCapFloor = 64000;
    static constexpr double liftRate = 12'500'000;

    std::vector<Sample> samples;
    std::optional<double> lastCut;

    // Adds one sample and forgets the ones more than the window older.
    void record(double rtt, double at);
    // The best round trip among the samples.
    std::optional<double> baseRTT() const;
    // Records the sample and returns the new rate (none = unlimited).
    std::optional<double> adjust(double rtt, double throughput, double at);
    std::optional<double> rate() const { return rate_; }

  private:
    std::optional<double> rate_;
};

}  // namespace zarvo
