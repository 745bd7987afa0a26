/*
 * Builds the tab list from the account and keeps the chosen tab's identifier in the user defaults.
 * One rule, showsPrivacyTab, decides both whether the Encryption tab is listed and whether a
 * stored choice of it counts, so the two stay in step.
 */
#include "Tandry/Settings/SettingsTabs.hpp"

namespace zarvo {

bool SettingsTabs::showsPrivacyTab(const std::optional<Account>& account) {
    // A privateFiles value of off is enough: the tab must stay reachable for turning encryption
    // on.
    return account && (account->beta.value_or(false) || account->privateFiles.has_value());
}

std::vector<SettingsTabs::Tab> SettingsTabs::tabs(const std::optional<Account>& account) {
    std::vector<Tab> out{{"General", "settings", "general"}, {"Storage", "storage", "storage"}};
    if (showsPrivacyTab(account)) out.push_back({"Encryption", "lock", "privacy"});
    out.push_back({"Account", "account", "account"});
    return out;
}

std::string SettingsTabs::selected(const UserDefaults& defaults, const std::optional<Account>& account) {
    auto stored = defaults.stringValue("settingsTab").value_or("general");
    // The stored value stays untouched, so the choice returns once the tab exists again.
    if (stored == "privacy" && !showsPrivacyTab(account)) return "general";
    return stored;
}

void SettingsTabs::select(UserDefaults& defaults, const std::string& identifier) {
    defaults.set("settingsTab", identifier);
}

}  // namespace zarvo
