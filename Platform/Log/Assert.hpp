#pragma once
// ZARVO_ASSERT(condition, what): an invariant the code relies on. In the sanitizer build (and the
// tests) a broken one stops the process at once with where and what; elsewhere it is logged as a
// fault and the code goes on with its safe fallback, as a user's drive must.

#include "Platform/Log/Log.hpp"

namespace zarvo::assertion {

[[noreturn]] void stop(const char* condition, const char* what, const char* file, int line);
void report(const char* condition, const char* what, const char* file, int line);

}  // namespace zarvo::assertion

#if defined(ZARVO_ASSERTIONS) && ZARVO_ASSERTIONS
#define ZARVO_ASSERT(condition, what) \
    ((condition) ? void(0) : ::zarvo::assertion::stop(#condition, what, __FILE__, __LINE__))
#else
#define ZARVO_ASSERT(condition, what) \
    ((condition) ? void(0) : ::zarvo::assertion::report(#condition, what, __FILE__, __LINE__))
#endif
