#pragma once
// The fixed texts of the main, allow-device and feedback windows, by the name the views use.

#include <string>
#include <utility>
#include <vector>

namespace zarvo {

const std::vector<std::pair<std::string, std::string>>& windowTexts();

}  // namespace zarvo
