#pragma once
// The folding that search applies to names and queries alike (internal to the file list):
// compatibility decomposition (full-width forms become ordinary ones), case folding, accents
// removed, then composed again. ASCII text only loses its case.

#include <string>
#include <string_view>

namespace zarvo::filelist {

std::string searchFold(std::string_view text);

// Whitespace as the query is split at (any Unicode white space), and horizontal white space as
// the whole query is trimmed of (spaces of any width and tabs).
bool isWhitespace(char32_t c);
bool isHorizontalSpace(char32_t c);

}  // namespace zarvo::filelist
