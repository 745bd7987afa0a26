/*
 * Decides which failures reach the report queue. An exception is first turned into text by
 * reportDescription, which returns nothing for errors not worth a report; the text becomes a
 * DiagnosticReport and joins ready-made reports in the first report overload. There consent is
 * asked, then the last accepted time for the same source and message is checked, and only then is
 * the report queued. The lock guards that table of times, not the queue.
 */
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Http/Http.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace zarvo {
namespace {

std::string typeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// "<domain> <code>" of any error: a system error's category and number; for other errors
// their type and 0 (their message is never used).
std::string domainAndCode(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. The first matching handler
    // wins, so std::exception must stay below the specific types.
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return std::string(e.code().category().name()) + " " + std::to_string(e.code().value());
    } catch (const http::TransportError& e) {
        // By its code, so each kind of network failure has a report (and a rate limit) of its own.
        return std::string("TransportError ") + http::name(e.code());
    } catch (const APIError& e) {
        // Reached for the cause of another error, since reportDescription handles an outer
        // APIError itself. The number follows the enum, so reordering the cases changes the texts.
        return "APIError " + std::to_string(static_cast<int>(e.kind()));
    } catch (const DriveError& e) {
        return "DriveError " + std::to_string(static_cast<int>(e.kind()));
    } catch (const std::exception& e) {
        return typeName(typeid(e)) + " 0";
    } catch (...) {
        return "unknown 0";
    }
}

std::exception_ptr underlying(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
        // Matches errors thrown with std::throw_with_nested. The pointer is null if no exception
        // was being handled at that moment, so callers test it. Only one level is unwrapped.
        return nested.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

ErrorReporter::ErrorReporter(ReportQueue queue, double intervalSeconds, std::function<bool()> consent)
    : queue_(std::move(queue)), interval_(intervalSeconds), consent_(std::move(consent)) {}

bool ErrorReporter::reportsAllowed() {
    return !SharedContainer::errorReportsOff();
}

ErrorReporter& ErrorReporter::shared() {
    // Never destroyed: reports may still come in while the process ends.
    static ErrorReporter* reporter =
        new ErrorReporter(ReportQueue(SharedContainer::reportsDirectory()), defaultInterval, reportsAllowed);
    return *reporter;
}

void ErrorReporter::report(const DiagnosticReport& report) {
    // Asked before the table is touched, so a withheld report leaves no time behind that could
    // block a later, permitted one.
    if (consent_ && !consent_()) return;
    // Details are not part of the key. A changing number in the message would make a new key each
    // time and defeat the limit, which is why freeSpaceBucket is coarse.
    std::string key = std::string(sourceText(report.source)) + "|" + report.message;
    {
        // Check and update share one lock, so two threads with the same key cannot both pass. It
        // is released before the queue is called.
        std::lock_guard guard(lock_);
        auto it = lastSent_.find(key);
        if (it != lastSent_.end()) {
            // With an interval of 3600, a report 3599 s after the last accepted one is dropped and
            // one at 3600 s passes. An earlier occurredAt gives a negative value and is dropped
            // too. Drops leave the stored time alone, so a steady failure still gets through once
            // per interval.
            const double since = static_cast<double>(report.occurredAt - it->second) / 1000.0;
            if (since < interval_) return;
            it->second = report.occurredAt;
        } else {
            lastSent_.emplace(std::move(key), report.occurredAt);
        }
    }
    queue_.add(report);
}

void ErrorReporter::report(const std::exception_ptr& error, DiagnosticReport::Source source,
                           std::string_view context, Date now) {
    auto description = reportDescription(error);
    if (!description) return;
    report(DiagnosticReport(DiagnosticReport::Kind::error, source, std::string(context) + ": " + *description,
                            std::nullopt, now));
}

std::string ErrorReporter::freeSpaceBucket(std::int64_t bytes) {
    constexpr std::int64_t gb = 1024LL * 1024 * 1024;
    // Lower bounds are inclusive: exactly 10 * gb gives "10-100 GB".
    if (bytes < gb) return "under 1 GB";
    if (bytes < 10 * gb) return "1-10 GB";
    if (bytes < 100 * gb) return "10-100 GB";
    return "over 100 GB";
}

std::optional<std::string> ErrorReporter::reportDescription(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return std::nullopt;
    } catch (const http::TransportError& e) {
        if (e.code() == http::TransportCode::cancelled) return std::nullopt;
        std::string text = domainAndCode(error);
        if (auto inner = underlying(error)) text += " < " + domainAndCode(inner);
        return text;
    } catch (const APIError& e) {
        using C = APIError::Case;
        switch (e.kind()) {
            case C::unauthorized:
            case C::invalidCredentials:
            case C::wrongPassword:
            case C::notFound:
            case C::nameConflict:
            case C::directoryNotEmpty:
            case C::quotaExceeded:
            case C::versionConflict:
            case C::offline:
                return std::nullopt;
            case C::fileTooLarge:
            case C::privateFilesOn:
            case C::updateRequired:
            case C::sharedFile:
            case C::uploadExpired:
                return std::string("APIError.") + name(e.kind());
            case C::server:
                // The status keeps 500 and 503 apart in the rate limit. The code is free text,
                // unlike the case names, so it is stripped of secrets first.
                return "APIError.server(" + std::to_string(e.status()) + ", " + withoutSecrets(e.code()) +
                       ")";
        }
        return std::nullopt;
    } catch (const DriveError& e) {
        if (e.kind() == DriveError::Case::noSpace) return "DriveError.noSpace";
        if (e.kind() == DriveError::Case::ioFailed) return "DriveError.ioFailed";
        return std::nullopt;
    } catch (...) {
        // A std::system_error of the generic category with value 28 gives "generic 28"; a nested
        // cause follows after " < ".
        std::string text = domainAndCode(error);
        if (auto inner = underlying(error)) text += " < " + domainAndCode(inner);
        return text;
    }
}

}  // namespace zarvo
