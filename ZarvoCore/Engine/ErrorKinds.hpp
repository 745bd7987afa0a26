#pragma once
// Telling kinds of failure apart where the engine holds only an exception_ptr (finished upload tasks).

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <exception>

namespace zarvo::errorkinds {

inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline bool isAPIError(const std::exception_ptr& error, APIError::Case c) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        return e.kind() == c;
    } catch (...) {
        return false;
    }
}

}  // namespace zarvo::errorkinds
