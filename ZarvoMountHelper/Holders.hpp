#pragma once
// Which programs keep a volume busy: processes whose working folder, open files or mapped files
// lie inside the mount point, read from the kernel's process records (never from the volume).

#include <filesystem>
#include <string>
#include <vector>

namespace zarvo {

// Their command names, each once, sorted.
std::vector<std::string> programsUsing(const std::filesystem::path& mountPoint,
                                       const std::filesystem::path& processRoot = "/proc");

}  // namespace zarvo
