#pragma once
// The kinds the search can be narrowed to, in the order the app offers them.

#include <array>
#include <optional>
#include <string_view>

namespace zarvo {

enum class SearchKind { all, documents, photos, videos, audio, folders };

inline constexpr std::array<SearchKind, 6> allSearchKinds{SearchKind::all,    SearchKind::documents,
                                                          SearchKind::photos, SearchKind::videos,
                                                          SearchKind::audio,  SearchKind::folders};

// "all", "documents", ...: the kind's identity.
std::string_view rawValue(SearchKind kind);
// "All", "Documents", ...
std::string_view label(SearchKind kind);
std::optional<SearchKind> searchKindFromRaw(std::string_view raw);

}  // namespace zarvo
