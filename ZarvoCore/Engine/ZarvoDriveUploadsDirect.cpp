// Direct transfers: a new file announced by preallocation is uploaded while it is written.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

namespace zarvo {

bool ZarvoDrive::isBeingCopiedIn(std::uint64_t id) {
    return withState([&](State& s) { return s.streams.count(id) > 0; });
}

// Without the stream source every copy takes the ordinary staged path.
void ZarvoDrive::preallocate(std::uint64_t, std::int64_t, std::int64_t) {}

}  // namespace zarvo
