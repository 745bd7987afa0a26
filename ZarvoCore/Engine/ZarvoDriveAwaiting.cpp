// Placeholders for engine steps whose real bodies belong to the file-operations or upload side.
// Whoever adds the real body deletes its placeholder here in the same commit.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"

namespace zarvo {

// Interrupted direct transfers (uploads): left as they are.
void ZarvoDrive::recoverInterruptedCopy(const DriveNode&, const Staging::StreamNote&) {}

// Direct transfers (uploads).
void ZarvoDrive::stopDirectTransfer(std::uint64_t, const std::shared_ptr<StreamSource>&) {}
ZarvoDrive::StreamFacts ZarvoDrive::streamFacts(const std::shared_ptr<StreamSource>&) { return {}; }

}  // namespace zarvo
