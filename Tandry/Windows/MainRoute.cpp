/*
 * Maps the app model to the one screen the main window shows, and each screen to a fixed name. The
 * choice runs through gates in order: the sign-in phase, a pending privacy step, a needed app
 * update, then the drive's state. An earlier gate hides the later ones, so the home screen appears
 * only when none of them applies.
 */
#include "Tandry/Windows/MainRoute.hpp"

namespace zarvo {

MainScreen chooseMainScreen(const AppModel& model, bool didSeeWelcome) {
    switch (model.phase.get()) {
        case AppModel::Phase::launching:
            return MainScreen::launching;
        case AppModel::Phase::signedOut:
            return didSeeWelcome ? MainScreen::signIn : MainScreen::welcome;
        case AppModel::Phase::signedIn:
            break;
    }
    // Skipped when the model has no privacy object. A step of kind none falls through to the
    // checks below, while any other step wins even over a needed app update.
    if (const auto& privacy = model.privacy()) {
        const auto& step = privacy->step.get();
        switch (step.kind) {
            case PrivacyStep::Kind::intro:
                return step.newUser ? MainScreen::setup : MainScreen::privateIntro;
            case PrivacyStep::Kind::saveKey:
                return MainScreen::recoveryKey;
            case PrivacyStep::Kind::typeBack:
                return MainScreen::typeBack;
            case PrivacyStep::Kind::unlock:
                return privacy->showsKeyField.get() ? MainScreen::unlock : MainScreen::letIn;
            case PrivacyStep::Kind::none:
                break;
        }
    }
    if (model.needsAppUpdate.get()) return MainScreen::appUpdate;
    using Kind = AppModel::DriveStatus::Kind;
    switch (model.driveStatus.get().kind) {
        case Kind::needsMacUpdate:
            return MainScreen::systemUpdate;
        case Kind::needsHelperApproval:
        case Kind::needsExtension:
            return MainScreen::setup;
        // A failed, ejected or unmounted drive still lands on home, which has its own status line
        // for each.
        default:
            return MainScreen::home;
    }
}

const char* mainScreenName(MainScreen screen) {
    switch (screen) {
        case MainScreen::launching:
            return "launching";
        case MainScreen::welcome:
            return "welcome";
        case MainScreen::signIn:
            return "signIn";
        case MainScreen::setup:
            return "setup";
        case MainScreen::privateIntro:
            return "privateIntro";
        case MainScreen::recoveryKey:
            return "recoveryKey";
        case MainScreen::typeBack:
            return "typeBack";
        case MainScreen::unlock:
            return "unlock";
        case MainScreen::letIn:
            return "letIn";
        case MainScreen::appUpdate:
            return "appUpdate";
        case MainScreen::systemUpdate:
            return "systemUpdate";
        case MainScreen::home:
            return "home";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "home";
}

}  // namespace zarvo
