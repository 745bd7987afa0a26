/*
 * Carries out settings actions by handing them to the shell, the privacy model or the shared
 * container. useServer is the one that changes the model's own options.
 */
#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {

void AppModel::openWebPage(const std::string& path) {
    shell_.openBrowser(options_.webURL.appendingPath(path));
}

bool AppModel::useServer(const Url& api, const Url& web) {
    // Refused while signed in, while a browser sign-in is open or while a sign-out runs, so a
    // session never spans two servers.
    if (phase.get() != Phase::signedOut || browserSignIn_ || signingOut_) return false;
    options_.webURL = web;
    if (options_.api) options_.api->setBaseURL(api);
    return true;
}

void AppModel::openUpdatePage() {
    openWebPage(updatePage);
}

void AppModel::openSoftwareUpdates() {
    if (!shell_.openSoftwareUpdates()) openUpdatePage();
}

void AppModel::finishSettingUp() {
    if (privacy_) privacy_->resumeDismissedStep();
}

std::string AppModel::restartRefusedText(const std::string& reason) {
    // "Disk busy. " becomes "Disk busy", since the sentence adds its own full stop.
    std::string said = reason;
    while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
    return "Tandry couldn\u2019t restart this computer: " + said +
           ". Save your work and restart it from the system menu.";
}

void AppModel::restartComputer(std::function<void(std::string)> refused) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    shell_.restartComputer([weak, refused = std::move(refused)](std::string reason) {
        // Only the log report needs the model; the caller hears of the refusal even when the model
        // is gone.
        if (auto self = weak.lock()) self->report("restart computer: " + reason);
        if (refused) refused(restartRefusedText(reason));
    });
}

void AppModel::requestClearRecentFiles() {
    // The drive's status task takes the marker away once it has dropped the pieces.
    SharedContainer::createContainer();
    SharedContainer::requestCacheClear();
}

}  // namespace zarvo
