#pragma once
// The rules every state of the file list keeps (internal to the file list), checked where a list
// enters from its files: a snapshot or journal line that breaks them is damaged and is treated as
// one that does not decode. Local edits and the service's pages keep the same rules when they
// change the list, so that what the writer saves always loads again.

#include "ZarvoCore/FileList/DriveNode.hpp"
#include "ZarvoCore/FileList/NodeStore.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::filelist {

class TreeState;

// The highest `nextID` a list may carry: handing out ids from there on can never wrap around.
inline constexpr NodeID highestNextID = static_cast<NodeID>(std::numeric_limits<std::int64_t>::max());

// Why one node breaks the rules that hold for it alone, or null: reserved ids (0, 1), the root as
// anything but a folder under 1 with the service id "root", a node that is its own parent, a name
// that cannot be a path component, a negative size, the root's service id on another node.
const char* nodeProblem(const NodeFields& node);
const char* nodeProblem(const NodeStore& store, const CompactNode& node);

// Why the whole list breaks the rules, or null: every node's own rules, parents that exist are
// folders, no parent links that loop, `nextID` above every id. The child lists must be built.
const char* listProblem(const TreeState& state, NodeID nextID);

// Why the list breaks the rules after the nodes `changed` were stored or removed, the list having
// kept them before; null when it keeps them. The child lists must be in step.
const char* changeProblem(const TreeState& state, const std::vector<NodeID>& changed);

}  // namespace zarvo::filelist
