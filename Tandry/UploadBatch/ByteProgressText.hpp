#pragma once
// The one done-of-total byte text of the app: "1.2 of 5.3 MB", "512 KB of 5.3 MB", "0 of 5.3 MB".

#include <cstdint>
#include <string>

namespace zarvo {

// The unit is written once when both amounts end in the same unit word; nothing is clamped.
std::string byteProgressText(std::int64_t done, std::int64_t total);

}  // namespace zarvo
