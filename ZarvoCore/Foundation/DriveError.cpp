/*
 * Turns failures of many kinds into one small set of drive cases, and each case into an error
 * number, a sentence and an identifier. Conversion inspects an exception pointer by rethrowing it:
 * a drive error passes through, then a full disk is looked for along the nested chain, then
 * service errors are mapped. Whatever remains becomes the general input/output failure, so a
 * caller gets an answer for every error.
 */
#include "ZarvoCore/Foundation/DriveError.hpp"

#include "ZarvoCore/Foundation/APIError.hpp"

#include <cerrno>
#include <system_error>

namespace zarvo {

// The switch has no default, so a compiler can warn about a case left out. The return after it
// covers values outside the enum.
int DriveError::errorNumber() const {
    switch (case_) {
        case Case::notFound:
            return ENOENT;
        case Case::exists:
            return EEXIST;
        case Case::notEmpty:
            return ENOTEMPTY;
        case Case::notFolder:
            return ENOTDIR;
        case Case::isFolder:
            return EISDIR;
        case Case::invalidName:
            return EINVAL;
        case Case::offline:
            return ENETUNREACH;
        case Case::quotaExceeded:
            return EDQUOT;
        case Case::stale:
            return ESTALE;
        case Case::notSignedIn:
            return EACCES;
        case Case::noSpace:
            return ENOSPC;
        case Case::ioFailed:
            return EIO;
    }
    return EIO;
}

// Returns string literals, so the pointer stays valid after the error object is gone.
const char* DriveError::what() const noexcept {
    switch (case_) {
        case Case::notFound:
            return "The item does not exist.";
        case Case::exists:
            return "An item with that name already exists.";
        case Case::notEmpty:
            return "The folder is not empty.";
        case Case::notFolder:
            return "The item is not a folder.";
        case Case::isFolder:
            return "The item is a folder.";
        case Case::invalidName:
            return "The name is not valid.";
        case Case::offline:
            return "Tandry can't be reached.";
        case Case::quotaExceeded:
            return "The storage is full.";
        case Case::stale:
            return "The item changed on another device.";
        case Case::notSignedIn:
            return "Not signed in.";
        case Case::noSpace:
            return "The disk is full.";
        case Case::ioFailed:
            return "Input/output error.";
    }
    return "Input/output error.";
}

namespace {

// The number alone is not enough: the same value in another error category can mean something
// else.
bool isNoSpace(const std::error_code& code) {
    return code.value() == ENOSPC &&
           (code.category() == std::generic_category() || code.category() == std::system_category());
}

// Several service errors may share one drive case: unauthorized and invalidCredentials both become
// notSignedIn and so end as EACCES. Kinds not listed become ioFailed.
DriveError fromAPIError(const APIError& e) {
    using C = APIError::Case;
    switch (e.kind()) {
        case C::unauthorized:
        case C::invalidCredentials:
            return DriveError(DriveError::Case::notSignedIn);
        case C::notFound:
            return DriveError(DriveError::Case::notFound);
        case C::nameConflict:
            return DriveError(DriveError::Case::exists);
        case C::directoryNotEmpty:
            return DriveError(DriveError::Case::notEmpty);
        case C::quotaExceeded:
            return DriveError(DriveError::Case::quotaExceeded);
        case C::versionConflict:
            return DriveError(DriveError::Case::stale);
        case C::offline:
            return DriveError(DriveError::Case::offline);
        default:
            return DriveError(DriveError::Case::ioFailed);
    }
}

}  // namespace

// Each pass rethrows one level and moves to the error nested in it. A std::runtime_error thrown
// around a system_error with ENOSPC matches nothing in the first pass and returns true in the
// second. The search stops after 64 levels.
bool DriveError::isDiskFull(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Follows nested errors as deep as they go (std::throw_with_nested chains).
    for (int depth = 0; current && depth < 64; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            if (isNoSpace(e.code())) return true;
            // A system error with another code may still wrap a full disk, so the search goes on
            // beneath it. The cast gives null when nothing is nested, which ends the loop.
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (const std::exception& e) {
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (...) {
            // A thrown value that is not a std::exception ends the search.
            return false;
        }
    }
    return false;
}

// The order of the checks decides the result. Only the outermost error is compared with
// DriveError, so a stale error wrapped in a std::runtime_error gives ioFailed.
DriveError DriveError::from(const std::exception_ptr& error) {
    if (!error) return DriveError(Case::ioFailed);
    try {
        std::rethrow_exception(error);
    } catch (const DriveError& e) {
        return e;
    } catch (...) {
    }
    // Checked before APIError, so a full disk found in the chain wins over the service's own case.
    if (isDiskFull(error)) return DriveError(Case::noSpace);
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        return fromAPIError(e);
    } catch (...) {
    }
    return DriveError(Case::ioFailed);
}

// For example, a service versionConflict becomes stale and is answered as ESTALE.
int driveErrno(const std::exception_ptr& error) {
    return DriveError::from(error).errorNumber();
}

// Gives the identifier, where what() gives a sentence. A new case needs an entry here, in what()
// and in errorNumber(); without one it is reported as ioFailed.
const char* name(DriveError::Case c) {
    switch (c) {
        case DriveError::Case::notFound:
            return "notFound";
        case DriveError::Case::exists:
            return "exists";
        case DriveError::Case::notEmpty:
            return "notEmpty";
        case DriveError::Case::notFolder:
            return "notFolder";
        case DriveError::Case::isFolder:
            return "isFolder";
        case DriveError::Case::invalidName:
            return "invalidName";
        case DriveError::Case::offline:
            return "offline";
        case DriveError::Case::quotaExceeded:
            return "quotaExceeded";
        case DriveError::Case::stale:
            return "stale";
        case DriveError::Case::notSignedIn:
            return "notSignedIn";
        case DriveError::Case::noSpace:
            return "noSpace";
        case DriveError::Case::ioFailed:
            return "ioFailed";
    }
    return "ioFailed";
}

}  // namespace zarvo
