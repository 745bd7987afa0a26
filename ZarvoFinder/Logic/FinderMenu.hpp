#pragma once
// The extension's context menu: which items show for which kind of menu and selection. The file
// manager draws no check marks, so the keep item carries its state in its title.

#include <cstddef>
#include <string>
#include <vector>

namespace zarvo::finder {

enum class MenuKind { items = 0, container = 1, sidebar = 2, toolbar = 3 };

enum class MenuAction { requestFiles, toggleKeep, copyShareLink, stopSharing };

const char* actionName(MenuAction action);
// False for an unknown name.
bool actionNamed(const std::string& name, MenuAction& action);

struct MenuItem {
    std::string title;
    MenuAction action = MenuAction::requestFiles;

    bool operator==(const MenuItem&) const = default;
};

// What the menu of a selection depends on.
struct MenuFacts {
    bool selectedFolder = false;  // exactly one item selected, and it is a folder
    std::size_t remoteIDs = 0;    // selected items found on the server
    bool allKept = false;         // each of those is in the keep list (false when there are none)
    std::size_t itemURLs = 0;     // selected items other than the drive's root
};

inline constexpr const char* menuTitle = "Tandry";
inline constexpr const char* requestFilesTitle = "Request Files…";
inline constexpr const char* keepTitle = "Keep on This Computer";
inline constexpr const char* keptTitle = "✓ Keep on This Computer";
inline constexpr const char* copyLinkTitle = "Copy Share Link";
inline constexpr const char* copyLinksTitle = "Copy Share Links";
inline constexpr const char* stopSharingTitle = "Stop Sharing";

// The items in order; empty when no menu is shown.
std::vector<MenuItem> menuItems(MenuKind kind, const MenuFacts& facts);

}  // namespace zarvo::finder
