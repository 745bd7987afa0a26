/*
 * Turns the record a crashed run left behind into a queued report, then arms the handler that
 * writes a record for this run. Control enters through follow or start. Under startLock, start
 * creates the one instance, describes the old record as JSON and passes it through didReceive and
 * report, which build the message and repaired details for the ErrorReporter. The old record must
 * be taken before the handler is installed, because both use the same file.
 */
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"

#include "Platform/Crash/CrashRecord.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Dates.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"

#include <fmt/format.h>

#include <mutex>

namespace zarvo {
namespace {

std::mutex startLock;
CrashReports* instance = nullptr;

std::string hex(std::uint64_t v) {
    // Text keeps all 64 bits, where a JSON reader that holds numbers as doubles would round above
    // 2^53. 255 becomes "0xff".
    return fmt::format("0x{:x}", v);
}

// The report's details: what the record says, as JSON.
std::string describe(const crash::CrashRecord& record) {
    json::Json j = json::Json::object();
    j["signal"] = record.signal;
    j["signalName"] = crash::signalName(record.signal);
    j["code"] = record.code;
    j["address"] = hex(record.address);
    j["pid"] = record.pid;
    j["executableBase"] = hex(record.executableBase);
    json::Json frames = json::Json::array();
    for (auto f : record.frames) frames.push_back(hex(f));
    j["frames"] = std::move(frames);
    j["complete"] = record.complete;
    return json::write(j);
}

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal bad
// prefix as a negative number.
int sequenceLength(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Needs a non-empty `s`; repairedUtf8 checks that before each call.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int need;
    // The range of the second byte only. It narrows after four leads: E0 and F0 to refuse overlong
    // forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // E2 82 41 fails at k = 2 and gives -2, so the two bytes become one U+FFFD and the "A" is
        // read again as a lead.
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const unsigned char c = byte(static_cast<std::size_t>(k));
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -k;
    }
    return need + 1;
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequenceLength(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

std::string CrashReports::message(const Crash& crash) {
    std::string parts;
    // Only the numbers go into the text, so repeated crashes by the same signal share one
    // rate-limit key in the reporter.
    if (crash.exceptionType) parts = "exception " + std::to_string(*crash.exceptionType);
    if (crash.signal) {
        if (!parts.empty()) parts += ", ";
        parts += "signal " + std::to_string(*crash.signal);
    }
    return "crash: " + (parts.empty() ? std::string("unknown") : parts);
}

std::string CrashReports::details(std::string_view json) {
    // Cut first, repair second, so a character split by the cut is repaired too. The result can
    // exceed maxDetailsBytes, as one bad byte grows to the three bytes of U+FFFD.
    return repairedUtf8(json.substr(0, maxDetailsBytes));
}

std::filesystem::path CrashReports::recordFile(const std::filesystem::path& reportsFolder,
                                               DiagnosticReport::Source source) {
    return reportsFolder / ("crash-" + std::string(sourceText(source)) + ".record");
}

void CrashReports::report(const std::vector<Payload>& payloads, DiagnosticReport::Source source,
                          ErrorReporter& reporter) {
    for (const auto& payload : payloads) {
        for (const auto& crash : payload.crashes) {
            reporter.report(DiagnosticReport(DiagnosticReport::Kind::crash, source, message(crash),
                                             details(crash.json), payload.timeStampEnd));
        }
    }
}

void CrashReports::didReceive(const std::vector<Payload>& payloads) const {
    report(payloads, source_, reporter_);
}

const CrashReports* CrashReports::current() {
    std::lock_guard guard(startLock);
    return instance;
}

void CrashReports::follow(DiagnosticReport::Source source, ErrorReporter& reporter, bool on) {
    // Set on every call and outside start, which does nothing after its first run; otherwise
    // consent given again would not resume recording.
    crash::setRecording(on);
    if (on) start(source, reporter);
}

void CrashReports::start(DiagnosticReport::Source source, ErrorReporter& reporter) {
    start(source, reporter, reporter.queue().directory());
}

void CrashReports::start(DiagnosticReport::Source source, ErrorReporter& reporter,
                         const std::filesystem::path& reportsFolder) {
    // Held to the end, so a concurrent caller returns only after the setup is done. Nothing called
    // from here may call current or start on this thread, since the mutex is not recursive.
    std::lock_guard guard(startLock);
    if (instance != nullptr) return;
    instance = new CrashReports(source, reporter);  // lives until the process ends

    const auto file = recordFile(reportsFolder, source);
    if (auto record = crash::takeRecord(file)) {
        Crash crash{std::nullopt, record->signal, describe(*record)};
        // Stamped with the time of the crash, not of this start, and the reporter's rate limit
        // judges by that time.
        instance->didReceive({Payload{json::dateFromMillis(record->occurredAtMs), {crash}}});
        log::logger("Reports").notice("the previous run ended with {}", crash::signalName(record->signal));
    }
    (void)files::tryCreateDirectories(reportsFolder);
    // The folder has to exist by now for the file to be opened. A failure is not retried in this
    // process, because `instance` is already set.
    if (!crash::installFatalSignalHandler(file)) {
        log::logger("Reports").error(
            "crash records are off: the record file cannot be opened, or another instance keeps it");
    }
}

}  // namespace zarvo
