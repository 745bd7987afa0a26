#include "Platform/Log/Assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarvo::assertion {

void stop(const char* condition, const char* what, const char* file, int line) {
    // Straight to standard error too: the log may be what broke.
    std::fprintf(stderr, "%s:%d: broken invariant: %s (%s)\n", file, line, what, condition);
    log::logger("Assert").fault("{}:{}: broken invariant: {} ({})", file, line, what, condition);
    std::abort();
}

void report(const char* condition, const char* what, const char* file, int line) {
    log::logger("Assert").fault("{}:{}: broken invariant: {} ({})", file, line, what, condition);
}

}  // namespace zarvo::assertion
