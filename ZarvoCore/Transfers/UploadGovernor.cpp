/*
 * Derives an upload rate from how far round trips rise above the best one in a sliding window.
 * Each reading is recorded first, then compared, and leads to a cut, a rise or no change. No rate
 * is set until the first cut, and a rise can remove it again.
 */
#include "ZarvoCore/Transfers/UploadGovernor.hpp"

#include <algorithm>

namespace zarvo {

void UploadGovernor::record(double rtt, double at) {
    samples.push_back({at, rtt});
    std::erase_if(samples, [at](const Sample& s) { return at - s.at > sampleWindow; });
}

std::optional<double> UploadGovernor::baseRTT() const {
    if (samples.empty()) return std::nullopt;
    double best = samples.front().rtt;
    for (const auto& s : samples) best = std::min(best, s.rtt);
    return best;
}

std::optional<double> UploadGovernor::adjust(double rtt, double throughput, double at) {
    record(rtt, at);
    const auto base = baseRTT();
    if (!base || samples.size() < 2) return rate_;
    // The smaller of the last two, so one slow reading never cuts.
    const double delay = std::min(samples[samples.size() - 1].rtt, samples[samples.size() - 2].rtt) - *base;
    if (delay > cutDelay) {
        // With a best of 0.05, readings of 0.30 and 0.40 give a delay of 0.25, which is above the
        // threshold; a throughput of 1,000,000 then cuts to 700,000.
        if (throughput <= minRate || (lastCut && at - *lastCut < cutSpacing)) return rate_;
        double next = cutFactor * (rate_ ? std::min(throughput, *rate_) : throughput);
        if (next < minRate) next = minRate;
        rate_ = next;
        lastCut = at;
        return rate_;
    }
    if (delay < riseDelay && rate_) {
        // Including the current rate keeps a rise from lowering it.
        const double cap = std::max({*rate_, 2 * throughput, riseCapFloor});
        const double next = std::min(riseFactor * *rate_, cap);
        if (next >= liftRate)
            rate_.reset();
        else
            rate_ = next;
        return rate_;
    }
    return rate_;
}

}  // namespace zarvo
