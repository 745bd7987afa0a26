/*
 * Asks for confirmation, then starts the model's sign-out and reports its error if the user is
 * still signed in when it ends.
 */
#include "Tandry/Panel/TraySignOut.hpp"

#include "Tandry/Settings/AccountSettings.hpp"

namespace zarvo {

void TraySignOut::run() {
    if (running_ || model_->phase.get() != AppModel::Phase::signedIn) return;
    if (!prompts_.ask || !prompts_.ask(AccountSettings::confirmTitle, AccountSettings::confirmMessage,
                                       AccountSettings::confirmButton))
        return;
    // Set before signOut, so a callback that runs at once is not overwritten and a second run is
    // turned away meanwhile.
    running_ = true;
    std::weak_ptr<AppModel> weak = model_;
    model_->signOut([this, weak] {
        running_ = false;
        auto model = weak.lock();
        // Still signed in: the model said why in its error message.
        if (!model || model->phase.get() != AppModel::Phase::signedIn) return;
        if (const auto problem = model->errorMessage.get(); problem && prompts_.tell) prompts_.tell(*problem);
    });
}

}  // namespace zarvo
