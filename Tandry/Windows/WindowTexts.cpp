/*
 * Holds the fixed English wording of the windows as one list of name and text pairs, grouped by
 * the screen that shows them. Texts that depend on state are not here: letInState(),
 * lostKeyAlert() and setupSteps() build those. Three entries (keyCopied, keyPlaceholder and
 * unlockHint) take their text from the constants in PrivacyTexts.hpp, so their wording is changed
 * there. The list is built once and handed out by reference, without any lookup by name.
 */
#include "Tandry/Windows/WindowTexts.hpp"

#include "Tandry/Windows/PrivacyTexts.hpp"

namespace zarvo {

// The name is the contract with the views: a text can be reworded freely, but a renamed entry must
// be renamed where it is used too. A vector accepts the same name twice without complaint, so a
// new entry needs one that is not in the list yet. Adjacent string literals are joined without a
// space, so a text split over several source lines carries its spaces inside the quotes; a line
// break on screen needs an explicit \n, as in signInSubtitle and keySubtitle.
const std::vector<std::pair<std::string, std::string>>& windowTexts() {
    // Built on the first call and kept after that; the language guarantees that simultaneous first
    // calls build it just once. Since the list is const, threads can read it together without a
    // lock. The package name inside appUpdateText is also part of the commands in SetupSteps.hpp,
    // so the two have to change together.
    static const std::vector<std::pair<std::string, std::string>> texts = {
        // Welcome
        {"welcomeTitle", "More space for your computer"},
        {"welcomeSubtitle", "without buying a new computer."},
        {"welcomeRow1Title", "A drive called Tandry"},
        {"welcomeRow1Text",
         "It sits in Files next to your computer\u2019s own disk. Move files in like anywhere else."},
        {"welcomeRow2Title", "Takes no space on your computer"},
        {"welcomeRow2Text", "Your files live safely in the cloud. Files shows them all, using zero bytes."},
        {"welcomeRow3Title", "Opens instantly"},
        {"welcomeRow3Text", "Double-click any file, even a huge video, and it starts right away."},
        {"getStarted", "Get Started"},
        // Sign-in
        {"signInTitle", "Welcome to Tandry"},
        {"signInSubtitle", "More space for your computer,\nwithout buying a new computer."},
        {"signInButton", "Sign in with browser"},
        {"signInWaiting", "Waiting for your browser\u2026"},
        {"cancel", "Cancel"},
        {"newToTandry", "New to Tandry?"},
        {"createAccount", "Create an account"},
        // Set-up and updates
        {"setupTitle", "Set up your Tandry drive"},
        {"tryAgain", "Try Again"},
        {"appUpdateTitle", "Update Tandry"},
        {"appUpdateText",
         "This version of Tandry is too old to keep your files in sync. Your files are safe. Install the "
         "newer version with your package manager (sudo apt upgrade tandry); Tandry opens again by itself."},
        {"systemUpdateTitle", "Update your system to use Tandry"},
        {"systemUpdateText",
         "The Tandry drive needs a newer system. Updating is free, and Tandry connects by itself "
         "afterwards."},
        // Private files
        {"introTitle", "End-to-end encryption is on"},
        {"introSubtitle", "Only you can open them. Not even Tandry."},
        {"introRow1Title", "Encrypted on your computer"},
        {"introRow1Text", "Files and their names are encrypted before they leave this computer."},
        {"introRow2Title", "Still opens instantly"},
        {"introRow2Text", "Nothing changes in Files. Even huge videos start right away."},
        {"introRow3Title", "One key, only yours"},
        {"introRow3Text", "It\u2019s saved in your computer\u2019s keyring. Next, save a backup."},
        {"continue", "Continue"},
        {"notNow", "Not Now"},
        {"keyTitle", "Save your recovery key"},
        {"keySubtitle",
         "If you ever lose all your computers, this key is the only way back to your files.\nTandry "
         "can\u2019t "
         "reset it."},
        {"copyKey", "Copy Key"},
        {"saveAsPdf", "Save as PDF\u2026"},
        {"print", "Print\u2026"},
        {"keyCopied", keyCopiedText},
        {"keySavedCheck", "I saved my recovery key somewhere safe"},
        {"typeBackTitle", "Type your recovery key"},
        {"typeBackSubtitle", "So we know it\u2019s saved. Copy it from where you just saved it."},
        {"keyPlaceholder", keyFieldPlaceholder},
        {"turnOnEncryption", "Turn On Encryption"},
        {"showKeyAgain", "Show the Key Again"},
        {"unlockTitle", "Unlock your files on this computer"},
        {"unlockSubtitle",
         "Your files are end-to-end encrypted. Type your recovery key once, and this computer remembers it."},
        {"unlock", "Unlock"},
        {"unlockHint", unlockHint},
        {"back", "Back"},
        {"lostKey", "Lost Your Key?"},
        {"letInTitle", "Let this computer in"},
        {"letInSubtitle",
         "Your files are private. Open Tandry on your other computer or your phone and tap Allow."},
        {"askAgain", "Ask Again"},
        {"useRecoveryKey", "Use Recovery Key Instead"},
        // Home
        {"appName", "Tandry"},
        {"openDrive", "Open in Files"},
        {"setupSection", "Set up the Tandry drive"},
        {"keyInsideTitle", "Your recovery key is in Tandry"},
        {"showInFiles", "Show in Files"},
        {"ok", "OK"},
        // Allow device
        {"allowTitle", "Allow this device?"},
        {"allowQuestion", "Do these numbers match the ones on that device?"},
        {"allowWarning", "It will be able to open all your encrypted files."},
        {"dontAllow", "Don\u2019t Allow"},
        {"allow", "Allow"},
        // Feedback
        {"feedbackTitle", "Send Feedback"},
        {"feedbackText",
         "Found a problem, or have an idea? Tell us. Every message goes straight to the team."},
        {"includeDetails", "Include technical details"},
        {"detailsText",
         "Tandry and system versions, and whether the drive is connected. Never your files or their names."},
        {"signInToSend", "Sign in to send feedback."},
        {"send", "Send"},
        {"sendHelp", "Send (Ctrl+Return)"},
        {"thanks", "Thank you!"},
        {"thanksText", "We read every message. If you asked something, we\u2019ll reply by email."},
        {"done", "Done"},
    };
    // The reference stays valid until static objects are destroyed at program exit, so callers
    // needn't copy the list.
    return texts;
}

}  // namespace zarvo
