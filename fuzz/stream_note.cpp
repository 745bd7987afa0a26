// The note kept beside a staged file that is uploaded while it is copied in (".stream"): any
// text decodes as a note or as none, without a crash.

#include "FuzzSupport.hpp"
#include "ZarvoCore/Content/Staging.hpp"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto note = Staging::StreamNote::decode(fuzz::text(data, size))) (void)note->encode();
    return 0;
}
