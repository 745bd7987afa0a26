/*
 * Runs one sign-out at a time: a call made during another returns at once and drops its `then`; a
 * model still signed in afterwards supplies the problem text.
 */
#include "Tandry/Settings/AccountSettings.hpp"

namespace zarvo {

void AccountSettings::signOut(std::function<void()> then) {
    if (signingOut.get()) return;
    signingOut.set(true);
    signOutProblem.set(std::nullopt);
    std::weak_ptr<AppModel> weak = model_;
    model_->signOut([this, weak, then] {
        signingOut.set(false);
        auto model = weak.lock();
        if (model && model->phase.get() == AppModel::Phase::signedIn)
            signOutProblem.set(model->errorMessage.get());
        if (then) then();
    });
}

}  // namespace zarvo
