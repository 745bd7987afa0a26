/*
 * Builds one upload session out of samples of a running byte count and closes it after a quiet
 * stretch. Each call to uploading() extends the active time and the peak, while idle() turns the
 * totals into a Session and resets the meter, so the next sample opens a new one. A Session can be
 * written as JSON, read back, or wrapped as the details of a diagnostic report.
 */
#include "ZarvoCore/Transfers/UploadSpeedMeter.hpp"

#include <chrono>

namespace zarvo {

void UploadSpeedMeter::uploading(double at, std::int64_t sent, bool gentle) {
    if (!first) first = Sample{at, sent};
    if (last) {
        const double gap = at - last->at;
        // A longer gap adds no active time, though its bytes still count: samples at 0, 3 and 10
        // seconds make 3 active seconds.
        if (gap <= activeGap) {
            seconds += gap;
            if (gentle) gentleSeconds += gap;
        }
    }
    last = Sample{at, sent};
    window.push_back({at, sent});
    std::erase_if(window, [at](const Sample& s) { return at - s.at > peakWindow; });
    if (!window.empty()) {
        const double span = at - window.front().at;
        // A shorter span would let a brief burst pass as the peak. With 40,000,000 bytes sent over
        // 8 seconds the throughput is 5,000,000.
        if (span >= peakSpan) {
            const double throughput = static_cast<double>(sent - window.front().sent) / span;
            if (throughput > peak) peak = throughput;
        }
    }
}

std::optional<UploadSpeedMeter::Session> UploadSpeedMeter::idle(double at, const std::string& network,
                                                                bool limited) {
    // Until the quiet time has passed the session stays open, and a new sample simply continues
    // it.
    if (!first || !last || at - last->at < quietEnd) return std::nullopt;
    Session s;
    s.bytes = last->sent - first->sent;
    s.seconds = seconds;
    s.peakBytesPerSecond = peak;
    s.gentleShare = seconds > 0 ? gentleSeconds / seconds : 0;
    s.network = network;
    s.limited = limited;
    s.transfers = sessionTransfers;
    *this = UploadSpeedMeter{};
    // The meter is already reset here, so a session too small to report is dropped and not added
    // to the next one.
    if (s.bytes >= reportBytes && s.seconds >= reportSeconds) return s;
    return std::nullopt;
}

json::Json UploadSpeedMeter::Session::toJson() const {
    return json::Json{{"bytes", bytes},
                      {"seconds", seconds},
                      {"peakBytesPerSecond", peakBytesPerSecond},
                      {"gentleShare", gentleShare},
                      {"network", network},
                      {"limited", limited},
                      {"transfers", transfers}};
}

UploadSpeedMeter::Session UploadSpeedMeter::Session::fromJson(const json::Json& value) {
    json::Object o(value);
    Session s;
    s.bytes = o.int64("bytes");
    s.seconds = o.number("seconds");
    s.peakBytesPerSecond = o.number("peakBytesPerSecond");
    s.gentleShare = o.number("gentleShare");
    s.network = o.string("network");
    s.limited = o.boolean("limited");
    s.transfers = o.int32("transfers");
    return s;
}

DiagnosticReport UploadSpeedMeter::Session::report(Date now) const {
    std::optional<std::string> details;
    try {
        details = json::write(toJson());
    } catch (const std::exception&) {
        details.reset();  // a network text that is not UTF-8
    }
    return DiagnosticReport(DiagnosticReport::Kind::speed, DiagnosticReport::Source::drive, "upload speed",
                            std::move(details), now);
}

DiagnosticReport UploadSpeedMeter::Session::report() const {
    return report(std::chrono::system_clock::now());
}

}  // namespace zarvo
