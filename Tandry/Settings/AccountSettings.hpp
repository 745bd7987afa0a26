#pragma once
// The Account tab: the signed-in account, its web page, and signing this computer out, showing
// why the model refused. Main thread only.

#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class AccountSettings {
  public:
    static constexpr const char* notSignedInText = "Not signed in";
    static constexpr const char* emailTitle = "Email";
    static constexpr const char* accountTitle = "Account, plan and storage";
    static constexpr const char* openButton = "Open in Browser\u2026";
    static constexpr const char* accountPage = "app/settings";
    static constexpr const char* accountFooter =
        "Your plan, sharing, Recently Deleted and account settings are on the Tandry website.";
    static constexpr const char* signOutButton = "Sign Out of This Computer\u2026";
    static constexpr const char* signOutFooter =
        "Signing out removes the Tandry drive from this computer. Your files stay safe in the cloud.";
    static constexpr const char* confirmTitle = "Sign out of Tandry on this computer?";
    static constexpr const char* confirmMessage =
        "The Tandry drive will be removed from this computer. Your files stay safe in the cloud.";
    static constexpr const char* confirmButton = "Sign Out";
    // The server: shown whether signed in or not, with a way to another one and back.
    static constexpr const char* serverTitle = "Server";
    static constexpr const char* otherServerButton = "Use Another Server\u2026";
    static constexpr const char* serverFooter =
        "Tandry keeps your files on this server. Another server needs its own sign-in.";

    explicit AccountSettings(std::shared_ptr<AppModel> model) : model_(std::move(model)) {}

    Observed<bool> signingOut{false};
    Observed<std::optional<std::string>> signOutProblem;

    // Runs the model's sign-out; a refusal's text lands in `signOutProblem`. `then` runs once it
    // ended either way (the model's phase tells which).
    void signOut(std::function<void()> then = {});
    void openAccountPage() { model_->openWebPage(accountPage); }

  private:
    std::shared_ptr<AppModel> model_;
};

}  // namespace zarvo
