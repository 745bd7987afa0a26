/*
 * Checks how failures are translated on their way up. HTTP responses and transport failures become
 * an APIError or a cancellation; whatever was thrown becomes a DriveError, and that becomes an
 * errno value. Most tests are tables with one row for each rule, traced by name so that a failure
 * points to its row. Errors are handed over as exception pointers, which lets one function take
 * exceptions of unrelated types.
 */
#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Http/Http.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

namespace zarvo {
namespace {

using C = APIError::Case;
using Opt = std::optional<std::string>;

TEST(APIErrorTest, ResponsesMapByStatusAndCode) {
    struct Case {
        int status;
        Opt code;
        C expected;
    };
    // The status is the first key and the code refines it. Unknown or missing codes fall back to
    // unauthorized for 401 and to server for 403 and 409, while 404 is notFound with or without a
    // code. Codes are compared with case, so INVALID_CREDENTIALS counts as unknown. Two codes,
    // version_conflict and metadata_conflict, share one case.
    const Case cases[] = {
        {401, std::nullopt, C::unauthorized},
        {401, "other", C::unauthorized},
        {401, "invalid_credentials", C::invalidCredentials},
        {401, "INVALID_CREDENTIALS", C::unauthorized},
        {403, "wrong_password", C::wrongPassword},
        {403, "quota_exceeded", C::quotaExceeded},
        {403, std::nullopt, C::server},
        {404, "anything", C::notFound},
        {404, std::nullopt, C::notFound},
        {409, "name_conflict", C::nameConflict},
        {409, "directory_not_empty", C::directoryNotEmpty},
        {409, "version_conflict", C::versionConflict},
        {409, "metadata_conflict", C::versionConflict},
        {409, "private_files_update", C::privateFilesOn},
        {409, "shared_file", C::sharedFile},
        {409, "upload_expired", C::uploadExpired},
        {409, "plan_too_small", C::server},
        {409, "something_new", C::server},
        {409, std::nullopt, C::server},
        {413, std::nullopt, C::fileTooLarge},
        {426, "x", C::updateRequired},
        {500, "boom", C::server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.code.value_or("<none>"));
        EXPECT_EQ(APIError::fromResponse(c.status, c.code, std::nullopt).kind(), c.expected);
    }
}

TEST(APIErrorTest, TextsOfServerErrors) {
    EXPECT_EQ(APIError::fromResponse(401, "invalid_credentials", std::nullopt).errorDescription(),
              "Email or password is incorrect.");
    // A response without a code gets the code "unknown", which then appears in the generic text.
    const APIError noCode = APIError::fromResponse(403, std::nullopt, std::nullopt);
    EXPECT_EQ(noCode.status(), 403);
    EXPECT_EQ(noCode.code(), "unknown");
    EXPECT_EQ(noCode.errorDescription(), "Server error 403 (unknown).");
    // The text is chosen in steps: a message from the server wins, then a text known for the code,
    // then the generic line with status and code. Here there is no message, but the code has a
    // text of its own.
    EXPECT_EQ(APIError::fromResponse(409, "plan_too_small", std::nullopt).errorDescription(),
              "You’re using more than this plan holds.");
    const APIError plan = APIError::fromResponse(409, "plan_too_small", "Too big.");
    EXPECT_EQ(plan.errorDescription(), "Too big.");
    // The message replaces the text only; the code stays available to callers.
    EXPECT_EQ(plan.code(), "plan_too_small");
    EXPECT_EQ(APIError::fromResponse(409, "odd", "Odd thing.").errorDescription(), "Odd thing.");
    EXPECT_EQ(APIError::fromResponse(500, "boom", "It broke.").errorDescription(), "It broke.");
    EXPECT_EQ(APIError::fromResponse(500, "boom", std::nullopt).errorDescription(),
              "Server error 500 (boom).");
    EXPECT_STREQ(APIError(C::offline).what(), "Can't reach Tandry. Check your internet connection.");
}

TEST(APIErrorTest, EqualityComparesServerFields) {
    // For a case other than server the response's code and message play no part in equality, so
    // "x" and "y" make no difference.
    EXPECT_EQ(APIError(C::notFound), APIError::fromResponse(404, "x", "y"));
    EXPECT_EQ(APIError::server(500, "a", std::nullopt), APIError::server(500, "a", std::nullopt));
    // A missing message and a present one are different errors.
    EXPECT_NE(APIError::server(500, "a", std::nullopt), APIError::server(500, "a", "m"));
    EXPECT_NE(APIError::server(500, "a", "m"), APIError::server(501, "a", "m"));
    EXPECT_NE(APIError(C::offline), APIError(C::notFound));
}

TEST(APIErrorTest, TransportFailures) {
    // Cancellation has its own type, so code that handles APIError does not mistake it for a
    // failed request.
    EXPECT_THROW(APIError::throwTransportError(APIError::TransportCode::cancelled, "x"), CancellationError);
    try {
        APIError::throwTransportError(APIError::TransportCode::timedOut, "x");
    } catch (const APIError& e) {
        EXPECT_EQ(e.kind(), C::offline);
    }
    try {
        APIError::throwTransportError(APIError::TransportCode::other, "Bad server response");
    } catch (const APIError& e) {
        // No HTTP response exists here, so the status is 0 and the code is the fixed word
        // "network".
        EXPECT_EQ(e, APIError::server(0, "network", "Bad server response"));
    }
    // Turns the returned exception pointer back into a value: the APIError itself, or an empty
    // optional for a cancellation. rethrow_exception does not return, so no return is needed after
    // the handlers.
    auto fromHttp = [](http::TransportCode code) {
        try {
            std::rethrow_exception(APIError::transportError(http::TransportError(code)));
        } catch (const APIError& e) {
            return std::optional<APIError>(e);
        } catch (const CancellationError&) {
            return std::optional<APIError>();
        }
    };
    EXPECT_FALSE(fromHttp(http::TransportCode::cancelled).has_value());
    EXPECT_EQ(fromHttp(http::TransportCode::cannotConnectToHost)->kind(), C::offline);
    const auto bad = fromHttp(http::TransportCode::badServerResponse);
    EXPECT_EQ(bad->status(), 0);
    EXPECT_EQ(bad->code(), "network");
}

// Runs f and hands back what it threw, or null if it threw nothing. The pointer keeps the
// exception alive after the handler ends.
std::exception_ptr capture(auto&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(DriveErrorTest, ErrorNumbersAreLinuxConstants) {
    using D = DriveError::Case;
    // A full account and a full disk stay apart, as EDQUOT and ENOSPC.
    const std::pair<D, int> table[] = {
        {D::notFound, ENOENT},     {D::exists, EEXIST},        {D::notEmpty, ENOTEMPTY},
        {D::notFolder, ENOTDIR},   {D::isFolder, EISDIR},      {D::invalidName, EINVAL},
        {D::offline, ENETUNREACH}, {D::quotaExceeded, EDQUOT}, {D::stale, ESTALE},
        {D::notSignedIn, EACCES},  {D::noSpace, ENOSPC},       {D::ioFailed, EIO},
    };
    for (const auto& [c, number] : table) {
        SCOPED_TRACE(name(c));
        EXPECT_EQ(DriveError(c).errorNumber(), number);
    }
}

TEST(DriveErrorTest, AnyErrorConvertsToItsCase) {
    using D = DriveError::Case;
    struct Case {
        const char* what;
        std::exception_ptr error;
        D expected;
    };
    // Kept outside the table because the checks after the loop use the same error again.
    const auto noSpace = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write"));
    // ENOSPC must be found in either error category, in a filesystem_error and inside a nested
    // exception. Other system errors become ioFailed: EACCES does not turn into notSignedIn,
    // although notSignedIn is reported as EACCES. API errors without a counterpart, cancellation,
    // a thrown int and a null pointer end as ioFailed too.
    const Case cases[] = {
        {"drive error", std::make_exception_ptr(DriveError(D::stale)), D::stale},
        {"ENOSPC", noSpace, D::noSpace},
        {"ENOSPC system category", std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())),
         D::noSpace},
        {"filesystem ENOSPC",
         std::make_exception_ptr(
             std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device))),
         D::noSpace},
        {"nested ENOSPC", capture([] {
             // throw_with_nested stores the exception being handled, so it has to be called inside
             // a catch block. The outer runtime_error says nothing about disk space; the cause is
             // found only by looking inside it.
             try {
                 throw std::system_error(ENOSPC, std::generic_category());
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("copy failed"));
             }
         }),
         D::noSpace},
        {"EACCES", std::make_exception_ptr(std::system_error(EACCES, std::generic_category())), D::ioFailed},
        {"unauthorized", std::make_exception_ptr(APIError(C::unauthorized)), D::notSignedIn},
        {"invalidCredentials", std::make_exception_ptr(APIError(C::invalidCredentials)), D::notSignedIn},
        {"notFound", std::make_exception_ptr(APIError(C::notFound)), D::notFound},
        {"nameConflict", std::make_exception_ptr(APIError(C::nameConflict)), D::exists},
        {"directoryNotEmpty", std::make_exception_ptr(APIError(C::directoryNotEmpty)), D::notEmpty},
        {"quotaExceeded", std::make_exception_ptr(APIError(C::quotaExceeded)), D::quotaExceeded},
        {"versionConflict", std::make_exception_ptr(APIError(C::versionConflict)), D::stale},
        {"offline", std::make_exception_ptr(APIError(C::offline)), D::offline},
        {"wrongPassword", std::make_exception_ptr(APIError(C::wrongPassword)), D::ioFailed},
        {"server", std::make_exception_ptr(APIError::server(507, "x", "y")), D::ioFailed},
        {"cancellation", std::make_exception_ptr(CancellationError()), D::ioFailed},
        {"not an exception class", std::make_exception_ptr(42), D::ioFailed},
        {"nothing", nullptr, D::ioFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DriveError::from(c.error).kind(), c.expected);
    }
    // driveErrno does both steps at once: nameConflict becomes exists, which is EEXIST.
    EXPECT_EQ(driveErrno(std::make_exception_ptr(APIError(C::nameConflict))), EEXIST);
    EXPECT_EQ(driveErrno(noSpace), ENOSPC);
    EXPECT_TRUE(DriveError::isDiskFull(noSpace));
    // A used-up account quota is not a full local disk.
    EXPECT_FALSE(DriveError::isDiskFull(std::make_exception_ptr(APIError(C::quotaExceeded))));
}

TEST(DriveRemoteErrorTest, UrlExpiredValuesAreEqualAndHashAlike) {
    // One value comes from the factory and one from the default constructor. The set shrinks to
    // one element only if they are equal and also hash alike.
    std::unordered_set<DriveRemoteError> set{DriveRemoteError::urlExpired(), DriveRemoteError()};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(DriveRemoteError::urlExpired(), DriveRemoteError());
}

}  // namespace
}  // namespace zarvo
