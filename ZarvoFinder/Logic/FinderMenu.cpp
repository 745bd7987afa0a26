/*
 * Decides which menu entries a selection gets and maps each action to a text name and back. The
 * name lookup goes through the same switch that produces the names, so the two directions cannot
 * drift apart.
 */
#include "ZarvoFinder/Logic/FinderMenu.hpp"

namespace zarvo::finder {

const char* actionName(MenuAction action) {
    switch (action) {
        case MenuAction::requestFiles:
            return "requestFiles";
        case MenuAction::toggleKeep:
            return "toggleKeep";
        case MenuAction::copyShareLink:
            return "copyShareLink";
        case MenuAction::stopSharing:
            return "stopSharing";
    }
    return "";
}

// Leaves the caller's action untouched when nothing matches. A new action has to be added to this
// list as well as to the switch above, or its name is not recognised here.
bool actionNamed(const std::string& name, MenuAction& action) {
    for (auto candidate : {MenuAction::requestFiles, MenuAction::toggleKeep, MenuAction::copyShareLink,
                           MenuAction::stopSharing}) {
        if (name == actionName(candidate)) {
            action = candidate;
            return true;
        }
    }
    return false;
}

std::vector<MenuItem> menuItems(MenuKind kind, const MenuFacts& facts) {
    std::vector<MenuItem> items;
    switch (kind) {
        case MenuKind::sidebar:
        case MenuKind::toolbar:
            break;
        case MenuKind::container:
            items.push_back({requestFilesTitle, MenuAction::requestFiles});
            break;
        // Each fact adds its entries independently: one kept file with one URL gives the ticked
        // keep title, the singular copy title and the stop entry.
        case MenuKind::items:
            if (facts.selectedFolder) items.push_back({requestFilesTitle, MenuAction::requestFiles});
            if (facts.remoteIDs > 0)
                items.push_back({facts.allKept ? keptTitle : keepTitle, MenuAction::toggleKeep});
            if (facts.itemURLs > 0) {
                items.push_back(
                    {facts.itemURLs == 1 ? copyLinkTitle : copyLinksTitle, MenuAction::copyShareLink});
                items.push_back({stopSharingTitle, MenuAction::stopSharing});
            }
            break;
    }
    return items;
}

}  // namespace zarvo::finder
