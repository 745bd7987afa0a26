#pragma once
// Saved copies of the recovery key that a user put into the drive itself, found by their names so
// that the application can warn that the key lies next to what it protects.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class DriveTree;

namespace RecoveryKeyFile {

// Whether a file name looks like a saved recovery key ("Tandry Recovery Key.pdf", its numbered
// copies, the text form), in any case.
bool looksLike(std::string_view name);

}  // namespace RecoveryKeyFile

// The drive paths ("Folder/Sub/name", no leading "/") of at most `limit` files of the list whose
// names pass the test, sorted. Reads only the local list; holds its lock for one pass over the
// records and for each path lookup.
std::vector<std::string> recoveryKeyFiles(const DriveTree& tree, std::size_t limit);

}  // namespace zarvo
