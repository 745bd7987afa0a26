#pragma once
// What a report says about the machine it came from.

#include <string>
#include <string_view>

namespace zarvo::crash {

// The system's human-readable version: the distribution's name from os-release and the
// kernel release, as "Debian GNU/Linux 12 (bookworm); kernel 6.1.0-18-amd64". Parts that
// cannot be read are left out; "Linux" when nothing can.
std::string osVersionText();

// The same from given os-release text and kernel release (for tests).
std::string osVersionText(std::string_view osRelease, std::string_view kernelRelease);

}  // namespace zarvo::crash
