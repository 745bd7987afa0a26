#pragma once
// The Settings window's tabs and which one is selected: kept in the user default "settingsTab",
// read through the rule that the Encryption tab exists only for accounts that know it.

#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Records/Account.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct SettingsTabs {
    struct Tab {
        std::string label;
        std::string image;
        std::string identifier;
        bool operator==(const Tab&) const = default;
    };

    static bool showsPrivacyTab(const std::optional<Account>& account);
    static std::vector<Tab> tabs(const std::optional<Account>& account);
    // The stored identifier, "privacy" read as "general" while that tab does not exist; never writes.
    static std::string selected(const UserDefaults& defaults, const std::optional<Account>& account);
    static void select(UserDefaults& defaults, const std::string& identifier);
};

}  // namespace zarvo
