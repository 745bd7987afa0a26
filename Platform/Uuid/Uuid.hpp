#pragma once
// Random (version 4) UUIDs as upper-case text: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".

#include <string>
#include <string_view>

namespace zarvo::uuid {

// A new random UUID from the kernel's random source.
std::string random();

// Whether the text is a UUID in the 8-4-4-4-12 hexadecimal form (either letter case).
bool isValid(std::string_view text);

}  // namespace zarvo::uuid
