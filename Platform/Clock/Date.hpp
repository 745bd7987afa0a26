#pragma once
// Dates are wall-clock instants. Their two stored forms (milliseconds since 1970 on the
// wire, seconds since 2001-01-01 in some container files) live in Platform/Json/Dates.hpp.

#include <chrono>

namespace zarvo {

using Date = std::chrono::system_clock::time_point;

}  // namespace zarvo
