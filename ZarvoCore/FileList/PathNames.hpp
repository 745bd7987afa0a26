#pragma once
// Splitting a file name into base and extension the way the drive shows it everywhere (internal
// to the file list): the extension is the text after the last dot, unless that dot starts the
// name or ends it.

#include <string>
#include <string_view>
#include <utility>

namespace zarvo::filelist {

// (base, extension); the extension is empty when the name has none and then the base is the
// whole name.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name);

// `base` + `suffix`, with `base` shortened at a character boundary so that the result is at
// most 255 bytes.
std::string fitName(std::string_view base, std::string_view suffix);

}  // namespace zarvo::filelist
