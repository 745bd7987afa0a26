#pragma once
// Which one screen the main window shows: the sign-in phase first; when signed in, any
// private-files step before everything else; then an app update, a system update, the drive's
// set-up, and the home screen last.

#include "Tandry/AppModel/AppModel.hpp"

namespace zarvo {

enum class MainScreen {
    launching,
    welcome,
    signIn,
    setup,
    privateIntro,
    recoveryKey,
    typeBack,
    unlock,
    letIn,
    appUpdate,
    systemUpdate,
    home
};

// The user default that the welcome screen's Get Started sets, once.
inline constexpr const char* didSeeWelcomeKey = "didSeeWelcome";

MainScreen chooseMainScreen(const AppModel& model, bool didSeeWelcome);
const char* mainScreenName(MainScreen screen);

}  // namespace zarvo
